#pragma once
// Scratch folders, scratch registry keys and the Wine check for the Windows tests of the OS layer.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "deskview/os/paths.h"

namespace deskview::os::testing {

// Wine answers the real calls for nearly everything; what it cannot do is skipped by name.
inline bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::wstring unique_name(const wchar_t* prefix) {
  static LONG counter = 0;
  return std::wstring(prefix) + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(::InterlockedIncrement(&counter));
}

// A new folder in the user's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0) throw std::runtime_error("no temporary folder");
    path_ = std::filesystem::path(std::wstring(base, length)) / unique_name(L"deskview-os-");
    std::filesystem::create_directories(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // The Windows path text of an entry inside, as the programs pass paths around.
  std::string text(const std::u8string& relative = u8"") const {
    if (relative.empty()) return windows_path_of(path_).value();
    return windows_path_of(path_ / std::filesystem::path(relative)).value();
  }
  void write(const std::u8string& relative, std::string_view bytes) const {
    const auto file = path_ / std::filesystem::path(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::string read(const std::u8string& relative) const {
    std::ifstream in(path_ / std::filesystem::path(relative), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
};

// A key below HKEY_CURRENT_USER\Software of its own, deleted with its values at the end.
class ScratchKey {
 public:
  ScratchKey() : name_(L"Software\\DeskviewTest\\" + unique_name(L"key-")) {}
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  ~ScratchKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str()); }
  const std::wstring& wide() const { return name_; }
  std::string text() const { return std::string(name_.begin(), name_.end()); }

 private:
  std::wstring name_;
};

// The system's display text of an error code, as the layer passes it on.
inline std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

}  // namespace deskview::os::testing
