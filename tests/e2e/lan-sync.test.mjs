// End-to-end, over a real network link: two programs in two network namespaces joined by a veth pair
// (A at 10.77.0.1, B at 10.77.0.2, each with a default route over the pair, so A's address probe finds
// 10.77.0.1). B links A's vault from its recovery kit. A hosts from its device sync settings; B's
// "/sync/lan" takes the offer and the typed code: a wrong code is refused, the right one brings A's
// records to B, "also push" brings B's records and 5 MB of attachments to A, and locking A ends
// hosting, after which B is refused. Shots under artifacts/lan-sync/.
//
// The namespaces come from netns.mjs: the file runs itself again inside a user namespace of its own; A
// and its Chromium stay in it, B and its Chromium enter a second one.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, readlink, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { lockedPasswordVault } from './locked-vault.mjs';
import { describeOuterRun, inSecondNamespace, insideNamespace, joinByVethPair, linkFrame, startHolder } from './netns.mjs';
import { binary, catalogue, chromiumFlags, navigateInApp, text } from './server.mjs';
import { settled } from './waits.mjs';

const PASSWORD = 'a long lan sync password';
const OTHER = 'the joining device password';
const HOST_ADDRESS = '10.77.0.1';
const JOIN_ADDRESS = '10.77.0.2';
const INNER_TIMEOUT_MS = 12 * 60_000;
const STEPS = 5;
const self = fileURLToPath(import.meta.url);

