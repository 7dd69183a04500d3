#pragma once
// Scripts the backend puts into every document before the page's own scripts run.
#include <string>
#include <string_view>

namespace deskview::chromium {

// Engine bindings. The invoke binding is visible to every frame's main world; who called is
// learned from the execution context the engine reports, never from the payload. The window
// binding lives only in the backend's isolated world, out of the page's reach.
inline constexpr const char* kInvokeBinding = "__deskview_ipc";
// A page's request for a new window, reported by the bridge's window.open (which opens nothing).
inline constexpr const char* kOpenBinding = "__deskview_open";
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
    // A text longer than the limit in UTF-16 units is longer in UTF-8 bytes too: refused here
    // rather than carried across to be refused there.
    if (payload.length > 1048576) { reject('invalid page call: larger than 1048576 bytes'); return; }
    const send = captured || window.__deskview_ipc;
    if (typeof send !== 'function') { reject('the invoke bridge is not available'); return; }
    pending.set(id, { resolve, reject });
    try { send(payload); } catch (error) { pending.delete(id); reject(String(error)); }
  });
  Object.defineProperty(window, '__DESKVIEW__', { value: Object.freeze({ invoke }) });
  // No window of a program ever opens another: the page learns so at once (null) and the
  // request goes to the window's new-window filter. Links and forms aimed at a new window take
  // the engine's way, where the backend refuses the window before it makes a request.
  const report = window.__deskview_open;
  const open = function open(url, target, features) {
    let href = 'about:blank';
    try {
      if (url !== undefined && String(url) !== '') href = new URL(String(url), document.baseURI).href;
    } catch (error) {
      href = String(url);
    }
    try {
      report(JSON.stringify({ id: 0, command: 'open', args: { url: href, features: features === undefined ? '' : String(features) } }));
    } catch (error) {}
    return null;
  };
  if (typeof report === 'function') Object.defineProperty(window, 'open', { value: open, writable: true, configurable: true, enumerable: true });
})();
)JS";

// In every frame, from the isolated world: a navigation that makes no request (about:, blob:,
// data:, mailto: and any other scheme but http and https) never reaches the request
// interception, where navigations are filtered, and some of them (mailto:) would hand the URL
// to an outside program. They are cancelled before they start. The top document reports its
// own to the backend, which asks the window's navigation filter; frames are not filtered, but
// they too never hand a URL to another program. Listening first, the guard cannot be stopped
// by a listener of the page.
inline constexpr std::string_view kNavigationGuard = R"JS((() => {
  if (typeof navigation !== 'object' || !navigation) return;
  const top = window.top === window;
  const report = globalThis.__deskview_window;
  navigation.addEventListener('navigate', event => {
    const url = event.destination.url;
    const scheme = url.slice(0, url.indexOf(':') + 1).toLowerCase();
    if (scheme === 'http:' || scheme === 'https:') return;
    if (!top && (scheme === 'about:' || scheme === 'blob:' || scheme === 'data:')) return;
    if (!event.cancelable) return;
    event.preventDefault();
    if (top && typeof report === 'function') report('n:' + url);
  });
})();
)JS";

// A window without developer tools, in every frame from the isolated world: the engine's own
// keys for them (F12, Ctrl+Shift+I, Ctrl+Shift+J, Ctrl+Shift+C) are the page's keys and nothing
// more. The engine acts on them only once the page has not cancelled them; the page still sees
// them. Listening first, the guard cannot be stopped by a listener of the page.
inline constexpr std::string_view kDevToolsKeys = R"JS((() => {
  addEventListener('keydown', event => {
    const plain = !event.altKey && !event.metaKey;
    if (event.keyCode === 123 || (plain && event.ctrlKey && event.shiftKey && [67, 73, 74].includes(event.keyCode)))
      event.preventDefault();
  }, true);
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
  // A window shown again may find its page focused already, which then has no focus event to
  // tell: its state is reported as it becomes visible.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') report(document.hasFocus() ? 'f:1' : 'f:0');
  });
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
