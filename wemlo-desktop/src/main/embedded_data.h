#pragma once
// Files the build compiles into the program as constant bytes.
#include <cstddef>
#include <span>
#include <string_view>

namespace wemlo::desktop::embedded {

extern const unsigned char titlebar_js[];
extern const std::size_t titlebar_js_size;
extern const unsigned char desktop_bridge_js[];
extern const std::size_t desktop_bridge_js_size;
extern const unsigned char icon_ico[];
extern const std::size_t icon_ico_size;

inline std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace wemlo::desktop::embedded
