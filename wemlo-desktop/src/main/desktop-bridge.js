// The page global through which the web application learns that it runs in the desktop client.
// Injected into every top-level document when it is created, so the property exists before any
// script of the page runs and the page cannot replace it. The program writes its package version,
// as a JSON string literal, in place of the argument at the end.
(function (version) {
  'use strict';

  if (window.top !== window) return;
  if (Object.prototype.hasOwnProperty.call(window, 'wemloDesktop')) return;

  var windowActive = true;

  window.addEventListener('wemlo-window-attention', function (event) {
    if (typeof event.detail === 'boolean') windowActive = event.detail;
  });

  var desktop = Object.freeze({
    platform: 'windows',
    engine: 'deskview',
    mode: 'connected-test',
    version: version,
    isWindowActive: function () {
      return windowActive;
    },
    notifyMessage: function (title, body) {
      return window.__DESKVIEW__.invoke('notify_message', { title: title, body: body });
    }
  });

  Object.defineProperty(window, 'wemloDesktop', {
    value: desktop,
    writable: false,
    configurable: false,
    enumerable: false
  });
})(/* WEMLO_DESKTOP_VERSION */ null);
