// Started by the OS-layer tests as a real Windows program. Its first argument picks what it does;
// it reads its own arguments the way every Windows program does, from the wide command line.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "deskview/os/files.h"
#include "deskview/os/single_instance.h"
#include "deskview/os/system.h"
#include "instance_names.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

void write_to(const std::wstring& file, const std::string& text) {
  std::ofstream(std::filesystem::path(file), std::ios::binary) << text;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(words + 1, words + count);
  ::LocalFree(words);
  if (args.empty()) return 100;
  const std::wstring mode = args[0];

  if (mode == L"exit" && args.size() == 2) return std::stoi(args[1]);
  if (mode == L"args" && args.size() >= 2) {  // args <file> <arguments...>: one per line
    std::string lines;
    for (std::size_t i = 2; i < args.size(); ++i) lines += utf8(args[i].c_str()) + "\n";
    write_to(args[1], lines);
    return 0;
  }
  if (mode == L"own-args" && args.size() >= 2) {  // the same, as the OS layer gives them
    const std::vector<std::string> own = deskview::os::program_arguments();
    std::string lines;
    for (std::size_t i = 3; i < own.size(); ++i) lines += own[i] + "\n";
    write_to(args[1], lines);
    return 0;
  }
  if (mode == L"report" && args.size() == 3) {  // report <file> <variable>: where and what
    wchar_t folder[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    std::wstring value(32767, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(args[2].c_str(), value.data(), 32767);
    value.resize(length);
    const bool console = ::GetConsoleWindow() != nullptr;
    write_to(args[1], utf8(folder) + "\n" + (length ? utf8(value.c_str()) : "<unset>") + "\n" +
                          (console ? "console" : "no console") + "\n");
    return 0;
  }
  if (mode == L"streams") {  // a line on each output stream, then echoes its input
    std::fputs("to stdout\n", stdout);
    std::fputs("to stderr\n", stderr);
    char line[256];
    if (std::fgets(line, sizeof line, stdin)) std::fputs(line, stdout);
    return 0;
  }
  if (mode == L"open" && args.size() == 2) {  // 0: refused as a sharing violation, 1: opened
    auto file = deskview::os::ExclusiveFile::open(utf8(args[1].c_str()),
                                                  deskview::os::ExclusiveFile::Disposition::open_always);
    if (file) return 1;
    return file.error().sharing_violation ? 0 : 2;
  }
  if (mode == L"claim" && args.size() >= 2) {  // claim <key> [hold] [more...]: 0 handed over, 2 claimed
    auto claimed = deskview::os::claim_instance(utf8(args[1].c_str()));
    if (!claimed) {
      std::fprintf(stderr, "%s\n", claimed.error().message.c_str());
      return 3;
    }
    if (std::holds_alternative<deskview::os::HandedOver>(*claimed)) return 0;
    if (args.size() >= 3 && args[2] == L"hold") ::Sleep(60000);
    return 2;
  }
  // squat <key> <ready file>: takes the key's pipe name before any instance, with the default
  // security, and serves later launches itself: reads what they send and answers.
  // squat-beside <key> <ready file>: the same beside a running instance, whose own waiting pipe
  // it first takes as a client, so that a later launch can only meet the squatter.
  if ((mode == L"squat" || mode == L"squat-beside") && args.size() == 3) {
    const std::wstring name = deskview::os::win32::instance_pipe_name(utf8(args[1].c_str()));
    HANDLE occupied = INVALID_HANDLE_VALUE;
    if (mode == L"squat-beside")
      occupied = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 4;
    write_to(args[2], occupied == INVALID_HANDLE_VALUE ? "alone\n" : "beside\n");
    for (;;) {
      if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return 5;
      char buffer[4096];
      DWORD moved = 0;
      ::ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr);
      const char answer = 1;
      ::WriteFile(pipe, &answer, 1, &moved, nullptr);
      ::FlushFileBuffers(pipe);
      ::DisconnectNamedPipe(pipe);
    }
  }
  if (mode == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  return 101;
}
