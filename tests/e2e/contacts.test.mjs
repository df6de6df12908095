// End-to-end, browser mode: two programs become contacts through the contacts screen. A makes an invite
// (its label prompt), and the QR code the page draws reads (zbarimg) as the link shown beside it. B
// scans that code through Chromium's fake camera (a Y4M video made from the page's own image), then
// pastes the link, compares A's fingerprint and the signature badge, accepts, and shows its own invite;
// A completes its pending contact with it. Then: a scanned invite with one pending contact and none
// selected opens the accept sheet and leaves the pending contact alone; rename, notes, a tag, block,
// unblock and a bulk removal; an inbox link in the contact scanner is refused naming both kinds; the global
// search and the tag hub find a contact. Last, links opened while a vault is locked (locked-vault.mjs)
// end where the route table says after the unlock: a contact invite on the contacts screen with its
// accept sheet, a LAN sync offer of this vault on "/sync/lan" with its address and pairing code, a
// peer-to-peer offer of another vault on "/sync/p2p", which refuses it; and an inbox message made by
// command shows on the chrome's inbox badge.
// Screenshots go to artifacts/contacts/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { lockedPasswordVault } from './locked-vault.mjs';
import { catalogue, invokeEngine, navigateInApp, openProgram, repo, text } from './server.mjs';
import { settled, until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const VIDEO = { width: 640, height: 480 };

// A Y4M stream (4:2:0, full range) of one grey frame, which Chromium's fake camera repeats.
function y4mOf(grey, { width, height }) {
  const header = Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\n`);
  const chroma = Buffer.alloc((width / 2) * (height / 2), 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), Buffer.from(grey), chroma, chroma]);
  return Buffer.concat([header, frame, frame]);
}

// The grey pixels of an image address drawn in the middle of a white video frame, by the page's canvas.
async function greyFrameOf(page, src) {
  return page.evaluate(
    async ({ src, width, height }) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, width, height);
      ctx.imageSmoothingEnabled = false;
      const scale = Math.max(1, Math.floor(Math.min(width, height) / img.height));
      ctx.drawImage(img, (width - img.width * scale) / 2, (height - img.height * scale) / 2, img.width * scale, img.height * scale);
      const data = ctx.getImageData(0, 0, width, height).data;
      const grey = [];
      for (let i = 0; i < data.length; i += 4) grey.push(data[i]);
      return grey;
    },
    { src, ...VIDEO },
  );
}

describe('contacts screen', () => {
  let a;
  let b;
  let en;
  let work;
  let video;
  let inviteOfA;
  let fingerprintOfA;
  const shot = (program, name) => program.page.screenshot({ path: path.join(repo, 'tests/e2e/artifacts/contacts', `${name}.png`), fullPage: true });

  async function openContacts(program) {
    await program.page.locator(SHELL).waitFor({ timeout: 60_000 });
    await navigateInApp(program.page, '/contacts');
    await program.page.getByTestId('obx-contacts-page').waitFor({ timeout: 30_000 });
  }
  const rowOf = (page, name) => page.locator(`[data-testid="obx-contact-row"][data-name="${name}"]`);

  async function paste(page, scanner, link) {
    await page.getByTestId(`${scanner}-mode-paste`).click();
    await page.getByTestId(`${scanner}-paste`).fill(link);
    await page.getByTestId(`${scanner}-paste-submit`).click();
  }

  async function createInvite(page, label) {
    await page.getByTestId('obx-contacts-invite').click();
    await page.getByTestId('obx-contacts-invite-label').fill(label);
    await page.getByTestId('obx-text-prompt').locator('button[type="submit"]').click();
    const sheet = page.getByTestId('obx-contact-invite');
    await sheet.waitFor({ timeout: 30_000 });
    const link = await page.getByTestId('obx-contact-invite-handoff-link').inputValue();
    const src = await page.getByTestId('obx-contact-invite-handoff-qr').getAttribute('src');
    return { link, src };
  }

  async function closeInvite(page) {
    await page.getByTestId('obx-contact-invite-done').click();
    await until(async () => (await page.getByTestId('obx-contact-invite').count()) === 0, 'the invite sheet to close');
  }

  before(async () => {
    en = await catalogue('en');
    work = await mkdtemp(path.join(tmpdir(), 'obx-e2e-contacts-'));
    video = path.join(work, 'camera.y4m');
    a = await openProgram(path.join('contacts', 'a'));
    await openContacts(a);
  });
  after(async () => {
    await a?.close();
    await b?.close();
    if (work) await rm(work, { recursive: true, force: true });
  });

  it('A invites with a label; its QR code reads as the link it shows', async () => {
    const page = a.page;
    const { link, src } = await createInvite(page, 'Ben from work');
    assert.match(link, /^https:\/\/[^/]+\/\?m=/);
    assert.match(src, /^data:image\/gif;base64,/);
    const gif = path.join(work, 'invite-a.gif');
    await writeFile(gif, Buffer.from(src.split(',')[1], 'base64'));
    assert.equal(execFileSync('zbarimg', ['--raw', '-q', gif], { encoding: 'utf8', timeout: 30_000 }).trim(), link);
    await settled(page);
    await shot(a, 'a-invite-sheet');
    inviteOfA = link;
    fingerprintOfA = (await a.invoke('contacts.previewContactInvite', { invite: (await a.invoke('links.classifyScannedPayload', { text: link })).contactInvite })).fingerprint;
    assert.match(fingerprintOfA, /\S/);
    // The camera of B's Chromium shows this code.
    await writeFile(video, y4mOf(await greyFrameOf(page, src), VIDEO));
    await closeInvite(page);
    const pending = rowOf(page, 'Ben from work');
    await pending.waitFor({ timeout: 30_000 });
    assert.ok((await pending.textContent()).includes(text(en, 'contacts.invitePending')));
  });

  it('B scans the code with the camera, pastes the link, checks the fingerprint and accepts', async () => {
    b = await openProgram(path.join('contacts', 'b'), {
      grantEngineCommands: ['features.setFeatureEnabled'],
      chromiumArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${video}`],
    });
    await b.page.locator(SHELL).waitFor({ timeout: 60_000 });
    // The global search and tags, for a later step (switched on before the contacts screen loads).
    for (const featureId of ['globalSearch', 'tags']) await b.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    // The switches are read at unlock: a reload locks, and the default vault opens again.
    await b.page.reload();
    await b.page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await openContacts(b);
    const page = b.page;
    await page.getByTestId('obx-contacts-scan').click();
    await page.getByTestId('obx-contacts-scanner').waitFor({ timeout: 30_000 });
    const sheet = page.getByTestId('obx-contact-accept');
    await sheet.waitFor({ timeout: 60_000 });
    await page.getByTestId('obx-contact-accept-fingerprint').waitFor({ timeout: 30_000 });
    assert.equal((await page.getByTestId('obx-contact-accept-fingerprint').textContent()).trim(), fingerprintOfA);
    assert.equal((await page.getByTestId('obx-contact-accept-signature').textContent()).trim(), 'Invite signature verified');
    await settled(page);
    await shot(b, 'b-scanned');
    await sheet.getByRole('button', { name: text(en, 'common.action.cancel') }).click();
    await until(async () => (await sheet.count()) === 0, 'the accept sheet to close');

    // The same invite pasted, the camera showing nothing now.
    await writeFile(video, y4mOf(new Uint8Array(VIDEO.width * VIDEO.height).fill(255), VIDEO));
    await page.getByTestId('obx-contacts-scan').click();
    await paste(page, 'obx-contacts-scanner', inviteOfA);
    await page.getByTestId('obx-contact-accept-fingerprint').waitFor({ timeout: 30_000 });
    assert.equal((await page.getByTestId('obx-contact-accept-fingerprint').textContent()).trim(), fingerprintOfA);
    assert.equal(await page.getByTestId('obx-contact-accept-signature').getAttribute('data-status'), 'verified');
    await page.getByTestId('obx-contact-accept-name').fill('Ann');
    await page.getByTestId('obx-contact-accept-submit').click();
    await until(async () => (await sheet.count()) === 0, 'the accept sheet to close');
    const ann = rowOf(page, 'Ann');
    await ann.waitFor({ timeout: 30_000 });
    assert.equal(await ann.getAttribute('data-trust'), 'verified');
    await page.getByTestId('obx-contact-name').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-contact-name').inputValue(), 'Ann');

    // B shows its own invite for Ann.
    await page.getByTestId('obx-contact-detail-menu').click();
    await page.getByTestId('obx-contact-action-show-invite').click();
    await page.getByTestId('obx-contact-invite').waitFor({ timeout: 30_000 });
    const linkOfB = await page.getByTestId('obx-contact-invite-handoff-link').inputValue();
    await settled(page);
    await shot(b, 'b-own-invite');
    await closeInvite(page);

    // A selects its pending contact and scans B's invite: completed and verified.
    const pageA = a.page;
    await rowOf(pageA, 'Ben from work').locator('button').first().click();
    await pageA.getByTestId('obx-contact-detail-menu').click();
    await pageA.getByTestId('obx-contact-action-scan-reciprocal').click();
    await pageA.getByTestId('obx-contacts-reciprocal-scanner').waitFor({ timeout: 30_000 });
    await paste(pageA, 'obx-contacts-reciprocal-scanner', linkOfB);
    await pageA.getByTestId('obx-contacts-status').filter({ hasText: text(en, 'contacts.reciprocalAccepted') }).waitFor({ timeout: 30_000 });
    await until(async () => (await rowOf(pageA, 'Ben from work').getAttribute('data-trust')) === 'verified', 'the completed contact to be verified');
    assert.ok(!(await rowOf(pageA, 'Ben from work').textContent()).includes(text(en, 'contacts.invitePending')));
    await settled(pageA);
    await shot(a, 'a-completed');
  });

  it('with one pending contact and none selected, another invite opens the accept sheet', async () => {
    const page = b.page;
    // B's one pending contact, made and then left unselected.
    await createInvite(page, 'Carl');
    await closeInvite(page);
    await page.keyboard.press('Escape');
    await until(async () => (await page.getByTestId('obx-contact-name').count()) === 0, 'no contact selected');
    // Someone else's invite (a fresh one of A's).
    const { link: other } = await createInvite(a.page, 'Someone');
    await closeInvite(a.page);
    await page.getByTestId('obx-contacts-scan').click();
    await paste(page, 'obx-contacts-scanner', other);
    await page.getByTestId('obx-contact-accept').waitFor({ timeout: 30_000 });
    await settled(page);
    await shot(b, 'b-other-invite-accept-sheet');
    await page.getByTestId('obx-contact-accept').getByRole('button', { name: text(en, 'common.action.cancel') }).click();
    const carl = rowOf(page, 'Carl');
    assert.ok((await carl.textContent()).includes(text(en, 'contacts.invitePending')));
    assert.equal(await carl.getAttribute('data-trust'), 'unverified');
  });

  it('renames, keeps notes and a tag, blocks and unblocks', async () => {
    const page = b.page;
    await rowOf(page, 'Ann').locator('button').first().click();
    await page.getByTestId('obx-contact-name').fill('Ann Smith');
    await page.getByTestId('obx-contact-name-save').click();
    await page.getByTestId('obx-contacts-status').filter({ hasText: 'Display name saved.' }).waitFor({ timeout: 30_000 });
    await rowOf(page, 'Ann Smith').waitFor({ timeout: 30_000 });

    await page.getByTestId('obx-contact-notes').fill('Met at the conference.');
    await page.getByTestId('obx-contact-notes-save').click();
    await page.getByTestId('obx-contacts-status').filter({ hasText: 'Notes saved.' }).waitFor({ timeout: 30_000 });

    const chipText = page.getByTestId('obx-contact-detail').getByTestId('tag-chip-text');
    await chipText.fill('Friends');
    await chipText.press('Enter');
    await page.getByTestId('obx-contact-detail').getByTestId('tag-chip').filter({ hasText: 'Friends' }).waitFor({ timeout: 30_000 });

    // Read back from the engine after selecting another contact and this one again.
    await rowOf(page, 'Carl').locator('button').first().click();
    await until(async () => (await page.getByTestId('obx-contact-name').inputValue().catch(() => '')) === 'Carl', 'Carl selected');
    await rowOf(page, 'Ann Smith').locator('button').first().click();
    await until(async () => (await page.getByTestId('obx-contact-notes').inputValue().catch(() => '')) === 'Met at the conference.', 'the notes read back');
    await page.getByTestId('obx-contact-detail').getByTestId('tag-chip').filter({ hasText: 'Friends' }).waitFor({ timeout: 30_000 });

    await page.getByTestId('obx-contact-detail-menu').click();
    await page.getByTestId('obx-contact-action-block').click();
    await page.getByTestId('obx-contacts-status').filter({ hasText: 'Contact blocked.' }).waitFor({ timeout: 30_000 });
    await until(async () => (await rowOf(page, 'Ann Smith').getAttribute('data-trust')) === 'blocked', 'the row blocked');
    await page.getByTestId('obx-contact-detail-menu').click();
    await page.getByTestId('obx-contact-action-unblock').click();
    await page.getByTestId('obx-contacts-status').filter({ hasText: 'Trust reset to unverified.' }).waitFor({ timeout: 30_000 });
    await until(async () => (await rowOf(page, 'Ann Smith').getAttribute('data-trust')) === 'unverified', 'unblocked to unverified');
    await settled(page);
    await shot(b, 'b-detail-edited');
  });

  it('the global search and the tag hub find a contact and open it', async () => {
    const page = b.page;
    await page.getByTestId('global-search-trigger').click();
    await page.getByTestId('global-search-overlay').waitFor();
    await page.getByTestId('global-search-input').fill('contact: smith');
    const hit = page.getByTestId('global-search-section-contact').getByTestId('global-search-hit');
    await hit.first().waitFor({ timeout: 30_000 });
    assert.deepEqual(await hit.evaluateAll((rows) => rows.map((row) => row.textContent.includes('Ann Smith'))), [true]);
    await settled(page);
    await shot(b, 'b-global-search-contact');
    await hit.first().click();
    await page.waitForURL('**/contacts');
    await until(async () => (await page.getByTestId('obx-contact-name').inputValue().catch(() => '')) === 'Ann Smith', 'the hit selected');

    await navigateInApp(page, '/tags/friends', '/tags/friends');
    const section = page.getByTestId('tag-hub-section-contact');
    await section.waitFor({ timeout: 30_000 });
    assert.deepEqual(await section.getByTestId('tag-hub-row-title').allTextContents(), ['Ann Smith']);
    await settled(page);
    await shot(b, 'b-tag-hub-contact');
    await section.getByTestId('tag-hub-row').first().click();
    await page.waitForURL('**/contacts');
    await until(async () => (await page.getByTestId('obx-contact-name').inputValue().catch(() => '')) === 'Ann Smith', 'the hub row selected');
  });

  it('refuses an inbox link in the contact scanner, naming both kinds', async () => {
    const page = b.page;
    const corpus = path.join(repo, 'fuzz/corpus/scanned_payload/link_asset_share_all_headers');
    const inboxLink = (await readFile(corpus, 'utf8')).trim();
    assert.equal((await a.invoke('links.classifyScannedPayload', { text: inboxLink })).kind, 'inbox');
    // The camera now shows a code qrencode drew for the inbox link.
    const png = path.join(work, 'inbox.png');
    execFileSync('qrencode', ['-l', 'L', '-s', '4', '-o', png, inboxLink], { timeout: 30_000 });
    const src = `data:image/png;base64,${(await readFile(png)).toString('base64')}`;
    await writeFile(video, y4mOf(await greyFrameOf(page, src), VIDEO));
    await page.getByTestId('obx-contacts-scan').click();
    const refusal = page.getByTestId('obx-contacts-scanner-refusal');
    const expected = text(en, 'qr.scanner.mismatchKind').replace('{got}', 'inbox message').replace('{expected}', 'contact');
    await refusal.waitFor({ timeout: 60_000 });
    assert.ok((await refusal.textContent()).startsWith(expected), await refusal.textContent());
    assert.equal(await page.getByTestId('obx-contact-accept').count(), 0);
    // The camera reads the code again and again while it is held up: the screenshot without waiting
    // for the page to go quiet.
    await shot(b, 'b-inbox-link-refused');
    // Pasted, the same refusal stays under the field.
    await paste(page, 'obx-contacts-scanner', inboxLink);
    await until(async () => (await refusal.textContent().catch(() => '')).startsWith(expected), 'the pasted refusal');
    assert.equal(await page.getByTestId('obx-contact-accept').count(), 0);
    await settled(page);
    await page.getByTestId('obx-contacts-scanner-close').click();
  });

  it('removes contacts in bulk with their counts', async () => {
    const page = b.page;
    await page.getByTestId('obx-contacts-select').click();
    await page.getByTestId('obx-contacts-select-all').click();
    await page.getByTestId('obx-contacts-selected-count').filter({ hasText: text(en, 'contacts.select.selectedCount').replace('{count}', '2') }).waitFor();
    const label = (key, count) => text(en, 'contacts.select.bulkActionWithCount').replace('{label}', text(en, key)).replace('{count}', String(count));
    assert.equal((await page.getByTestId('obx-contacts-bulk-block').textContent()).trim(), label('contacts.select.bulkBlock', 2));
    assert.equal(await page.getByTestId('obx-contacts-bulk-unblock').count(), 0);
    assert.equal((await page.getByTestId('obx-contacts-bulk-remove').textContent()).trim(), label('contacts.select.bulkRemoveContact', 2));
    await page.getByTestId('obx-contacts-bulk-remove').click();
    const dialog = page.getByTestId('obx-destructive-dialog');
    await dialog.waitFor();
    assert.ok((await dialog.textContent()).includes(text(en, 'contacts.select.confirmRemoveContactTitle').replace('{count}', '2')));
    await settled(page);
    await shot(b, 'b-bulk-remove-confirm');
    await dialog.locator('button[type="submit"]').click();
    await page.getByTestId('obx-contacts-status').filter({ hasText: '2 updated.' }).waitFor({ timeout: 30_000 });
    await page.getByTestId('obx-contacts-empty').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('obx-contacts-selection-bar').count(), 0);
    await settled(page);
    await shot(b, 'b-bulk-removed');
  });
});

