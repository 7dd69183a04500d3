// The title bar and the wemloDesktop global as the connected web application meets them in the
// main window: injected before the page's own scripts into every top-level document.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser,
  servePages,
  addMainWindowScripts,
  titlebarScript,
  bridgeTemplate,
  bridgeScript,
  ScriptedBridge,
  simulatedWindow,
  collectConsole,
  eventually,
  sleep,
  screenshot,
  CONNECTED_ORIGIN,
  VERSION_PLACEHOLDER,
} from './harness.mjs';

const APP_PAGE = `<!doctype html>
<html lang="ru" style="--autofill-color:  #c8c3d4 ">
<head>
<meta charset="utf-8">
<title>Wemlo app</title>
<script>window.__seenAtStart = typeof window.wemloDesktop;</script>
<style>
  body { padding-top: 50px; font-family: sans-serif; color: #ddd; }
  #root { position: relative; height: 2000px; background: #25252b; }
  .dialog { position: fixed; top: 0; left: 40px; width: 200px; height: 80px; background: #444; }
</style>
</head>
<body style="background-color: rgb(20, 30, 40)">
<div id="root"><p>Чаты</p></div>
<div class="dialog" aria-modal="true">Диалог</div>
</body>
</html>`;

const PAGE_WITH_BAR = `<!doctype html><html><head><meta charset="utf-8"></head>
<body><div id="wemlo-titlebar">own bar</div></body></html>`;

const PAGE_WITH_FRAME = `<!doctype html><html><head><meta charset="utf-8"></head>
<body><div id="root"></div><iframe name="inner" src="/inner.html"></iframe></body></html>`;

const INNER_PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body><p>inner</p></body></html>`;

const PLAIN_PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body><div id="root"></div></body></html>`;

const EDGES = [
  // direction, expected box (viewport 800 x 600), cursor
  ['North', { x: 6, y: 0, width: 788, height: 4 }, 'n-resize'],
  ['South', { x: 6, y: 596, width: 788, height: 4 }, 's-resize'],
  ['West', { x: 0, y: 6, width: 4, height: 588 }, 'w-resize'],
  ['East', { x: 796, y: 6, width: 4, height: 588 }, 'e-resize'],
  ['NorthWest', { x: 0, y: 0, width: 6, height: 6 }, 'nw-resize'],
  ['NorthEast', { x: 794, y: 0, width: 6, height: 6 }, 'ne-resize'],
  ['SouthWest', { x: 0, y: 594, width: 6, height: 6 }, 'sw-resize'],
  ['SouthEast', { x: 794, y: 594, width: 6, height: 6 }, 'se-resize'],
];

