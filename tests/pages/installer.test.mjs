// The installer page in its 640 x 524 window, served with the installer's content security policy,
// talking to a scripted native side that plays installer_info, start_install, install_status and
// the rest as each case needs.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser,
  servePages,
  ScriptedBridge,
  collectConsole,
  watchPolicyViolations,
  deferred,
  eventually,
  sleep,
  screenshot,
  INSTALLER_WEB_DIR,
  INSTALLER_CSP,
  LOCAL_ORIGIN,
} from './harness.mjs';

const PAGE = `${LOCAL_ORIGIN}/index.html`;
const DEFAULT_PATH = 'C:\\Users\\anna\\AppData\\Local\\Wemlo';

const info = (overrides = {}) => ({
  defaultPath: DEFAULT_PATH,
  installed: false,
  path: DEFAULT_PATH,
  version: '0.0.1',
  ...overrides,
});

const status = (phase, stage, percent, extra = {}) => ({
  error: null,
  indeterminate: phase === 'progress' && stage === 'Копируем файлы',
  percent,
  phase,
  stage,
  ...extra,
});

describe('installer page', () => {
  let browser;
  let context;
  let page;
  let bridge;
  let consoleLines;

  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  beforeEach(() => {
    context = null;
  });
  afterEach(async () => {
    if (context) {
      const violations = await page.evaluate(() => window.__policyViolations.slice()).catch(() => []);
      await context.close();
      assert.deepEqual(violations, [], 'the page runs within its content security policy');
    }
  });

  // statuses: the answers of install_status in turn (the last one repeats).
  async function load({ installerInfo = () => info(), statuses = [], reducedMotion = 'no-preference' } = {}) {
    context = await browser.newContext({
      viewport: { width: 640, height: 524 },
      colorScheme: 'dark',
      reducedMotion,
    });
    await servePages(context, {
      [LOCAL_ORIGIN]: { dir: INSTALLER_WEB_DIR, headers: { 'Content-Security-Policy': INSTALLER_CSP } },
    });
    await watchPolicyViolations(context);
    bridge = new ScriptedBridge();
    let next = 0;
    bridge
      .on('installer_info', installerInfo)
      .on('window_action', () => null)
      .on('start_install', () => null)
      .on('install_status', () => {
        const answer = statuses[Math.min(next, statuses.length - 1)];
        next += 1;
        return typeof answer === 'function' ? answer() : answer;
      });
    await bridge.attach(context);
    page = await context.newPage();
    consoleLines = collectConsole(page);
    await page.goto(PAGE);
    await bridge.waitFor(() => bridge.of('installer_info').length >= 1, 'installer_info at load');
  }

  const view = () =>
    page.evaluate(() => {
      const q = (selector) => document.querySelector(selector);
      const shown = (selector) => q(selector).offsetParent !== null;
      return {
        state: q('.w-window').dataset.state,
        title: q('.w-title').textContent,
        subtitle: q('.w-subtitle').textContent,
        footer: q('.w-footer-status').textContent,
        error: shown('.w-error') ? q('.w-error').textContent : null,
        idle: shown('.w-idle-actions'),
        progress: shown('.w-progress-block'),
        done: shown('.w-done-actions'),
        closeDisabled: q('[data-action="close"]').disabled,
        install: q('[data-action="install"]').textContent,
      };
    });

  const progressView = () =>
    page.evaluate(() => {
      const q = (selector) => document.querySelector(selector);
      return {
        copying: q('.w-window').classList.contains('is-copying'),
        percentage: q('.w-percentage').textContent,
        stage: q('.w-progress-status').textContent,
        valueNow: q('.w-track').getAttribute('aria-valuenow'),
        valueText: q('.w-track').getAttribute('aria-valuetext'),
        ring: q('.w-window').style.getPropertyValue('--w-progress'),
      };
    });

  const pathError = () =>
    page.evaluate(() => {
      const line = document.querySelector('.w-path-error');
      return line.offsetParent === null ? null : line.textContent;
    });

  const actions = () => bridge.actions('window_action');

  async function startInstall() {
    await page.click('[data-action="install"]');
    await bridge.waitFor(() => bridge.of('install_status').length >= 1, 'first status');
  }

  it('opens ready to install with the folder from installer_info', async () => {
    await load();
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    assert.deepEqual(await view(), {
      state: 'idle',
      title: 'Wemlo',
      subtitle: 'Чаты, встречи и карта твоего города.Теперь на компьютере.',
      footer: 'Готов к установке',
      error: null,
      idle: true,
      progress: false,
      done: false,
      closeDisabled: false,
      install: 'Установить',
    });
    const logo = await page.evaluate(() => {
      const img = document.querySelector('.w-logo');
      return { complete: img.complete, width: img.naturalWidth, height: img.naturalHeight, box: img.width, data: img.src.startsWith('data:image/png;base64,') };
    });
    assert.deepEqual(logo, { complete: true, width: 156, height: 156, box: 78, data: true });
    assert.equal(await page.getAttribute('.w-settings-toggle', 'aria-expanded'), 'false');
    assert.ok(await page.isHidden('#wemlo-install-options'));
    assert.deepEqual(consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror'), []);
    await screenshot(page, 'installer-idle', { transparent: true });
    await page.emulateMedia({ colorScheme: 'light' });
    await screenshot(page, 'installer-idle-light', { transparent: true });
  });

  it('offers an update for an existing installation and enables the default folder only when it differs', async () => {
    const cases = [
      // installer_info, install button, default-path disabled
      [info(), 'Установить', true],
      [info({ installed: true, path: 'D:\\Apps\\Wemlo' }), 'Обновить Wemlo', false],
      [info({ installed: true }), 'Обновить Wemlo', true],
    ];
    for (const [answer, label, defaultDisabled] of cases) {
      await load({ installerInfo: () => answer });
      await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), answer.path));
      assert.equal(await page.textContent('[data-action="install"]'), label, answer.path);
      assert.equal(await page.isDisabled('[data-action="default-path"]'), defaultDisabled, answer.path);
      assert.equal(await page.getAttribute('#wemlo-install-path', 'title'), answer.path);
      await context.close();
    }
    context = null;
  });

  it('shows a failed installer_info and retries only the information on the next click', async () => {
    let refuse = true;
    await load({
      installerInfo: () => {
        if (refuse) throw 'Installer sender denied';
        return info();
      },
    });
    await eventually(async () => assert.equal((await view()).state, 'error'));
    assert.deepEqual(await view(), {
      state: 'error',
      title: 'Установка не завершена',
      subtitle: 'Исправьте причину и попробуйте ещё раз.',
      footer: 'Нужна проверка',
      error: 'Не удалось подготовить установщик. Installer sender denied',
      idle: true,
      progress: false,
      done: false,
      closeDisabled: false,
      install: 'Повторить',
    });

    refuse = false;
    await page.click('[data-action="install"]');
    await bridge.waitFor(() => bridge.of('installer_info').length === 2, 'second installer_info');
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await sleep(200);
    assert.deepEqual(bridge.of('start_install'), [], 'the first click does not install');

    await page.click('[data-action="install"]');
    await bridge.waitFor(() => bridge.of('start_install').length === 1, 'start_install');
  });

  it('shows each phase with its texts, groups and close button', async () => {
    const cases = [
      [
        'progress',
        [status('progress', 'Регистрируем приложение', 82)],
        {
          state: 'progress',
          title: 'Устанавливаем Wemlo',
          subtitle: 'Подготавливаем приложение для вашего компьютера.',
          footer: 'Установка',
          error: null,
          idle: false,
          progress: true,
          done: false,
          closeDisabled: true,
          install: 'Установить',
        },
      ],
      [
        'done',
        [status('done', 'Установлено', 100)],
        {
          state: 'done',
          title: 'Всё готово',
          subtitle: 'Wemlo установлен. До встречи внутри.',
          footer: 'Установлено',
          error: null,
          idle: false,
          progress: false,
          done: true,
          closeDisabled: false,
          install: 'Установить',
        },
      ],
      [
        'error',
        [status('error', 'Установка не завершена', 15, { error: 'Закройте Wemlo, включая значок в трее, и повторите установку.' })],
        {
          state: 'error',
          title: 'Установка не завершена',
          subtitle: 'Исправьте причину и попробуйте ещё раз.',
          footer: 'Нужна проверка',
          error: 'Закройте Wemlo, включая значок в трее, и повторите установку.',
          idle: true,
          progress: false,
          done: false,
          closeDisabled: false,
          install: 'Повторить',
        },
      ],
    ];
    for (const [name, statuses, expected] of cases) {
      await load({ statuses });
      await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
      await startInstall();
      await eventually(async () => assert.deepEqual(await view(), expected)).catch((error) => {
        error.message = `${name}: ${error.message}`;
        throw error;
      });
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getTiming().iterations === Infinity));
      if (name === 'progress') {
        assert.deepEqual(await progressView(), {
          copying: false,
          percentage: '82%',
          stage: 'Регистрируем приложение',
          valueNow: '82',
          valueText: '82%',
          ring: '82',
        });
      }
      await screenshot(page, `installer-${name}`, { transparent: true });
      await context.close();
    }
    context = null;
  });

  it('starts with the folder and shortcut, closes the options panel and polls at once', async () => {
    const firstStatus = deferred();
    await load({ statuses: [() => firstStatus.promise, status('done', 'Установлено', 100)] });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await page.click('[data-action="settings"]');
    await page.fill('#wemlo-install-path', 'D:\\Programs');
    await page.uncheck('.w-shortcut');
    await page.click('[data-action="install"]');
    await bridge.waitFor(() => bridge.of('install_status').length === 1, 'first status');

    assert.deepEqual(
      bridge.calls.map((call) => [call.command, call.args]),
      [
        ['installer_info', null],
        ['window_action', { action: 'options_open' }],
        ['start_install', { path: 'D:\\Programs', shortcut: false }],
        ['window_action', { action: 'options_closed' }],
        ['install_status', null],
      ],
    );
    assert.ok(await page.isHidden('#wemlo-install-options'));
    assert.equal(await page.getAttribute('.w-settings-toggle', 'aria-expanded'), 'false');
    assert.equal((await view()).state, 'progress');
    assert.deepEqual(await progressView(), {
      copying: false,
      percentage: '0%',
      stage: 'Подготовка',
      valueNow: '0',
      valueText: '0%',
      ring: '0',
    });
    assert.equal(await page.isDisabled('[data-action="install"]'), true, 'until the first status answers');

    firstStatus.resolve(status('progress', 'Подготавливаем установщик', 0));
    await eventually(async () => assert.equal(await page.isDisabled('[data-action="install"]'), false));
    await eventually(async () => assert.equal((await view()).state, 'done'));
  });

  it('polls 160 ms after each answer, one call at a time, and stops at the end', async () => {
    const slow = (answer) => () => sleep(60).then(() => answer);
    await load({
      statuses: [
        slow(status('progress', 'Подготавливаем установщик', 0)),
        slow(status('progress', 'Проверяем компоненты', 3)),
        slow(status('progress', 'Копируем файлы', 15)),
        slow(status('progress', 'Регистрируем приложение', 82)),
        slow(status('done', 'Установлено', 100)),
      ],
    });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await startInstall();
    await eventually(async () => assert.equal((await view()).state, 'done'), 5000);
    await sleep(600);
    const polls = bridge.of('install_status');
    assert.equal(polls.length, 5, 'no call after done');
    assert.equal(bridge.maxPending, 1, 'never more than one call outstanding');
    const times = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.command === 'install_status').map((c) => c.t));
    for (let i = 1; i < polls.length; i += 1) {
      const sinceAnswer = polls[i].at - polls[i - 1].answeredAt;
      assert.ok(sinceAnswer >= 140, `call ${i} came ${sinceAnswer} ms after the answer`);
      assert.ok(times[i] - times[i - 1] >= 210, 'the wait starts after the answer, not on a fixed clock');
    }
  });

  it('stops polling after an error status or a refused status call', async () => {
    for (const [answer, message] of [
      [status('error', 'Установка не завершена', 15, { error: 'Установщик завершился с кодом 5.' }), 'Установщик завершился с кодом 5.'],
      [
        () => {
          throw 'Installer sender denied';
        },
        'Не удалось получить состояние установщика. Installer sender denied',
      ],
    ]) {
      await load({ statuses: [status('progress', 'Проверяем компоненты', 3), answer] });
      await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
      await startInstall();
      await eventually(async () => assert.equal((await view()).state, 'error'));
      assert.equal((await view()).error, message);
      await sleep(500);
      assert.equal(bridge.of('install_status').length, 2, message);
      await context.close();
    }
    context = null;
  });

  it('shows the copying stage as indeterminate and returns to the number after it', async () => {
    const copying = deferred();
    await load({
      statuses: [
        status('progress', 'Копируем файлы', 15),
        () => copying.promise,
        status('progress', 'Регистрируем приложение', 82),
        status('done', 'Установлено', 100, { indeterminate: true }),
      ],
    });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await startInstall();
    await bridge.waitFor(() => bridge.of('install_status').length === 2, 'second status');
    assert.deepEqual(await progressView(), {
      copying: true,
      percentage: 'Идёт установка',
      stage: 'Копируем файлы',
      valueNow: null,
      valueText: 'Копируем файлы',
      ring: '15',
    });
    const motion = await page.evaluate(() => {
      const fill = document.querySelector('.w-fill').getBoundingClientRect();
      const track = document.querySelector('.w-track').getBoundingClientRect();
      return {
        share: Math.round((fill.width / track.width) * 100),
        fill: getComputedStyle(document.querySelector('.w-fill')).animationName,
        ring: getComputedStyle(document.querySelector('.w-ring')).animationName,
      };
    });
    assert.deepEqual(motion, { share: 35, fill: 'w-slide', ring: 'w-spin' });
    await screenshot(page, 'installer-progress-copying', { transparent: true });

    copying.resolve(status('progress', 'Копируем файлы', 15));
    await bridge.waitFor(() => bridge.of('install_status').length === 3, 'third status');
    await eventually(async () => assert.equal((await progressView()).percentage, '82%'));
    assert.deepEqual(await progressView(), {
      copying: false,
      percentage: '82%',
      stage: 'Регистрируем приложение',
      valueNow: '82',
      valueText: '82%',
      ring: '82',
    });
    await eventually(async () => assert.equal((await view()).state, 'done'));
    assert.equal((await progressView()).copying, false, 'a done record is never indeterminate');
  });

  it('opens the options panel for a refused start and hides the message when the folder is edited', async () => {
    await load();
    bridge.on('start_install', () => {
      throw 'Нельзя устанавливать в системную папку.';
    });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await page.click('[data-action="install"]');
    await eventually(async () => assert.equal(await pathError(), 'Нельзя устанавливать в системную папку.'));
    assert.ok(await page.isVisible('#wemlo-install-options'));
    assert.equal(await page.getAttribute('.w-settings-toggle', 'aria-expanded'), 'true');
    assert.equal(await page.getAttribute('#wemlo-install-path', 'aria-invalid'), 'true');
    assert.deepEqual(actions(), ['options_open']);
    assert.equal((await view()).state, 'idle');
    assert.equal((await view()).error, null);
    assert.equal(await page.isDisabled('[data-action="install"]'), false);
    await page.setViewportSize({ width: 640, height: 680 });
    await screenshot(page, 'installer-options-refused', { transparent: true });

    await page.type('#wemlo-install-path', 'x');
    assert.equal(await pathError(), null);
    assert.equal(await page.getAttribute('#wemlo-install-path', 'aria-invalid'), null);
  });

  it('ignores every click while the folder dialog is open and applies its answer', async () => {
    await load();
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await page.click('[data-action="settings"]');
    await page.fill('#wemlo-install-path', 'D:\\Old');

    const outcomes = [
      // dialog answer, field afterwards, folder error afterwards
      [null, 'D:\\Old', null],
      ['E:\\Новая папка\\Wemlo', 'E:\\Новая папка\\Wemlo', null],
      [{ reject: 'Дождитесь завершения текущего действия.' }, 'E:\\Новая папка\\Wemlo', 'Дождитесь завершения текущего действия.'],
    ];
    for (const [answer, field, error] of outcomes) {
      const dialog = deferred();
      bridge.on('choose_install_directory', () => dialog.promise);
      const before = bridge.calls.length;
      await page.click('[data-action="browse"]');
      await bridge.waitFor(() => bridge.of('choose_install_directory').length >= 1 && bridge.calls.length === before + 1, 'dialog');
      assert.deepEqual(bridge.calls.at(-1).args, { path: await page.inputValue('#wemlo-install-path') });
      assert.deepEqual(
        await page.$$eval('[data-action="browse"], [data-action="default-path"], [data-action="install"], #wemlo-install-path', (els) => els.map((e) => e.disabled)),
        [true, true, true, true],
      );
      for (const selector of ['[data-action="settings"]', '[data-action="minimize"]', '[data-action="close"]']) {
        await page.click(selector);
      }
      await sleep(100);
      assert.equal(bridge.calls.length, before + 1, 'clicks are ignored while choosing');

      if (answer && answer.reject) dialog.reject(answer.reject);
      else dialog.resolve(answer);
      await eventually(async () => assert.equal(await page.isDisabled('[data-action="browse"]'), false));
      assert.equal(await page.inputValue('#wemlo-install-path'), field);
      assert.equal(await pathError(), error);
      assert.deepEqual(
        await page.$$eval('[data-action="install"], #wemlo-install-path', (els) => els.map((e) => e.disabled)),
        [false, false],
      );
      assert.equal(await page.isDisabled('[data-action="default-path"]'), false, 'the field differs from the default');
    }
  });

  it('puts back the default folder and fits the field to its text', async () => {
    await load({ installerInfo: () => info({ installed: true, path: 'D:\\Apps\\Wemlo' }) });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), 'D:\\Apps\\Wemlo'));
    await page.click('[data-action="settings"]');
    const field = () =>
      page.$eval('#wemlo-install-path', (area) => ({
        height: area.getBoundingClientRect().height,
        scrolls: area.scrollHeight > area.clientHeight,
        title: area.title,
      }));
    assert.deepEqual(await field(), { height: 54, scrolls: false, title: 'D:\\Apps\\Wemlo' });

    const long = 'D:\\' + Array.from({ length: 12 }, (_, i) => `Очень длинная папка ${i}`).join('\\');
    await page.fill('#wemlo-install-path', long);
    const grown = await field();
    assert.ok(grown.height > 80, `grew to ${grown.height}`);
    assert.equal(grown.scrolls, false);
    assert.equal(grown.title, long);
    await screenshot(page, 'installer-options-long-path', { transparent: true });

    await page.click('[data-action="default-path"]');
    assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH);
    assert.deepEqual(await field(), { height: 54, scrolls: false, title: DEFAULT_PATH });
    assert.equal(await page.isDisabled('[data-action="default-path"]'), true);

    await page.click('[data-action="settings"]');
    assert.ok(await page.isHidden('#wemlo-install-options'));
    assert.deepEqual(actions(), ['options_open', 'options_closed']);
  });

  it('keeps close disabled during progress and sends it in the other phases', async () => {
    await load({ statuses: [status('progress', 'Проверяем компоненты', 3)] });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await page.click('[data-action="close"]');
    await bridge.waitFor(() => actions().includes('close'), 'close in idle');

    await startInstall();
    assert.equal(await page.isDisabled('[data-action="close"]'), true);
    await page.click('[data-action="close"]', { force: true });
    await page.click('[data-action="minimize"]');
    await bridge.waitFor(() => actions().includes('minimize'), 'minimize');
    assert.deepEqual(actions(), ['close', 'options_closed', 'minimize'], 'no close while installing');
  });

  it('opens the installed app from done and keeps done when that is refused', async () => {
    await load({ statuses: [status('done', 'Установлено', 100)] });
    bridge.on('open_installed_app', () => {
      throw 'Файлы приложения изменились. Повторите установку.';
    });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await startInstall();
    await eventually(async () => assert.equal((await view()).state, 'done'));
    await page.click('[data-action="open"]');
    await eventually(async () =>
      assert.equal((await view()).error, 'Файлы приложения изменились. Повторите установку.'));
    assert.equal((await view()).state, 'done');
    assert.equal((await view()).title, 'Всё готово');
    assert.equal(bridge.of('open_installed_app').length, 1);
  });

  it('turns any other refusal into the error phase', async () => {
    await load();
    bridge.on('window_action', (args) => {
      if (args.action === 'minimize') throw 'Element not found';
      return null;
    });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await page.click('[data-action="minimize"]');
    await eventually(async () => assert.equal((await view()).state, 'error'));
    assert.equal((await view()).error, 'Element not found');
  });

  it('drags the window from the top bar but not from its buttons', async () => {
    await load();
    bridge.on('window_action', (args) => {
      if (args.action === 'drag') throw 'drag failed';
      return null;
    });
    await page.mouse.move(300, 30);
    await page.mouse.down();
    await page.mouse.up();
    await bridge.waitFor(() => actions().includes('drag'), 'drag');
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    const minimize = await page.locator('[data-action="minimize"]').boundingBox();
    await page.mouse.move(minimize.x + 5, minimize.y + 5);
    await page.mouse.down();
    await sleep(100);
    assert.deepEqual(actions(), ['drag'], 'one drag; the button press is no drag');
    await page.mouse.up();
    await sleep(100);
    assert.equal((await view()).state, 'idle', 'a refused drag is not shown');
  });

  it('runs no animation when reduced motion is preferred', async () => {
    const running = () => page.evaluate(() => document.getAnimations().length);
    await load({ statuses: [status('progress', 'Копируем файлы', 15)] });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await startInstall();
    await eventually(async () => assert.equal((await progressView()).copying, true));
    assert.ok((await running()) > 0, 'animations run by default');
    await context.close();

    await load({ statuses: [status('progress', 'Копируем файлы', 15)], reducedMotion: 'reduce' });
    await eventually(async () => assert.equal(await page.inputValue('#wemlo-install-path'), DEFAULT_PATH));
    await startInstall();
    await eventually(async () => assert.equal((await progressView()).copying, true));
    assert.equal(await running(), 0);
    assert.equal(await page.$eval('.w-fill', (fill) => getComputedStyle(fill).transitionDuration), '0s');
  });
});