// A sync session offer as its link carries it: the message wire frame (magic "OB", version 6, the
// flags of a correlation id, a sender DID and an expiry, the action code, then the payload with its
// length) after "?m=". Texts are UTF-8 after their 16-bit length, integers big-endian.
function syncOfferLink(origin, { action, keyDid, httpBaseUrl = null, role = 1, pairingCode }) {
  const text = (value) => {
    const bytes = Buffer.from(value, 'utf8');
    const length = Buffer.alloc(2);
    length.writeUInt16BE(bytes.length);
    return Buffer.concat([length, bytes]);
  };
  const uuid = Buffer.from(randomUUID().replaceAll('-', ''), 'hex');
  const nonce = randomBytes(16);
  const code = Buffer.from(pairingCode, 'ascii');
  const offer = [uuid, text(keyDid), Buffer.from([nonce.length]), nonce, text('x-of-the-key'), text('y-of-the-key'), Buffer.from([code.length]), code];
  // LAN (10): the host's address first; peer-to-peer (11): the role first, the offer's SDP last.
  const payload = action === 10 ? Buffer.concat([text(httpBaseUrl), ...offer]) : Buffer.concat([Buffer.from([role]), ...offer, text('v=0')]);
  const expiry = Buffer.alloc(8);
  expiry.writeBigUInt64BE(BigInt(Date.now() + 10 * 60_000));
  const length = Buffer.alloc(2);
  length.writeUInt16BE(payload.length);
  const frame = Buffer.concat([Buffer.from([0x4f, 0x42, 6, 1 | 2 | 8, action]), uuid, text(keyDid), expiry, length, payload]);
  return { link: `${origin}/?m=${frame.toString('base64url')}` };
}

