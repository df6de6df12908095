// End-to-end, over a real network link: two programs in two network namespaces joined by a veth pair
// (A at 10.78.0.1, B at 10.78.0.2; netns.mjs). B links A's vault from its recovery kit. A turns the
// peer-to-peer preview feature on and hosts from its device sync settings; the offer of A's link
// reaches B's "/sync/p2p" as the link router leaves it, B shows its answer and the test carries it to
// A's sheet; the WebRTC channel opens between the two namespaces and records move both ways. Then
// live: a record made on either side arrives by itself, pausing on A holds A's records back until
// "Sync once", and locking A ends B's session with "cancel". Shots under artifacts/p2p/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readlink, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { lockedPasswordVault } from './locked-vault.mjs';
import { describeOuterRun, inSecondNamespace, insideNamespace, joinByVethPair, linkFrame, startHolder } from './netns.mjs';
import { binary, catalogue, chromiumFlags, navigateInApp, text } from './server.mjs';
import { until } from './waits.mjs';

const PASSWORD = 'a long p2p sync password';
const OTHER = 'the joining device password';
const HOST_ADDRESS = '10.78.0.1';
const JOIN_ADDRESS = '10.78.0.2';
const INNER_TIMEOUT_MS = 12 * 60_000;
const STEPS = 5;
// A record made live reaches the other side through a 500 ms push debounce; this only bounds the wait.
const LIVE_WAIT_MS = 15_000;
const self = fileURLToPath(import.meta.url);

