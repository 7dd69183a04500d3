#pragma once
// Where Debian installs its Chromium: the engine a program runs when nothing names another.
namespace deskview::detail {

inline constexpr const char* kDebianChromium = "/usr/lib/chromium/chromium";

}  // namespace deskview::detail
