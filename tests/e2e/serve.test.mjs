// End-to-end: obx-vault --serve in a temporary data folder, the embedded UI in Debian's Chromium.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import * as helpers from './server.mjs';
import { until } from './waits.mjs';

const { artifacts, startServer, stopServer, launchChromium } = helpers;

// A command the page calls and is granted, that needs no vault and changes nothing (the page already
// speaks English), and its answer.
const GRANTED_COMMAND = { cmd: 'i18n.setUiLocale', args: { locale: 'en' } };
const GRANTED_ANSWER = true;

function directives(policy) {
  const out = new Map();
  for (const part of policy.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) out.set(name, sources);
  }
  return out;
}

// Invokes a command from inside the page, the way the UI's bridge does in browser mode: POST
// /ipc/invoke with the token the page keeps in session storage.
async function runCommand(page, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const token = sessionStorage.getItem('obx:ipc-token');
      const response = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ cmd, args }),
      });
      const answer = await response.json();
      return answer.ok ? { result: answer.result } : { error: answer.error };
    },
    { cmd, args },
  );
}

describe('browser mode', () => {
  let dataDir;
  let server;
  let address;
  let browser;
  let page;
  const violations = [];
  const pageErrors = [];

  before(async () => {
    await mkdir(artifacts, { recursive: true });
    dataDir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-'));
    server = startServer(dataDir);
    // Chromium starts while the program does.
    [address] = await Promise.all([server.address, launchChromium().then((launched) => (browser = launched))]);
    page = await browser.newPage();
    await page.exposeFunction('__obxReportViolation', (v) => violations.push(v));
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__obxReportViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
      });
    });
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
    });
  });

  after(async () => {
    await browser?.close();
    if (server) await stopServer(server.child);
    if (dataDir) await rm(dataDir, { recursive: true, force: true });
  });

  it('loads the embedded page under its policy without a violation', async () => {
    const response = await page.goto(address.url);
    assert.equal(response.status(), 200);
    const policy = directives(response.headers()['content-security-policy'] ?? '');
    const scriptSrc = policy.get('script-src') ?? [];
    for (const source of ["'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"]) {
      assert.ok(scriptSrc.includes(source), `script-src lacks ${source}`);
    }
    assert.ok(scriptSrc.some((s) => s.startsWith("'sha256-")), 'script-src has no hashes');
    const styleNonces = (policy.get('style-src') ?? []).filter((s) => s.startsWith("'nonce-"));
    assert.equal(styleNonces.length, 1);

    const html = await response.text();
    const critical = /<style id="obx-boot-critical" nonce="([^"]+)"/.exec(html)?.[1];
    assert.equal(`'nonce-${critical}'`, styleNonces[0]);
    await page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#obx-boot-critical').count(), 0, 'the boot-critical style stayed');
    assert.ok(!page.url().includes('token'), `the token stayed in the address bar: ${page.url()}`);

    await page.screenshot({ path: path.join(artifacts, 'boot-page.png'), fullPage: true });
    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors, []);
  });

  it('answers a granted command', async () => {
    const { result, error } = await runCommand(page, GRANTED_COMMAND.cmd, GRANTED_COMMAND.args);
    assert.equal(error, undefined);
    assert.equal(result, GRANTED_ANSWER);
    await page.screenshot({ path: path.join(artifacts, 'granted-command.png'), fullPage: true });
  });

  it('refuses commands with the exact host texts', async () => {
    // The page is granted only what it calls: not the engine's storage and secrets, not commands
    // that do not exist.
    const cases = [
      ['native_biometric_unlock', 'Command native_biometric_unlock not allowed by ACL'],
      ['share_export_file', 'Command share_export_file not allowed by ACL'],
      ['silent_device_secret_get', 'Command silent_device_secret_get not allowed by ACL'],
      ['plugin:sql|select', 'Command plugin:sql|select not allowed by ACL'],
      ['plugin:app|version', 'Command plugin:app|version not allowed by ACL'],
    ];
    for (const [cmd, text] of cases) {
      const { error } = await runCommand(page, cmd);
      assert.equal(error, text);
    }
    await page.screenshot({ path: path.join(artifacts, 'refused-command.png'), fullPage: true });
  });

  it('keeps working after a reload with the token out of the address bar', async () => {
    await page.reload();
    await page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
    const { result, error } = await runCommand(page, GRANTED_COMMAND.cmd, GRANTED_COMMAND.args);
    assert.equal(error, undefined);
    assert.equal(result, GRANTED_ANSWER);
    assert.deepEqual(violations, []);
  });

  it('serves client-side routes with the main page', async () => {
    const response = await page.goto(new URL('/settings/general', address.origin).href);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-type'], /^text\/html/);
    assert.ok(response.headers()['content-security-policy']);
  });

  it('refuses requests without the token', async () => {
    const body = JSON.stringify(GRANTED_COMMAND);
    const invoke = new URL('/ipc/invoke', address.origin).href;
    const headers = { 'Content-Type': 'application/json' };
    const missing = await fetch(invoke, { method: 'POST', headers, body });
    assert.equal(missing.status, 401);
    const wrong = await fetch(invoke, { method: 'POST', headers: { ...headers, Authorization: 'Bearer nope' }, body });
    assert.equal(wrong.status, 401);
    const right = await fetch(invoke, {
      method: 'POST',
      headers: { ...headers, Authorization: `Bearer ${address.token}` },
      body,
    });
    assert.equal(right.status, 200);
    assert.deepEqual(await right.json(), { ok: true, result: GRANTED_ANSWER });
  });

  it('refuses an inline script whose hash is not listed', async () => {
    await page.goto(address.origin);
    await page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
    violations.length = 0;
    const ran = await page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__obxInjected = true;';
      document.body.append(script);
      // An inline script that may run does so as it is added; give the page a frame all the same.
      await new Promise((resolve) => requestAnimationFrame(resolve));
      return window.__obxInjected === true;
    });
    assert.equal(ran, false);
    await until(() => violations.some((v) => v.startsWith('script-src-elem')), 'the violation report', { timeout: 10_000 }).catch(() => undefined);
    assert.ok(violations.some((v) => v.startsWith('script-src-elem')), violations.join('\n'));
  });
});
