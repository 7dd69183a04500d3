/*
 * Serves the compiled-in title-bar and bridge scripts as views of embedded data. It builds the
 * bridge by splicing the version into every placeholder of the template, and hands the title bar
 * to a window builder as an initialization script.
 */
#include "main/scripts.h"

#include <nlohmann/json.hpp>

#include "main/embedded_data.h"

namespace wemlo::desktop {

std::string_view titlebar_script() {
  return embedded::text(embedded::titlebar_js, embedded::titlebar_js_size);
}

std::string_view desktop_bridge_template() {
  return embedded::text(embedded::desktop_bridge_js, embedded::desktop_bridge_js_size);
}

std::string desktop_bridge_script(std::string_view version) {
  // The version becomes a quoted JSON string, so 0.1.7 turns into "0.1.7" with its quotes; invalid
  // UTF-8 is replaced instead of throwing.
  const std::string literal = nlohmann::json(std::string(version)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string_view source = desktop_bridge_template();
  std::string out;
  out.reserve(source.size() + literal.size());
  std::size_t from = 0;
  for (std::size_t at; (at = source.find(kVersionPlaceholder, from)) != std::string_view::npos;) {
    out.append(source, from, at - from);
    out += literal;
    from = at + kVersionPlaceholder.size();
  }
  out.append(source, from);
  return out;
}

deskview::WindowBuilder& add_titlebar_script(deskview::WindowBuilder& builder) {
  return builder.initialization_script(std::string(titlebar_script()));
}

}  // namespace wemlo::desktop
