// End-to-end: a record's fields in Chromium, over a running program. The harness page (harness/
// fields.html) mounts the form and view outside the router; its bridge is relayed to the program with
// the page's own grants, so every check, mask, generated value and code comes from the engine.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { serveHarness } from './harness.mjs';
import { openProgram } from './server.mjs';

const SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const AUTHENTICATOR = {
  slug: 'e2e-authenticator',
  label: 'Authenticator',
  fields: [{ type: 'title', label: 'Title' }, { type: 'serviceName', label: '' }, { type: 'totpSecret', label: '' }, { type: 'notes', label: '' }],
};

describe('record fields', () => {
  let program;
  let harness;
  let page;

  // A harness page in a context of its own, its bridge relayed to the program.
  async function harnessPage() {
    const context = await program.browser.newContext({ viewport: { width: 900, height: 1000 }, permissions: ['clipboard-read', 'clipboard-write'] });
    const opened = await context.newPage();
    opened.on('pageerror', (err) => program.pageErrors.push(String(err)));
    await opened.exposeFunction('__obxRelay', async (cmd, args) => {
      try {
        return [true, await program.invoke(cmd, args)];
      } catch (err) {
        return [false, err.engineError ?? String(err)];
      }
    });
    return opened;
  }

  before(async () => {
    // The harness builds while the program and Chromium start.
    const harnessBuilt = serveHarness('.e2e-fields-harness');
    harnessBuilt.catch(() => undefined);
    program = await openProgram('fields', { grantEngineCommands: ['assets.createAssetItem'] });
    harness = await harnessBuilt;
    // The program opens its default vault: records can be made once its shell shows.
    await program.page.locator('[data-obx-vault-shell]').waitFor({ timeout: 30_000 });
    page = await harnessPage();
  });

  after(async () => {
    await harness?.close();
    await program?.close();
  });

  const open = async (params, shown = 'obx-item-fields') => {
    const query = new URLSearchParams(Object.entries(params).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
    await page.goto(`${harness.origin}fields.html?${query}`);
    await page.getByTestId(shown).waitFor();
  };
  const state = async () => JSON.parse(await page.getByTestId('e2e-state').textContent());
  const field = (type) => page.getByTestId(`obx-item-field-${type}`);
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const hostCalls = () => page.evaluate(() => window.__hostCalls);

  it('edits a login: every edit reaches the payload, Generate fills 20 characters from the engine', async () => {
    await open({ category: 'credential' });
    await page.locator('#asset-title').fill('Mail');
    await page.locator('#tpl-field-credential-username').fill('ada');
    await field('password').getByTestId('obx-field-generate-password').click();
    await page.waitForFunction(() => JSON.parse(document.querySelector('[data-testid="e2e-state"]').textContent).payload.password?.length === 20);
    const first = (await state()).payload.password;
    await field('password').getByTestId('obx-field-generate-password').click();
    await page.waitForFunction((old) => JSON.parse(document.querySelector('[data-testid="e2e-state"]').textContent).payload.password !== old, first);
    const s = await state();
    assert.equal(s.title, 'Mail');
    assert.equal(s.payload.username, 'ada');
    assert.match(s.payload.password, /^[A-Za-z0-9!@#$%^&*\-_=+]{20}$/);
    assert.equal(await page.locator('#tpl-field-credential-password').getAttribute('type'), 'password');
    await shot('credential-edit');
  });

  it('adds and removes an extra field with the picker from the keyboard', async () => {
    await open({ category: 'credential' });
    await page.getByTestId('obx-extra-field-add').click();
    const search = page.getByTestId('obx-field-picker-search');
    await search.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'obx-field-picker-search');
    // Above 80 options the list draws only what is in view.
    assert.equal(await page.getByTestId('obx-field-picker-list').getAttribute('data-windowed'), 'true');
    assert.ok((await page.locator('[role="option"]').count()) < 40);
    // Arrow Up on the first option wraps to the last one, which scrolls into view.
    await page.keyboard.press('ArrowUp');
    const active = page.locator('[role="option"][data-active="true"]');
    await active.waitFor();
    assert.ok(await active.isVisible());
    await search.fill('ip address');
    await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length > 0 && document.querySelectorAll('[role="option"]').length < 5);
    // A new result list starts at its first option; the arrows walk to the one wanted.
    const options = await page.locator('[role="option"]').evaluateAll((els) => els.map((el) => el.getAttribute('data-testid')));
    assert.equal(await page.locator('[role="option"]').first().getAttribute('data-active'), 'true');
    for (let i = 0; i < options.indexOf('obx-field-picker-option-ipAddress'); i++) await page.keyboard.press('ArrowDown');
    await shot('picker-filtered');
    await page.keyboard.press('Enter');
    await field('ipAddress').waitFor();
    assert.equal(await page.getByTestId('obx-field-picker').count(), 0);
    assert.deepEqual((await state()).extraFieldTypes, ['ipAddress']);
    assert.equal((await state()).payload.ipAddress, '');

    // The engine's check shows under the field while typing; it never blocks.
    const ip = page.locator('#tpl-field-credential-ipAddress');
    await ip.fill('10.0.0.300');
    const status = field('ipAddress').getByTestId('obx-field-status');
    await page.waitForFunction(() => document.querySelector('[data-testid="obx-field-status"]')?.getAttribute('data-status') === 'warn');
    assert.equal(await status.textContent(), 'Address format looks unusual — verify before saving.');
    await ip.fill('::1');
    await page.waitForFunction(() => document.querySelector('[data-testid="obx-field-status"]')?.getAttribute('data-status') === 'ok');
    assert.equal(await status.textContent(), 'Address format looks valid.');
    await shot('extra-field-ip');

    await field('ipAddress').getByTestId('obx-extra-field-remove-ipAddress').click();
    await field('ipAddress').waitFor({ state: 'detached' });
    assert.deepEqual((await state()).extraFieldTypes, []);
    assert.equal((await state()).payload.ipAddress, '');
  });

  it('refuses an eleventh extra field and keeps the picker open', async () => {
    const ten = ['pin', 'iban', 'cvv', 'vin', 'port', 'hostname', 'apiKey', 'pan', 'issuer', 'mnemonic'];
    await open({ category: 'credential', extras: ten, payload: { username: '', password: '', url: '', notes: '' } });
    await page.getByTestId('obx-extra-field-add').click();
    await page.getByTestId('obx-field-picker-search').fill('serial');
    // Serial number also shows in the unfiltered list (first group): a click before the filter lands
    // could hit the row that the filtered list then draws in its place.
    await page.locator('[data-testid="obx-field-picker-list"][data-windowed="false"]').waitFor();
    await page.getByTestId('obx-field-picker-option-serialNumber').click();
    const error = page.getByTestId('obx-field-picker-error');
    await error.waitFor();
    assert.equal(await error.textContent(), 'Maximum 10 extra fields allowed per item');
    assert.equal(await page.getByTestId('obx-field-picker').count(), 1);
    assert.equal((await state()).extraFieldTypes.length, 10);
    await page.keyboard.press('Escape');
    await page.getByTestId('obx-field-picker').waitFor({ state: 'detached' });
  });

  it('shows secrets masked in the read-only view, reveals for 30 s and asks the host to protect the window', async () => {
    // The page's clock is Playwright's here, so that the reveal's 30 s pass at a word; on a page of
    // its own, so that the later steps keep the real clock (their codes are checked against oathtool).
    const shared = page;
    page = await harnessPage();
    await page.clock.install();
    try {
      await revealSteps();
    } finally {
      await page.context().close();
      page = shared;
    }
  });

  async function revealSteps() {
    await open({
      category: 'credential',
      readonly: '1',
      title: 'Card',
      extras: ['pan', 'cvv', 'nationalIdNumber'],
      payload: { username: 'ada', password: 'pw', url: '', notes: '', pan: '4111111111111111', cvv: '123', nationalIdNumber: '' },
    });
    const pan = field('pan');
    await pan.getByTestId('obx-secret-display').filter({ hasText: '1111' }).waitFor();
    assert.equal(await pan.getByTestId('obx-secret-display').textContent(), '•••• 1111');
    assert.equal(await pan.getByTestId('obx-field-reveal-pan').count(), 0);
    assert.equal(await pan.getByTestId('obx-field-copy-pan').count(), 1);
    const cvv = field('cvv');
    await cvv.getByTestId('obx-secret-display').filter({ hasText: '•' }).waitFor();
    assert.doesNotMatch(await cvv.getByTestId('obx-secret-display').textContent(), /123/);
    assert.equal(await cvv.getByTestId('obx-field-copy-cvv').count(), 0);
    // An empty secret shows an empty disabled box and no controls.
    assert.equal(await field('nationalIdNumber').locator('input[disabled]').count(), 1);
    assert.equal(await field('nationalIdNumber').locator('button').count(), 0);
    assert.deepEqual(await hostCalls(), []);

    await cvv.getByTestId('obx-field-reveal-cvv').click();
    await cvv.getByTestId('obx-secret-display').filter({ hasText: '123' }).waitFor();
    await cvv.getByTestId('obx-field-copy-cvv').click();
    await page.waitForFunction(() => window.__hostCalls.length > 0);
    // This host cannot protect the window: it refuses, the content stays visible and nothing says otherwise.
    assert.deepEqual(await hostCalls(), [{ cmd: 'set_screen_capture_protection', args: { enabled: true } }]);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '123');
    await shot('readonly-revealed');
    // Still revealed 20 s on, masked again once the 30 s are up.
    await page.clock.fastForward(20_000);
    assert.equal(await cvv.getByTestId('obx-secret-display').textContent(), '123');
    await page.clock.fastForward(11_000);
    await cvv.getByTestId('obx-secret-display').filter({ hasText: '•' }).waitFor();
    // The refused command left the applied state off, so releasing the key sends nothing more. The
    // copied value's time is up too: the window asks the host to empty the clipboard if it still holds it.
    assert.deepEqual(await hostCalls(), [
      { cmd: 'set_screen_capture_protection', args: { enabled: true } },
      { cmd: 'plugin:clipboard|clear_if_holds', args: { text: '123' } },
    ]);
  }

  it('takes an authenticator from an otpauth link and shows the code oathtool gives', async () => {
    await open({ template: AUTHENTICATOR, payload: { serviceName: '', totpSecret: '', notes: '' } });
    const paste = page.getByTestId('obx-otpauth-paste');
    await paste.fill('otpauth://hotp/x?secret=ABC');
    await page.getByTestId('obx-otpauth-apply').click();
    await page.getByTestId('obx-otpauth-error').waitFor();
    assert.equal(await page.getByTestId('obx-otpauth-error').textContent(), 'Expected an otpauth://totp/ URL');
    await paste.fill(`otpauth://totp/Mail:ada?secret=${SECRET}&algorithm=SHA256`);
    await page.getByTestId('obx-otpauth-apply').click();
    await page.getByTestId('obx-otpauth-error').filter({ hasText: 'Only SHA-1 TOTP is supported' }).waitFor();
    assert.equal((await state()).payload.totpSecret, '');

    await paste.fill(`OTPAUTH://TOTP/Mail:ada?secret=${SECRET.toLowerCase()}&digits=8&period=60&issuer=Mail`);
    await page.getByTestId('obx-otpauth-apply').click();
    await page.waitForFunction(() => JSON.parse(document.querySelector('[data-testid="e2e-state"]').textContent).payload.totpSecret !== '');
    const s = await state();
    assert.equal(s.payload.totpPeriod, '60');
    assert.equal(s.payload.totpDigits, '8');
    assert.deepEqual(s.extraFieldTypes, ['totpPeriod', 'totpDigits']);
    assert.equal(await paste.inputValue(), '');
    const code = page.getByTestId('obx-totp-code');
    await page.waitForFunction(() => /^\d{8}$/.test(document.querySelector('[data-testid="obx-totp-code"]')?.textContent ?? ''));
    await page.getByTestId('obx-totp-config').waitFor();
    assert.equal(await page.getByTestId('obx-totp-config').textContent(), 'Using 60s · 8 digits');
    // The code of this second (or the one just before, should the step have turned in between).
    const shown = await code.textContent();
    const now = Math.floor(Date.now() / 1000);
    const expected = [];
    for (const t of [now, now - 2]) {
      const { stdout } = await promisify(execFile)('oathtool', ['--totp', '-b', '-d', '8', '-s', '60', '-N', `@${t}`, s.payload.totpSecret]);
      expected.push(stdout.trim());
    }
    assert.ok(expected.includes(shown), `${shown} not in ${expected}`);
    await shot('authenticator');
    assert.ok((await hostCalls()).some((c) => c.cmd === 'set_screen_capture_protection'));
  });

  it('counts recovery phrase words and keeps the phrase masked until revealed, copying single words', async () => {
    const words = 'abandon ability able about above absent absorb abstract absurd abuse access accident acid'.split(' ');
    await open({ category: 'credential', extras: ['mnemonic'], payload: { mnemonic: '' } });
    const input = page.getByTestId('obx-mnemonic-input');
    await input.fill(words.join(' ').toUpperCase());
    const badge = page.getByTestId('obx-mnemonic-word-count');
    await badge.filter({ hasText: '13 words' }).waitFor();
    assert.equal(await badge.getAttribute('data-valid'), 'false');
    await input.fill(words.slice(0, 12).join('  '));
    await badge.filter({ hasText: '12 words' }).waitFor();
    assert.equal(await badge.getAttribute('data-valid'), 'true');

    const phrase = words.slice(0, 12).join(' ');
    await open({ category: 'credential', readonly: '1', extras: ['mnemonic'], payload: { mnemonic: phrase } });
    const editor = page.getByTestId('obx-mnemonic-editor');
    await editor.getByTestId('obx-secret-display').filter({ hasText: '•' }).waitFor();
    assert.equal(await editor.getByTestId('obx-mnemonic-input').count(), 0);
    await editor.getByTestId('obx-mnemonic-word-3').click();
    await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'able');
    await editor.getByTestId('obx-field-reveal-mnemonic').click();
    assert.equal(await editor.getByTestId('obx-mnemonic-input').inputValue(), phrase);
    await shot('mnemonic-revealed');
  });

  it('shows the fallback panel for a category whose template is not enabled', async () => {
    await open({ category: 'server', title: 'Box' }, 'obx-template-fallback');
    assert.equal(await page.getByTestId('obx-template-fallback-enable').getAttribute('href'), '/settings/general/templates?slug=server');
    assert.equal(await page.getByTestId('obx-template-fallback-title').textContent(), 'Box');
    assert.deepEqual(program.pageErrors, []);
  });

  it('attaches a photo to a stored record, previews it and deletes it with its extra field', async () => {
    await open({ category: 'credential', extras: ['documentPhotoFront'], payload: { documentPhotoFront: '' } });
    assert.equal(await page.getByTestId('obx-photo-save-first').textContent(), 'Save the item first to attach photos.');

    const item = await program.invoke('assets.createAssetItem', {
      category: 'credential',
      title: 'Badge',
      payload: { username: '', password: '', url: '', notes: '', documentPhotoFront: '' },
      extraFieldTypes: ['documentPhotoFront'],
    });
    await open({ category: 'credential', item: item.id, extras: ['documentPhotoFront'], payload: { documentPhotoFront: '' } });
    const input = page.getByTestId('obx-photo-input');
    assert.equal(await input.getAttribute('accept'), 'image/jpeg,image/png,image/webp');
    await input.setInputFiles({ name: 'badge.png', mimeType: 'image/png', buffer: Buffer.from(PNG, 'base64') });
    const preview = page.getByTestId('obx-photo-preview');
    await preview.waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="obx-photo-preview"]')?.naturalWidth === 1);
    const attachmentId = (await state()).payload.documentPhotoFront;
    assert.ok(attachmentId);
    assert.equal((await program.invoke('attachments.readAttachment', { attachmentId })).mimeType, 'image/png');
    await shot('photo');

    // The read-only view shows the same photo from the stored attachment.
    await open({ category: 'credential', item: item.id, readonly: '1', extras: ['documentPhotoFront'], payload: { documentPhotoFront: attachmentId } });
    await page.waitForFunction(() => document.querySelector('[data-testid="obx-photo-preview"]')?.naturalWidth === 1);

    // Removing the extra field deletes the photo first.
    await open({ category: 'credential', item: item.id, extras: ['documentPhotoFront'], payload: { documentPhotoFront: attachmentId } });
    await page.getByTestId('obx-photo-preview').waitFor();
    await page.getByTestId('obx-extra-field-remove-documentPhotoFront').click();
    await field('documentPhotoFront').waitFor({ state: 'detached' });
    assert.deepEqual((await state()).extraFieldTypes, []);
    await assert.rejects(program.invoke('attachments.readAttachment', { attachmentId }), (err) => err.engineError?.code === 'attachment_not_found');

    // A reference to an attachment that is gone is cleared when the record is opened.
    await open({ category: 'credential', item: item.id, extras: ['documentPhotoFront'], payload: { documentPhotoFront: attachmentId } });
    await page.waitForFunction(() => JSON.parse(document.querySelector('[data-testid="e2e-state"]').textContent).payload.documentPhotoFront === '');
    assert.deepEqual(program.pageErrors, []);
  });

  it('edits a structured value through one input per sub-field', async () => {
    await open({ category: 'credential', extras: ['validityPeriod'], payload: { validityPeriod: {} } });
    await page.locator('#tpl-field-credential-validityPeriod-startDate').fill('2026-01-01');
    await page.locator('#tpl-field-credential-validityPeriod-endDate').fill('2027-01-01');
    assert.deepEqual((await state()).payload.validityPeriod, { startDate: '2026-01-01', endDate: '2027-01-01' });
    assert.equal(await page.locator('#tpl-field-credential-validityPeriod-startDate').getAttribute('type'), 'date');
  });
});
