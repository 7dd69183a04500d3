// A stand-in for the silent installer engine, for tests and for the runnable dist folder.
//
// Like the real engine it lives outside the installer: it is started as "engine.exe /S /D=<target>"
// with WEMLO_INSTALL_SESSION, WEMLO_INSTALL_PROGRESS, WEMLO_INSTALL_TARGET and
// WEMLO_INSTALL_DESKTOP_SHORTCUT, installs the application it carries, writes the uninstaller
// and the registration (the registry stand-in of the OS layer) and appends its journal lines.
//
// The application travels inside the engine file itself, as a self-extracting installer carries
// its payload: the engine's own bytes, then the payload, then an 8-byte little-endian payload
// size and the 8-byte mark "WEMLOPAY". `engine --pack <payload> <out>` writes such a file.
//
// Tests make it misbehave through a control file named by WEMLO_TEST_ENGINE_CONTROL (only tests
// set it), one "key=value" per line:
//   journal=<state,state,...>   the journal states to append, in order, instead of the normal run's
//                               (an empty value appends none); "@foreign" appends a line of
//                               another session, "@invalid_utf8" a line holding a byte 0xFF
//   app=skip|wrong              install no application, or one whose bytes differ
//   uninstaller=skip            write no uninstall.exe
//   registry=skip               write no registration
//   registry_version=<text>     register this DisplayVersion instead of the shipped one
//   registry_folder=<text>      register this folder text instead of the target
//   hold=<file>                 after the journal, wait until <file> exists (polling; a test
//                               that never releases it is given up on after five minutes)
//   clear_journal=1             truncate the journal just before exiting
//   journal_size=<n>            before any line, grow the journal to n bytes (a sparse run of zero
//                               bytes ended by a line end), so that the lines follow it
//   exit=<n>                    exit with code n (0 to 255)
//   crash=1                     end by SIGSEGV instead of exiting
// A crash is how an access violation looks on Linux: the installer's OS layer reports a child
// ended by signal N with the exit code 128 + N (139 for SIGSEGV), as a shell does.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deskview/os/environment.h"
#include "deskview/os/files.h"
#include "deskview/os/paths.h"
#include "deskview/os/registry.h"
#include "deskview/os/system.h"

