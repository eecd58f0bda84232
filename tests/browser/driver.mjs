// Drives Chromium for a test written in another language: one JSON command
// per line on stdin, one JSON answer per line on stdout.
//
//   {"id": 1, "op": "page", "name": "a", "url": "http://...", "width": 390, "height": 844}
//   {"id": 2, "op": "run", "name": "a", "code": "await page.getByRole('tab', {name: 'Rooms'}).click()"}
//   {"id": 3, "op": "close"}
//
// "run" executes the code as the body of an async function of page (the
// named page), context, browser and expect (a small polling helper); its
// return value is sent back as "value"; "eval" runs the code inside the
// page (an async function body) instead. Answers: {"id", "ok": true,
// "value"} or {"id", "ok": false, "error"}. Chromium is Debian's
// (CHROMIUM or /usr/bin/chromium), headless; it lives in whatever network
// namespace this process was started in.

import readline from 'node:readline';
import { chromium } from 'playwright-core';

const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';
let browser = null;
const pages = new Map();
const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;

// Polls fn until it returns something truthy; throws with what after
// timeout ms.
async function expect(fn, what, timeout = 10000) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`no ${what} within ${timeout} ms (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function handle(cmd) {
  switch (cmd.op) {
    case 'launch':
      browser = await chromium.launch({
        executablePath,
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...(cmd.args || [])],
      });
      return browser.version();
    case 'page': {
      if (!browser) await handle({ op: 'launch' });
      const context = await browser.newContext({
        viewport: { width: cmd.width || 1280, height: cmd.height || 800 },
        deviceScaleFactor: cmd.scale || 1,
        hasTouch: Boolean(cmd.touch),
        isMobile: Boolean(cmd.mobile),
        locale: cmd.locale || 'en-US',
      });
      const page = await context.newPage();
      const log = [];
      page.on('console', (m) => log.push(`${m.type()}: ${m.text()}`));
      page.on('pageerror', (e) => log.push(`pageerror: ${e.message}`));
      pages.set(cmd.name, { page, context, log });
      if (cmd.url) await page.goto(cmd.url);
      return cmd.name;
    }
    case 'run': {
      const entry = pages.get(cmd.name);
      if (!entry) throw new Error(`no page ${cmd.name}`);
      const fn = new AsyncFunction('page', 'context', 'browser', 'expect', 'log', cmd.code);
      return await fn(entry.page, entry.context, browser, expect, entry.log);
    }
    case 'eval': {
      const entry = pages.get(cmd.name);
      if (!entry) throw new Error(`no page ${cmd.name}`);
      return await entry.page.evaluate(`(async () => {\n${cmd.code}\n})()`);
    }
    case 'log':
      return pages.get(cmd.name)?.log ?? [];
    case 'close_page': {
      const entry = pages.get(cmd.name);
      if (entry) await entry.context.close();
      pages.delete(cmd.name);
      return true;
    }
    case 'close':
      if (browser) await browser.close();
      browser = null;
      return true;
    default:
      throw new Error(`unknown op ${cmd.op}`);
  }
}

const rl = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
rl.on('line', (line) => {
  chain = chain.then(async () => {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      process.stdout.write(`${JSON.stringify({ ok: false, error: 'not JSON' })}\n`);
      return;
    }
    try {
      const value = await handle(cmd);
      process.stdout.write(`${JSON.stringify({ id: cmd.id, ok: true, value: value ?? null })}\n`);
    } catch (e) {
      process.stdout.write(`${JSON.stringify({ id: cmd.id, ok: false, error: String(e && e.stack ? e.stack : e) })}\n`);
    }
    if (cmd.op === 'close') process.exit(0);
  });
});
rl.on('close', async () => {
  await chain;
  if (browser) await browser.close();
  process.exit(0);
});
