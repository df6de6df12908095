// End-to-end, browser mode, on a fresh data folder: the bug report form against a recording loopback
// server given to the program as its support address (the test override of the public API address).
// The body holds exactly the report's fields and nothing of the vault's content; the receipt shows the
// reference code; a filled hidden field sends nothing; a 500 with an `error` field shows that text and
// keeps the fields; an error toast's report action and the entry footer open the form, the footer's
// about button the about dialog; "Report a bug" and "About" from the settings navigation and the form
// by keyboard only (Escape closes except while sending); emulated offline disables the form.
// Screenshots under artifacts/support/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { navigateInApp, openProgram } from './server.mjs';
import { until } from './waits.mjs';

const SHELL = '[data-testid="obx-vault-chrome"]';
const FORM = '[data-testid="obx-bug-report-dialog"]';
const SECRET_TITLE = 'Zurich private bank login';

// Records every bug report; answers what `reply` holds (a held reply waits until released).
function recordingServer() {
  const server = { requests: [], others: [], reply: { status: 201, body: { referenceCode: 'BR-E2E-42' } }, hold: null };
  server.http = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', async () => {
      // The same address serves the relay and cloud routes the program may also ask for: only reports count.
      if (req.url !== '/api/support/bug-report') {
        server.others.push(`${req.method} ${req.url}`);
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{}');
        return;
      }
      server.requests.push({ method: req.method, url: req.url, contentType: req.headers['content-type'], body });
      if (server.hold) await server.hold;
      res.writeHead(server.reply.status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(server.reply.body));
    });
  });
  return server;
}

