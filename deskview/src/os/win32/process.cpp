#include "deskview/os/process.h"

#include <algorithm>
#include <memory>

#include "win32_support.h"

// After <windows.h>, which it needs.
#include <objbase.h>
#include <shellapi.h>

namespace deskview::os {
namespace {

using win32::Handle;
using win32::last_error_text;

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
void append_quoted(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote, where they are doubled.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with the added values, as a CREATE_UNICODE_ENVIRONMENT block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      // Names start after the first character: the hidden "=C:" entries begin with '='.
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      const bool replaced = std::any_of(added.begin(), added.end(), [&](const auto& pair) {
        return same_name(name, win32::wide(pair.first));
      });
      if (!replaced) entries.emplace_back(text);
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : added) entries.push_back(win32::wide(name) + L"=" + win32::wide(value));
  // Windows keeps the block sorted by name, without regard to case.
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// An inheritable handle for one standard stream of the child; none when there is nothing to give.
Result<Handle> stream_handle(const StdStream& stream, DWORD std_id, bool for_reading) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  switch (stream.kind) {
    case StdStream::Kind::inherit: {
      const HANDLE own = ::GetStdHandle(std_id);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
      if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &handle, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
        return Handle();  // a standard handle that cannot be passed on is left out, like none
      return Handle(handle);
    }
    case StdStream::Kind::null:
      handle = ::CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, share, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
      break;
    case StdStream::Kind::file_truncate:
      handle = ::CreateFileW(stream.file.c_str(), for_reading ? GENERIC_READ : GENERIC_WRITE, share,
                             &inheritable, for_reading ? OPEN_EXISTING : CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    case StdStream::Kind::file_append:
      handle = ::CreateFileW(stream.file.c_str(), for_reading ? GENERIC_READ : FILE_APPEND_DATA | SYNCHRONIZE,
                             share, &inheritable, for_reading ? OPEN_EXISTING : OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
  }
  if (handle == INVALID_HANDLE_VALUE) return make_error(last_error_text());
  return Handle(handle);
}

// The list of handles a child may inherit, so that no other inheritable handle of this process
// (another thread may be starting a child of its own) reaches it.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      storage_.reset();
      return;
    }
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      ok_ = false;
  }
  ~HandleList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }
  bool ok() const { return ok_ && (handles_.empty() || initialised_); }
  bool empty() const { return handles_.empty(); }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> storage_;
  bool initialised_ = false;
  bool ok_ = true;
};

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), handle_(other.handle_), status_(other.status_) {
  other.pid_ = -1;
  other.handle_ = nullptr;
  other.status_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    handle_ = std::exchange(other.handle_, nullptr);
    status_ = other.status_;
    other.status_.reset();
  }
  return *this;
}

Process::~Process() { release(); }

// Windows keeps no zombies: closing the handle lets the system forget the child once it ends.
void Process::release() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  pid_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>> Process::query_exit() {
  if (status_ || handle_ == nullptr) return status_;
  // The handle is signalled once the process has ended; only then is its exit code final (a
  // running process answers STILL_ACTIVE, which a program may also have chosen to exit with).
  switch (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0)) {
    case WAIT_TIMEOUT:
      return std::nullopt;
    case WAIT_OBJECT_0:
      break;
    default:
      return make_error(last_error_text());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(static_cast<HANDLE>(handle_), &code)) return make_error(last_error_text());
  status_ = ExitStatus{.code = static_cast<int>(code)};
  return status_;
}

std::optional<ExitStatus> Process::try_wait() { return query_exit().value_or(std::nullopt); }

ExitStatus Process::wait() {
  if (status_ || handle_ == nullptr) return status_.value_or(ExitStatus{});
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  return try_wait().value_or(ExitStatus{.code = 1});
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds limit) {
  if (status_ || handle_ == nullptr) return status_;
  const auto ms = std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1);
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), static_cast<DWORD>(ms)) != WAIT_OBJECT_0)
    return std::nullopt;
  return try_wait();
}

Result<void> Process::kill() {
  if (handle_ == nullptr || try_wait()) return {};
  if (!::TerminateProcess(static_cast<HANDLE>(handle_), 1) && !try_wait())
    return make_error(last_error_text());
  return {};
}

Result<Process> start_process(const ProcessOptions& o) {
  std::wstring command_line;
  append_quoted(command_line, o.program.native());
  for (const auto& argument : o.arguments) {
    command_line += L' ';
    append_quoted(command_line, win32::wide(argument));
  }
  std::wstring environment = environment_block(o.environment);

  auto in = stream_handle(o.std_in, STD_INPUT_HANDLE, true);
  if (!in) return std::unexpected(in.error());
  auto out = stream_handle(o.std_out, STD_OUTPUT_HANDLE, false);
  if (!out) return std::unexpected(out.error());
  auto err = stream_handle(o.std_err, STD_ERROR_HANDLE, false);
  if (!err) return std::unexpected(err.error());
  std::vector<HANDLE> inherited;
  for (const Handle* h : {&*in, &*out, &*err})
    if (h->valid()) inherited.push_back(h->get());
  HandleList list(inherited);
  if (!list.ok()) return make_error(last_error_text());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in->valid() ? in->get() : nullptr;
  startup.StartupInfo.hStdOutput = out->valid() ? out->get() : nullptr;
  startup.StartupInfo.hStdError = err->valid() ? err->get() : nullptr;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (o.no_window) flags |= CREATE_NO_WINDOW;
  if (!list.empty()) {
    startup.lpAttributeList = list.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const std::wstring folder = o.working_directory ? o.working_directory->native() : std::wstring();
  PROCESS_INFORMATION started{};
  // The program is named explicitly: no search along PATH or beside this executable.
  if (!::CreateProcessW(o.program.c_str(), command_line.data(), nullptr, nullptr,
                        list.empty() ? FALSE : TRUE, flags, environment.data(),
                        o.working_directory ? folder.c_str() : nullptr, &startup.StartupInfo,
                        &started))
    return make_error(last_error_text());
  ::CloseHandle(started.hThread);
  return Process(static_cast<int>(started.dwProcessId), started.hProcess);
}

std::vector<std::string> split_command_line(std::string_view parameters) {
  // CommandLineToArgvW reads the first word by the program-name rules; give it one of its own.
  std::wstring line = L"x " + win32::wide(parameters);
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  if (words == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(win32::utf8(words[i]));
  ::LocalFree(words);
  return out;
}

Result<void> shell_open(const std::filesystem::path& file,
                        std::string_view parameters) {
  // The shell may hand the request to COM components; it asks for an initialised apartment.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring wide_parameters = win32::wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = wide_parameters.c_str();
  info.nShow = SW_SHOW;
  const BOOL ok = ::ShellExecuteExW(&info);
  const DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) return make_error(win32::error_text(code));
  return {};
}

}  // namespace deskview::os
