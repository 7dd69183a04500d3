// Stands in for the update installer: records the arguments it was started with, one per line,
// in the file that WEMLO_LAUNCH_RECORD names, read from the wide command line as Windows gives it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t record[MAX_PATH];
  if (::GetEnvironmentVariableW(L"WEMLO_LAUNCH_RECORD", record, MAX_PATH) == 0) return 2;
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::wstring text;
  for (int i = 1; i < count; ++i) text += std::wstring(words[i]) + L"\n";
  ::LocalFree(words);
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
  // Written beside and moved into place: the test sees the record whole or not at all.
  const std::wstring partial = std::wstring(record) + L".partial";
  FILE* out = ::_wfopen(partial.c_str(), L"wb");
  if (out == nullptr) return 3;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return ::MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