// Links opened while the vault is locked, acted on after the unlock where the route table says; then
// the chrome's inbox badge.
describe('links opened while locked', () => {
  const PASSWORD = 'a long contacts password';
  let vault;
  before(async () => {
    vault = await lockedPasswordVault(path.join('contacts', 'locked'), PASSWORD);
  });
  after(async () => {
    await vault?.dispose();
  });

  // Opens the link on the locked program's own origin, unlocks, and waits for `route`.
  async function openLockedThenUnlock(link, route) {
    const page = vault.page;
    await page.goto(link);
    await page.waitForURL('**/unlock?m=*');
    await settled(page);
    await page.getByTestId('obx-entry-password').fill(PASSWORD);
    await page.getByTestId('obx-entry-submit').click();
    await page.waitForURL(`**${route}`, { timeout: 30_000 });
  }

  it('a contact invite ends on the contacts screen with the accept sheet after the unlock', async () => {
    await vault.open({ grantEngineCommands: ['links.buildContactInviteLink'] });
    const page = vault.page;
    await page.waitForURL('**/unlock');
    const address = await vault.server.address;
    const link = await invokeEngine(address, 'links.buildContactInviteLink', {
      invite: { v: 2, keyDid: 'did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK', peerDid: 'did:peer:2.Ez6LSexample' },
      origin: 'https://vault.example',
    });
    const m = new URL(link).searchParams.get('m');
    await openLockedThenUnlock(new URL(`/?m=${encodeURIComponent(m)}`, address.url).href, '/contacts');
    await page.getByTestId('obx-contact-accept').waitFor({ timeout: 30_000 });
    await settled(page);
    await vault.shot('accept-sheet-after-unlock');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:pendingDeepLinkM')), null);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:pendingContactInviteV2')), null);
  });

  it('a LAN sync offer ends on "/sync/lan" with its address and code, a peer-to-peer offer of another vault on "/sync/p2p"', async () => {
    const page = vault.page;
    const origin = new URL((await vault.server.address).url).origin;
    const [profile] = await vault.invoke('vaults.getVaultProfiles');
    assert.match(profile.keyDid ?? '', /^did:key:/);
    const cases = [
      {
        name: 'lan-offer-after-unlock',
        offer: { action: 10, keyDid: profile.keyDid, httpBaseUrl: 'http://192.0.2.7:3847', pairingCode: '246810' },
        route: '/sync/lan',
        kind: 'lan_sync_session',
        check: async () => {
          await page.getByTestId('obx-lan-sync-address').waitFor({ timeout: 30_000 });
          assert.equal((await page.getByTestId('obx-lan-sync-address').textContent()).trim(), 'http://192.0.2.7:3847');
          assert.equal(await page.getByTestId('obx-lan-sync-code').inputValue(), '246810');
          // The page took the offer the router left for it.
          assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:pendingLanSyncSessionV1')), null);
        },
      },
      {
        name: 'p2p-offer-of-another-vault-after-unlock',
        offer: { action: 11, keyDid: 'did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK', pairingCode: '13579135' },
        route: '/sync/p2p',
        kind: 'replica_sync_session',
        check: async () => {
          // The router left the offer for the page, which refuses it for this vault and answers nothing.
          await page.getByTestId('obx-p2p-sync-wrong-vault').waitFor({ timeout: 30_000 });
          assert.equal(await page.getByTestId('obx-p2p-sync-answer').count(), 0);
        },
      },
    ];
    for (const { name, offer, route, kind, check } of cases) {
      const { link } = syncOfferLink(origin, offer);
      assert.equal((await vault.invoke('links.classifyScannedPayload', { text: link })).kind, kind, name);
      await vault.invoke('session.lock');
      await openLockedThenUnlock(link, route);
      await check();
      assert.equal(await page.evaluate(() => sessionStorage.getItem('obx:pendingDeepLinkM')), null, name);
      await settled(page);
      await vault.shot(name);
    }
  });

  it('an inbox message made by command shows on the chrome badge', async () => {
    const page = vault.page;
    await navigateInApp(page, '/dashboard');
    await page.locator(SHELL).waitFor({ timeout: 60_000 });
    const badge = page.getByTestId('obx-nav-inbox-badge');
    assert.equal(await badge.count(), 0, 'nothing pending yet');
    await vault.invoke('dev.seedManyInboxMessages', { count: 2, prefix: 'For the badge' });
    await until(async () => ((await badge.first().textContent().catch(() => null)) ?? '').trim() === '2', 'the badge to show 2');
    await settled(page);
    await vault.shot('inbox-badge');
  });
});
