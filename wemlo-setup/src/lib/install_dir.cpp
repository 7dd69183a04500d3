#include "wemlo/setup/install_dir.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <unicode/utf8.h>

#include "deskview/os/environment.h"
#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "deskview/utf8.h"
#include "wemlo/setup/windows_path.h"
#include "unicode_text.h"
#include "wemlo/setup/texts.h"

namespace wemlo::setup {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_backslash(char c) { return c == '\\'; }

bool is_forbidden(UChar32 c) {
  switch (c) {
    case '<': case '>': case '"': case '|': case '?': case '*': case '%':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// A path split the way Windows splits it: the drive ("C:", letter upper-cased, or nothing),
// whether a separator follows it, and the names between separators without empty and "."
// components.
struct SplitPath {
  std::string drive;
  bool rooted = false;
  std::vector<std::string_view> names;

  bool operator==(const SplitPath&) const = default;
};

// separates tells which characters end a component: both slashes for typed text, only "\\" for
// environment values, where "/" is an ordinary character.
SplitPath split_path(std::string_view text, bool (*separates)(char) = is_path_separator) {
  SplitPath split;
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    split.drive = {static_cast<char>(text[0] & ~0x20), ':'};
    text.remove_prefix(2);
  }
  split.rooted = !text.empty() && separates(text[0]);
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && !separates(text[end])) ++end;
    const std::string_view name = text.substr(0, end);
    text.remove_prefix(end < text.size() ? end + 1 : end);
    if (!name.empty() && name != ".") split.names.push_back(name);
  }
  return split;
}

// A path the way Windows matches names when it opens it: each name without its trailing dots
// and spaces, upper-cased by Windows' own one-to-one table, so C:\Windows.\x, C:\Windows \x and
// c:\WINDOWS\x reach one folder.
struct ResolvedPath {
  std::string drive;
  bool rooted = false;
  std::vector<std::string> names;

  bool operator==(const ResolvedPath&) const = default;
};

ResolvedPath resolve_names(std::string_view text, bool (*separates)(char)) {
  const std::string upper = unicode::windows_upper_case(text);
  const SplitPath split = split_path(upper, separates);
  ResolvedPath resolved{split.drive, split.rooted, {}};
  for (std::string_view name : split.names) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    if (!name.empty()) resolved.names.emplace_back(name);
  }
  return resolved;
}

// Whether two path texts name one existing folder, as the host file system tells folders apart.
bool same_folder_on_host(std::string_view a, std::string_view b) {
  const auto host_a = deskview::os::host_path_of(a);
  const auto host_b = deskview::os::host_path_of(b);
  if (!host_a || !host_b) return false;
  std::error_code error;
  const bool same = std::filesystem::equivalent(*host_a, *host_b, error);
  return !error && same;
}

std::unexpected<deskview::Error> refuse(std::string_view message) {
  return deskview::make_error(std::string(message));
}

}  // namespace

std::string trim_trailing_backslashes(std::string_view text) {
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  return std::string(text);
}

bool ends_with_dot_or_space(std::optional<std::string_view> name) {
  return name && !name->empty() && (name->back() == '.' || name->back() == ' ');
}

