// The bootstrap page stays on screen only when the first navigation to the web application failed;
// its one button asks the desktop to try again. Nothing happens on its own: no call at load, no timer.
(function () {
  'use strict';

  var CONNECTING = 'Подключаемся…';
  var FAILED = 'Не удалось открыть Wemlo. Попробуйте ещё раз.';

  var status = document.getElementById('status');

  function connect() {
    status.textContent = CONNECTING;
    var call;
    try {
      call = Promise.resolve(window.__DESKVIEW__.invoke('window_control', { action: 'connect' }));
    } catch (error) {
      // Opened outside the desktop: there is no bridge to call.
      call = Promise.reject(error);
    }
    // On success the window is already leaving this page; the error text itself means nothing to users.
    call.catch(function () {
      status.textContent = FAILED;
    });
  }

  document.getElementById('retry').addEventListener('click', connect);
})();
