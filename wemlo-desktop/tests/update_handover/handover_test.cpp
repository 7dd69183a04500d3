// A staged, signed package that is a real Windows program is handed over at start-up: started by
// the shell with "/S /UPDATE /R /ARGS" and the program's own arguments, after which the program
// ends with code 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "staged_install.h"
#include "update_site.h"
#include "updater.h"

namespace wemlo::desktop {
namespace {

namespace fs = std::filesystem;

// Returns the file's bytes unchanged; a file that cannot be opened gives an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id so that test processes running side by side do not
    // share a folder, and remove_all clears whatever an earlier run left behind.
    root_ = fs::temp_directory_path() / ("wemlo-handover-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "updates");
    // The package stub is told this path through WEMLO_LAUNCH_RECORD and writes the arguments it
    // receives there, one per line.
    record_ = root_ / "launched.txt";
    ::SetEnvironmentVariableW(L"WEMLO_LAUNCH_RECORD", record_.c_str());
    // The updater configuration is built here, with CRLF line ends, the package public key read
    // from its file and the manifest endpoint.
    seams_.updater_config_text = "{\r\n  \"enabled\": true,\r\n  \"publicKey\": \"" +
                                 read(WEMLO_PACKAGE_PUBLIC_KEY_B64) + "\",\r\n  \"endpoint\": \"" +
                                 std::string(UPDATE_MANIFEST_URL) + "\"\r\n}\r\n";
    host_.current_version = "0.1.7";
    host_.test_seams = &seams_;
    // These hooks only record events, so the test process keeps running; the first test expects
    // "before_exit" and then "exit 0", in that order.
    host_.before_exit = [this] { events_.push_back("before_exit"); };
    host_.exit_process = [this](int code) { events_.push_back("exit " + std::to_string(code)); };
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"WEMLO_LAUNCH_RECORD", nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void stage(const std::string& package) {
    // The signature file belongs to the unmodified stub, so the package passes verification only
    // when it is staged byte for byte.
    const nlohmann::json pending = {
        {"version", "0.2.0"},
        {"url", "https://" + std::string(UPDATE_SITE_HOST) + "/site-assets/0123456789abcdef0123/Wemlo-update.exe"},
        {"signature", read(WEMLO_PACKAGE_SIGNATURE_B64)}};
    write(root_ / "updates" / "pending.json", pending.dump());
    write(root_ / "updates" / "package.bin", package);
  }

  std::vector<std::string> launched() {
    // Waits up to 600 × 25 ms = 15 s for the stub's record to appear; the stub moves a finished
    // file into place, so once it exists it is complete.
    for (int i = 0; i < 600 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::vector<std::string> lines;
    std::istringstream text(read(record_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_, record_;
  UpdateTestSeams seams_;
  UpdateHost host_;
  std::vector<std::string> events_;
};

TEST_F(HandOverTest, TheSignedPackageIsStartedWithTheInstallerParameters) {
  // Each argument tests the quoting in its own way: a space, a leading slash, an embedded quote, a
  // trailing backslash and non-ASCII text.
  host_.arguments = {"two words", "/flag", "q\"uote", "C:\\dir\\", "кириллица"};
  stage(read(WEMLO_PACKAGE_STUB));
  EXPECT_EQ(install_staged_update(host_, root_ / "updates"), StagedInstall::handed_over);
  EXPECT_EQ(events_, (std::vector<std::string>{"before_exit", "exit 0"}));
  std::vector<std::string> expected = {"/S", "/UPDATE", "/R", "/ARGS"};
  expected.insert(expected.end(), host_.arguments.begin(), host_.arguments.end());
  EXPECT_EQ(launched(), expected);
  // A successful hand-over consumes pending.json and records the version it tried.
  EXPECT_FALSE(fs::exists(root_ / "updates" / "pending.json"));
  EXPECT_EQ(read(root_ / "updates" / "attempted-version.txt"), "0.2.0");
}

TEST_F(HandOverTest, APackageWhoseSignatureDoesNotMatchIsNotStarted) {
  // Flipping the low bit of the last byte keeps the size but breaks the signature.
  std::string package = read(WEMLO_PACKAGE_STUB);
  package.back() ^= 1;
  stage(package);
  EXPECT_NE(install_staged_update(host_, root_ / "updates"), StagedInstall::handed_over);
  EXPECT_TRUE(events_.empty());
  // Gives a package that was wrongly started time to write its record before the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace wemlo::desktop
