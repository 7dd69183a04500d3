// The folder rules on arbitrary text: whatever comes in, the answer is either a folder that
// keeps every promise of the rules or one of their messages. The rules only read the file
// system, so the target runs against the real one. The protected folders are named by the
// environment as Windows sets it (some in other letter case or with a trailing "\", as a user's
// own settings may have them), so that the protected-folder rule meets every input too: no
// folder it accepts is one of them or lies in the Windows folder.
//
// Longer runs by hand, with the fuzz preset built:
//   mkdir -p /tmp/install-dir-corpus
//   build/fuzz/wemlo-setup/fuzz/install_dir_fuzz -max_total_time=600
//       -dict=wemlo-setup/fuzz/install_dir.dict /tmp/install-dir-corpus
//       wemlo-setup/fuzz/corpus/install_dir
// (one command line; new finds land in the first folder, the seeds stay as they are)
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wemlo/setup/install_dir.h"
#include "wemlo/setup/texts.h"

namespace {

bool is_known_message(const std::string& message) {
  using namespace wemlo::setup::texts;
  for (std::string_view known : {install_dir_form, install_dir_local_disk, install_dir_own_folder,
                                 install_dir_protected_folder, install_dir_base, install_dir_links,
                                 install_dir_no_access})
    if (message == known) return true;
  return message.starts_with(install_dir_not_empty_before) &&
         message.ends_with(install_dir_not_empty_after);
}

constexpr std::array<std::pair<const char*, const char*>, 7> kProtected = {{
    {"USERPROFILE", "C:\\Users\\Fuzz"},
    {"APPDATA", "C:\\Users\\Fuzz\\AppData\\Roaming\\"},
    {"LOCALAPPDATA", "c:\\users\\fuzz\\appdata\\local"},
    {"TEMP", "C:\\Users\\Fuzz\\AppData\\Local\\Temp"},
    {"SystemRoot", "C:\\WINDOWS"},
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramFiles(x86)", "D:\\Программы"},
}};

// A path's names as Windows compares them at the least: "\" between them, empty names and "."
// left out, ASCII letters in one case.
std::vector<std::string> names_of(std::string_view path) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      if (!name.empty() && name != ".") names.push_back(name);
      name.clear();
    } else {
      const char c = path[i];
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  return names;
}

// The accepted folder is no protected folder and does not lie in the Windows folder.
void check_not_protected(const std::string& folder) {
  const auto names = names_of(folder);
  for (const auto& [variable, value] : kProtected) {
    const auto protected_names = names_of(value);
    if (names == protected_names) std::abort();
    if (std::string_view(variable) == "SystemRoot" && names.size() > protected_names.size() &&
        std::equal(protected_names.begin(), protected_names.end(), names.begin()))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool environment = [] {
    for (const auto& [variable, value] : kProtected) {
#ifdef _WIN32
      // The rules read the environment in UTF-16: the values go in as what their UTF-8 says,
      // not as text of the ANSI code page.
      const auto utf16 = [](const char* text) {
        return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text))).wstring();
      };
      ::_wputenv_s(utf16(variable).c_str(), utf16(value).c_str());
#else
      ::setenv(variable, value, 1);
#endif
    }
    return true;
  }();
  (void)environment;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto result = wemlo::setup::validate_install_dir(input, "C:\\Users\\Fuzz\\AppData\\Local",
                                                         std::string_view("C:\\Apps\\Wemlo"));
  if (!result) {
    if (!is_known_message(result.error().message)) std::abort();
    return 0;
  }
  const std::string& folder = *result;
  if (folder.empty() || folder.size() > wemlo::setup::MAX_INSTALL_PATH_BYTES) std::abort();
  const char drive = folder[0];
  if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'))) std::abort();
  if (folder.size() < 4 || folder[1] != ':' || folder[2] != '\\' || folder.back() == '\\') std::abort();
  if (folder.find_first_of(std::string_view("<>\"|?*%/:\0", 10), 2) != std::string::npos) std::abort();
  // Its last name ("." components are no names) is a proper folder name; no ".." anywhere.
  std::string_view last_name;
  std::string_view rest = std::string_view(folder).substr(3);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\\'), rest.size());
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (name == "..") std::abort();
    if (!name.empty() && name != ".") last_name = name;
  }
  if (last_name.empty() || last_name.back() == '.' || last_name.back() == ' ') std::abort();
  // The folder is the input itself, trimmed and with "/" turned into "\".
  if (wemlo::setup::to_windows_path(input).find(folder) == std::string::npos) std::abort();
  check_not_protected(folder);
  return 0;
}