describe('main window scripts', () => {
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

  beforeEach(async () => {
    context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    await servePages(context, {
      [CONNECTED_ORIGIN]: {
        files: {
          '/': APP_PAGE,
          '/with-bar.html': PAGE_WITH_BAR,
          '/framed.html': PAGE_WITH_FRAME,
          '/inner.html': INNER_PAGE,
          '/plain.html': PLAIN_PAGE,
        },
      },
    });
    bridge = new ScriptedBridge();
    await bridge.attach(context);
    page = await context.newPage();
    consoleLines = collectConsole(page);
  });
  afterEach(async () => {
    await context?.close();
  });

  async function openApp(pathname = '/') {
    await addMainWindowScripts(context);
    simulatedWindow(bridge);
    await page.goto(CONNECTED_ORIGIN + pathname);
  }

  describe('title bar', () => {
    it('mounts one bar with three labelled buttons and eight edges, and asks for the state once', async () => {
      await openApp();
      await bridge.waitFor((calls) => calls.length >= 1, 'state at mount');
      await sleep(200);
      assert.deepEqual(bridge.actions(), ['state']);

      const bar = await page.evaluate(() => {
        const bar = document.getElementById('wemlo-titlebar');
        return {
          count: document.querySelectorAll('#wemlo-titlebar').length,
          isLastBeforeEdges: bar.nextElementSibling?.className,
          parent: bar.parentElement.tagName,
          first: bar.firstElementChild.className,
          buttons: [...bar.querySelectorAll('button')].map((b) => ({
            action: b.dataset.action,
            type: b.type,
            title: b.title,
            label: b.getAttribute('aria-label'),
            iconHidden: b.querySelector('svg').getAttribute('aria-hidden'),
          })),
          edges: [...document.querySelectorAll('.wemlo-resize-edge')].map((e) => e.dataset.direction),
          box: (({ x, y, width, height }) => ({ x, y, width, height }))(bar.getBoundingClientRect()),
          zIndex: getComputedStyle(bar).zIndex,
        };
      });
      assert.equal(bar.count, 1);
      assert.equal(bar.parent, 'BODY');
      assert.equal(bar.first, 'drag');
      assert.equal(bar.isLastBeforeEdges, 'wemlo-resize-edge');
      assert.deepEqual(bar.buttons, [
        { action: 'minimize', type: 'button', title: 'Свернуть', label: 'Свернуть', iconHidden: 'true' },
        { action: 'toggle_maximize', type: 'button', title: 'Развернуть', label: 'Развернуть', iconHidden: 'true' },
        { action: 'hide', type: 'button', title: 'Скрыть в трей', label: 'Скрыть в трей', iconHidden: 'true' },
      ]);
      assert.deepEqual(bar.edges, EDGES.map(([direction]) => direction));
      assert.deepEqual(bar.box, { x: 0, y: 0, width: 800, height: 30 });
      assert.equal(bar.zIndex, '2147483646');
      assert.deepEqual(consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror'), []);
    });

    it('keeps the page content below the bar and the bar above every page element', async () => {
      await openApp();
      await page.waitForSelector('#wemlo-titlebar');
      const layout = await page.evaluate(() => {
        const root = document.getElementById('root').getBoundingClientRect();
        const dialog = document.querySelector('[aria-modal="true"]').getBoundingClientRect();
        return {
          root: { top: root.top, left: root.left, width: root.width, height: root.height },
          dialogTop: dialog.top,
          bodyPadding: getComputedStyle(document.body).paddingTop,
          scrollable: document.scrollingElement.scrollHeight > innerHeight,
          atBar: document.elementFromPoint(400, 15).closest('#wemlo-titlebar') !== null,
        };
      });
      assert.deepEqual(layout.root, { top: 30, left: 0, width: 800, height: 570 });
      assert.equal(layout.dialogTop, 30);
      assert.equal(layout.bodyPadding, '0px');
      assert.equal(layout.scrollable, false);
      assert.equal(layout.atBar, true);
    });

    it('mounts at once when the document has already been parsed', async () => {
      simulatedWindow(bridge);
      await page.goto(CONNECTED_ORIGIN + '/plain.html');
      assert.equal(await page.locator('#wemlo-titlebar').count(), 0);
      await page.evaluate(await titlebarScript());
      assert.equal(await page.locator('#wemlo-titlebar').count(), 1);
      await bridge.waitFor((calls) => calls.length === 1, 'state at mount');
    });

    it('adds nothing to a page that already has a wemlo-titlebar element, nor when injected twice', async () => {
      await openApp('/with-bar.html');
      await page.evaluate(await titlebarScript());
      await sleep(300);
      const found = await page.evaluate(() => ({
        bars: document.querySelectorAll('#wemlo-titlebar').length,
        text: document.getElementById('wemlo-titlebar').textContent,
        edges: document.querySelectorAll('.wemlo-resize-edge').length,
        styles: document.querySelectorAll('style').length,
      }));
      assert.deepEqual(found, { bars: 1, text: 'own bar', edges: 0, styles: 0 });
      assert.deepEqual(bridge.calls, []);

      await page.goto(CONNECTED_ORIGIN + '/plain.html');
      await page.evaluate(await titlebarScript());
      await bridge.waitFor((calls) => calls.length >= 1, 'state at mount');
      await sleep(200);
      assert.equal(await page.locator('#wemlo-titlebar').count(), 1);
      assert.equal(await page.locator('.wemlo-resize-edge').count(), 8);
      assert.deepEqual(bridge.actions(), ['state']);
    });

    it('leaves framed documents alone: no bar and no wemloDesktop inside a frame', async () => {
      await openApp('/framed.html');
      const frame = page.frame({ name: 'inner' });
      await frame.waitForLoadState('load');
      await bridge.waitFor((calls) => calls.length >= 1, 'state at mount');
      await sleep(200);
      assert.equal(await frame.locator('#wemlo-titlebar').count(), 0);
      assert.equal(await frame.locator('.wemlo-resize-edge').count(), 0);
      assert.equal(await frame.evaluate(() => typeof window.wemloDesktop), 'undefined');
      assert.equal(await page.locator('#wemlo-titlebar').count(), 1);
      assert.equal(await page.evaluate(() => typeof window.wemloDesktop), 'object');
      assert.deepEqual(bridge.actions(), ['state']);
    });

    it('sends drag then toggle_maximize for a double click and ignores other mouse buttons', async () => {
      await openApp();
      await bridge.waitFor((calls) => calls.length === 1, 'state at mount');
      bridge.clear();
      await page.mouse.move(200, 15);
      await page.mouse.down({ button: 'right' });
      await page.mouse.up({ button: 'right' });
      await page.mouse.down({ button: 'middle' });
      await page.mouse.up({ button: 'middle' });
      await sleep(200);
      assert.deepEqual(bridge.calls, []);

      await page.mouse.dblclick(200, 15);
      await bridge.waitFor((calls) => calls.length === 2, 'drag and toggle');
      assert.deepEqual(bridge.actions(), ['drag', 'toggle_maximize']);
    });

    it('places the eight resize edges above the bar and sends resize with their direction', async () => {
      await openApp();
      await page.waitForSelector('#wemlo-titlebar');
      await bridge.waitFor((calls) => calls.length === 1, 'state at mount');
      bridge.clear();
      for (const [direction, box, cursor] of EDGES) {
        const edge = page.locator(`.wemlo-resize-edge[data-direction="${direction}"]`);
        assert.deepEqual(await edge.boundingBox(), box, direction);
        assert.equal(await edge.evaluate((e) => getComputedStyle(e).cursor), cursor, direction);
        const hit = await page.evaluate(
          ([x, y]) => document.elementFromPoint(x, y).dataset.direction ?? null,
          [box.x + box.width / 2, box.y + box.height / 2],
        );
        assert.equal(hit, direction, `${direction} is on top`);
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down({ button: 'right' });
        await page.mouse.up({ button: 'right' });
        await page.mouse.down();
        await page.mouse.up();
      }
      await bridge.waitFor((calls) => calls.length === 8, 'eight resize calls');
      assert.deepEqual(
        bridge.actions(),
        EDGES.map(([direction]) => `resize:${direction}`),
      );
    });

    it('runs each button action and mirrors the maximised state in the body, edges and middle button', async () => {
      await openApp();
      await page.waitForSelector('#wemlo-titlebar');
      await eventually(async () =>
        assert.equal(await page.getAttribute('body', 'data-wemlo-maximized'), 'false'));
      const middle = page.locator('#wemlo-titlebar button[data-action="toggle_maximize"]');
      const iconShapes = () => middle.evaluate((b) => [...b.querySelector('svg').children].map((c) => c.tagName));
      assert.deepEqual(await iconShapes(), ['rect']);

      await middle.click();
      await eventually(async () =>
        assert.equal(await page.getAttribute('body', 'data-wemlo-maximized'), 'true'));
      assert.equal(await middle.getAttribute('title'), 'Восстановить размер');
      assert.equal(await middle.getAttribute('aria-label'), 'Восстановить размер');
      assert.deepEqual(await iconShapes(), ['polyline', 'rect']);
      assert.deepEqual(
        await page.$$eval('.wemlo-resize-edge', (edges) => [...new Set(edges.map((e) => getComputedStyle(e).display))]),
        ['none'],
      );
      await screenshot(page, 'titlebar-maximized');

      await middle.click();
      await eventually(async () =>
        assert.equal(await page.getAttribute('body', 'data-wemlo-maximized'), 'false'));
      assert.equal(await middle.getAttribute('title'), 'Развернуть');
      assert.equal(await middle.getAttribute('aria-label'), 'Развернуть');
      assert.deepEqual(await iconShapes(), ['rect']);
      assert.deepEqual(
        await page.$$eval('.wemlo-resize-edge', (edges) => [...new Set(edges.map((e) => getComputedStyle(e).display))]),
        ['block'],
      );

      await page.click('#wemlo-titlebar button[data-action="minimize"]');
      await page.click('#wemlo-titlebar button[data-action="hide"]');
      await bridge.waitFor((calls) => calls.length === 5, 'minimize and hide');
      assert.deepEqual(bridge.actions(), ['state', 'toggle_maximize', 'toggle_maximize', 'minimize', 'hide']);
      await page.mouse.move(790, 15);
      await screenshot(page, 'titlebar');
    });

    it('asks for the state again on resize and focus', async () => {
      await openApp();
      await bridge.waitFor((calls) => calls.length === 1, 'state at mount');
      await page.setViewportSize({ width: 900, height: 600 });
      await bridge.waitFor((calls) => calls.length >= 2, 'state after resize');
      await page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
      await bridge.waitFor((calls) => calls.length >= 3, 'state after focus');
      assert.ok(bridge.actions().every((action) => action === 'state'));
    });

    it('logs a refused call with its prefix and keeps the last state', async () => {
      await openApp();
      await page.waitForSelector('#wemlo-titlebar');
      await page.click('#wemlo-titlebar button[data-action="toggle_maximize"]');
      await eventually(async () =>
        assert.equal(await page.getAttribute('body', 'data-wemlo-maximized'), 'true'));

      bridge.on('window_control', () => {
        throw 'Window sender denied';
      });
      await page.click('#wemlo-titlebar button[data-action="toggle_maximize"]');
      await eventually(() =>
        assert.ok(consoleLines.some((line) => line.text === 'Wemlo window control: Window sender denied')));
      assert.equal(await page.getAttribute('body', 'data-wemlo-maximized'), 'true');
      assert.equal(
        await page.getAttribute('#wemlo-titlebar button[data-action="toggle_maximize"]', 'title'),
        'Восстановить размер',
      );
    });

    it('logs instead of failing when the page has no invoke bridge', async () => {
      await addMainWindowScripts(context);
      await context.addInitScript({ content: 'delete window.__DESKVIEW__;' });
      await page.goto(CONNECTED_ORIGIN + '/');
      await eventually(() =>
        assert.ok(consoleLines.some((line) => line.text.startsWith('Wemlo window control: '))));
      assert.deepEqual(consoleLines.filter((line) => line.type === 'pageerror'), []);
    });

    it('takes its colours from the page theme and follows changes of it', async () => {
      await openApp();
      await page.waitForSelector('#wemlo-titlebar');
      const colours = () =>
        page.evaluate(() => {
          const bar = document.getElementById('wemlo-titlebar');
          const style = getComputedStyle(bar);
          return {
            bg: bar.style.getPropertyValue('--shell-bg'),
            fg: bar.style.getPropertyValue('--shell-fg'),
            ink: bar.style.getPropertyValue('--shell-ink'),
            background: style.backgroundColor,
            color: style.color,
          };
        });
      assert.deepEqual(await colours(), {
        bg: 'rgb(20, 30, 40)',
        fg: '#c8c3d4',
        ink: '#c8c3d4',
        background: 'rgb(20, 30, 40)',
        color: 'rgb(200, 195, 212)',
      });

      await page.evaluate(() => {
        document.body.style.backgroundColor = 'rgb(250, 250, 250)';
        document.documentElement.style.removeProperty('--autofill-color');
      });
      await eventually(async () =>
        assert.deepEqual(await colours(), {
          bg: 'rgb(250, 250, 250)',
          fg: '#92929e',
          ink: '#fff',
          background: 'rgb(250, 250, 250)',
          color: 'rgb(146, 146, 158)',
        }));

      await page.evaluate(() => document.documentElement.style.setProperty('--autofill-color', '#123456'));
      await eventually(async () => assert.equal((await colours()).color, 'rgb(18, 52, 86)'));
    });
  });

  describe('wemloDesktop', () => {
    it('exists before the page runs and has exactly its six members', async () => {
      await openApp();
      const found = await page.evaluate(() => ({
        seenAtStart: window.__seenAtStart,
        names: Object.getOwnPropertyNames(window.wemloDesktop).sort(),
        platform: wemloDesktop.platform,
        engine: wemloDesktop.engine,
        mode: wemloDesktop.mode,
        version: wemloDesktop.version,
        active: wemloDesktop.isWindowActive(),
        kinds: [typeof wemloDesktop.isWindowActive, typeof wemloDesktop.notifyMessage],
      }));
      assert.deepEqual(found, {
        seenAtStart: 'object',
        names: ['engine', 'isWindowActive', 'mode', 'notifyMessage', 'platform', 'version'],
        platform: 'windows',
        engine: 'deskview',
        mode: 'connected-test',
        version: '0.1.7',
        active: true,
        kinds: ['function', 'function'],
      });
    });

    it('cannot be replaced, changed or enumerated by the page', async () => {
      await openApp();
      const found = await page.evaluate(() => {
        const original = window.wemloDesktop;
        const outcome = (fn) => {
          try {
            fn();
            return 'ok';
          } catch (error) {
            return error.constructor.name;
          }
        };
        const descriptor = Object.getOwnPropertyDescriptor(window, 'wemloDesktop');
        const sloppyAssign = new Function('window.wemloDesktop = { platform: "web" }; wemloDesktop = 1;');
        return {
          descriptor: {
            writable: descriptor.writable,
            configurable: descriptor.configurable,
            enumerable: descriptor.enumerable,
          },
          frozen: Object.isFrozen(original),
          sloppyAssign: outcome(sloppyAssign),
          strictAssign: outcome(() => {
            'use strict';
            window.wemloDesktop = {};
          }),
          redefine: outcome(() => Object.defineProperty(window, 'wemloDesktop', { value: {} })),
          remove: outcome(() => {
            'use strict';
            delete window.wemloDesktop;
          }),
          memberChange: outcome(() => {
            'use strict';
            original.platform = 'web';
          }),
          memberAdd: outcome(() => {
            'use strict';
            original.extra = 1;
          }),
          same: window.wemloDesktop === original,
          platform: window.wemloDesktop.platform,
          inKeys: Object.keys(window).includes('wemloDesktop'),
          inForIn: (() => {
            for (const key in window) if (key === 'wemloDesktop') return true;
            return false;
          })(),
          inOwnAssign: Object.prototype.hasOwnProperty.call(Object.assign({}, window), 'wemloDesktop'),
        };
      });
      assert.deepEqual(found, {
        descriptor: { writable: false, configurable: false, enumerable: false },
        frozen: true,
        sloppyAssign: 'ok',
        strictAssign: 'TypeError',
        redefine: 'TypeError',
        remove: 'TypeError',
        memberChange: 'TypeError',
        memberAdd: 'TypeError',
        same: true,
        platform: 'windows',
        inKeys: false,
        inForIn: false,
        inOwnAssign: false,
      });
    });

    it('follows boolean attention events and ignores any other detail', async () => {
      await openApp();
      const answers = await page.evaluate(() => {
        const send = (detail) => {
          window.dispatchEvent(new CustomEvent('wemlo-window-attention', { detail }));
          return wemloDesktop.isWindowActive();
        };
        return [
          wemloDesktop.isWindowActive(),
          send(false),
          send('true'),
          send(1),
          send(null),
          send(undefined),
          send({ active: true }),
          send(true),
          send('false'),
          send(0),
          send(false),
        ];
      });
      assert.deepEqual(answers, [true, false, false, false, false, false, false, true, true, true, false]);
    });

    it('starts again as active after a navigation', async () => {
      await openApp();
      await page.evaluate(() =>
        window.dispatchEvent(new CustomEvent('wemlo-window-attention', { detail: false })));
      assert.equal(await page.evaluate(() => wemloDesktop.isWindowActive()), false);
      await page.reload();
      assert.equal(await page.evaluate(() => wemloDesktop.isWindowActive()), true);
    });

    it('asks for notifications through notify_message and answers that call', async () => {
      await openApp();
      bridge.on('notify_message', () => null);
      assert.equal(await page.evaluate(() => wemloDesktop.notifyMessage('Анна', 'Привет!')), null);
      assert.deepEqual(bridge.of('notify_message').map((call) => call.args), [{ title: 'Анна', body: 'Привет!' }]);

      bridge.on('notify_message', () => {
        throw 'Notification sender denied';
      });
      const refused = await page.evaluate(() =>
        wemloDesktop.notifyMessage('t', 'b').then(() => 'resolved', (error) => error));
      assert.equal(refused, 'Notification sender denied');
    });

    it('carries one version placeholder, which becomes the text the page sees', async () => {
      const template = await bridgeTemplate();
      assert.equal(VERSION_PLACEHOLDER.length, 32);
      assert.equal(template.split(VERSION_PLACEHOLDER).length - 1, 1);
      assert.ok(!(await titlebarScript()).includes('WEMLO_DESKTOP_VERSION'));

      const odd = '2.0.0-rc.1+"build"\\\u2028';
      await context.addInitScript({ content: await bridgeScript(odd) });
      await page.goto(CONNECTED_ORIGIN + '/plain.html');
      assert.equal(await page.evaluate(() => wemloDesktop.version), odd);
    });
  });
});
