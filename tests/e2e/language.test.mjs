// End-to-end: the interface language chosen in the page reaches the engine, so the texts of the
// engine's errors arrive in that language; after a reload the stored choice holds for both.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { catalogue, launchChromium, startServer, stopServer, text } from './server.mjs';
import { until } from './waits.mjs';

// The message of an engine error that carries a catalogue text (an empty vault name).
function engineErrorText(page) {
  return page.evaluate(async () => {
    const response = await fetch('/ipc/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('obx:ipc-token')}` },
      body: JSON.stringify({ cmd: 'vaults.renameLocalVaultDisplayName', args: { vaultId: 'none', name: '  ' } }),
    });
    const answer = await response.json();
    return typeof answer.error === 'object' && answer.error ? answer.error.message : answer.error;
  });
}

describe('interface language', () => {
  let dataDir;
  let server;
  let browser;
  let page;

  before(async () => {
    dataDir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-language-'));
    server = startServer(dataDir);
    // Chromium starts while the program does.
    const [address] = await Promise.all([server.address, launchChromium().then((launched) => (browser = launched))]);
    page = await browser.newPage();
    await page.goto(address.url);
    await page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
  });

  after(async () => {
    await browser?.close();
    if (server) await stopServer(server.child);
    if (dataDir) await rm(dataDir, { recursive: true, force: true });
  });

  async function expectEngineText(expected) {
    let got;
    await until(async () => (got = await engineErrorText(page)) === expected, `"${expected}" from the engine`, { timeout: 10_000 }).catch(() => undefined);
    assert.equal(got, expected);
  }

  it('follows the stored language after a reload, in the page and in the engine', async () => {
    const [en, ja] = await Promise.all([catalogue('en'), catalogue('ja')]);
    const fill = (t) => t.replace('{min}', '1').replace('{max}', '64');
    await expectEngineText(fill(text(en, 'entry.create.nameInvalid')));

    await page.evaluate(() => localStorage.setItem('obx-ui-locale', 'ja'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === 'ja');
    await expectEngineText(fill(text(ja, 'entry.create.nameInvalid')));
    assert.notEqual(text(ja, 'entry.create.nameInvalid'), text(en, 'entry.create.nameInvalid'));
  });
});