describe('bug report', () => {
  let program;
  let page;
  let support;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const form = () => page.locator(FORM);
  const active = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.id ?? '');

  before(async () => {
    support = recordingServer();
    await new Promise((resolve) => support.http.listen(0, '127.0.0.1', resolve));
    program = await openProgram('support', {
      env: { OBX_TEST_PUBLIC_API_URL: `http://127.0.0.1:${support.http.address().port}` },
      grantEngineCommands: ['assets.createAssetItem'],
    });
    page = program.page;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    await program.invoke('assets.createAssetItem', {
      category: 'credential',
      title: SECRET_TITLE,
      payload: { username: 'anna@example.org', password: 'Correct-Horse-42', url: 'https://bank.example' },
    });
  });

  after(async () => {
    await program?.close();
    support?.http.close();
  });

  it('opens from the settings navigation by keyboard, tabs through the form and sends exactly the report', async () => {
    await navigateInApp(page, '/settings', '/settings**');
    const group = page.getByTestId('obx-settings-nav-group-support');
    await group.waitFor();
    await group.focus();
    await page.keyboard.press('Enter');
    const entry = page.getByTestId('obx-settings-nav-entry-reportBug');
    await entry.waitFor();
    await entry.focus();
    await page.keyboard.press('Enter');
    await form().waitFor();
    await page.getByTestId('obx-bug-report-env').filter({ hasText: 'Vault ' }).waitFor();
    await until(async () => (await active()) === 'obx-bug-report-kind-problem', 'focus on the first field');
    const order = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      order.push(await active());
    }
    assert.deepEqual(order, [
      'obx-bug-report-summary',
      'obx-bug-report-what-happened',
      'obx-bug-report-expected',
      'obx-bug-report-email',
      'obx-bug-report-cancel',
      'obx-bug-report-submit',
    ]);
    await page.getByTestId('obx-bug-report-summary').focus();
    await page.keyboard.type('  Export button does nothing  ');
    await page.keyboard.press('Tab');
    await page.keyboard.type('I pressed Export in the settings.');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.type('me@example.org');
    await shot('01-filled');
    await page.keyboard.press('Enter');
    await page.getByTestId('obx-bug-report-reference').waitFor();
    assert.equal(await page.getByTestId('obx-bug-report-reference').textContent(), 'Reference: BR-E2E-42');
    await shot('02-receipt');

    assert.equal(support.requests.length, 1);
    const [request] = support.requests;
    assert.equal(request.method, 'POST');
    assert.equal(request.url, '/api/support/bug-report');
    assert.equal(request.contentType, 'application/json');
    const body = JSON.parse(request.body);
    assert.deepEqual(Object.keys(body).sort(), ['contactEmail', 'environment', 'keyDid', 'kind', 'summary', 'website', 'whatHappened']);
    assert.equal(body.summary, 'Export button does nothing');
    assert.equal(body.whatHappened, 'I pressed Export in the settings.');
    assert.equal(body.contactEmail, 'me@example.org');
    assert.equal(body.kind, 'problem');
    assert.equal(body.website, '');
    assert.match(body.keyDid, /^did:key:z/);
    assert.deepEqual(Object.keys(body.environment).sort(), [
      'appVersion', 'gitRevision', 'keyDidPrefix', 'locale', 'online', 'platform', 'route', 'sqliteSchemaVersion',
      'syncEnabled', 'userAgent', 'vaultIdPrefix',
    ]);
    assert.equal(body.environment.route, new URL(page.url()).pathname);
    assert.equal(body.environment.locale, 'en');
    assert.equal(body.environment.sqliteSchemaVersion, 59);
    assert.equal(body.environment.keyDidPrefix, body.keyDid.slice(0, 12));
    for (const secret of [SECRET_TITLE, 'Correct-Horse-42', 'anna@example.org', 'bank.example']) {
      assert.equal(request.body.includes(secret), false, secret);
    }
    await page.getByTestId('obx-bug-report-done').click();
    await form().waitFor({ state: 'detached' });
  });

  it('sends nothing when the hidden field is filled', async () => {
    await page.getByTestId('obx-settings-nav-entry-reportBug').click();
    await form().waitFor();
    await page.getByTestId('obx-bug-report-summary').fill('Trap');
    await page.getByTestId('obx-bug-report-what-happened').fill('A program filled every field.');
    await page.getByTestId('obx-bug-report-website').fill('http://spam.example');
    await page.getByTestId('obx-bug-report-submit').click();
    // The click's handling has run once the page answers a later task.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(support.requests.length, 1);
    assert.equal(await page.getByTestId('obx-bug-report-error').count(), 0);
    assert.equal(await page.getByTestId('obx-bug-report-receipt').count(), 0);
    await page.getByTestId('obx-bug-report-website').fill('');
    await page.keyboard.press('Escape');
    await form().waitFor({ state: 'detached' });
  });

  it('shows the route’s error text, keeps the fields, and cannot be dismissed while sending', async () => {
    support.reply = { status: 500, body: { error: 'Support is down for maintenance.' } };
    let release;
    support.hold = new Promise((resolve) => (release = resolve));
    await page.getByTestId('obx-settings-nav-entry-reportBug').click();
    await form().waitFor();
    await page.getByTestId('obx-bug-report-kind-idea').check();
    await page.getByTestId('obx-bug-report-summary').fill('Dark mode for the tray');
    await page.getByTestId('obx-bug-report-what-happened').fill('The tray menu is bright.');
    const sent = support.requests.length;
    await page.getByTestId('obx-bug-report-submit').click();
    await until(() => support.requests.length > sent, 'the report to reach the server');
    assert.equal(await active(), 'obx-bug-report-submit');
    await page.keyboard.press('Escape');
    assert.equal(await form().count(), 1, 'Escape closed the form while sending');
    assert.equal(await page.getByTestId('obx-bug-report-cancel').isDisabled(), true);
    release();
    support.hold = null;
    await page.getByTestId('obx-bug-report-error').waitFor();
    assert.equal(await page.getByTestId('obx-bug-report-error').textContent(), 'Support is down for maintenance.');
    assert.equal(await page.getByTestId('obx-bug-report-summary').inputValue(), 'Dark mode for the tray');
    assert.equal(await page.getByTestId('obx-bug-report-what-happened').inputValue(), 'The tray menu is bright.');
    assert.equal(JSON.parse(support.requests.at(-1).body).kind, 'idea');
    await shot('03-server-error');
    await page.keyboard.press('Escape');
    await form().waitFor({ state: 'detached' });
    support.reply = { status: 201, body: { referenceCode: 'BR-E2E-43' } };
  });

  it('opens the about dialog from the settings navigation by keyboard', async () => {
    const entry = page.getByTestId('obx-settings-nav-entry-aboutVault');
    await entry.focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('obx-about-dialog').waitFor();
    await shot('04-about');
    await page.keyboard.press('Escape');
    await page.getByTestId('obx-about-dialog').waitFor({ state: 'detached' });
  });

  it('opens the form from an error toast’s report action', async () => {
    await page.getByTestId('obx-settings-nav-entry-aboutVault').click();
    await page.getByTestId('obx-about-copy-revision').waitFor();
    // The clipboard refuses both ways of copying: the failure toast offers a report.
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      document.execCommand = () => false;
    });
    await page.getByTestId('obx-about-copy-revision').click();
    const report = page.locator('[id^="obx-ephemeral-report-"]');
    await report.waitFor();
    await page.getByTestId('obx-about-close').click();
    await page.getByTestId('obx-about-dialog').waitFor({ state: 'detached' });
    await shot('05-error-toast');
    await report.click();
    await form().waitFor();
    assert.equal(await report.count(), 0);
    await page.keyboard.press('Escape');
    await form().waitFor({ state: 'detached' });
  });

  it('opens the form and the about dialog from the entry footer', async () => {
    await program.invoke('session.lock');
    await page.locator('#obx-entry-report-issue').waitFor({ timeout: 30_000 });
    await shot('06-entry-footer');
    await page.locator('#obx-entry-report-issue').click();
    await form().waitFor();
    // Locked: no vault in the preview.
    await page.getByTestId('obx-bug-report-env').filter({ hasText: 'Vault (not unlocked)' }).waitFor();
    await page.keyboard.press('Escape');
    await form().waitFor({ state: 'detached' });
    await page.locator('#obx-entry-about').click();
    await page.getByTestId('obx-about-dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('obx-about-dialog').waitFor({ state: 'detached' });
  });

  it('disables the form while the browser is offline', async () => {
    await page.context().setOffline(true);
    await page.locator('#obx-entry-report-issue').click();
    await form().waitFor();
    await page.getByTestId('obx-bug-report-offline').waitFor();
    for (const id of ['obx-bug-report-summary', 'obx-bug-report-what-happened', 'obx-bug-report-email', 'obx-bug-report-submit']) {
      assert.equal(await page.getByTestId(id).isDisabled(), true, id);
    }
    await shot('07-offline');
    await page.context().setOffline(false);
  });
});
