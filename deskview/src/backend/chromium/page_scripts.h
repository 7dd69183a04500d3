#pragma once
// Scripts the backend puts into every document before the page's own scripts run.
#include <string>
#include <string_view>

namespace deskview::chromium {

// Engine bindings. The invoke binding is visible to every frame's main world; who called is
// learned from the execution context the engine reports, never from the payload. The window
// binding lives only in the backend's isolated world, out of the page's reach.
inline constexpr const char* kInvokeBinding = "__deskview_ipc";
inline constexpr const char* kWindowBinding = "__deskview_window";
inline constexpr const char* kShellWorld = "deskview-shell";

// window.__DESKVIEW__.invoke(command, args): a promise settled by the backend through
// window.__DESKVIEW_RESOLVE__(id, ok, value), which the page can neither replace nor delete.
inline constexpr std::string_view kInvokeBridge = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__DESKVIEW__')) return;
  const captured = window.__deskview_ipc;
  const pending = new Map();
  let next = 1;
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  };
  Object.defineProperty(window, '__DESKVIEW_RESOLVE__', { value: settle });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = next++;
    let payload;
    try {
      payload = JSON.stringify({ id, command: String(command), args: args === undefined ? null : args });
    } catch (error) {
      reject(String(error));
      return;
    }
    const send = captured || window.__deskview_ipc;
    if (typeof send !== 'function') { reject('the invoke bridge is not available'); return; }
    pending.set(id, { resolve, reject });
    try { send(payload); } catch (error) { pending.delete(id); reject(String(error)); }
  });
  Object.defineProperty(window, '__DESKVIEW__', { value: Object.freeze({ invoke }) });
})();
)JS";

// Focus and size of the top document, reported from the isolated world: the engine has no
// window focus events of its own.
//
// The same world guards the top document against unloading: a close of the window by the user
// then asks first (as a beforeunload prompt the backend answers with the program's decision)
// rather than closing at once. The page cannot see or remove the listener.
inline constexpr std::string_view kWindowWatch = R"JS((() => {
  if (window.top !== window) return;
  addEventListener('beforeunload', event => { event.preventDefault(); event.returnValue = ''; });
  const report = globalThis.__deskview_window;
  if (typeof report !== 'function') return;
  const size = () => report('r:' + innerWidth + 'x' + innerHeight);
  addEventListener('focus', () => report('f:1'));
  addEventListener('blur', () => report('f:0'));
  addEventListener('resize', size);
  size();
  report(document.hasFocus() ? 'f:1' : 'f:0');
})();
)JS";

// A program's initialization script runs in top-level documents only. The engine puts scripts
// into every frame of a page, so the text is guarded; inside the block `var` and function
// declarations still reach the global object, as they would at top level.
inline std::string top_level_only(std::string_view script) {
  std::string out = "if (window.top === window) {\n";
  out += script;
  out += "\n}\n";
  return out;
}

}  // namespace deskview::chromium
