#pragma once
// The desktop services' own texts: the display texts of their failures and their diagnostics.
#include <string>
#include <string_view>

namespace deskview::desktop::texts {

inline constexpr std::string_view kSessionBusLost = "the connection to the session bus was lost";
inline constexpr std::string_view kNoAnswer = "the session bus did not answer in time";

inline std::string notification_failed(const std::string& why) { return "The notification could not be shown: " + why; }

}  // namespace deskview::desktop::texts
