#include "deskview/error.h"
#include "thread_start.h"

#include <memory>

#include "win32_support.h"

namespace deskview {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::wstring name;
};

// The name is a convenience for debuggers; a system without thread descriptions (before
// Windows 10 1607) runs the thread unnamed.
void name_current_thread(const std::wstring& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  if (auto set = reinterpret_cast<SetDescription>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription"))))
    set(::GetCurrentThread(), name.c_str());
}

DWORD WINAPI thread_entry(LPVOID raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  name_current_thread(start->name);
  start->body();
  return 0;
}

}  // namespace

namespace os {

Result<void> start_thread(std::string_view name, std::size_t stack_bytes,
                          std::function<void()> body, bool joined) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), win32::wide(name)});
  // The size is the stack's reservation, not only what is committed at first.
  win32::Handle thread(::CreateThread(nullptr, stack_bytes, &thread_entry, start.get(),
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.get()) return make_error(win32::last_error_text());
  start.release();  // the thread owns it now
  if (joined) ::WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

}  // namespace os
}  // namespace deskview
