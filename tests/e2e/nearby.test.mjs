// End-to-end, browser mode, through sound: a private PulseAudio server (`pulseaudio -n` with only a null
// sink at 48 kHz and a native socket in a private folder) is the room; both programs play into its sink
// and capture its monitor. A offers a contact invite over sound from the contacts screen; B opens A's
// session text on the receive page, connects, accepts the invite and sends its own back: B ends with
// "Contacts linked in both directions." and A's pending contact is completed. Then a message link
// played by A's hand-off panel is heard on B's sound tab, and 30 s of silence there shows the time-out
// text. Last, A shares a note to B from the item share sheet with the Meet nearby delivery: the exchange
// sheet takes over, B opens its session text and the share lands in B's inbox. Screenshots go to
// artifacts/nearby/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { catalogue, navigateInApp, openProgram, repo, text } from './server.mjs';
import { settled, until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const PULSEAUDIO = '/usr/bin/pulseaudio';
const SINK = 'obx_room';
// Sound is slow: a whole exchange is a few dozen bursts with their quiet waits.
const EXCHANGE_TIMEOUT_MS = 240_000;

// The room: a PulseAudio server of our own, stopped at the end. Answers its socket once it listens.
async function startRoom(dir) {
  const socket = path.join(dir, 'native');
  const child = spawn(
    PULSEAUDIO,
    [
      '-n',
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--use-pid-file=no',
      '--disallow-exit',
      `--load=module-null-sink sink_name=${SINK} rate=48000 channels=1`,
      `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    ],
    { env: { HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir, PATH: '/usr/bin:/bin' }, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  await until(() => existsSync(socket) || child.exitCode !== null, 'the PulseAudio server to listen', { timeout: 20_000 });
  if (child.exitCode !== null) throw new Error(`pulseaudio ended at once:\n${output}`);
  return { child, socket };
}

function stopRoom(room) {
  if (!room || room.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => room.child.kill('SIGKILL'), 5_000);
    room.child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    room.child.kill('SIGTERM');
  });
}

describe('meet nearby over a PulseAudio null sink', () => {
  let en;
  let work;
  let room;
  let a;
  let b;
  let sessionText;

  const shot = (program, name) => program.page.screenshot({ path: path.join(repo, 'tests/e2e/artifacts/nearby', `${name}.png`), fullPage: true });

  async function openWithNearby(name) {
    const program = await openProgram(path.join('nearby', name), {
      grantEngineCommands: ['features.setFeatureEnabled'],
      env: { PULSE_SERVER: `unix:${room.socket}`, PULSE_SINK: SINK, PULSE_SOURCE: `${SINK}.monitor` },
    });
    await program.page.locator(SHELL).waitFor({ timeout: 60_000 });
    for (const featureId of ['nearbyShare', 'soundHandoff']) await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    // The switches are read at unlock: a reload locks, and the default vault opens again.
    await program.page.reload();
    await program.page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await program.page.locator(SHELL).waitFor({ timeout: 60_000 });
    return program;
  }

  before(async () => {
    en = await catalogue('en');
    work = await mkdtemp(path.join(tmpdir(), 'obx-e2e-nearby-'));
    room = await startRoom(work);
    a = await openWithNearby('a');
    b = await openWithNearby('b');
  });

  after(async () => {
    await a?.close();
    await b?.close();
    await stopRoom(room);
    if (work) await rm(work, { recursive: true, force: true });
  });

  it('A offers its invite over sound from the contacts screen', async () => {
    const page = a.page;
    await navigateInApp(page, '/contacts');
    await page.getByTestId('obx-contacts-page').waitFor({ timeout: 30_000 });
    await page.getByTestId('obx-contacts-invite').click();
    await page.getByTestId('obx-contacts-invite-label').fill('Ben nearby');
    await page.getByTestId('obx-text-prompt').locator('button[type="submit"]').click();
    await page.getByTestId('obx-contact-invite').waitFor({ timeout: 30_000 });
    await page.getByTestId('obx-contact-invite-nearby').click();
    const sheet = page.getByTestId('obx-pxp-sheet');
    await sheet.waitFor({ timeout: 30_000 });
    sessionText = (await page.getByTestId('obx-pxp-session-text').textContent()).trim();
    assert.match(sessionText, /^OBX-PXP2:[A-Za-z0-9_-]{116}$/);
    assert.equal((await page.getByTestId('obx-pxp-caption').textContent()).trim(), text(en, 'pxp.privacyCaption'));
    await settled(page);
    await shot(a, 'a-offer');
  });

  it('B opens the session text, both exchange over the sink, and the invite goes both ways', async () => {
    const pageB = b.page;
    await navigateInApp(pageB, '/receive/link');
    await pageB.getByTestId('obx-receive-link-text').fill(sessionText);
    await pageB.getByTestId('obx-receive-link-submit').click();
    await pageB.getByTestId('obx-pxp-sheet').waitFor({ timeout: 30_000 });
    assert.equal(await pageB.getByTestId('obx-pxp-sheet').locator('[data-role]').getAttribute('data-role'), 'responder');
    await shot(b, 'b-scanned');

    await a.page.getByTestId('obx-pxp-begin').click();
    await pageB.getByTestId('obx-pxp-connect').click();
    await pageB.getByTestId('obx-contact-accept').waitFor({ timeout: EXCHANGE_TIMEOUT_MS });
    await pageB.getByTestId('obx-contact-accept-fingerprint').waitFor({ timeout: 30_000 });
    await pageB.getByTestId('obx-contact-accept-name').fill('Ann nearby');
    await pageB.getByTestId('obx-contact-accept-submit').click();
    await pageB.getByTestId('obx-pxp-reciprocal').waitFor({ timeout: 30_000 });
    await shot(b, 'b-reciprocal-prompt');
    await pageB.getByTestId('obx-pxp-send-back').click();
    await pageB
      .getByTestId('obx-pxp-status')
      .filter({ hasText: text(en, 'pxp.reciprocal.complete') })
      .waitFor({ timeout: EXCHANGE_TIMEOUT_MS });
    await shot(b, 'b-linked');
    // A completed its pending contact with B's invite.
    await until(async () => (await a.page.getByTestId('obx-pxp-status').filter({ hasText: text(en, 'pxp.reciprocal.complete') }).count()) > 0, "A's exchange to finish", {
      timeout: EXCHANGE_TIMEOUT_MS,
    });
    await shot(a, 'a-linked');
    const contacts = await a.invoke('contacts.syncContactListToFilters', { filters: {} });
    const ben = contacts.rows.find((row) => row.displayName === 'Ben nearby');
    assert.ok(ben?.primaryDid, 'the pending contact has its DID');
  });

  it('a high-frequency session that nobody answers offers the audible escalation', async () => {
    const pageA = a.page;
    await pageA.getByTestId('obx-pxp-close').click();
    await until(async () => (await pageA.getByTestId('obx-pxp-sheet').count()) === 0, "A's sheet to close");
    await pageA.getByTestId('obx-contacts-invite').click();
    await pageA.getByTestId('obx-contacts-invite-label').fill('Nobody');
    await pageA.getByTestId('obx-text-prompt').locator('button[type="submit"]').click();
    await pageA.getByTestId('obx-contact-invite-nearby').click();
    await pageA.getByTestId('obx-pxp-session-text').waitFor({ timeout: 30_000 });
    const unanswered = (await pageA.getByTestId('obx-pxp-session-text').textContent()).trim();

    const pageB = b.page;
    await pageB.getByTestId('obx-pxp-close').click().catch(() => undefined);
    await navigateInApp(pageB, '/receive/link');
    await pageB.getByTestId('obx-receive-link-text').fill(unanswered);
    await pageB.getByTestId('obx-receive-link-submit').click();
    await pageB.getByTestId('obx-pxp-connect').click();
    await pageB.getByTestId('obx-pxp-escalation').waitFor({ timeout: EXCHANGE_TIMEOUT_MS });
    await shot(b, 'b-escalation');
    // A responder cannot change the profile: it is told to rescan.
    await pageB.getByTestId('obx-pxp-escalate').click();
    await pageB.getByTestId('obx-pxp-error').filter({ hasText: text(en, 'pxp.escalation.rescanAudible') }).waitFor({ timeout: 10_000 });
    await pageB.getByTestId('obx-pxp-close').click();
    await pageA.getByTestId('obx-pxp-close').click();
  });

  it('a link played by the hand-off panel is heard on the sound tab', async () => {
    const pageB = b.page;
    await navigateInApp(pageB, '/receive/sound');
    await pageB.getByTestId('obx-receive-sound-start').click();
    await pageB.getByTestId('obx-receive-sound-listening').waitFor({ timeout: 10_000 });
    const pageA = a.page;
    await pageA.getByTestId('obx-contacts-invite').click();
    await pageA.getByTestId('obx-contacts-invite-label').fill('Heard');
    await pageA.getByTestId('obx-text-prompt').locator('button[type="submit"]').click();
    await pageA.getByTestId('obx-contact-invite-handoff-sound-play').click();
    // The heard invite goes where a scanned one goes: the triage dialog names its kind.
    await pageB.getByTestId('obx-receive-triage').waitFor({ timeout: 60_000 });
    await shot(b, 'b-heard');
    await pageB.getByTestId('obx-receive-triage-cancel').click();
    await pageA.getByTestId('obx-contact-invite-done').click();
  });

  it('nothing heard within 30 s on the sound tab shows the time-out text', async () => {
    const page = b.page;
    await page.getByTestId('obx-pxp-close').click().catch(() => undefined);
    await navigateInApp(page, '/receive/sound');
    await page.getByTestId('obx-receive-sound-start').click();
    await page.getByTestId('obx-receive-sound-listening').waitFor({ timeout: 10_000 });
    const error = page.getByTestId('obx-receive-sound-error');
    await error.waitFor({ timeout: 60_000 });
    assert.equal((await error.textContent()).trim(), text(en, 'receive.sound.timeout'));
    await shot(b, 'b-sound-timeout');
  });
  it("A's share sheet sends a note to B in person through Meet nearby", async () => {
    const page = a.page;
    const note = await a.invoke('assets.createAssetItem', { category: 'note', title: 'Gate code', payload: { body: '4711' }, extraFieldTypes: [] });
    const contacts = await a.invoke('contacts.syncContactListToFilters', { filters: {} });
    const ben = contacts.rows.find((row) => row.displayName === 'Ben nearby');
    assert.ok(ben, 'the contact linked over sound');
    await navigateInApp(page, `/assets?selected=${note.id}&openShare=1`, '/assets');
    const sheet = page.getByTestId('obx-share-sheet');
    await sheet.waitFor({ timeout: 30_000 });
    const step = () => sheet.locator('[data-step]').getAttribute('data-step');
    await until(async () => (await step()) === 'fields', 'the fields step');
    await sheet.getByTestId('obx-share-sheet-other-ways').click();
    await sheet.getByTestId('obx-share-sheet-mode-v2v').click();
    await sheet.getByTestId('obx-share-sheet-continue').click();
    await until(async () => (await step()) === 'v2v', 'the vault-to-vault step');
    await sheet.locator(`[data-testid="obx-share-sheet-recipient-row"][data-contact-id="${ben.id}"]`).click();
    const ack = sheet.getByTestId('obx-share-sheet-recipient-send-anyway');
    if (await ack.count()) await ack.check();
    const nearby = sheet.getByTestId('obx-share-sheet-delivery-nearby');
    assert.equal((await nearby.locator('xpath=..').textContent()).trim(), text(en, 'share.asset.deliveryNearby'));
    await nearby.check();
    await shot(a, 'a-share-sheet-nearby');
    await sheet.getByTestId('obx-share-sheet-send-v2v').click();
    // The share sheet closes and the Meet nearby sheet takes over with a fresh session.
    await sheet.waitFor({ state: 'hidden', timeout: 30_000 });
    await page.getByTestId('obx-pxp-sheet').waitFor({ timeout: 30_000 });
    const shareText = (await page.getByTestId('obx-pxp-session-text').textContent()).trim();
    assert.match(shareText, /^OBX-PXP2:[A-Za-z0-9_-]{116}$/);
    assert.notEqual(shareText, sessionText);
    const [entry] = await a.invoke('sharing.listShareOutboxForItem', { itemId: note.id });
    assert.equal(entry.mode, 'v2v');
    assert.equal(JSON.parse(entry.transportRefJson).kind, 'pxp');

    const pageB = b.page;
    await navigateInApp(pageB, '/receive/link');
    await pageB.getByTestId('obx-receive-link-text').fill(shareText);
    await pageB.getByTestId('obx-receive-link-submit').click();
    await pageB.getByTestId('obx-pxp-sheet').waitFor({ timeout: 30_000 });
    await a.page.getByTestId('obx-pxp-begin').click();
    await pageB.getByTestId('obx-pxp-connect').click();
    // B opens its inbox on the share once the session ended; A's outbox row is delivered nearby.
    await until(async () => new URL(pageB.url()).pathname.endsWith('/inbox'), "B's inbox", { timeout: EXCHANGE_TIMEOUT_MS });
    await until(async () => (await a.invoke('sharing.listShareOutboxForItem', { itemId: note.id }))[0]?.disposition === 'delivered_nearby', 'the outbox row delivered nearby', {
      timeout: EXCHANGE_TIMEOUT_MS,
    });
    await shot(b, 'b-share-inbox');
  });
});