if (!insideNamespace('OBX_LAN_SYNC_NAMESPACE')) {
  describeOuterRun('LAN sync across two network namespaces', { marker: 'OBX_LAN_SYNC_NAMESPACE', self, steps: STEPS, timeoutMs: INNER_TIMEOUT_MS });
} else {
  describe('LAN sync over a veth pair', () => {
    let en;
    let work;
    let holder;
    let a;
    let b;
    let offer;
    let pairingCode;
    const attachments = [];
    const ids = {};

    // The offer inside a LAN sync link (the message wire frame of "?m="): what the link router
    // stores for "/sync/lan".
    function offerOfLink(link) {
      const { action, reader } = linkFrame(link);
      assert.equal(action, 10, 'a LAN sync session frame');
      const found = { httpBaseUrl: reader.utf8(), sessionId: reader.uuid(), keyDid: reader.utf8() };
      found.serverNonce = reader.bytes(reader.u8()).toString('base64');
      found.ephPubX = reader.utf8();
      found.ephPubY = reader.utf8();
      const codeLength = reader.remaining() > 0 ? reader.u8() : 0;
      found.pairingCode = codeLength > 0 ? reader.bytes(codeLength).toString('utf8') : null;
      return found;
    }

    async function unlockNamed(vault, name, password) {
      const page = vault.page;
      await page.waitForURL('**/unlock');
      await settled(page);
      await page.getByTestId('obx-vault-picker').click();
      await page.getByTestId('obx-vault-option').filter({ hasText: name }).click();
      await page.getByTestId('obx-entry-password').fill(password);
      await page.getByTestId('obx-entry-submit').click();
      await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
    }

    const call = (vault, cmd, args = {}) => vault.invoke(cmd, args);
    const note = async (vault, title) => (await call(vault, 'assets.createAssetItem', { category: 'note', title, payload: { body: title } })).id;
    const titleOn = async (vault, id) => {
      try {
        return (await call(vault, 'assets.getAssetItem', { id })).title ?? null;
      } catch {
        return null;
      }
    };

    // The join page with the offer as the link router leaves it, its code field filled by hand.
    async function join(code, { push = false } = {}) {
      const page = b.page;
      await page.evaluate((stored) => sessionStorage.setItem('obx:pendingLanSyncSessionV1', stored), JSON.stringify({ ...offer, pairingCode: null }));
      // By way of the dashboard, so that the page starts afresh and takes the offer.
      await navigateInApp(page, '/dashboard');
      await navigateInApp(page, '/sync/lan');
      await page.getByTestId('obx-lan-sync-address').waitFor();
      assert.equal((await page.getByTestId('obx-lan-sync-address').textContent()).trim(), `http://${HOST_ADDRESS}:3847`);
      await page.getByTestId('obx-lan-sync-code').fill(code);
      if (push) await page.getByTestId('obx-lan-sync-push').check();
      await page.getByTestId('obx-lan-sync-start').click();
      const status = page.getByTestId('obx-lan-sync-page-status');
      await status.waitFor({ timeout: 120_000 });
      return (await status.textContent()).trim();
    }

    before(async () => {
      en = await catalogue('en');
      work = await mkdtemp(path.join(tmpdir(), 'obx-e2e-lan-sync-'));
      holder = await startHolder();
      joinByVethPair(holder, HOST_ADDRESS, JOIN_ADDRESS);

      const programB = await inSecondNamespace(work, holder, 'obx-vault-b', binary);
      const chromiumB = await inSecondNamespace(work, holder, 'chromium-b', '/usr/bin/chromium');
      a = await lockedPasswordVault('lan-sync/a', PASSWORD);
      b = await lockedPasswordVault('lan-sync/b', OTHER, {
        program: programB,
        launch: () => chromium.launch({ executablePath: chromiumB, headless: true, args: chromiumFlags }),
        invokeFromPage: true,
      });
    });

    after(async () => {
      await a?.dispose();
      await b?.dispose();
      if (holder && holder.exitCode === null) holder.kill('SIGKILL');
      if (work) await rm(work, { recursive: true, force: true });
    });

    it('links B from the kit A saved', async () => {
      const grants = { grantEngineCommands: ['assets.createAssetItem'] };
      await a.open(grants);
      await a.unlock();
      await a.page.getByTestId('obx-vault-chrome').waitFor({ timeout: 60_000 });
      const [vault] = await call(a, 'vaults.getVaultProfiles');
      const kit = await call(a, 'session.exportRecoveryKit', { vaultId: vault.id, masterPassword: PASSWORD });

      await b.open(grants);
      const page = b.page;
      await page.waitForURL('**/unlock');
      await page.goto(new URL('/link', page.url()).href);
      await page.getByTestId('obx-link-kit-file').setInputFiles({ name: kit.fileName, mimeType: 'application/octet-stream', buffer: Buffer.from(kit.kitB64, 'base64') });
      await page.getByTestId('obx-link-kit-name').waitFor();
      await page.getByTestId('obx-entry-name').fill('Linked');
      await page.getByTestId('obx-entry-password').fill(PASSWORD);
      await page.getByTestId('obx-entry-submit').click();
      await page.waitForURL('**/dashboard', { timeout: 60_000 });
      // B is in its own namespace: its program's browser address is its own loopback.
      assert.notEqual(await readlink(`/proc/${b.server.child.pid}/ns/net`), await readlink('/proc/self/ns/net'));
      await b.shot('01-linked');
    });

    it('hosts on A from the device sync settings, with the address of its link', async () => {
      ids.fromA1 = await note(a, 'Only on A, first');
      ids.fromA2 = await note(a, 'Only on A, second');
      ids.fromB = await note(b, 'Only on B');
      // 5 MB of attachments that do not compress, in three PDF files on one record of B.
      for (const [name, size] of [['one.pdf', 2 << 20], ['two.pdf', 2 << 20], ['three.pdf', 5_000_000 - (4 << 20)]]) {
        const bytes = Buffer.concat([Buffer.from('%PDF-1.4\n'), randomBytes(size - 9)]);
        await call(b, 'attachments.addAttachmentFromBytes', { assetItemId: ids.fromB, fileName: name, mimeType: 'application/pdf', dataBase64: bytes.toString('base64') });
        attachments.push({ name, sha256: createHash('sha256').update(bytes).digest('hex') });
      }

      const page = a.page;
      await navigateInApp(page, '/settings/vault/deviceSync');
      await page.getByTestId('obx-device-sync-lan-host').click();
      const sheet = page.getByTestId('obx-lan-host-sheet');
      await sheet.getByTestId('obx-lan-host-code').waitFor({ timeout: 30_000 });
      pairingCode = (await sheet.getByTestId('obx-lan-host-code').textContent()).trim();
      assert.match(pairingCode, /^\d{6}$/);
      assert.equal((await sheet.getByTestId('obx-lan-host-address').textContent()).trim(), `http://${HOST_ADDRESS}:3847`);
      const linkText = await sheet.getByTestId('obx-lan-host-link').inputValue();
      offer = offerOfLink(linkText);
      // The QR code carries the same link as the text to copy.
      assert.equal(await sheet.getByTestId('obx-lan-host-qr').getAttribute('data-payload'), linkText.trim());
      assert.equal(offer.httpBaseUrl, `http://${HOST_ADDRESS}:3847`);
      assert.equal(offer.pairingCode, pairingCode);
      await a.shot('01-host-sheet');
    });

    it('refuses a wrong code, then brings A\'s records to B', async () => {
      const wrong = pairingCode === '999999' ? '100000' : '999999';
      const refused = await join(wrong);
      assert.match(refused, /\(403\)/);
      assert.equal(await b.page.getByTestId('obx-lan-sync-page-status').getAttribute('class').then((c) => c.includes('alert-error')), true);
      await b.shot('02-wrong-code');
      assert.equal(await titleOn(b, ids.fromA1), null);

      assert.equal(await join(pairingCode), text(en, 'settings.lanSync.syncSuccess'));
      await b.shot('03-pulled');
      assert.equal(await titleOn(b, ids.fromA1), 'Only on A, first');
      assert.equal(await titleOn(b, ids.fromA2), 'Only on A, second');
      assert.equal(await titleOn(a, ids.fromB), null);
    });

    it('pushes B\'s records and 5 MB of attachments to A with "also push"', async () => {
      assert.equal(await join(pairingCode, { push: true }), text(en, 'settings.lanSync.syncSuccess'));
      await b.shot('04-pushed');
      assert.equal(await titleOn(a, ids.fromB), 'Only on B');
      const listed = await call(a, 'attachments.listItemAttachments', { assetItemId: ids.fromB });
      assert.deepEqual(listed.map((row) => row.fileName).sort(), attachments.map((f) => f.name).sort());
      for (const row of listed) {
        const read = await call(a, 'attachments.readAttachment', { attachmentId: row.id });
        const digest = createHash('sha256').update(Buffer.from(read.dataBase64, 'base64')).digest('hex');
        assert.equal(digest, attachments.find((f) => f.name === row.fileName).sha256, row.fileName);
      }
    });

    it('ends hosting when A locks, and B is then refused', async () => {
      await call(a, 'session.lock');
      await a.page.waitForURL('**/unlock', { timeout: 30_000 });
      await a.shot('02-locked');
      const refused = await join(pairingCode);
      assert.notEqual(refused, text(en, 'settings.lanSync.syncSuccess'));
      assert.equal(await b.page.getByTestId('obx-lan-sync-page-status').getAttribute('class').then((c) => c.includes('alert-error')), true);
      await b.shot('05-refused-after-lock');
      assert.deepEqual([...a.pageErrors, ...b.pageErrors], []);
    });
  });
}
