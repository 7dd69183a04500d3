/*
 * Takes Windows path text apart by its bytes alone and touches no file system.
 */
#include "wemlo/setup/windows_path.h"

namespace wemlo::setup {

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && is_path_separator(text.back())) text.remove_suffix(1);
  return text;
}

bool is_bare_drive(std::string_view text) { return text.size() == 2 && text[1] == ':'; }

std::optional<std::string> parent_folder(std::string_view path) {
  const std::string_view trimmed = without_trailing_separators(path);
  if (trimmed.empty() || is_bare_drive(trimmed)) return std::nullopt;
  const auto cut = trimmed.find_last_of("\\/");
  if (cut == std::string_view::npos) return std::nullopt;
  // For example, "C:\Apps\\Wemlo\" cuts to "C:\Apps", and "C:\Apps" cuts to "C:", which then gets
  // its "\" back.
  std::string parent(without_trailing_separators(trimmed.substr(0, cut)));
  if (is_bare_drive(parent)) parent += '\\';
  // A path such as "\Apps" leaves an empty parent and gives none.
  if (parent.empty()) return std::nullopt;
  return parent;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only the bytes A to Z change, so multibyte UTF-8 characters must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace wemlo::setup