namespace {

namespace fs = std::filesystem;
namespace os = deskview::os;

constexpr char kPayloadMark[8] = {'W', 'E', 'M', 'L', 'O', 'P', 'A', 'Y'};
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Wemlo";
constexpr const char* kFolderKey = "Software\\wemlo\\Wemlo";

#ifndef WEMLO_ENGINE_APP_VERSION
#error "WEMLO_ENGINE_APP_VERSION must name the version of the application the engine carries"
#endif

// A path from UTF-8 text (arguments and environment values are read as UTF-8 text from the
// system's wide strings): the narrow path constructor would take the ANSI code page on Windows.
fs::path local_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string env(const char* name) { return os::environment_variable(name).value_or(""); }

int fail(const std::string& what) {
  std::cerr << "engine: " << what << "\n";
  return 3;
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

bool write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// This program's own bytes, found through the system's record of the running executable.
std::optional<std::string> own_bytes() {
  const auto self = os::current_executable_path();
  if (!self) return std::nullopt;
  const auto host = os::host_path_of(*self);
  if (!host) return std::nullopt;
  return read_bytes(*host);
}

int pack(const fs::path& payload_file, const fs::path& out_file) {
  auto self = own_bytes();
  auto payload = read_bytes(payload_file);
  if (!self || !payload) return fail("cannot read the engine or the payload");
  std::string bytes = *self + *payload;
  std::uint64_t size = payload->size();
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  bytes.append(kPayloadMark, sizeof kPayloadMark);
  if (!write_bytes(out_file, bytes)) return fail("cannot write " + text_of(out_file));
  fs::permissions(out_file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  return 0;
}

std::optional<std::string> own_payload() {
  auto self = own_bytes();
  if (!self || self->size() < 16) return std::nullopt;
  const std::string& bytes = *self;
  if (std::memcmp(bytes.data() + bytes.size() - 8, kPayloadMark, 8) != 0) return std::nullopt;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i)
    size |= std::uint64_t(static_cast<unsigned char>(bytes[bytes.size() - 16 + i])) << (8 * i);
  if (size > bytes.size() - 16) return std::nullopt;
  return bytes.substr(bytes.size() - 16 - size, size);
}

std::map<std::string, std::string> read_control() {
  std::map<std::string, std::string> control;
  const std::string file = env("WEMLO_TEST_ENGINE_CONTROL");
  if (file.empty()) return control;
  std::ifstream in(local_path(file));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) control[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return control;
}

class Journal {
 public:
  Journal(std::string session, std::string path) : session_(std::move(session)), path_(std::move(path)) {}

  void append(const std::string& state) {
    std::string line;
    if (state == "@foreign")
      line = std::string(32, '0') + "|success\n";
    else if (state == "@invalid_utf8")
      line = session_ + "|\xff\n";
    else
      line = session_ + "|" + state + "\n";
    auto host = os::host_path_of(path_);
    if (!host) return;
    std::ofstream out(*host, std::ios::binary | std::ios::app);
    out << line << std::flush;
  }

  void grow(std::uintmax_t size) {
    auto host = os::host_path_of(path_);
    if (!host || size == 0) return;
    std::error_code ignored;
    fs::resize_file(*host, size - 1, ignored);
    std::ofstream(*host, std::ios::binary | std::ios::app) << '\n' << std::flush;
  }

  void clear() {
    if (auto host = os::host_path_of(path_)) std::ofstream(*host, std::ios::binary | std::ios::trunc);
  }

 private:
  std::string session_;
  std::string path_;
};

std::vector<std::string> split_states(const std::string& list) {
  std::vector<std::string> states;
  std::string current;
  for (char c : list) {
    if (c == ',') {
      if (!current.empty()) states.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) states.push_back(current);
  return states;
}

bool install_app(const fs::path& target, const std::string& mode) {
  if (mode == "skip") return true;
  auto payload = own_payload();
  if (!payload) return false;
  if (mode == "wrong") payload->append("\nchanged");
  const fs::path app = target / "wemlo-desktop.exe";
  if (!write_bytes(app, *payload)) return false;
  std::error_code ignored;
  fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec, ignored);
  return true;
}

bool write_uninstaller(const fs::path& target) {
  // Removes what the engine put into the folder; the registration stays for the next installer.
  const std::string script =
      "#!/bin/sh\n"
      "here=$(dirname \"$0\")\n"
      "rm -f \"$here/wemlo-desktop.exe\" \"$here/uninstall.exe\"\n";
  const fs::path file = target / "uninstall.exe";
  if (!write_bytes(file, script)) return false;
  std::error_code ignored;
  fs::permissions(file, fs::perms::owner_all, ignored);
  return true;
}

bool register_app(const std::string& target_text, const std::map<std::string, std::string>& control) {
  auto value = [&](const char* key, std::string fallback) {
    auto it = control.find(key);
    return it == control.end() ? fallback : it->second;
  };
  return os::hkcu_set_string(kUninstallKey, "DisplayName", "Wemlo") &&
         os::hkcu_set_string(kUninstallKey, "MainBinaryName", "wemlo-desktop.exe") &&
         os::hkcu_set_string(kUninstallKey, "DisplayVersion",
                             value("registry_version", WEMLO_ENGINE_APP_VERSION)) &&
         os::hkcu_set_string(kFolderKey, "", value("registry_folder", target_text));
}

void create_desktop_shortcut(const fs::path& target) {
  std::string desktop = env("XDG_DESKTOP_DIR");
  if (desktop.empty() && !env("HOME").empty()) desktop = env("HOME") + "/Desktop";
  if (desktop.empty() || !fs::is_directory(local_path(desktop))) return;
  write_bytes(local_path(desktop) / "Wemlo.desktop",
              "[Desktop Entry]\nType=Application\nName=Wemlo\nExec=\"" +
                  text_of(target / "wemlo-desktop.exe") + "\"\n");
}

int install(const std::string& target_text) {
  const auto control = read_control();
  auto setting = [&](const char* key) -> std::optional<std::string> {
    auto it = control.find(key);
    if (it == control.end()) return std::nullopt;
    return it->second;
  };

  Journal journal(env("WEMLO_INSTALL_SESSION"), env("WEMLO_INSTALL_PROGRESS"));
  auto target = os::host_path_of(target_text);
  if (!target) return fail("bad target " + target_text + ": " + target.error().message);

  if (auto size = setting("journal_size")) journal.grow(std::stoull(*size));
  int code = 0;
  if (auto scripted = setting("journal")) {
    // A scripted run writes its journal and the files, but decides nothing from them.
    for (const auto& state : split_states(*scripted)) journal.append(state);
    std::error_code ignored;
    fs::create_directories(*target, ignored);
    if (!install_app(*target, setting("app").value_or(""))) code = 4;
    if (setting("uninstaller").value_or("") != "skip") write_uninstaller(*target);
    if (setting("registry").value_or("") != "skip") register_app(target_text, control);
  } else {
    journal.append("checking");
    journal.append("components");
    std::error_code error;
    fs::create_directories(*target, error);
    if (error) {
      journal.append("failed");
      return fail("cannot create " + text_of(*target) + ": " + error.message());
    }
    journal.append("copying");
    if (!install_app(*target, setting("app").value_or(""))) {
      journal.append("failed");
      return fail("cannot install the application");
    }
    if (setting("uninstaller").value_or("") != "skip" && !write_uninstaller(*target)) {
      journal.append("failed");
      return fail("cannot write the uninstaller");
    }
    journal.append("registering");
    if (setting("registry").value_or("") != "skip" && !register_app(target_text, control)) {
      journal.append("failed");
      return fail("cannot write the registration");
    }
    journal.append("shortcuts");
    if (env("WEMLO_INSTALL_DESKTOP_SHORTCUT") == "1") create_desktop_shortcut(*target);
    journal.append("success");
  }

  if (auto hold = setting("hold")) {
    // A test that died while holding an engine must not leave it running for ever: give up when
    // the test's folder is gone or after five minutes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    const fs::path released = local_path(*hold);
    const fs::path folder = released.parent_path();
    while (!fs::exists(released)) {
      if (!fs::exists(folder) || std::chrono::steady_clock::now() > give_up) return fail("never released");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (setting("clear_journal") == "1") journal.clear();
  if (setting("crash") == "1") {
#ifdef _WIN32
    // Ends as an access violation ends a Windows program, without a debugger being asked first.
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);
#else
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
  }
  if (auto exit_code = setting("exit")) code = std::atoi(exit_code->c_str());
  return code;
}

}  // namespace

int main() {
  // The arguments as the system holds them (on Windows the wide command line): a folder such as
  // C:\Users\Zoë Test\Wemlo must arrive whole, not through the ANSI code page.
  std::vector<std::string> args = os::program_arguments();
  if (!args.empty()) args.erase(args.begin());
  if (args.size() == 3 && args[0] == "--pack") return pack(local_path(args[1]), local_path(args[2]));
  if (args.size() != 2 || args[0] != "/S" || args[1].rfind("/D=", 0) != 0)
    return fail("usage: engine.exe /S /D=<folder>");
  return install(args[1].substr(3));
}
