// The updater as the program configures it: public key and endpoint from the compiled-in
// settings, the running version and arguments, and three operations: the release check, the
// signature check and the installation (start of the update package, then exit).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "minisign.h"
#include "release.h"
#include "semver.h"
#include "update_client.h"
#include <deskview/url.h>
#include <deskview/error.h>

namespace wemlo::desktop {

// Seams for tests only: their own settings text (their own signing key) and a loopback server.
// The program leaves them unset.
struct UpdateTestSeams {
  std::optional<std::string> updater_config_text;
  UpdateNetworkSeam network;
};

// What the updater needs of the running application.
struct UpdateHost {
  std::string current_version;         // package version of the embedded configuration
  std::vector<std::string> arguments;  // the process's arguments after the program's own name
  std::function<void()> before_exit;   // the framework's clean-up before the process exits
  std::function<void(int)> exit_process;  // ends the process with the code; in the program it does not return
  const UpdateTestSeams* test_seams = nullptr;
};

// The settings in use: the compiled-in ones, or a test's.
std::optional<nlohmann::json> host_updater_config(const UpdateHost& host);

class Updater {
 public:
  // The release check against the running version: the release when it is strictly newer,
  // nothing when it is not, an error text when the record is unusable.
  deskview::Result<std::optional<Release>> check_release(const nlohmann::json& record) const;
  // The signature rule for this release's package bytes.
  bool verify(const Release& release, std::span<const std::uint8_t> bytes) const;
  // Checks the signature once more, writes the package to a new ".exe" file in the temporary
  // folder, runs the clean-up before exit and starts it with launch_parameters(); after a
  // successful start it ends the process with code 0. Answers only on failure (or when the
  // host's exit does return, as in tests).
  deskview::Result<void> install(const Release& release, std::span<const std::uint8_t> bytes) const;

  // "/S /UPDATE /R /ARGS" and then every argument quoted for the Windows command line.
  static std::string launch_parameters(const std::vector<std::string>& arguments);
  // One argument in the Windows quoting convention (CommandLineToArgvW reads it back).
  static std::string quote_argument(std::string_view argument);

  const deskview::Url& endpoint() const { return endpoint_; }
  const UpdateClientConfig& client_config() const { return client_config_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  friend deskview::Result<Updater> build_updater(const UpdateHost& host);
  MinisignPublicKey key_;
  deskview::Url endpoint_;
  UpdateClientConfig client_config_;
  std::chrono::seconds timeout_{20};
  std::optional<SemVer> current_;
  const UpdateHost* host_ = nullptr;
};

// Errors: "Updates not configured", "Invalid update endpoint", "Update verifier unavailable".
// The updater refers to `host`, which must outlive it.
deskview::Result<Updater> build_updater(const UpdateHost& host);

}  // namespace wemlo::desktop
