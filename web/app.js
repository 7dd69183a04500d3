// Installer page. Everything the user sees follows one current phase (idle, progress, done, error);
// the native side is reached only through the invoke bridge, and every failure it reports is shown.
(function () {
  'use strict';

  var POLL_DELAY_MS = 160;

  var TEXT = {
    progressTitle: 'Устанавливаем Wemlo',
    progressSubtitle: 'Подготавливаем приложение для вашего компьютера.',
    progressFooter: 'Установка',
    doneTitle: 'Всё готово',
    doneSubtitle: 'Wemlo установлен. До встречи внутри.',
    doneFooter: 'Установлено',
    errorTitle: 'Установка не завершена',
    errorSubtitle: 'Исправьте причину и попробуйте ещё раз.',
    errorFooter: 'Нужна проверка',
    retry: 'Повторить',
    update: 'Обновить Wemlo',
    copying: 'Идёт установка',
    firstStage: 'Подготовка',
    statusFailed: 'Не удалось получить состояние установщика. ',
    infoFailed: 'Не удалось подготовить установщик. '
  };

  var root = document.getElementById('wemlo-setup-concept');
  var card = root.querySelector('.w-window');
  var topbar = root.querySelector('.w-topbar');
  var copy = root.querySelector('.w-copy');
  var title = root.querySelector('.w-title');
  var subtitle = root.querySelector('.w-subtitle');
  var generalError = root.querySelector('.w-error');
  var actionArea = root.querySelector('.w-action-area');
  var idleActions = root.querySelector('.w-idle-actions');
  var progressBlock = root.querySelector('.w-progress-block');
  var doneActions = root.querySelector('.w-done-actions');
  var installButton = root.querySelector('[data-action="install"]');
  var installLabel = root.querySelector('.w-install-label');
  var settingsToggle = root.querySelector('.w-settings-toggle');
  var progressStatus = root.querySelector('.w-progress-status');
  var percentage = root.querySelector('.w-percentage');
  var track = root.querySelector('.w-track');
  var fill = root.querySelector('.w-fill');
  var settings = document.getElementById('wemlo-install-options');
  var pathField = document.getElementById('wemlo-install-path');
  var browseButton = root.querySelector('[data-action="browse"]');
  var defaultPathButton = root.querySelector('[data-action="default-path"]');
  var pathError = root.querySelector('.w-path-error');
  var shortcut = root.querySelector('.w-shortcut');
  var closeButton = root.querySelector('[data-action="close"]');
  var footerStatus = root.querySelector('.w-footer-status');

  var phase = 'idle';
  var infoReady = false;
  var choosing = false;
  var defaultPath = '';
  var pollTimer = null;

  function invoke(command, args) {
    try {
      return Promise.resolve(window.__DESKVIEW__.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function prefersReducedMotion() {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  function animateIn(element) {
    element.animate(
      [
        { opacity: 0, transform: 'translateY(7px)' },
        { opacity: 1, transform: 'none' }
      ],
      { duration: 300, easing: 'cubic-bezier(.2,.8,.2,1)' }
    );
  }

  function showGeneralError(message) {
    generalError.textContent = message;
    generalError.hidden = false;
  }

  function showPhase(next, message) {
    if (next === phase) {
      if (message) showGeneralError(message);
      return;
    }
    phase = next;
    card.dataset.state = next;
    idleActions.hidden = !(next === 'idle' || next === 'error');
    progressBlock.hidden = next !== 'progress';
    doneActions.hidden = next !== 'done';
    closeButton.disabled = next === 'progress';
    generalError.hidden = next !== 'error';

    if (next === 'progress') {
      title.textContent = TEXT.progressTitle;
      subtitle.textContent = TEXT.progressSubtitle;
      footerStatus.textContent = TEXT.progressFooter;
    } else if (next === 'done') {
      title.textContent = TEXT.doneTitle;
      subtitle.textContent = TEXT.doneSubtitle;
      footerStatus.textContent = TEXT.doneFooter;
    } else if (next === 'error') {
      title.textContent = TEXT.errorTitle;
      subtitle.textContent = TEXT.errorSubtitle;
      footerStatus.textContent = TEXT.errorFooter;
      installLabel.textContent = TEXT.retry;
      generalError.textContent = message || '';
    }

    if (!prefersReducedMotion()) {
      animateIn(copy);
      animateIn(actionArea);
    }
  }

  function showProgress(record) {
    var value = Number(record && record.percent);
    if (!isFinite(value)) value = 0;
    value = Math.min(100, Math.max(0, value));
    var indeterminate = record.phase !== 'done' && record.indeterminate === true;
    var stage = typeof record.stage === 'string' ? record.stage : progressStatus.textContent;

    card.classList.toggle('is-copying', indeterminate);
    fill.style.width = value + '%';
    card.style.setProperty('--w-progress', String(value));

    percentage.textContent = indeterminate ? TEXT.copying : value + '%';
    if (indeterminate) {
      track.removeAttribute('aria-valuenow');
      track.setAttribute('aria-valuetext', stage);
    } else {
      track.setAttribute('aria-valuenow', String(value));
      track.setAttribute('aria-valuetext', value + '%');
    }

    if (stage !== progressStatus.textContent) progressStatus.textContent = stage;
  }

  function stopPolling() {
    if (pollTimer !== null) {
      clearTimeout(pollTimer);
      pollTimer = null;
    }
  }

  // The next call is scheduled only after an answer, so status calls never overlap.
  function poll() {
    pollTimer = null;
    return invoke('install_status')
      .then(function (report) {
        showProgress(report);
        showPhase(report.phase, report.error);
        if (report.phase === 'progress') pollTimer = setTimeout(poll, POLL_DELAY_MS);
      })
      .catch(function (error) {
        stopPolling();
        showPhase('error', TEXT.statusFailed + errorText(error));
      });
  }

  function fitPath() {
    pathField.style.height = '0px';
    var height = Math.max(54, pathField.scrollHeight + 2);
    pathField.style.height = height + 'px';
    pathField.title = pathField.value;
    defaultPathButton.disabled = !(infoReady && pathField.value !== defaultPath);
  }

  function showPathError(message) {
    pathError.textContent = message;
    pathError.hidden = false;
    pathField.setAttribute('aria-invalid', 'true');
  }

  function clearPathError() {
    pathError.textContent = '';
    pathError.hidden = true;
    pathField.removeAttribute('aria-invalid');
  }

  // Any failure that has no place of its own: in done the phase stays and only the line shows it.
  function showRejection(error) {
    var message = errorText(error);
    if (phase === 'done') showPhase('done', message);
    else showPhase('error', message);
  }

  function setOptionsOpen(open) {
    settings.hidden = !open;
    settingsToggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    var call = invoke('window_action', { action: open ? 'options_open' : 'options_closed' });
    if (open) fitPath();
    return call.catch(showRejection);
  }

  function loadInfo() {
    return invoke('installer_info')
      .then(function (info) {
        defaultPath = typeof info.defaultPath === 'string' ? info.defaultPath : '';
        pathField.value = typeof info.path === 'string' ? info.path : '';
        infoReady = true;
        fitPath();
        if (info.installed === true) installLabel.textContent = TEXT.update;
      })
      .catch(function (error) {
        showPhase('error', TEXT.infoFailed + errorText(error));
      });
  }

  function setChoosingControls(disabled) {
    browseButton.disabled = disabled;
    defaultPathButton.disabled = disabled;
    installButton.disabled = disabled;
    pathField.disabled = disabled;
  }

  function browse() {
    choosing = true;
    setChoosingControls(true);
    invoke('choose_install_directory', { path: pathField.value })
      .then(
        function (folder) {
          if (typeof folder === 'string') {
            pathField.value = folder;
            clearPathError();
          }
        },
        function (error) {
          showPathError(errorText(error));
        }
      )
      .then(function () {
        choosing = false;
        setChoosingControls(false);
        fitPath();
      });
  }

  function install() {
    if (!infoReady) {
      loadInfo();
      return;
    }
    installButton.disabled = true;
    clearPathError();
    invoke('start_install', { path: pathField.value, shortcut: shortcut.checked })
      .then(
        function () {
          setOptionsOpen(false);
          showPhase('progress');
          generalError.hidden = true;
          showProgress({ percent: 0, stage: TEXT.firstStage });
          stopPolling();
          return poll();
        },
        function (error) {
          setOptionsOpen(true);
          showPathError(errorText(error));
        }
      )
      .then(function () {
        installButton.disabled = false;
      });
  }

  root.addEventListener('click', function (event) {
    if (choosing) return;
    var target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!target || !root.contains(target) || target.disabled) return;
    switch (target.dataset.action) {
      case 'browse':
        browse();
        break;
      case 'default-path':
        if (infoReady) {
          pathField.value = defaultPath;
          clearPathError();
          fitPath();
        }
        break;
      case 'install':
        install();
        break;
      case 'settings':
        setOptionsOpen(settings.hidden);
        break;
      case 'open':
        invoke('open_installed_app').catch(showRejection);
        break;
      case 'minimize':
      case 'close':
        invoke('window_action', { action: target.dataset.action }).catch(showRejection);
        break;
      default:
        break;
    }
  });

  pathField.addEventListener('input', function () {
    clearPathError();
    fitPath();
  });

  topbar.addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest('button')) return;
    invoke('window_action', { action: 'drag' }).catch(function () {
      // A drag that could not start leaves nothing to report.
    });
  });

  window.addEventListener('pagehide', stopPolling);

  loadInfo();
})();
