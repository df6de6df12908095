// End-to-end: a micro-app bundle made with `zip` installed from the settings section through the file
// chooser and the consent sheet (its permissions and the unsigned warning shown), its route in the
// navigation, its files in the vault's micro-apps folder equal to the bundle's, the same bundle again
// refused as already installed, and the uninstall. Screenshots go to artifacts/micro-apps/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { until } from './waits.mjs';

describe('micro-apps', () => {
  let program;
  let page;
  let en;
  let bundle;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const section = () => page.getByTestId('micro-apps-section');

  async function chooseBundle() {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByTestId('micro-apps-install-file').click()]);
    await chooser.setFiles(bundle);
  }

  before(async () => {
    en = await catalogue('en');
    program = await openProgram('micro-apps', { grantEngineCommands: ['features.setFeatureEnabled', 'session.getSessionState'] });
    page = program.page;
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await program.invoke('features.setFeatureEnabled', { featureId: 'microApps', enabled: true });

    const src = path.join(program.dataDir, 'bundle-src');
    await mkdir(src, { recursive: true });
    const html = '<!doctype html><title>Demo</title><script type="module" src="./app.js"></script>\n';
    const manifest = {
      id: 'demo-app',
      version: '1.0.0',
      sdkVersion: '1.0.0',
      publisher: 'did:key:z6MkTestPublisher',
      permissions: ['vault:status', 'items:list:note', 'items:create:note', 'items:read:crypto'],
      entry: { type: 'iframe', path: 'index.html', integrity: `sha384-${createHash('sha384').update(html).digest('base64')}` },
      routes: [{ path: '/', label: 'Demo board' }],
      minHostVersion: '0.0.1',
    };
    await writeFile(path.join(src, 'manifest.json'), JSON.stringify(manifest));
    await writeFile(path.join(src, 'index.html'), html);
    await writeFile(path.join(src, 'app.js'), 'console.log("demo");\n');
    bundle = path.join(program.dataDir, 'demo.obxapp');
    execFileSync('zip', ['-q', bundle, 'manifest.json', 'index.html', 'app.js'], { cwd: src });
  });

  after(() => program?.close());

  it('installs a bundle from a file after consent and uninstalls it', async () => {
    await navigateInApp(page, '/settings/preferences/microApps');
    await section().waitFor();
    await page.getByTestId('micro-apps-empty').waitFor();
    await chooseBundle();
    const dialog = page.getByTestId('obx-destructive-dialog');
    await dialog.waitFor();
    assert.match(await dialog.textContent(), new RegExp(text(en, 'settings.microApps.permissions.itemsListNote')));
    // A slug without its own text still names itself on the sheet.
    assert.ok((await dialog.textContent()).includes(`${text(en, 'settings.microApps.permissions.unknown')}: items:read:crypto`));
    assert.equal((await page.getByTestId('obx-destructive-warning').textContent()).trim(), text(en, 'settings.microApps.toast.unsignedWarning'));
    await shot('01-consent');
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('micro-apps-list').waitFor();
    assert.match(await page.getByTestId('micro-apps-list').textContent(), /demo-app/);
    await page.getByTestId('obx-nav-micro-app-demo-app').first().waitFor();
    await shot('02-installed');

    const { vaultId } = await program.invoke('session.getSessionState');
    const folder = path.join(program.dataDir, 'obx', 'vaults', vaultId, 'micro-apps', 'demo-app');
    for (const name of ['manifest.json', 'index.html', 'app.js']) {
      assert.deepEqual(await readFile(path.join(folder, name)), await readFile(path.join(program.dataDir, 'bundle-src', name)), name);
    }

    await chooseBundle();
    await until(async () => (await page.getByTestId('micro-apps-error').textContent().catch(() => '')).trim() === text(en, 'settings.microApps.errors.already_installed'), 'the already-installed refusal');

    await page.getByRole('button', { name: text(en, 'settings.microApps.uninstall') }).first().click();
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('micro-apps-empty').waitFor();
    assert.equal(existsSync(folder), false);
    assert.equal(await page.getByTestId('obx-nav-micro-app-demo-app').count(), 0);
    await shot('03-uninstalled');
  });

  it('runs an installed app in a sandboxed frame that reaches the vault only through the bridge', async () => {
    await navigateInApp(page, '/settings/preferences/microApps');
    await page.getByTestId('micro-apps-empty').waitFor();
    await chooseBundle();
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('micro-apps-list').waitFor();

    await navigateInApp(page, '/apps/demo-app');
    const frameElement = page.getByTestId('micro-app-frame');
    await frameElement.waitFor();
    assert.equal(await frameElement.getAttribute('sandbox'), 'allow-scripts');
    await until(async () => page.frames().some((f) => f.url().includes('/micro-app-assets/')), 'the app frame to load');
    const frame = page.frames().find((f) => f.url().includes('/micro-app-assets/'));
    await until(async () => (await frame.evaluate(() => document.readyState).catch(() => '')) === 'complete', 'the app page');
    await shot('04-app-frame');

    // Inside the frame: requests by window message to the parent, answers matched by id (bounded waits).
    const results = await frame.evaluate(async () => {
      const ask = (request, ms = 5000) =>
        new Promise((resolve) => {
          const id = `e2e-${Math.random()}`;
          const timer = setTimeout(() => {
            window.removeEventListener('message', onMessage);
            resolve(null);
          }, ms);
          function onMessage(event) {
            if (event.source !== window.parent || event.data?.id !== id) return;
            clearTimeout(timer);
            window.removeEventListener('message', onMessage);
            resolve(event.data);
          }
          window.addEventListener('message', onMessage);
          window.parent.postMessage({ protocolVersion: 1, id, ...request }, '*');
        });
      const out = {};
      out.ping = await ask({ type: 'PING' });
      out.created = await ask({ type: 'ITEMS_CREATE', category: 'note', payload: { title: 'From the app', body: 'hello' } });
      out.list = await ask({ type: 'ITEMS_LIST', category: 'note' });
      out.crypto = await ask({ type: 'ITEMS_LIST', category: 'crypto' });
      out.otherVersion = await ask({ protocolVersion: 2, type: 'PING' }, 1000);
      try {
        out.parentDocument = typeof window.parent.document.title;
      } catch {
        out.parentDocument = 'blocked';
      }
      try {
        const response = await fetch(new URL('/ipc/invoke', location.href), { method: 'POST', body: JSON.stringify({ cmd: 'session.getSessionState' }) });
        out.ipc = response.status;
      } catch {
        out.ipc = 'refused';
      }
      out.origin = String(self.origin);
      out.webkit = typeof window.webkit;
      out.namespace = typeof window.__obx_bridge;
      return out;
    });
    assert.deepEqual(results.ping?.payload, { protocolVersion: 1 });
    assert.equal(results.created?.type, 'OK', JSON.stringify(results.created));
    assert.ok(results.list.payload.rows.some((row) => row.title === 'From the app'));
    assert.equal(results.crypto?.code, 'PERMISSION_DENIED');
    assert.equal(results.otherVersion, null);
    assert.equal(results.parentDocument, 'blocked');
    assert.notEqual(results.ipc, 200);
    assert.equal(results.origin, 'null');
    assert.equal(results.webkit, 'undefined');
    assert.equal(results.namespace, 'undefined');

    // The page itself posting the same request gets no answer, and the note is in the vault.
    const fromPage = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const timer = setTimeout(() => resolve('no answer'), 1500);
          window.addEventListener('message', (event) => {
            if (event.data?.id === 'page-ping' && event.data.type !== 'PING') {
              clearTimeout(timer);
              resolve('answered');
            }
          });
          window.postMessage({ protocolVersion: 1, id: 'page-ping', type: 'PING' }, '*');
        }),
    );
    assert.equal(fromPage, 'no answer');
    await navigateInApp(page, '/assets/note');
    await page.getByText('From the app').first().waitFor();
    await shot('05-note-from-app');

    // The developer tools' isolation check runs the probe page in a sandboxed frame of the real page.
    await navigateInApp(page, '/dev/tools');
    await page.getByTestId('obx-dev-isolation-run').click();
    const verdict = page.getByTestId('obx-dev-isolation-result');
    await verdict.waitFor({ timeout: 20_000 });
    assert.equal(await verdict.getAttribute('data-ok'), 'true', await verdict.textContent());
    await shot('06-isolation-probe');
  });
});
