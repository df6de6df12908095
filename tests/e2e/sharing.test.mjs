// End-to-end, browser mode: two programs on two data folders share through the hubs and the inbox.
// A (the first start's default vault) makes a passphrase link of a note on the send hub's text tab.
// B (a password vault, locked-vault.mjs) pastes it on the receive hub's link tab while locked and
// keeps it for later ("Deal later"), unlocks, pastes it again and processes it now: the inbox opens
// with the message, whose preview asks for the passphrase, refuses a wrong one and B's master
// password, and accepts with the right one into a record. A's file tab takes two 4 MB files, refuses a
// third and a 6 MB file by name; a file without passphrase is downloaded with its key and imported
// from B's inbox, previewed with the key and accepted. The passphrase image is a PNG 720 px wide.
// Then the hubs' addresses (sound leads back to the QR tab, a long ctxLink is cut, the share-target
// page offers the file tab), bulk decline and remove in B's inbox with their counts, and the global
// search's inbox tab. B started again with a share file while locked lands on the receive hub's file
// tab after the unlock and imports it; a message that arrives while the inbox is shown appears in its
// list, and its sender is saved once as "Sender {fp}", then known.
// Screenshots go to artifacts/sharing/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startFakeRelay } from './fake-relay.mjs';
import { createPasswordVaultOnScreen } from './entry-steps.mjs';
import { lockedPasswordVault } from './locked-vault.mjs';
import { artifacts, catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const B_PASSWORD = 'a long receiving password';
const MB = 1024 * 1024;
const shots = path.join(artifacts, 'sharing');
// A PNG read chunk by chunk: signature, each chunk's CRC, IHDR first and IEND last; its width.
function checkPng(bytes) {
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  assert.ok(bytes.subarray(0, 8).equals(signature), 'PNG signature');
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const types = [];
  let at = 8;
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const typeAndData = bytes.subarray(at + 4, at + 8 + length);
    assert.equal(bytes.readUInt32BE(at + 8 + length), crc(typeAndData), `CRC of chunk ${types.length}`);
    types.push(typeAndData.subarray(0, 4).toString('latin1'));
    at += 12 + length;
  }
  assert.equal(at, bytes.length, 'no trailing bytes');
  assert.equal(types[0], 'IHDR');
  assert.equal(types.at(-1), 'IEND');
  return bytes.readUInt32BE(16);
}

