// The folder rules on arbitrary text: whatever comes in, the answer is either a folder that
// keeps every promise of the rules or one of their messages. The rules only read the file
// system, so the target runs against the real one.
//
// Longer runs by hand, with the fuzz preset built:
//   mkdir -p /tmp/install-dir-corpus
//   build/fuzz/wemlo-setup/fuzz/install_dir_fuzz -max_total_time=600
//       -dict=wemlo-setup/fuzz/install_dir.dict /tmp/install-dir-corpus
//       wemlo-setup/fuzz/corpus/install_dir
// (one command line; new finds land in the first folder, the seeds stay as they are)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto result = wemlo::setup::validate_install_dir(input, "C:\\Users\\Fuzz\\AppData\\Local",
                                                         std::string_view("C:\\Apps\\Wemlo"));
  if (!result) {
    if (!is_known_message(result.error())) std::abort();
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
  return 0;
}
