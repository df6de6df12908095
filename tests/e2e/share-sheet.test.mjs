// End-to-end, browser mode: the share sheet of the assets screen between two programs and the loopback
// fake relay. A shares a login as a passphrase share file, which B opens to exactly the chosen fields
// (the password listed but never choosable); a small note gives an inline link without touching the
// relay, also when its stored file is left out; including the file on A's vault, which is not
// registered with cloud sync, switches to the file with its hint; a contact's share by link reaches
// B's inbox. Every share shows in the record's "Shared" panel and in the outbox; Revoke of a hosted
// link (made by command) deletes it on the relay, Mark void ends a share file, and a contact's share
// without a relay share id offers no Revoke. Screenshots go to artifacts/share/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifacts, catalogue, navigateInApp, openProgram, repo, text } from './server.mjs';
import { settled, until, within } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const ORIGIN = 'https://vault.example';
const shots = path.join(artifacts, 'share');
const fakeRelayBinary = process.env.OBX_FAKE_RELAY_BIN ?? path.join(repo, 'build/dev/tests/obx-fake-relay');

// The loopback relay: its address is its first line; "requests" on its stdin lists what it served.
function startFakeRelay() {
  const child = spawn(fakeRelayBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const queued = [];
  const waiting = [];
  lines.on('line', (line) => {
    const waiter = waiting.shift();
    if (waiter) waiter(line.trim());
    else queued.push(line.trim());
  });
  const nextLine = async () => {
    const line = queued.length ? queued.shift() : await within(new Promise((resolve) => waiting.push(resolve)), 10_000);
    if (line === undefined) throw new Error('the fake relay did not answer within 10 s');
    return line;
  };
  const address = nextLine();
  const requests = async () => {
    const out = [];
    child.stdin.write('requests\n');
    for (let line = await nextLine(); line !== '.'; line = await nextLine()) out.push(line);
    return out;
  };
  return { child, address, requests };
}

describe('the share sheet between two programs', () => {
  let a;
  let b;
  let relay;
  let en;
  let work;
  let loginId;
  let noteId;
  let fileEntryId;
  const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  const sheet = () => a.page.getByTestId('obx-share-sheet');
  const step = async () => sheet().locator('[data-step]').getAttribute('data-step');
  const mode = async () => sheet().locator('[data-mode]').getAttribute('data-mode');

  async function openSheet(itemId) {
    await navigateInApp(a.page, `/assets?selected=${itemId}&openShare=1`, '/assets');
    await sheet().waitFor();
    await until(
      async () => (await step()) === 'fields' && (await sheet().locator('[data-relay]').getAttribute('data-relay')) === 'checked',
      'the sheet to pick its default way',
    );
  }
  async function continueTo(wanted) {
    await sheet().getByTestId('obx-share-sheet-continue').click();
    await until(async () => (await step()) === wanted, `the ${wanted} step`);
  }
  async function closeSheet() {
    await sheet().getByTestId('obx-share-sheet-done').click();
    await sheet().waitFor({ state: 'hidden' });
  }
  const relaySaw = async (prefix) => (await relay.requests()).filter((r) => r.startsWith(prefix));

  before(async () => {
    en = await catalogue('en');
    work = await mkdtemp(path.join(tmpdir(), 'obx-e2e-share-files-'));
    relay = startFakeRelay();
    const env = { OBX_TEST_PUBLIC_API_URL: await relay.address };
    const grantEngineCommands = [
      'assets.createAssetItem',
      'attachments.addAttachmentFromBytes',
      'features.setFeatureEnabled',
      'sharing.createHostedShareLink',
      'sharing.openShareFile',
    ];
    a = await openProgram('share', { grantEngineCommands, env });
    b = await openProgram(path.join('share', 'b'), { grantEngineCommands, env });
    await a.page.locator(SHELL).waitFor({ timeout: 60_000 });
    await b.page.locator(SHELL).waitFor({ timeout: 60_000 });
    loginId = (
      await a.invoke('assets.createAssetItem', {
        category: 'credential',
        title: 'Mail',
        payload: { username: 'ana', password: 's3cret!', url: 'https://mail.example' },
      })
    ).id;
    noteId = (await a.invoke('assets.createAssetItem', { category: 'note', title: 'Plan', payload: { body: 'the plan' } })).id;
    await a.invoke('attachments.addAttachmentFromBytes', {
      assetItemId: noteId,
      fileName: 'scan.pdf',
      mimeType: 'application/pdf',
      dataBase64: Buffer.from('%PDF-1.4 private scan').toString('base64'),
    });
  });
  after(async () => {
    await a?.close();
    await b?.close();
    relay?.child.stdin.end();
    relay?.child.kill();
    if (work) await rm(work, { recursive: true, force: true });
  });

  it('makes a passphrase share file that B opens to exactly the chosen fields', async () => {
    const page = a.page;
    await openSheet(loginId);
    // A small record online starts as a link; the file is one of the other ways.
    assert.equal(await mode(), 'link');
    await sheet().getByTestId('obx-share-sheet-other-ways').click();
    await sheet().getByTestId('obx-share-sheet-mode-file').click();
    const field = (id) => sheet().locator(`[data-testid="obx-share-sheet-field"][data-field-id="${id}"]`);
    assert.ok(await field('password').isDisabled(), 'the password is listed but cannot be ticked');
    assert.equal(await field('password').isChecked(), false);
    if (await field('url').isChecked()) await field('url').uncheck();
    if (!(await field('username').isChecked())) await field('username').check();
    await shot(page, 'a-fields');
    await continueTo('preview');
    const lines = sheet().getByTestId('obx-share-sheet-preview-line');
    assert.deepEqual(await lines.evaluateAll((els) => els.map((e) => e.dataset.fieldId)), ['username']);
    await continueTo('passphrase');
    const passphrase = await sheet().getByTestId('obx-share-sheet-passphrase').inputValue();
    assert.ok(passphrase.length >= 6);
    const [download] = await Promise.all([page.waitForEvent('download'), sheet().getByTestId('obx-share-sheet-create').click()]);
    assert.match(download.suggestedFilename(), /\.obxshare$/);
    const saved = path.join(work, download.suggestedFilename());
    await download.saveAs(saved);
    await until(async () => (await step()) === 'done', 'the done step');
    assert.equal(await sheet().getByTestId('obx-share-sheet-passphrase-handoff-secret').textContent(), passphrase);
    await shot(page, 'a-file-done');
    await closeSheet();

    const opened = await b.invoke('sharing.openShareFile', { fileBase64: (await readFile(saved)).toString('base64'), passphrase });
    assert.deepEqual(opened.package.itemSnapshot.fields, { username: 'ana' });
    assert.ok(!JSON.stringify(opened).includes('s3cret!'), 'the password never leaves');
  });

  it('gives inline links without touching the relay, also when the stored file is left out', async () => {
    const before = (await relaySaw('POST /v1/shares')).length;
    for (const itemId of [loginId, noteId]) {
      await openSheet(itemId);
      assert.equal(await mode(), 'link');
      await continueTo('preview');
      await continueTo('passphrase');
      assert.equal(
        (await sheet().getByTestId('obx-share-sheet-link-hint').textContent()).trim(),
        text(en, 'share.asset.inlineLinkHint'),
      );
      await sheet().getByTestId('obx-share-sheet-create').click();
      await until(async () => (await step()) === 'done', 'the done step');
      assert.equal((await sheet().getByTestId('obx-share-sheet-link-label').textContent()).trim(), text(en, 'share.asset.inlineLinkLabel'));
      const link = await sheet().getByTestId('obx-share-sheet-link-handoff-link').inputValue();
      assert.ok(link.length > 0);
      if (itemId === noteId) await shot(a.page, 'a-inline-link-without-file');
      await closeSheet();
    }
    assert.equal((await relaySaw('POST /v1/shares')).length, before, 'nothing was sent to the relay');
  });

  it('switches to the file with its hint when the file is included on an unregistered vault', async () => {
    await openSheet(noteId);
    assert.equal(await mode(), 'link');
    await sheet().getByTestId('obx-share-sheet-include-attachments').check();
    await until(async () => (await mode()) === 'file', 'the switch to the file');
    assert.equal((await sheet().getByTestId('obx-share-sheet-hint').textContent()).trim(), text(en, 'share.asset.switchedToFileHint'));
    await sheet().getByTestId('obx-share-sheet-back').click();
    assert.ok(await sheet().getByTestId('obx-share-sheet-mode-link').isDisabled());
    assert.equal(
      (await sheet().getByTestId('obx-share-sheet-mode-link-hint').textContent()).trim(),
      text(en, 'share.asset.modeLinkDisabledCloudSync'),
    );
    await shot(a.page, 'a-unregistered-hint');
    await sheet().getByTestId('obx-share-sheet-cancel').click();
    await sheet().waitFor({ state: 'hidden' });
  });

  it("shares to a contact by link, which reaches the contact's inbox", async () => {
    const pending = await a.invoke('contacts.createPendingContactWithInvite', { displayName: 'Ben', origin: ORIGIN });
    const accepted = await b.invoke('contacts.acceptContactInvite', { link: pending.deepLink, displayName: 'Ann' });
    const reciprocal = await b.invoke('contacts.buildContactInviteForContact', { contactId: accepted.id });
    await a.invoke('contacts.completeContactWithReciprocalInvite', { contactId: pending.contact.id, invite: reciprocal.invite });

    await openSheet(loginId);
    await sheet().getByTestId('obx-share-sheet-other-ways').click();
    await sheet().getByTestId('obx-share-sheet-mode-v2v').click();
    await continueTo('v2v');
    const recipient = sheet().getByTestId('obx-share-sheet-recipient-row');
    await until(async () => (await recipient.count()) === 1, 'the one contact');
    await until(async () => (await recipient.locator('xpath=..').getAttribute('aria-selected')) === 'true', 'the only contact chosen by itself');
    const ack = sheet().getByTestId('obx-share-sheet-recipient-send-anyway');
    if (await ack.count()) await ack.check();
    await shot(a.page, 'a-v2v');
    await sheet().getByTestId('obx-share-sheet-send-v2v').click();
    await until(async () => (await step()) === 'done', 'the done step');
    assert.equal((await sheet().getByTestId('obx-share-sheet-link-label').textContent()).trim(), text(en, 'share.asset.inboxLink'));
    const link = await sheet().getByTestId('obx-share-sheet-link-handoff-link').inputValue();
    await closeSheet();
    const added = await b.invoke('inbox.ingestUniversalMessageDeepLink', { link });
    assert.equal(added.notice, 'inbox.ingest.added');
  });

  it('lists every share in the Shared panel and the outbox, revokes a hosted link on the relay and marks a file void', async () => {
    const page = a.page;
    const hosted = await a.invoke('sharing.createHostedShareLink', { itemId: loginId, fieldMask: ['username'], delivery: 'fragment', origin: ORIGIN });
    await navigateInApp(page, `/assets?selected=${loginId}`, '/assets');
    const panel = page.getByTestId('item-shares-panel');
    await panel.waitFor();
    const entry = (m) => panel.locator(`[data-testid="item-share-entry"][data-mode="${m}"]`);
    await until(async () => (await entry('hosted_link').count()) === 1, 'the hosted link in the panel');
    assert.equal(await entry('file').count(), 1);
    assert.equal(await entry('v2v').count(), 1);
    fileEntryId = await entry('file').getAttribute('data-entry-id');
    // The contact's share has no relay share id: no Revoke to offer.
    assert.equal(await entry('v2v').getByTestId('item-share-revoke').count(), 0);
    assert.equal(await page.getByTestId('item-origin-label').getAttribute('data-source'), 'manual');
    await shot(page, 'a-shared-panel');

    await entry('hosted_link').getByTestId('item-share-revoke').click();
    await page.getByTestId('obx-destructive-confirm').click();
    await until(async () => (await entry('hosted_link').getAttribute('data-disposition')) === 'revoked', 'the hosted link revoked');
    assert.deepEqual(await relaySaw(`DELETE /v1/shares/${hosted.shareId}`), [`DELETE /v1/shares/${hosted.shareId}`]);

    await entry('file').getByTestId('item-share-void').click();
    await page.getByTestId('obx-destructive-confirm').click();
    await until(async () => (await entry('file').getAttribute('data-disposition')) === 'revoked', 'the file marked void');
    assert.equal(await entry('file').getByTestId('item-share-void').count(), 0);
    await settled(page);
    await shot(page, 'a-shared-panel-after');

    // The sent shares are an optional feature, read by the chrome at the vault's next opening; the
    // panel's "Open in outbox" lands on the entry.
    await a.invoke('features.setFeatureEnabled', { featureId: 'sharingOutbox', enabled: true });
    await a.invoke('session.lock');
    await navigateInApp(page, '/');
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator(SHELL).waitFor({ timeout: 60_000 });
    await navigateInApp(page, `/assets?selected=${loginId}`, '/assets');
    await entry('file').getByTestId('item-share-open-outbox').click();
    await page.waitForURL('**/settings/sharing/sharingOutbox');
    const detail = page.getByTestId('obx-outbox-detail');
    await detail.waitFor();
    assert.equal(await detail.locator('[data-entry-id]').first().getAttribute('data-entry-id'), fileEntryId);
    await page.keyboard.press('Escape');
    await detail.waitFor({ state: 'hidden' });
    const rows = page.getByTestId('obx-outbox-row');
    await until(async () => (await rows.count()) === 3, 'three sent shares in the outbox');
    assert.equal(await page.locator(`[data-testid="obx-outbox-row"][data-entry-id="${fileEntryId}"]`).getAttribute('data-disposition'), 'revoked');
    await shot(page, 'a-outbox');
    assert.deepEqual(a.pageErrors, []);
  });
});
