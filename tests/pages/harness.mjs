// Shared pieces of the page tests: Debian's Chromium driven by playwright-core, pages answered from
// the source tree by request interception (nothing reaches the network), and a scripted invoke
// bridge standing in for the native side of the programs.
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../..');
export const CONNECTED_WEB_DIR = path.join(SOURCE_DIR, 'connected-web');
export const INSTALLER_WEB_DIR = path.join(SOURCE_DIR, 'web');
export const SCRIPTS_DIR = path.join(SOURCE_DIR, 'wemlo-desktop/src/main');
export const SCREENSHOT_DIR = path.join(SOURCE_DIR, 'test-output/pages');

export const LOCAL_ORIGIN = 'https://deskview.localhost';
export const CONNECTED_ORIGIN = `https://${process.env.WEMLO_CONNECTED_HOST || 'app.wemlo.ru'}`;
export const VERSION_PLACEHOLDER = '/* WEMLO_DESKTOP_VERSION */ null';

// What the installer's window serves its page with; the IPC endpoints are the framework's.
export const INSTALLER_CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  'connect-src ipc: http://ipc.localhost https://ipc.localhost',
  "frame-src 'none'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

const CHROMIUM = process.env.WEMLO_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium not found at ${CHROMIUM} (apt-get install chromium)`);
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--no-sandbox',
      '--headless=new',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-quic',
    ],
  });
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

// sites: origin -> { dir?, files?: { '/path': text }, headers?: {...} }. Any other origin is refused,
// so a page that tried to load something from elsewhere would fail visibly.
export async function servePages(context, sites) {
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    const site = sites[url.origin];
    if (!site) return route.abort('blockedbyclient');
    const pathname = decodeURIComponent(url.pathname);
    let body = site.files?.[pathname];
    if (body === undefined && site.dir) {
      const file = path.join(site.dir, path.normalize(pathname));
      if (file.startsWith(site.dir + path.sep)) body = await readFile(file).catch(() => undefined);
    }
    if (body === undefined) return route.fulfill({ status: 404, contentType: 'text/plain', body: 'not found' });
    const type = pathname.endsWith('/') ? MIME['.html'] : MIME[path.extname(pathname)] || 'application/octet-stream';
    return route.fulfill({
      status: 200,
      headers: { 'Content-Type': type, 'Cache-Control': 'no-store', ...(site.headers || {}) },
      body,
    });
  });
}

export async function titlebarScript() {
  return readFile(path.join(SCRIPTS_DIR, 'titlebar.js'), 'utf8');
}

export async function bridgeTemplate() {
  return readFile(path.join(SCRIPTS_DIR, 'desktop-bridge.js'), 'utf8');
}

// The native side writes the version as a JSON string literal in place of the placeholder.
export async function bridgeScript(version = '0.1.7') {
  return (await bridgeTemplate()).split(VERSION_PLACEHOLDER).join(JSON.stringify(version));
}

// Adds the main window's injected scripts, in the order the program adds them.
export async function addMainWindowScripts(context, version = '0.1.7') {
  await context.addInitScript({ content: await titlebarScript() });
  await context.addInitScript({ content: await bridgeScript(version) });
}

// Page side of the scripted bridge: window.__DESKVIEW__.invoke resolves with the command's value or
// rejects with its error text, as the framework's bridge does. Calls are also kept in the page, with
// their time, for checks that must not wait on the round trip to the test.
const BRIDGE_SHIM = `(() => {
  const calls = [];
  Object.defineProperty(window, '__bridgeCalls', { value: calls });
  Object.defineProperty(window, '__DESKVIEW__', {
    value: Object.freeze({
      invoke(command, args) {
        calls.push({ command, args: args === undefined ? null : args, t: performance.now() });
        return window.__wemloTestInvoke(command, args === undefined ? null : args).then((answer) =>
          answer.ok ? answer.value : Promise.reject(answer.error));
      },
    }),
  });
})();`;

export class ScriptedBridge {
  constructor() {
    this.calls = [];
    this.handlers = new Map();
    this.pending = 0;
    this.maxPending = 0;
  }

  // handler(args, call) answers a value (or a promise of one); throwing or rejecting with a text
  // makes the page's call reject with that text.
  on(command, handler) {
    this.handlers.set(command, handler);
    return this;
  }

  async attach(context) {
    await context.exposeBinding('__wemloTestInvoke', (_source, command, args) => this.answer(command, args));
    await context.addInitScript({ content: BRIDGE_SHIM });
  }

  async answer(command, args) {
    const call = { command, args, at: performance.now() };
    this.calls.push(call);
    this.pending += 1;
    this.maxPending = Math.max(this.maxPending, this.pending);
    try {
      const handler = this.handlers.get(command);
      if (!handler) throw `Command ${command} not allowed by ACL`;
      const value = await handler(args, call);
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
    } finally {
      call.answeredAt = performance.now();
      this.pending -= 1;
    }
  }

  of(command) {
    return this.calls.filter((call) => call.command === command);
  }

  actions(command = 'window_control') {
    return this.of(command).map((call) => call.args?.action);
  }

  clear() {
    this.calls.length = 0;
  }

  async waitFor(predicate, what = 'bridge call', timeout = 10000) {
    await eventually(() => assert.ok(predicate(this.calls), `waiting for ${what}`), timeout);
  }
}

// A window as the title bar sees it: every window_control answer is a state report.
export function simulatedWindow(bridge) {
  const window = { maximized: false };
  bridge.on('window_control', ({ action }) => {
    if (action === 'toggle_maximize') window.maximized = !window.maximized;
    return {
      decorated: false,
      fitsWorkArea: true,
      height: 770,
      maximized: window.maximized,
      minimized: false,
      resizable: true,
      tray: true,
      tray_menu_visible: false,
      uptimeMs: 1234,
      visible: true,
      width: 1200,
    };
  });
  return window;
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Retries an assertion until it holds or the time is up; the last failure is what is reported.
export async function eventually(check, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await sleep(25);
    }
  }
}

export function collectConsole(page) {
  const lines = [];
  page.on('console', (message) => lines.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => lines.push({ type: 'pageerror', text: String(error) }));
  return lines;
}

// Records policy violations from the start of every document of the context.
export async function watchPolicyViolations(context) {
  await context.addInitScript({
    content: `(() => {
      const seen = [];
      Object.defineProperty(window, '__policyViolations', { value: seen });
      document.addEventListener('securitypolicyviolation', (event) =>
        seen.push(event.violatedDirective + ' ' + event.blockedURI));
    })();`,
  });
}

// Windows with a transparent background are shot as the user sees them: over nothing.
export async function screenshot(page, name, { transparent = false } = {}) {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), omitBackground: transparent });
}
