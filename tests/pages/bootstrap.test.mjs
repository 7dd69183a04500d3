// The main window's first page, on the desktop's own origin with the injected title bar.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser,
  servePages,
  addMainWindowScripts,
  ScriptedBridge,
  simulatedWindow,
  collectConsole,
  deferred,
  eventually,
  sleep,
  screenshot,
  CONNECTED_WEB_DIR,
  LOCAL_ORIGIN,
} from './harness.mjs';

const PAGE = `${LOCAL_ORIGIN}/desktop-bootstrap.html`;
const CONNECTING = 'Подключаемся…';
const FAILED = 'Не удалось открыть Wemlo. Попробуйте ещё раз.';

describe('desktop bootstrap page', () => {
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
    context = await browser.newContext({ viewport: { width: 960, height: 640 } });
    await servePages(context, { [LOCAL_ORIGIN]: { dir: CONNECTED_WEB_DIR } });
    bridge = new ScriptedBridge();
    page = await context.newPage();
    consoleLines = collectConsole(page);
  });
  afterEach(async () => {
    await context?.close();
  });

  async function openInMainWindow() {
    await bridge.attach(context);
    await addMainWindowScripts(context);
    simulatedWindow(bridge);
    await page.goto(PAGE);
    await page.waitForSelector('#wemlo-titlebar');
  }

  const status = () => page.textContent('#status');
  const connectCalls = () => bridge.of('window_control').filter((call) => call.args.action === 'connect');

  it('shows its texts under the title bar and calls nothing by itself', async () => {
    await openInMainWindow();
    const found = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      heading: document.querySelector('main h1').textContent,
      status: document.getElementById('status').textContent,
      statusRole: document.getElementById('status').getAttribute('role'),
      button: document.getElementById('retry').textContent,
      buttonType: document.getElementById('retry').type,
      hint: document.querySelector('p.hint').textContent,
      order: [...document.querySelector('main').children].map((e) => e.tagName + (e.id ? '#' + e.id : '')),
      background: getComputedStyle(document.documentElement).backgroundColor,
      buttonBackground: getComputedStyle(document.getElementById('retry')).backgroundColor,
      scriptDeferred: document.querySelector('script[src="start.js"]').defer,
    }));
    assert.deepEqual(found, {
      lang: 'ru',
      title: 'Wemlo',
      heading: 'Wemlo',
      status: CONNECTING,
      statusRole: 'status',
      button: 'Открыть Wemlo',
      buttonType: 'button',
      hint: 'Для загрузки приложения нужен интернет.',
      order: ['H1', 'P#status', 'BUTTON#retry', 'P'],
      background: 'rgb(46, 46, 52)',
      buttonBackground: 'rgb(135, 96, 241)',
      scriptDeferred: true,
    });
    const box = await page.locator('#retry').boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - 480) < 2, 'content is centred');
    await bridge.waitFor((calls) => calls.length >= 1, 'state at mount');
    await sleep(300);
    assert.deepEqual(bridge.actions(), ['state'], 'only the title bar asks for the state');
    assert.deepEqual(consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror'), []);
    await screenshot(page, 'bootstrap');
  });

  it('shows the failure text after a refused attempt and connecting again on the next click', async () => {
    await openInMainWindow();
    let attempt = deferred();
    bridge.on('window_control', (args) => (args.action === 'connect' ? attempt.promise : { maximized: false }));

    await page.click('#retry');
    await bridge.waitFor(() => connectCalls().length === 1, 'first connect');
    assert.equal(await status(), CONNECTING);
    attempt.reject('Window sender denied');
    await eventually(async () => assert.equal(await status(), FAILED));
    await screenshot(page, 'bootstrap-failed');

    attempt = deferred();
    await page.click('#retry');
    assert.equal(await status(), CONNECTING);
    await bridge.waitFor(() => connectCalls().length === 2, 'second connect');
    attempt.resolve({ maximized: false });
    await sleep(200);
    assert.equal(await status(), CONNECTING, 'success leaves the page as it is');
    assert.deepEqual(consoleLines.filter((line) => line.type === 'error' || line.type === 'pageerror'), []);
  });

  it('shows the failure text when opened outside the desktop, without a bridge', async () => {
    await page.goto(PAGE);
    assert.equal(await status(), CONNECTING);
    await page.click('#retry');
    await eventually(async () => assert.equal(await status(), FAILED));
    assert.deepEqual(consoleLines.filter((line) => line.type === 'pageerror'), []);
  });
});