if (!insideNamespace('OBX_P2P_SYNC_NAMESPACE')) {
  describeOuterRun('Peer-to-peer sync across two network namespaces', {
    marker: 'OBX_P2P_SYNC_NAMESPACE',
    self,
    steps: STEPS,
    timeoutMs: INNER_TIMEOUT_MS,
  });
} else {
  describe('Peer-to-peer sync over a veth pair', () => {
    let en;
    let work;
    let holder;
    let a;
    let b;
    let offer;
    let pairingCode;
    const ids = {};

    // The offer inside a peer-to-peer link (action 11 of the message wire frame): what the link router
    // stores for "/sync/p2p".
    function offerOfLink(link) {
      const { action, reader } = linkFrame(link);
      assert.equal(action, 11, 'a replica sync session frame');
      const found = { role: reader.u8(), sessionId: reader.uuid(), keyDid: reader.utf8() };
      found.serverNonce = reader.bytes(reader.u8()).toString('base64');
      found.ephPubX = reader.utf8();
      found.ephPubY = reader.utf8();
      const codeLength = reader.u8();
      found.pairingCode = codeLength > 0 ? reader.bytes(codeLength).toString('utf8') : null;
      found.offerSdp = reader.utf8();
      if (reader.remaining() > 0) found.deviceReplicaId = reader.utf8();
      return found;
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
    const arrives = (vault, id, title) => until(async () => (await titleOn(vault, id)) === title, `"${title}" on the other side`, { timeout: LIVE_WAIT_MS });
    const liveStatusOnB = () => b.page.getByTestId('obx-p2p-live-status');

    before(async () => {
      en = await catalogue('en');
      work = await mkdtemp(path.join(tmpdir(), 'obx-e2e-p2p-sync-'));
      holder = await startHolder();
      joinByVethPair(holder, HOST_ADDRESS, JOIN_ADDRESS);
      const programB = await inSecondNamespace(work, holder, 'obx-vault-b', binary);
      const chromiumB = await inSecondNamespace(work, holder, 'chromium-b', '/usr/bin/chromium');
      a = await lockedPasswordVault('p2p/a', PASSWORD);
      b = await lockedPasswordVault('p2p/b', OTHER, {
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
      const grants = { grantEngineCommands: ['assets.createAssetItem', 'features.setFeatureEnabled'] };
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
      assert.notEqual(await readlink(`/proc/${b.server.child.pid}/ns/net`), await readlink('/proc/self/ns/net'));
      await b.shot('01-linked');
    });

    it('hosts on A behind the preview feature, with the offer in its link', async () => {
      ids.fromA = await note(a, 'Only on A');
      ids.fromB = await note(b, 'Only on B');
      const page = a.page;
      await call(a, 'features.setFeatureEnabled', { featureId: 'p2pReplicaSync', enabled: true });
      // By way of the dashboard, so that the section reads the toggles afresh.
      await navigateInApp(page, '/dashboard');
      await navigateInApp(page, '/settings/vault/deviceSync');
      await page.getByTestId('obx-device-sync-p2p-host-open').click();
      const sheet = page.getByTestId('obx-p2p-host-sheet');
      await sheet.getByTestId('obx-p2p-host-code').waitFor({ timeout: 60_000 });
      pairingCode = (await sheet.getByTestId('obx-p2p-host-code').textContent()).trim();
      assert.match(pairingCode, /^\d{6}$/);
      offer = offerOfLink(await sheet.getByTestId('obx-p2p-host-link').inputValue());
      assert.equal(offer.role, 0);
      assert.equal(offer.pairingCode, pairingCode);
      // A complete offer: A's candidate on the veth pair is inside it.
      assert.match(offer.offerSdp, /a=candidate:/);
      assert.ok(offer.offerSdp.includes(HOST_ADDRESS), 'the offer names A\'s address');
      await a.shot('01-host-sheet');
    });

    it('carries B\'s answer back to A, and records move both ways', async () => {
      const page = b.page;
      await page.evaluate((stored) => sessionStorage.setItem('obx:pendingP2pSyncSessionV1', stored), JSON.stringify({ ...offer, pairingCode: null }));
      await navigateInApp(page, '/dashboard');
      await navigateInApp(page, '/sync/p2p');
      const answerField = page.getByTestId('obx-p2p-sync-answer');
      await answerField.waitFor({ timeout: 60_000 });
      const answer = await answerField.inputValue();
      assert.match(answer, /a=candidate:/);
      assert.ok(answer.includes(JOIN_ADDRESS), 'the answer names B\'s address');
      await b.shot('02-answer');

      const sheet = a.page.getByTestId('obx-p2p-host-sheet');
      await sheet.getByTestId('obx-p2p-host-answer').fill(answer);
      await sheet.getByTestId('obx-p2p-host-apply').click();
      await page.getByTestId('obx-p2p-sync-code').fill(pairingCode);
      await page.getByTestId('obx-p2p-sync-push').check();
      await page.getByTestId('obx-p2p-sync-start').click();
      await sheet.getByTestId('obx-p2p-host-applied').waitFor({ timeout: 60_000 });
      await liveStatusOnB().waitFor({ timeout: 90_000 });
      assert.equal(await titleOn(b, ids.fromA), 'Only on A');
      await arrives(a, ids.fromB, 'Only on B');
      await a.page.getByTestId('obx-p2p-host-live').waitFor({ timeout: 30_000 });
      await a.shot('02-host-live');
      await b.shot('03-live');
    });

    it('live: records made on either side arrive by themselves; paused, A\'s wait for "Sync once"', async () => {
      const onA = await note(a, 'Made live on A');
      await arrives(b, onA, 'Made live on A');
      const onB = await note(b, 'Made live on B');
      await arrives(a, onB, 'Made live on B');

      const sheet = a.page.getByTestId('obx-p2p-host-sheet');
      // The sheet shows the live session before its toggle reads on: unticking an unticked box does nothing.
      await until(() => sheet.getByTestId('obx-p2p-host-live-toggle').isChecked(), "A's live toggle on", { timeout: 30_000 });
      await sheet.getByTestId('obx-p2p-host-live-toggle').uncheck();
      await until(async () => (await sheet.getByTestId('obx-p2p-host-live-status').getAttribute('data-status')) === 'paused', 'A paused', { timeout: 30_000 });
      await until(async () => (await liveStatusOnB().getAttribute('data-status')) === 'paused', 'B told of the pause', { timeout: 30_000 });
      // Paused, a local change queues no push (the engine's tests hold the clock past the debounce).
      const held = await note(a, 'Held while paused');
      assert.equal(await titleOn(b, held), null);
      await a.shot('03-paused');
      await sheet.getByTestId('obx-p2p-host-sync-once').click();
      await arrives(b, held, 'Held while paused');
      await b.shot('04-synced-once');
    });

    it('ends B\'s session with "cancel" when A locks', async () => {
      await call(a, 'session.lock');
      await a.page.waitForURL('**/unlock', { timeout: 30_000 });
      const shown = async () =>
        `${await liveStatusOnB().getAttribute('data-status')}/${await liveStatusOnB().getAttribute('data-reason')}, engine ${JSON.stringify(await call(b, 'sync.getP2pSyncLiveStatus'))}`;
      await until(async () => (await liveStatusOnB().getAttribute('data-reason')) === 'cancel', 'B\'s session ended with cancel', { timeout: 30_000 }).catch(
        async (error) => {
          await b.shot('05-not-ended');
          throw new Error(`${error.message}; B shows ${await shown()}`);
        },
      );
      assert.equal((await liveStatusOnB().textContent()).trim(), text(en, 'settings.p2pSync.live.statusEnded'));
      await b.shot('05-ended-by-lock');
      await a.shot('04-locked');
      assert.deepEqual([...a.pageErrors, ...b.pageErrors], []);
    });
  });
}
