#pragma once
// The names of a Windows path below its drive root, as the system resolves them: "." and empty
// names drop out and ".." takes back the name before it (never above the root), so that a path
// the programs check is the path they then open.
#include <string_view>
#include <vector>

namespace deskview::os {

inline bool is_path_separator(char c) { return c == '\\' || c == '/'; }

inline std::vector<std::string_view> resolved_path_names(std::string_view below_root) {
  std::vector<std::string_view> names;
  while (!below_root.empty()) {
    std::size_t end = 0;
    while (end < below_root.size() && !is_path_separator(below_root[end])) ++end;
    const std::string_view name = below_root.substr(0, end);
    below_root.remove_prefix(end < below_root.size() ? end + 1 : end);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return names;
}

}  // namespace deskview::os
