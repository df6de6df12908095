// End-to-end: a micro-app bundle made with `zip` installed from the settings section through the file
// chooser and the consent sheet (its permissions and the unsigned warning shown), its route in the
// navigation, its files in the vault's micro-apps folder equal to the bundle's, the same bundle again
// refused as already installed, and the uninstall; the bridge answering the bound frame only (not a second
// frame) and pushing to it only after its handshake; the signed catalogue served over loopback HTTPS to the
// micro-apps test build (listing, install, an unreachable catalogue, install links, one opened while locked).
// Screenshots go to artifacts/micro-apps/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { lockedPasswordVault } from './locked-vault.mjs';
import { catalogue, microAppsTestBinary, navigateInApp, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

describe('micro-apps', () => {
  let program;
  let page;
  let en;
  let bundle;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const section = () => page.getByTestId('micro-apps-section');
  const toast = (key) => page.getByTestId('obx-ephemeral-toast-message').getByText(text(en, key), { exact: true }).first();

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
    const dialog = page.getByTestId('obx-micro-app-consent');
    await dialog.waitFor();
    await toast('settings.microApps.toast.unsignedWarning').waitFor();
    assert.match(await dialog.textContent(), new RegExp(text(en, 'settings.microApps.permissions.itemsListNote')));
    // A slug without its own text still names itself on the sheet.
    assert.ok((await dialog.textContent()).includes(`${text(en, 'settings.microApps.permissions.unknown')}: items:read:crypto`));
    await shot('01-consent');
    // Cancelling writes nothing.
    await page.getByTestId('obx-micro-app-consent-cancel').click();
    await dialog.waitFor({ state: 'detached' });
    const { vaultId: before } = await program.invoke('session.getSessionState');
    assert.equal(existsSync(path.join(program.dataDir, 'obx', 'vaults', before, 'micro-apps', 'demo-app')), false);
    await page.getByTestId('micro-apps-empty').waitFor();
    await chooseBundle();
    await page.getByTestId('obx-micro-app-consent-confirm').click();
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
    await toast('settings.microApps.errors.already_installed').waitFor();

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
    await page.getByTestId('obx-micro-app-consent-confirm').click();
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

  it('follows the feature switch: switched off, the open app page shows the disabled notice', async () => {
    await navigateInApp(page, '/apps/demo-app');
    await page.getByTestId('micro-app-frame').waitFor();
    await page.getByTestId('obx-nav-micro-app-demo-app').first().waitFor();
    // Switched elsewhere than this page's settings list: the page follows the engine's announcement.
    await program.invoke('features.setFeatureEnabled', { featureId: 'microApps', enabled: false });
    const notice = page.getByTestId('obx-feature-disabled');
    await notice.waitFor({ timeout: 10_000 });
    assert.ok((await notice.textContent()).includes(text(en, 'settings.features.microApps.title')));
    assert.equal(await page.getByTestId('micro-app-frame').count(), 0);
    await until(async () => (await page.getByTestId('obx-nav-micro-app-demo-app').count()) === 0, 'the nav entry to go');
    await shot('06b-feature-off');
    await program.invoke('features.setFeatureEnabled', { featureId: 'microApps', enabled: true });
    await page.getByTestId('micro-app-frame').waitFor({ timeout: 10_000 });
    assert.equal(await notice.count(), 0);
  });

  it('answers the bound frame only, and pushes to it only after its handshake', async () => {
    // A new mount: a new binding whose handshake is still to come.
    await navigateInApp(page, '/dashboard');
    await navigateInApp(page, '/apps/demo-app');
    await page.getByTestId('micro-app-frame').waitFor();
    const frame = await until(async () => {
      const found = page.frames().find((f) => f.url().includes('/micro-app-assets/'));
      return found && (await found.evaluate(() => document.readyState).catch(() => '')) === 'complete' ? found : null;
    }, 'the app frame of the new mount');
    // In a frame: `__e2eAsk` posts a request to the parent and answers its answer (null after `ms`);
    // `__e2eLog` keeps every message the parent posted, answers and pushes, in order.
    const installAsk = () => {
      window.__e2eLog = [];
      window.addEventListener('message', (event) => {
        if (event.source === window.parent) window.__e2eLog.push(event.data);
      });
      window.__e2eAsk = (id, request, ms = 10_000) =>
        new Promise((resolve) => {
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
    };
    await frame.evaluate(installAsk);
    const ask = (id, request) => frame.evaluate(([i, r]) => window.__e2eAsk(i, r), [id, request]);
    const pushesOf = (log, noteId) =>
      log.filter((m) => m?.type === 'EVENT_NOTIFY' && m.notification?.aggregateId === noteId && m.notification.changeType === 'assetItem.created');

    // Subscribed, and a note made, before the handshake: its creation is never pushed.
    const subscribed = await ask('sub-1', { type: 'SUBSCRIBE_EVENTS' });
    assert.equal(subscribed?.type, 'OK', JSON.stringify(subscribed));
    const early = await ask('early-note', { type: 'ITEMS_CREATE', category: 'note', payload: { title: 'Before the handshake', body: 'b' } });
    assert.equal(early?.type, 'OK', JSON.stringify(early));
    const ping = await ask('ping-1', { type: 'PING' });
    assert.deepEqual(ping?.payload, { protocolVersion: 1 });
    const late = await ask('late-note', { type: 'ITEMS_CREATE', category: 'note', payload: { title: 'After the handshake', body: 'b' } });
    assert.equal(late?.type, 'OK', JSON.stringify(late));
    await until(
      async () => pushesOf(await frame.evaluate(() => window.__e2eLog), late.payload.id).length > 0,
      'the push of the note made after the handshake',
      { timeout: 15_000 },
    );
    const log = await frame.evaluate(() => window.__e2eLog);
    const pingAnswer = log.findIndex((m) => m?.id === 'ping-1');
    const firstPush = log.findIndex((m) => m?.type === 'EVENT_NOTIFY');
    assert.ok(pingAnswer >= 0 && firstPush > pingAnswer, `a push came before the answer to the PING: ${JSON.stringify(log)}`);
    assert.equal(pushesOf(log, early.payload.id).length, 0, JSON.stringify(log));
    assert.equal(pushesOf(log, late.payload.id).length, 1, JSON.stringify(log));

    // A second sandboxed frame of the same page posts the same requests (and the page one of them to
    // itself): the page sees them, asks the engine nothing and answers nothing; the bound frame's are
    // answered.
    const sdkRequests = [];
    const onRequest = (request) => {
      if (!request.url().includes('/ipc/invoke')) return;
      try {
        const body = JSON.parse(request.postData() ?? '');
        if (body.cmd === 'microapps.sdkRequest') sdkRequests.push(String(body.args?.request?.id));
      } catch {
        // not a command of ours
      }
    };
    page.on('request', onRequest);
    try {
      await page.evaluate(() => {
        const second = document.createElement('iframe');
        second.setAttribute('sandbox', 'allow-scripts');
        second.setAttribute('data-testid', 'e2e-second-frame');
        second.srcdoc = '<!doctype html><title>Second frame</title><p>second</p>';
        document.body.append(second);
        window.__e2eFromSecond = [];
        window.__e2eFromPage = [];
        window.addEventListener('message', (event) => {
          if (event.source === second.contentWindow) window.__e2eFromSecond.push(event.data?.id);
          if (event.source === window) window.__e2eFromPage.push(event.data?.id);
        });
      });
      const second = await (await page.getByTestId('e2e-second-frame').elementHandle()).contentFrame();
      assert.ok(second, 'the second frame');
      await until(async () => (await second.evaluate(() => document.readyState).catch(() => '')) === 'complete', 'the second frame to load');
      await second.evaluate(installAsk);
      const requests = {
        ping: { type: 'PING' },
        create: { type: 'ITEMS_CREATE', category: 'note', payload: { title: 'From the second frame', body: 'b' } },
        list: { type: 'ITEMS_LIST', category: 'note' },
      };
      await second.evaluate((all) => {
        for (const [name, request] of Object.entries(all)) void window.__e2eAsk(`second-${name}`, request, 60_000);
      }, requests);
      // The page itself posting one of them is no frame of the binding either.
      await page.evaluate((request) => window.postMessage({ protocolVersion: 1, id: 'page-list', ...request }, '*'), requests.list);
      await until(async () => (await page.evaluate(() => window.__e2eFromSecond.length)) === 3, 'the page to receive the second frame\'s requests');
      await until(async () => (await page.evaluate(() => window.__e2eFromPage.length)) === 1, 'the page to receive its own request');
      await settled(page);
      const fromBound = {};
      for (const [name, request] of Object.entries(requests)) fromBound[name] = await ask(`bound-${name}`, request);
      await settled(page);
      assert.deepEqual(await page.evaluate(() => window.__e2eFromSecond), ['second-ping', 'second-create', 'second-list']);
      assert.deepEqual(sdkRequests.filter((id) => id.startsWith('second-') || id.startsWith('page-')), [], 'an engine request for another window');
      assert.deepEqual(sdkRequests.filter((id) => id.startsWith('bound-')), ['bound-ping', 'bound-create', 'bound-list']);
      assert.deepEqual(await second.evaluate(() => window.__e2eLog), [], 'the second frame was answered');
      assert.deepEqual(fromBound.ping?.payload, { protocolVersion: 1 });
      assert.equal(fromBound.create?.type, 'OK', JSON.stringify(fromBound.create));
      const titles = fromBound.list?.payload?.rows?.map((row) => row.title) ?? [];
      assert.ok(titles.includes('From the second frame'), JSON.stringify(fromBound.list));
      assert.equal(titles.filter((title) => title === 'From the second frame').length, 1, 'the second frame made a note too');
      await shot('06c-second-frame');
    } finally {
      page.off('request', onRequest);
      await page.evaluate(() => document.querySelector('[data-testid="e2e-second-frame"]')?.remove());
    }
  });
});

// A signed catalogue served over HTTPS from loopback: the test build of the program reaches the
// catalogue host and the code host through stand-in servers (certificate from a test authority made by
// openssl); the entries are signed with a key made by minisign.
const BASE58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function base58btc(bytes) {
  let n = BigInt(`0x${Buffer.from(bytes).toString('hex')}`);
  let out = '';
  while (n > 0n) {
    out = BASE58[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = `1${out}`;
  }
  return out;
}
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object')
    return `{${Object.keys(value)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`)
      .join(',')}}`;
  return JSON.stringify(value);
}

async function makeCatalogueFixture(dir) {
  const run = (cmd, args) => execFileSync(cmd, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=obx-e2e-ca',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign', '-keyout', 'ca.key', '-out', 'ca.pem']);
  await writeFile(path.join(dir, 'san.cnf'), 'subjectAltName=DNS:catalog.test,DNS:code.test\n');
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=catalog.test', '-keyout', 'server.key', '-out', 'server.csr']);
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2', '-extfile', 'san.cnf', '-out', 'server.pem']);
  run('minisign', ['-G', '-W', '-p', 'publisher.pub', '-s', 'publisher.key']);
  const secondLine = async (file) => (await readFile(path.join(dir, file), 'utf8')).split('\n')[1];
  const rawKey = Buffer.from(await secondLine('publisher.pub'), 'base64').subarray(-32);
  const did = `did:key:z${base58btc(Buffer.concat([Buffer.from([0xed, 0x01]), rawKey]))}`;
  const jwk = { kty: 'OKP', crv: 'Ed25519', x: rawKey.toString('base64url') };
  const sign = async (text) => {
    await writeFile(path.join(dir, 'message.bin'), text);
    run('minisign', ['-S', '-l', '-s', 'publisher.key', '-m', 'message.bin', '-x', 'message.sig']);
    return Buffer.from(await secondLine('message.sig'), 'base64').subarray(-64).toString('base64');
  };
  const files = new Map();
  const entries = [];
  for (const [id, name] of [['board-app', 'Board'], ['linked-app', 'Linked']]) {
    const src = path.join(dir, id);
    await mkdir(src, { recursive: true });
    const html = `<!doctype html><title>${name}</title><script type="module" src="./app.js"></script>\n`;
    await writeFile(path.join(src, 'index.html'), html);
    await writeFile(path.join(src, 'app.js'), 'console.log("app");\n');
    await writeFile(path.join(src, 'manifest.json'), JSON.stringify({
      id, version: '1.0.0', sdkVersion: '1.0.0', publisher: did,
      permissions: ['items:list:note', 'items:read:crypto'],
      entry: { type: 'iframe', path: 'index.html', integrity: `sha384-${createHash('sha384').update(html).digest('base64')}` },
      routes: [{ path: '/', label: name }], minHostVersion: '0.0.1',
    }));
    execFileSync('zip', ['-q', path.join(dir, `${id}.obxapp`), 'manifest.json', 'index.html', 'app.js'], { cwd: src });
    const bytes = await readFile(path.join(dir, `${id}.obxapp`));
    const urlPath = `/maker/${id}/releases/download/v1/${id}.obxapp`;
    files.set(`code.test${urlPath}`, bytes);
    const entry = {
      id, name, description: `The ${name} app`, publisherKeyDid: did, signPubJwk: jwk, latestVersion: '1.0.0',
      permissions: ['items:list:note', 'items:read:crypto'],
      bundleIntegrity: `sha384-${createHash('sha384').update(bytes).digest('base64')}`,
      bundleUrl: `https://code.test${urlPath}`,
    };
    entries.push({ ...entry, catalogSignature: await sign(canonical(entry)) });
  }
  files.set('catalog.test/micro-apps-catalog/catalog.json', Buffer.from(JSON.stringify(entries)));
  const server = https.createServer({ key: await readFile(path.join(dir, 'server.key')), cert: await readFile(path.join(dir, 'server.pem')) }, (req, res) => {
    const body = files.get(`${String(req.headers.host).split(':')[0]}${req.url}`);
    res.writeHead(body ? 200 : 404).end(body ?? '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = String(server.address().port);
  const settings = {
    catalogUrl: 'https://catalog.test/micro-apps-catalog/catalog.json',
    webHost: 'code.test',
    caFile: path.join(dir, 'ca.pem'),
    loopbackPorts: { 'catalog.test': port, 'code.test': port },
  };
  return { did, server, env: { OBX_TEST_MICRO_APP_CATALOGUE: JSON.stringify(settings) } };
}

describe('micro-apps from the signed catalogue', () => {
  let program;
  let page;
  let en;
  let fixture;
  let dir;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const toast = (key) => page.getByTestId('obx-ephemeral-toast-message').getByText(text(en, key), { exact: true }).first();

  before(async () => {
    en = await catalogue('en');
    dir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-catalogue-'));
    fixture = await makeCatalogueFixture(dir);
    program = await openProgram(path.join('micro-apps', 'catalogue'), {
      program: microAppsTestBinary,
      env: fixture.env,
      grantEngineCommands: ['features.setFeatureEnabled'],
    });
    page = program.page;
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await program.invoke('features.setFeatureEnabled', { featureId: 'microApps', enabled: true });
  });

  after(async () => {
    await program?.close();
    fixture?.server.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it('lists verified entries with their publisher and installs one after consent', async () => {
    await navigateInApp(page, '/settings/preferences/microApps');
    await page.getByTestId('micro-apps-empty').waitFor();
    await page.getByTestId('micro-apps-browse-catalog').click();
    const entries = page.getByTestId('micro-apps-catalog-entry');
    await until(async () => (await entries.count()) === 2, 'the two catalogue entries');
    const short = `${fixture.did.slice(0, 12)}…${fixture.did.slice(-6)}`;
    assert.ok((await entries.first().textContent()).includes(text(en, 'settings.microApps.catalogPublisher').replace('{did}', short)));
    await shot('07-catalogue');
    await entries.first().getByRole('button', { name: text(en, 'settings.microApps.catalogInstall') }).click();
    const dialog = page.getByTestId('obx-micro-app-consent');
    await dialog.waitFor();
    assert.ok((await dialog.textContent()).includes(text(en, 'settings.microApps.consent.title').replace('{name}', 'Board')));
    assert.ok((await dialog.textContent()).includes(`${text(en, 'settings.microApps.permissions.unknown')}: items:read:crypto`));
    await page.getByTestId('obx-micro-app-consent-confirm').click();
    await toast('settings.microApps.toast.installed').waitFor();
    await page.getByTestId('obx-nav-micro-app-board-app').first().waitFor();
    assert.match(await page.getByTestId('micro-apps-list').textContent(), /board-app/);
  });

  it('an install link whose catalogue cannot be reached toasts offline and leaves the address clean', async () => {
    await navigateInApp(page, '/dashboard?microAppInstall=linked-app&catalogUrl=https%3A%2F%2Fdown.test%2Fc.json&s=abc', '/dashboard?s=abc');
    await toast('microApps.onDemand.errors.offline').waitFor();
    assert.equal(await page.getByTestId('obx-micro-app-consent').count(), 0);
    await shot('08-offline');
  });

  it('an install link of a catalogue app shows the consent and opens the app with its session reference', async () => {
    await navigateInApp(page, '/dashboard?microAppInstall=linked-app&s=xyz', '/dashboard?s=xyz');
    const dialog = page.getByTestId('obx-micro-app-consent');
    await dialog.waitFor();
    await page.getByTestId('obx-micro-app-consent-confirm').click();
    await page.waitForURL('**/apps/linked-app?s=xyz');
    await page.getByTestId('micro-app-frame').waitFor();
    await page.getByTestId('obx-nav-micro-app-linked-app').first().waitFor();
  });
});

describe('a micro-app install link opened while locked', () => {
  let vault;
  let fixture;
  let dir;
  let en;

  before(async () => {
    en = await catalogue('en');
    dir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-catalogue-'));
    fixture = await makeCatalogueFixture(dir);
    vault = await lockedPasswordVault(path.join('micro-apps', 'locked'), 'a long micro-apps password', { program: microAppsTestBinary });
  });
  after(async () => {
    await vault?.dispose();
    fixture?.server.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it('shows the consent after the unlock and opens the app route', async () => {
    await vault.open({ env: fixture.env, grantEngineCommands: ['features.setFeatureEnabled'] });
    const page = vault.page;
    await vault.unlock();
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await vault.invoke('features.setFeatureEnabled', { featureId: 'microApps', enabled: true });
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    const address = await vault.server.address;
    await page.goto(new URL('/dashboard?microAppInstall=board-app&s=abc', address.url).href);
    await vault.unlock();
    const dialog = page.getByTestId('obx-micro-app-consent');
    await dialog.waitFor({ timeout: 30_000 });
    assert.ok((await dialog.textContent()).includes(text(en, 'microApps.onDemand.consentInviteSubtitle').replace('{name}', 'Board')));
    await vault.shot('locked-link-consent');
    await page.getByTestId('obx-micro-app-consent-confirm').click();
    await page.waitForURL('**/apps/board-app?s=abc');
    await page.getByTestId('micro-app-frame').waitFor();
  });
});
