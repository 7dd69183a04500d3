// The custom tray menu. The program shows and hides this window; the page only fades the panel and
// reports what the user chose. `generation` makes a fade that is overtaken by an open or a reset
// send nothing; `busy` makes a dismissed panel ignore further input until it is opened again.
(function () {
  'use strict';

  if (window.top !== window) return;

  var panel = document.getElementById('tray-menu');
  var items = Array.prototype.slice.call(panel.querySelectorAll('button[data-action]'));
  var animation = null;
  var generation = 0;
  var busy = false;

  function prefersReducedMotion() {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  function cancelAnimation() {
    var running = animation;
    animation = null;
    if (running) running.cancel();
  }

  function setItemsDisabled(disabled) {
    items.forEach(function (item) {
      item.disabled = disabled;
    });
  }

  function trayAction(action) {
    try {
      return Promise.resolve(window.__DESKVIEW__.invoke('tray_action', { action: action }));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function open() {
    generation += 1;
    busy = false;
    cancelAnimation();
    panel.removeAttribute('data-keyboard');
    setItemsDisabled(false);
    panel.style.opacity = '1';
    if (!prefersReducedMotion()) {
      animation = panel.animate(
        [
          { opacity: 0, transform: 'translateY(5px) scale(0.98)' },
          { opacity: 1, transform: 'none' }
        ],
        { duration: 180, easing: 'cubic-bezier(.2,.8,.2,1)' }
      );
    }
    items[0].focus({ preventScroll: true });
    if (typeof window.__wemloTrayProbe === 'function') window.__wemloTrayProbe();
  }

  function reset() {
    generation += 1;
    cancelAnimation();
    panel.style.opacity = '0';
  }

  function dismiss(action) {
    if (busy) return;
    busy = true;
    generation += 1;
    var dismissal = generation;
    var startOpacity = getComputedStyle(panel).opacity;
    cancelAnimation();
    setItemsDisabled(true);

    var faded;
    if (prefersReducedMotion()) {
      faded = Promise.resolve();
    } else {
      animation = panel.animate([{ opacity: startOpacity }, { opacity: 0 }], {
        duration: 90,
        easing: 'ease-in',
        fill: 'forwards'
      });
      faded = animation.finished;
    }

    faded.then(
      function () {
        if (generation !== dismissal) return;
        trayAction(action).catch(function (error) {
          console.error('Wemlo tray action:', error);
          open();
        });
      },
      function () {
        // The fade was cancelled by an open or a reset: that call owns the panel now.
      }
    );
  }

  function focusedIndex() {
    var index = items.indexOf(document.activeElement);
    return index < 0 ? 0 : index;
  }

  function moveFocus(step) {
    var next = (focusedIndex() + step + items.length) % items.length;
    items[next].focus({ preventScroll: true });
  }

  panel.addEventListener('click', function (event) {
    var item = event.target.closest('button[data-action]');
    if (item && panel.contains(item)) dismiss(item.dataset.action);
  });

  document.addEventListener('keydown', function (event) {
    panel.setAttribute('data-keyboard', 'true');
    switch (event.key) {
      case 'Escape':
        event.preventDefault();
        dismiss('hide');
        break;
      case 'Home':
        event.preventDefault();
        items[0].focus({ preventScroll: true });
        break;
      case 'End':
        event.preventDefault();
        items[items.length - 1].focus({ preventScroll: true });
        break;
      case 'ArrowDown':
      case 'Tab':
        event.preventDefault();
        moveFocus(event.shiftKey ? -1 : 1);
        break;
      case 'ArrowUp':
        event.preventDefault();
        moveFocus(-1);
        break;
      default:
        // Enter and Space reach the focused button as a click by the browser's own handling.
        break;
    }
  });

  document.addEventListener('pointermove', function () {
    panel.removeAttribute('data-keyboard');
  });

  document.addEventListener('pointerdown', function (event) {
    if (!panel.contains(event.target)) dismiss('hide');
  });

  document.addEventListener('contextmenu', function (event) {
    event.preventDefault();
  });

  window.wemloTrayOpen = open;
  window.wemloTrayReset = reset;

  trayAction('ready').catch(function (error) {
    console.error('Wemlo tray ready:', error);
  });
})();