std::string to_windows_path(std::string_view text) {
  std::string path(text);
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

bool same_path_normalized(std::optional<std::string_view> a, std::string_view b) {
  if (!a) return false;
  const auto normalized = [](std::string_view text) {
    return unicode::lower_case(
        trim_trailing_backslashes(to_windows_path(deskview::to_valid_utf8(text))));
  };
  return normalized(*a) == normalized(b);
}

std::string no_access_error() { return std::string(texts::install_dir_no_access); }

std::string folder_not_empty_message(std::string_view folder) {
  std::string message(texts::install_dir_not_empty_before);
  message += folder;
  message += texts::install_dir_not_empty_after;
  return message;
}

deskview::Result<std::string> validate_install_dir(
    std::string_view input, std::string_view base, std::optional<std::string_view> registered) {
  // Text that is not UTF-8 cannot name a folder the user could have typed.
  if (!deskview::is_valid_utf8(input)) return refuse(texts::install_dir_form);

  const std::string cleaned = to_windows_path(unicode::trim_white_space(input));
  if (cleaned.empty() || cleaned.size() > MAX_INSTALL_PATH_BYTES)
    return refuse(texts::install_dir_form);

  const auto* bytes = reinterpret_cast<const uint8_t*>(cleaned.data());
  const auto length = static_cast<int32_t>(cleaned.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (is_forbidden(c)) return refuse(texts::install_dir_form);
  }

  // A ":" belongs only to the drive; past it, it would open an alternate data stream. The rule
  // applies only when the third byte starts a character, as the drive form needs.
  if (cleaned.size() >= 3 && !U8_IS_TRAIL(bytes[2]) &&
      cleaned.find(':', 2) != std::string::npos)
    return refuse(texts::install_dir_form);

  if (!(is_ascii_letter(cleaned[0]) && cleaned.size() >= 3 && cleaned[1] == ':' &&
        cleaned[2] == '\\'))
    return refuse(texts::install_dir_local_disk);
  const SplitPath split = split_path(cleaned);
  for (std::string_view name : split.names)
    if (name == "..") return refuse(texts::install_dir_local_disk);

  const std::string candidate = trim_trailing_backslashes(cleaned);
  const SplitPath candidate_split = split_path(candidate);
  const std::optional<std::string_view> last_name =
      candidate_split.names.empty() ? std::nullopt
                                    : std::optional<std::string_view>(candidate_split.names.back());
  if (!last_name || ends_with_dot_or_space(last_name)) return refuse(texts::install_dir_own_folder);

  // Compared by components as Windows resolves them: C:\.\Windows\Wemlo, C:\\Windows\Wemlo and
  // C:\Windows.\Wemlo lie in the Windows folder as much as C:\Windows\Wemlo does.
  const ResolvedPath resolved = resolve_names(candidate, is_backslash);
  for (std::string_view variable : protected_folder_variables) {
    const auto value = deskview::os::environment_variable(variable);
    if (!value) continue;
    // Trailing "\" drop out as empty components; a drive root such as C:\ keeps its own.
    const ResolvedPath folder = resolve_names(*value, is_backslash);
    if (folder == resolved) return refuse(texts::install_dir_protected_folder);
    // Nothing goes anywhere inside the Windows folder.
    if (variable == "SystemRoot" && resolved.drive == folder.drive &&
        resolved.rooted == folder.rooted && resolved.names.size() > folder.names.size() &&
        std::equal(folder.names.begin(), folder.names.end(), resolved.names.begin()))
      return refuse(texts::install_dir_protected_folder);
  }

  if (candidate_split == split_path(base)) return refuse(texts::install_dir_base);

  // A link anywhere on the way, even above a folder that does not exist yet, could send the
  // installation somewhere else later.
  for (std::size_t depth = candidate_split.names.size() + 1; depth-- > 0;) {
    std::string ancestor = candidate_split.drive + "\\";
    for (std::size_t i = 0; i < depth; ++i) {
      if (i > 0) ancestor += '\\';
      ancestor += candidate_split.names[i];
    }
    const auto reparse = deskview::os::is_reparse_point(ancestor);
    if (reparse && *reparse) return refuse(texts::install_dir_links);
  }

  if (deskview::os::path_exists(candidate)) {
    // The exemption belongs to the registered folder alone: a name that differs only in case
    // is another folder on a file system that tells case apart, and may hold a user's files.
    const bool is_registered = same_path_normalized(registered, candidate) &&
                               same_folder_on_host(*registered, candidate);
    auto listing = deskview::os::FolderListing::open(candidate);
    if (!listing) return deskview::make_error(no_access_error());
    if (listing->next().has_value() && !is_registered)
      return deskview::make_error(folder_not_empty_message(candidate));
  }
  return candidate;
}

}  // namespace wemlo::setup