describe('sharing between two programs', () => {
  let a;
  let b;
  let relay;
  let relayAddress;
  let en;
  let work;
  let passphraseLink;
  let passphrase;
  const shot = (page, name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });

  before(async () => {
    en = await catalogue('en');
    work = await mkdtemp(path.join(tmpdir(), 'obx-e2e-sharing-files-'));
    relay = startFakeRelay();
    relayAddress = await relay.address;
    // A first: its start empties artifacts/sharing/, where B's folder lives.
    a = await openProgram('sharing', {
      grantEngineCommands: ['assets.createAssetItem', 'sharing.createHostedShareLink'],
      env: { OBX_TEST_PUBLIC_API_URL: relayAddress },
    });
    b = await lockedPasswordVault(path.join('sharing', 'b'), B_PASSWORD);
    await a.page.locator(SHELL).waitFor({ timeout: 60_000 });
  });
  after(async () => {
    await a?.close();
    await b?.dispose();
    relay?.child.stdin.end();
    relay?.child.kill();
    if (work) await rm(work, { recursive: true, force: true });
  });

  it('makes a passphrase link of a note on the send hub', async () => {
    const page = a.page;
    await navigateInApp(page, '/send');
    await page.getByTestId('obx-send-hub').waitFor();
    await page.getByTestId('obx-send-title').fill('Door code');
    await page.getByTestId('obx-send-body').fill('4711 then the star key');
    await until(async () => (await page.getByTestId('obx-send-passphrase').inputValue()).length === 8, 'a generated code');
    passphrase = await page.getByTestId('obx-send-passphrase').inputValue();
    assert.match(passphrase, /^[2-9A-HJKMNP-TV-Z]{8}$/);
    await page.getByTestId('obx-send-create-link').click();
    const linkField = page.getByTestId('obx-send-link-handoff-link');
    await linkField.waitFor();
    passphraseLink = await linkField.inputValue();
    assert.ok(!passphraseLink.includes('#k='), 'a passphrase link carries no key');
    assert.equal(await page.getByTestId('obx-send-passphrase-handoff-secret').textContent(), passphrase);
    await shot(page, 'a-send-text');

    // The image of the passphrase: a download in browser mode, a PNG 720 px wide.
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('obx-send-passphrase-handoff-save-image').click()]);
    assert.match(download.suggestedFilename(), /^obx-passphrase-\d+\.png$/);
    const image = path.join(work, 'passphrase.png');
    await download.saveAs(image);
    assert.equal(checkPng(await readFile(image)), 720);
    assert.match(execFileSync('identify', ['-format', '%m %w', image], { encoding: 'utf8' }), /^PNG 720$/);
    // A whole, valid PNG: every chunk and its checksum (pngcheck exits non-zero otherwise).
    assert.match(execFileSync('pngcheck', [image], { encoding: 'utf8', timeout: 30_000 }), /^OK: /);
  });

  it('keeps a link received while locked for after the unlock, then processes it into the inbox', async () => {
    await b.open({ grantEngineCommands: ['features.setFeatureEnabled'], env: { OBX_TEST_PUBLIC_API_URL: relayAddress } });
    const page = b.page;
    await page.waitForURL('**/unlock');
    await navigateInApp(page, '/receive/link');
    await page.getByTestId('obx-receive-link-text').fill(passphraseLink);
    await page.getByTestId('obx-receive-link-submit').click();
    await page.getByTestId('obx-receive-triage').waitFor();
    await page.getByTestId('obx-receive-triage-later').click();
    await page.getByTestId('obx-receive-notice').filter({ hasText: text(en, 'receive.triage.dealLaterSuccess') }).waitFor();
    await shot(page, 'b-deal-later-locked');

    await navigateInApp(page, '/unlock');
    await b.unlock();
    await page.locator(SHELL).waitFor({ timeout: 60_000 });
    await navigateInApp(page, '/inbox');
    // The kept message waits in the inbox; opening it turns it into the message it carried.
    const kept = page.getByTestId('obx-inbox-row');
    await kept.first().waitFor();
    assert.equal(await kept.count(), 1);

    await navigateInApp(page, '/receive/link');
    await page.getByTestId('obx-receive-link-text').fill(passphraseLink);
    // While unlocked a pasted payload opens the triage dialog by itself.
    await page.getByTestId('obx-receive-triage').waitFor();
    await page.getByTestId('obx-receive-triage-now').click();
    await page.waitForURL('**/inbox**');
    await page.getByTestId('obx-inbox-detail-body').waitFor();
    await page.getByTestId('obx-inbox-preview-passphrase').waitFor();
    assert.equal(await page.getByTestId('obx-inbox-detail-status').textContent(), text(en, 'inbox.status.opened'));
    assert.ok(await page.getByTestId('obx-inbox-detail-accept').isDisabled(), 'accept waits for the passphrase');
  });

  it('refuses a wrong passphrase and the master password, and accepts with the right one', async () => {
    const page = b.page;
    const field = page.getByTestId('obx-inbox-preview-passphrase');
    await field.fill('WRONG234');
    await page.getByTestId('obx-inbox-preview-decrypt').click();
    await page.getByTestId('obx-inbox-preview-error').filter({ hasText: 'Wrong passphrase or corrupted share.' }).waitFor();
    await field.fill(B_PASSWORD);
    await page.getByTestId('obx-inbox-preview-decrypt').click();
    await page.getByTestId('obx-inbox-preview-error').filter({ hasText: text(en, 'share.asset.passphraseSameAsMaster') }).waitFor();
    await shot(page, 'b-preview-refused');
    await field.fill(passphrase);
    await page.getByTestId('obx-inbox-preview-decrypt').click();
    await page.getByTestId('obx-inbox-preview-title').filter({ hasText: 'Door code' }).waitFor();
    await shot(page, 'b-preview');
    await page.getByTestId('obx-inbox-detail-accept').click();
    await page.waitForURL('**/assets?selected=**');
    assert.ok(new URL(page.url()).searchParams.get('selected'));
    await page.getByText('Door code').first().waitFor();
    await settled(page);
    await shot(page, 'b-record');
  });

  it('checks the file limits and makes a share file with its own key', async () => {
    const page = a.page;
    await navigateInApp(page, '/send/file');
    await page.getByTestId('obx-send-hub').waitFor();
    const input = page.getByTestId('obx-send-file-drop-input');
    const file = (name, size) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, name.charCodeAt(0)) });
    await input.setInputFiles([file('one.bin', 4 * MB), file('two.bin', 4 * MB), file('three.bin', 4 * MB)]);
    await page.getByTestId('obx-send-create-file').click();
    await page.getByTestId('obx-send-error').filter({ hasText: text(en, 'send.errors.filesTotalTooLarge') }).waitFor();

    // The tab keeps its list: emptied before the next try.
    const emptyList = async () => {
      while ((await page.getByTestId('obx-send-file-remove').count()) > 0) await page.getByTestId('obx-send-file-remove').first().click();
    };
    await emptyList();
    await page.getByTestId('obx-send-file-drop-input').setInputFiles([file('big.bin', 6 * MB)]);
    await page.getByTestId('obx-send-create-file').click();
    await page.getByTestId('obx-send-error').filter({ hasText: 'big.bin' }).waitFor();

    await emptyList();
    await page.getByTestId('obx-send-title').fill('Two parts');
    await page.getByTestId('obx-send-file-drop-input').setInputFiles([file('one.bin', 4 * MB), file('two.bin', 4 * MB)]);
    // Without a passphrase, after saying so: the file gets a key of its own.
    await page.getByTestId('obx-send-protect').click();
    await page.getByTestId('obx-destructive-confirm').click();
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 120_000 }),
      page.getByTestId('obx-send-create-file').click(),
    ]);
    assert.match(download.suggestedFilename(), /^obx-share-Two-parts-\d+\.obxshare$/);
    const saved = path.join(work, download.suggestedFilename());
    await download.saveAs(saved);
    await page.getByTestId('obx-send-file-handoff').waitFor();
    const key = (await page.getByTestId('obx-send-passphrase-handoff-secret').textContent()).trim();
    assert.match(key, /^[A-Za-z0-9_-]{43}$/);
    await shot(page, 'a-send-file');

    const pageB = b.page;
    await navigateInApp(pageB, '/inbox');
    await pageB.getByTestId('obx-inbox-import-input').setInputFiles(saved);
    // A file of 8 MB: reading, sealing at rest and opening take a while in a sanitizer build.
    await pageB.getByTestId('obx-inbox-preview-key').waitFor({ timeout: 180_000 });
    await pageB.getByTestId('obx-inbox-preview-key').fill(key);
    await pageB.getByTestId('obx-inbox-preview-decrypt-key').click();
    await pageB.getByTestId('obx-inbox-preview-attachments').waitFor({ timeout: 180_000 });
    await pageB.getByTestId('obx-inbox-detail-accept').click();
    await pageB.waitForURL('**/assets?selected=**', { timeout: 300_000 });
    // The records screen takes its selection off the address; no navigation may overtake that.
    await until(async () => !pageB.url().includes('selected='), 'the selection taken off the address');
    await settled(pageB);
  });

  it('started with a share file while locked, lands on the file tab after the unlock and imports it', async () => {
    // A small share file, made on A's file tab with its generated passphrase.
    const pageA = a.page;
    await navigateInApp(pageA, '/send');
    await navigateInApp(pageA, '/send/file');
    await pageA.getByTestId('obx-send-hub').waitFor();
    while ((await pageA.getByTestId('obx-send-file-remove').count()) > 0) await pageA.getByTestId('obx-send-file-remove').first().click();
    await pageA.getByTestId('obx-send-title').fill('Small part');
    await pageA.getByTestId('obx-send-file-drop-input').setInputFiles([{ name: 'small.txt', mimeType: 'text/plain', buffer: Buffer.from('a small part') }]);
    if (!(await pageA.getByTestId('obx-send-protect').isChecked())) await pageA.getByTestId('obx-send-protect').click();
    await until(async () => ((await pageA.getByTestId('obx-send-passphrase').inputValue()).length >= 8 ? true : null), 'a passphrase');
    const [download] = await Promise.all([pageA.waitForEvent('download', { timeout: 120_000 }), pageA.getByTestId('obx-send-create-file').click()]);
    const small = path.join(work, 'b.obxshare');
    await download.saveAs(small);

    await b.close();
    await b.open({ grantEngineCommands: ['features.setFeatureEnabled'], env: { OBX_TEST_PUBLIC_API_URL: relayAddress }, args: [small] });
    const page = b.page;
    await b.unlock();
    await page.waitForURL('**/receive/file', { timeout: 60_000 });
    await page.getByTestId('obx-receive-share-file').filter({ hasText: 'b.obxshare' }).waitFor({ timeout: 30_000 });
    await shot(page, 'b-started-with-share-file');
    await page.getByTestId('obx-receive-import-share').click();
    await page.waitForURL('**/inbox**', { timeout: 60_000 });
    await page.getByTestId('obx-inbox-preview-passphrase').waitFor({ timeout: 60_000 });
    await page.locator(SHELL).waitFor({ timeout: 60_000 });
  });

  it('leads the hubs addresses where they belong', async () => {
    const page = b.page;
    await navigateInApp(page, '/receive/sound', '/receive');
    await page.getByTestId('obx-receive-hub').waitFor();
    assert.equal(await page.getByTestId('obx-receive-hub').getAttribute('data-tab'), 'qr');
    await page.evaluate((href) => {
      const link = document.createElement('a');
      link.href = href;
      document.body.append(link);
      link.click();
      link.remove();
    }, `/receive/link?ctxLink=${'a'.repeat(9000)}`);
    await until(async () => new URL(page.url()).pathname === '/receive/link' && !page.url().includes('ctxLink'), 'ctxLink taken off the address');
    await until(async () => (await page.getByTestId('obx-receive-link-text').inputValue()).length === 8192, 'the prefilled text');
    await navigateInApp(page, '/send/text', '/send');
    await navigateInApp(page, '/share-target');
    await page.getByTestId('obx-share-target-unsupported').waitFor();
    await page.getByTestId('obx-share-target-open-receive').click();
    await page.waitForURL('**/receive/file');
    await shot(page, 'b-receive-file');
  });

  it('declines and removes in bulk with their counts, and the global search finds a message', async () => {
    const page = b.page;
    // One more pending message: the link again, kept for later while unlocked.
    await navigateInApp(page, '/receive/link');
    await page.getByTestId('obx-receive-link-text').fill(passphraseLink);
    await page.getByTestId('obx-receive-triage').waitFor();
    await page.getByTestId('obx-receive-triage-later').click();
    await page.getByTestId('obx-receive-notice').waitFor();

    await navigateInApp(page, '/inbox');
    await page.getByTestId('obx-inbox-row').first().waitFor();
    const rows = await page.getByTestId('obx-inbox-row').count();
    const open = await page.locator('[data-testid="obx-inbox-row"][data-status="pending"], [data-testid="obx-inbox-row"][data-status="opened"]').count();
    assert.ok(open >= 1, 'a message to decline');
    await page.getByTestId('obx-inbox-select').click();
    await page.getByTestId('obx-inbox-select-all').click();
    const decline = page.getByTestId('obx-inbox-bulk-decline');
    assert.equal(
      (await decline.textContent()).trim(),
      text(en, 'inbox.select.bulkActionWithCount').replace('{label}', text(en, 'inbox.select.bulkDecline')).replace('{count}', String(open)),
    );
    await decline.click();
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('obx-inbox-status').filter({ hasText: `${open} updated.` }).waitFor();
    // The finished ones were skipped by the decline: select mode stays, with nothing selected.
    if (rows > open) await page.getByTestId('obx-inbox-status').filter({ hasText: `${rows - open} skipped.` }).waitFor();
    else await page.getByTestId('obx-inbox-select').click();
    await page.getByTestId('obx-inbox-select-all').click();
    await page.getByTestId('obx-inbox-bulk-remove').click();
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByTestId('obx-inbox-status').filter({ hasText: `${rows} updated.` }).waitFor();
    await page.getByTestId('obx-inbox-empty').waitFor();
    await shot(page, 'b-inbox-empty');

    // A new message is found by the global search's inbox tab.
    await navigateInApp(page, '/receive/link');
    await page.getByTestId('obx-receive-link-text').fill(passphraseLink);
    await page.getByTestId('obx-receive-triage').waitFor();
    await page.getByTestId('obx-receive-triage-later').click();
    await page.getByTestId('obx-receive-notice').waitFor();
    // The search is switched on, and the chrome reads its switches at an unlock.
    await b.invoke('features.setFeatureEnabled', { featureId: 'globalSearch', enabled: true });
    await b.invoke('session.lock');
    await navigateInApp(page, '/unlock');
    await b.unlock();
    await page.locator(SHELL).waitFor({ timeout: 60_000 });
    await page.getByTestId('global-search-trigger').click();
    const search = page.getByTestId('global-search-input');
    await search.waitFor();
    await search.fill('inbox: door');
    await page.getByTestId('global-search-section-inbox').getByTestId('global-search-hit').filter({ hasText: 'Door code' }).first().waitFor();
    await shot(page, 'b-search-inbox');
  });
  it('opens a hosted link, and revoking it in the sent shares ends it on the relay', async () => {
    const item = await a.invoke('assets.createAssetItem', { category: 'note', title: 'Hosted note', payload: { body: 'from the relay' } });
    const made = await a.invoke('sharing.createHostedShareLink', {
      itemId: item.id,
      fieldMask: ['body'],
      delivery: 'fragment',
      origin: new URL(a.page.url()).origin,
    });
    const fetchShare = () => fetch(`${relayAddress}/v1/shares/${encodeURIComponent(made.shareId)}`).then((r) => r.status);
    assert.equal(await fetchShare(), 200);

    const page = b.page;
    await navigateInApp(page, '/receive/link');
    await page.getByTestId('obx-receive-link-text').fill(made.deepLinkUrl);
    await page.getByTestId('obx-receive-triage').waitFor();
    await page.getByTestId('obx-receive-triage-now').click();
    await page.waitForURL('**/inbox**');
    await page.getByTestId('obx-inbox-preview-title').filter({ hasText: 'Hosted note' }).waitFor({ timeout: 60_000 });
    await shot(page, 'b-hosted-preview');


    // The sent shares are an optional feature: switched on, and read by the chrome at the next opening.
    const pageA = a.page;
    await a.invoke('features.setFeatureEnabled', { featureId: 'sharingOutbox', enabled: true });
    await a.invoke('session.lock');
    await navigateInApp(pageA, '/');
    await pageA.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await pageA.locator(SHELL).waitFor({ timeout: 60_000 });
    await navigateInApp(pageA, '/settings/sharing/sharingOutbox');
    const row = pageA.getByTestId('obx-outbox-row').filter({ hasText: 'Hosted note' });
    await row.waitFor({ timeout: 30_000 });
    await row.click();
    await pageA.getByTestId('obx-outbox-detail-revoke').click();
    await pageA.getByTestId('obx-destructive-confirm').click();
    await pageA.getByTestId('obx-outbox-filter-all').click();
    await pageA
      .getByTestId('obx-outbox-row')
      .filter({ hasText: 'Hosted note' })
      .getByTestId('obx-outbox-row-status')
      .filter({ hasText: text(en, 'settings.sharing.dispositionRevoked') })
      .waitFor({ timeout: 30_000 });
    assert.notEqual(await fetchShare(), 200, 'the relay no longer serves the revoked share');
    await shot(pageA, 'a-sent-shares-revoked');
  });
  it('hands a picked file to a second vault of the program, which shows it in its inbox after its unlock', async () => {
    const SECOND_PASSWORD = 'the second vault password';
    const page = b.page;
    const unlockVault = async (name, password) => {
      await page.waitForURL('**/unlock');
      await settled(page);
      if ((await page.getByTestId('obx-vault-picker-selected').textContent()).trim() !== name) {
        await page.getByTestId('obx-vault-picker').click();
        await page.getByTestId('obx-vault-option').filter({ hasText: name }).click();
      }
      await page.getByTestId('obx-entry-password').fill(password);
      await page.getByTestId('obx-entry-submit').click();
      await page.locator(SHELL).waitFor({ timeout: 60_000 });
    };
    const lock = async () => {
      await b.invoke('session.lock');
      await navigateInApp(page, '/unlock');
    };
    // A second vault, made on the entry screen (which opens it), then the first one again.
    await lock();
    await createPasswordVaultOnScreen(page, 'Second', SECOND_PASSWORD);
    await page.locator(SHELL).waitFor({ timeout: 60_000 });
    await lock();
    await unlockVault('Locked', B_PASSWORD);

    await navigateInApp(page, '/receive/file');
    await page.getByTestId('obx-receive-file-drop-input').setInputFiles([{ name: 'receipt.txt', mimeType: 'text/plain', buffer: Buffer.from('paid in full') }]);
    await page.getByTestId('obx-receive-triage').waitFor();
    await page.getByTestId('obx-receive-triage-vault').selectOption({ label: 'Second' });
    await page.getByTestId('obx-receive-triage-later').click();
    await page.getByTestId('obx-receive-notice').filter({ hasText: text(en, 'receive.file.localVault.success').replace('{vault}', 'Second') }).waitFor({ timeout: 30_000 });
    await shot(page, 'b-file-to-second-vault');

    await lock();
    await unlockVault('Second', SECOND_PASSWORD);
    await navigateInApp(page, '/inbox');
    await page.getByTestId('obx-inbox-row').first().waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-inbox-row').count(), 1);
    await shot(page, 'b-second-vault-inbox');
  });
  it('shows a message that arrives while the inbox is open, and saves its sender once, then knows it', async () => {
    const page = b.page;
    // A message from a vault B does not know (the developer seeder, not in a production build), written
    // while the inbox screen shows its list: the list follows without being opened again.
    await page.getByTestId('obx-inbox-row').first().waitFor();
    await b.invoke('dev.seedManyInboxMessages', { count: 1, prefix: 'From a stranger' });
    const row = page.getByTestId('obx-inbox-row').filter({ hasText: 'From a stranger-0' });
    await row.waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-inbox-row').count(), 2);
    const [seeded] = await b.invoke('inbox.listInboxMessagesPage', { filters: { filter: 'all', textQuery: 'From a stranger' }, limit: 1, offset: 0 });
    const fingerprint = (await b.invoke('inbox.senderFingerprints', { dids: [seeded.senderDid] }))[seeded.senderDid];
    const name = text(en, 'inbox.saveSender.defaultName').replace('{fp}', fingerprint);
    assert.match(name, /^Sender \S+/);

    await row.locator('button').first().click();
    const save = page.getByTestId('obx-inbox-detail-save-sender');
    await save.click({ timeout: 30_000 });
    const status = page.getByTestId('obx-inbox-status');
    await status.filter({ hasText: `Saved as “${name}”. Open Contacts to verify the fingerprint.` }).waitFor({ timeout: 30_000 });
    await save.click();
    await status.filter({ hasText: `Already saved as “${name}”.` }).waitFor({ timeout: 30_000 });
    await shot(page, 'b-sender-saved');
  });
});
