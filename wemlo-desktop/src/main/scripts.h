#pragma once
// The two scripts the main window injects into every top-level document.
#include <deskview/window.h>

#include <string>
#include <string_view>

namespace wemlo::desktop {

// The text the bridge template carries in place of the version.
inline constexpr std::string_view kVersionPlaceholder = "/* WEMLO_DESKTOP_VERSION */ null";

std::string_view titlebar_script();
std::string_view desktop_bridge_template();

// The bridge with every placeholder replaced by `version` as a JSON string literal.
std::string desktop_bridge_script(std::string_view version);

// Adds the title-bar script as an initialization script (top-level documents only).
deskview::WindowBuilder& add_titlebar_script(deskview::WindowBuilder& builder);

}  // namespace wemlo::desktop
