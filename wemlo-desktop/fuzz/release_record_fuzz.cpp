// Release records as the update site might send them: parse, check, write back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release.h"
#include "updater_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = wemlo::desktop::parse_update_json(text);
  if (!record) return 0;
  auto release = wemlo::desktop::parse_update_manifest(*record);
  if (release) {
    // What is accepted must be writable as the staged record and read back the same.
    auto again = wemlo::desktop::parse_update_json(release->record.dump());
    if (!again || *again != *record) std::abort();
    if (!wemlo::desktop::parse_semver(release->version_text)) std::abort();
  }
  return 0;
}
