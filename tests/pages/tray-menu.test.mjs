// The custom tray menu page in a 236 x 112 window, driven the way the program drives it: the page
// functions are evaluated, the user presses keys and the mouse, and tray_action answers.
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
  CONNECTED_WEB_DIR,
  LOCAL_ORIGIN,
} from './harness.mjs';

const PAGE = `${LOCAL_ORIGIN}/wemlo-tray-menu.html`;

describe('tray menu page', () => {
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

  async function load({ reducedMotion = 'no-preference', ready = () => null } = {}) {
    context = await browser.newContext({ viewport: { width: 236, height: 112 }, reducedMotion });
    await servePages(context, { [LOCAL_ORIGIN]: { dir: CONNECTED_WEB_DIR } });
    await watchPolicyViolations(context);
    bridge = new ScriptedBridge();
    bridge.on('tray_action', (args) => (args.action === 'ready' ? ready() : null));
    await bridge.attach(context);
    page = await context.newPage();
    consoleLines = collectConsole(page);
    await page.goto(PAGE);
    await bridge.waitFor(() => bridge.actions('tray_action').includes('ready'), 'ready');
  }

  beforeEach(() => {
    context = null;
  });
  afterEach(async () => {
    await context?.close();
  });

  const sent = () => bridge.actions('tray_action').filter((action) => action !== 'ready');
  const openMenu = async () => {
    await page.evaluate(() => window.wemloTrayOpen?.());
    await page.waitForFunction(() =>
      getComputedStyle(document.getElementById('tray-menu')).opacity === '1' &&
      document.getElementById('tray-menu').getAnimations().length === 0);
  };
  const focused = () => page.evaluate(() => document.activeElement?.dataset?.action ?? null);
  const opacity = () => page.evaluate(() => getComputedStyle(document.getElementById('tray-menu')).opacity);
  const itemsDisabled = () => page.$$eval('#tray-menu button', (items) => items.map((item) => item.disabled));

  it('loads under its policy, says ready once and waits hidden', async () => {
    await load();
    await sleep(200);
    assert.deepEqual(bridge.actions('tray_action'), ['ready']);
    const found = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      role: document.getElementById('tray-menu').getAttribute('role'),
      name: document.getElementById('tray-menu').getAttribute('aria-label'),
      items: [...document.querySelectorAll('#tray-menu button')].map((b) => [
        b.getAttribute('role'),
        b.dataset.action,
        b.textContent,
      ]),
      opacity: getComputedStyle(document.getElementById('tray-menu')).opacity,
      panel: (({ x, y, width, height }) => ({ x, y, width, height }))(
        document.getElementById('tray-menu').getBoundingClientRect()),
      scrolls: document.scrollingElement.scrollHeight > innerHeight,
      functions: [typeof window.wemloTrayOpen, typeof window.wemloTrayReset],
      violations: window.__policyViolations.slice(),
    }));
    assert.deepEqual(found, {
      title: 'Меню Wemlo',
      lang: 'ru',
      policy:
        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src ipc: http://ipc.localhost " +
        "https://ipc.localhost; object-src 'none'; base-uri 'none'; form-action 'none'",
      role: 'menu',
      name: 'Wemlo',
      items: [
        ['menuitem', 'open', 'Открыть Wemlo'],
        ['menuitem', 'quit', 'Закрыть Wemlo'],
      ],
      opacity: '0',
      panel: { x: 8, y: 8, width: 220, height: 96 },
      scrolls: false,
      functions: ['function', 'function'],
      violations: [],
    });
  });

  it('logs a refused ready and does nothing else', async () => {
    await load({
      ready: () => {
        throw 'Tray sender denied';
      },
    });
    await eventually(() => assert.ok(consoleLines.some((line) => line.text === 'Wemlo tray ready: Tray sender denied')));
    await sleep(200);
    assert.deepEqual(bridge.actions('tray_action'), ['ready']);
    assert.equal(await opacity(), '0');
  });

  it('opens with an animation, focuses the first item and calls the probe', async () => {
    await load();
    await page.evaluate(() => {
      window.__probeCalls = 0;
      window.__wemloTrayProbe = () => (window.__probeCalls += 1);
    });
    const atOpen = await page.evaluate(() => {
      window.wemloTrayOpen();
      const panel = document.getElementById('tray-menu');
      return {
        animations: panel.getAnimations().length,
        focused: document.activeElement.dataset.action,
        probe: window.__probeCalls,
        origin: getComputedStyle(panel).transformOrigin,
      };
    });
    assert.deepEqual(atOpen, { animations: 1, focused: 'open', probe: 1, origin: '220px 96px' });
    await eventually(async () => assert.equal(await opacity(), '1'));
    assert.equal(await page.getAttribute('#tray-menu', 'data-keyboard'), null, 'no focus ring without a key');
    await screenshot(page, 'tray-menu', { transparent: true });
  });

  it('moves the focus with the keyboard, wrapping at both ends', async () => {
    await load();
    await openMenu();
    const steps = [
      // key, focused afterwards
      ['ArrowDown', 'quit'],
      ['ArrowDown', 'open'],
      ['ArrowUp', 'quit'],
      ['ArrowUp', 'open'],
      ['Shift+Tab', 'quit'],
      ['Tab', 'open'],
      ['Tab', 'quit'],
      ['Home', 'open'],
      ['End', 'quit'],
      ['Shift+ArrowDown', 'open'],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      assert.equal(await focused(), expected, `after ${key}`);
    }
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'quit', 'from the first item when none has focus');
    assert.deepEqual(sent(), []);
  });

  it('shows the focus ring only after a key press, until the pointer moves', async () => {
    await load();
    await openMenu();
    const ring = () =>
      page.evaluate(() => ({
        marked: document.getElementById('tray-menu').getAttribute('data-keyboard'),
        outline: getComputedStyle(document.activeElement).outlineStyle,
      }));
    assert.deepEqual(await ring(), { marked: null, outline: 'none' });
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await ring(), { marked: 'true', outline: 'solid' });
    await screenshot(page, 'tray-menu-keyboard', { transparent: true });
    await page.mouse.move(100, 30);
    await page.mouse.move(110, 35);
    assert.deepEqual(await ring(), { marked: null, outline: 'none' });
  });

  it('dismisses with hide on Escape and on a press outside the panel', async () => {
    for (const [how, act] of [
      ['Escape', () => page.keyboard.press('Escape')],
      ['press on the margin', () => page.mouse.click(3, 3)],
    ]) {
      await load();
      await openMenu();
      await act();
      assert.deepEqual(await itemsDisabled(), [true, true], how);
      await bridge.waitFor(() => sent().length === 1, `hide after ${how}`);
      assert.deepEqual(sent(), ['hide'], how);
      assert.equal(await opacity(), '0', `${how} fades the panel out`);
      await context.close();
    }
    context = null;
  });

  it('sends the chosen item once and ignores further input until opened again', async () => {
    await load();
    await openMenu();
    await page.click('#tray-menu button[data-action="open"]');
    await page.evaluate(() => document.querySelector('#tray-menu button[data-action="quit"]').click());
    await page.keyboard.press('Escape');
    await page.mouse.click(3, 3);
    await bridge.waitFor(() => sent().length >= 1, 'open');
    await sleep(300);
    assert.deepEqual(sent(), ['open']);

    await openMenu();
    assert.deepEqual(await itemsDisabled(), [false, false]);
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await bridge.waitFor(() => sent().length === 2, 'quit by Enter');
    await openMenu();
    await page.keyboard.press(' ');
    await bridge.waitFor(() => sent().length === 3, 'open by Space');
    assert.deepEqual(sent(), ['open', 'quit', 'open']);
  });

  it('shows the panel again after a refused action', async () => {
    await load();
    await openMenu();
    bridge.on('tray_action', () => {
      throw 'Unknown tray action';
    });
    await page.click('#tray-menu button[data-action="open"]');
    await eventually(() => assert.ok(consoleLines.some((line) => line.text === 'Wemlo tray action: Unknown tray action')));
    await eventually(async () => assert.equal(await opacity(), '1'));
    assert.deepEqual(await itemsDisabled(), [false, false]);
    assert.equal(await focused(), 'open');

    bridge.on('tray_action', () => null);
    await page.click('#tray-menu button[data-action="quit"]');
    await bridge.waitFor(() => sent().length === 2, 'quit after the retry');
    assert.deepEqual(sent(), ['open', 'quit']);
  });

  it('sends nothing when a reset or an open overtakes the dismissal', async () => {
    for (const reducedMotion of ['no-preference', 'reduce']) {
      await load({ reducedMotion });
      for (const overtake of ['wemloTrayReset', 'wemloTrayOpen']) {
        await openMenu();
        await page.evaluate((name) => {
          document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
          window[name]();
        }, overtake);
        await sleep(300);
        assert.deepEqual(sent(), [], `${overtake} with ${reducedMotion}`);
        await eventually(async () =>
          assert.equal(await opacity(), overtake === 'wemloTrayReset' ? '0' : '1', overtake));
      }
      // The same dismissal left alone does send: the cases above differ only by the overtaking call.
      await openMenu();
      await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
      await bridge.waitFor(() => sent().length === 1, 'hide');
      assert.deepEqual(sent(), ['hide']);
      await context.close();
    }
    context = null;
  });

  it('keeps the dismissal busy while the action is being answered', async () => {
    await load();
    await openMenu();
    const answer = deferred();
    bridge.on('tray_action', () => answer.promise);
    await page.keyboard.press('Escape');
    await bridge.waitFor(() => sent().length === 1, 'hide');
    await page.keyboard.press('Escape');
    await page.mouse.click(3, 3);
    answer.resolve(null);
    await sleep(200);
    assert.deepEqual(sent(), ['hide']);
  });

  it('opens and dismisses without animation when reduced motion is preferred', async () => {
    const measure = () =>
      page.evaluate(async () => {
        const panel = document.getElementById('tray-menu');
        window.wemloTrayOpen();
        const open = { animations: panel.getAnimations().length, opacity: getComputedStyle(panel).opacity };
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        const dismissing = panel.getAnimations().length;
        await new Promise((resolve) => setTimeout(resolve, 0));
        return { open, dismissing, sentAtOnce: window.__bridgeCalls.some((c) => c.args.action === 'hide') };
      });

    await load({ reducedMotion: 'reduce' });
    assert.deepEqual(await measure(), {
      open: { animations: 0, opacity: '1' },
      dismissing: 0,
      sentAtOnce: true,
    });
    await context.close();

    await load();
    assert.deepEqual(await measure(), {
      open: { animations: 1, opacity: '0' },
      dismissing: 1,
      sentAtOnce: false,
    });
    await bridge.waitFor(() => sent().length === 1, 'hide after the fade');
  });

  it('suppresses the context menu', async () => {
    await load();
    await openMenu();
    const prevented = await page.evaluate(() => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector('#tray-menu button').dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(prevented, true);
    assert.deepEqual(await page.evaluate(() => window.__policyViolations.slice()), []);
  });
});
