#pragma once
// The framework's local app origin, which serves a program's embedded asset table, in its two
// forms, and the IPC endpoints pages may be allowed to reach in a content security policy.
#include <string_view>

namespace deskview {

inline constexpr std::string_view kCustomScheme = "deskview";       // deskview://localhost/
inline constexpr std::string_view kCustomSchemeHost = "localhost";
inline constexpr std::string_view kLocalAppHost = "deskview.localhost";  // https://deskview.localhost/
inline constexpr std::string_view kLocalAppHttpsOrigin = "https://deskview.localhost";
inline constexpr std::string_view kLocalAppCustomOrigin = "deskview://localhost";

inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kIpcHost = "ipc.localhost";

struct Url;
// True for a URL on either form of the local app origin (no user, password or port).
bool is_local_origin_url(const Url& url);

}  // namespace deskview
