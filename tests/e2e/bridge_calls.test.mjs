// End-to-end: what the page asks of the engine. The engine starts its own storage, the commands that
// open a session answer with the new state and the page follows the state the engine pushes, so the
// first start and an unlock each make a fixed, small set of bridge calls. Every request to
// /ipc/invoke and every event on the socket is recorded as Chromium sees it.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchChromium, startServer, stopServer } from './server.mjs';
import { countPendingInvokes, settled as loaded, until } from './waits.mjs';

const SESSION_STATE_EVENT = 'obx-session-state';
// How long the page must stay quiet before a step counts as finished.
const QUIET_MS = 1500;

describe('bridge calls of the page', () => {
  let dataDir;
  let server;
  let browser;
  let page;
  const pageErrors = [];
  let calls = [];
  let events = [];

  before(async () => {
    dataDir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-calls-'));
    server = startServer(dataDir);
    // Chromium starts while the program does.
    await Promise.all([server.address, launchChromium().then((launched) => (browser = launched))]);
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await countPendingInvokes(context);
    page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    page.on('request', (request) => {
      if (request.method() === 'POST' && new URL(request.url()).pathname === '/ipc/invoke') {
        calls.push(request.postDataJSON().cmd);
      }
    });
    page.on('websocket', (socket) => {
      socket.on('framereceived', (frame) => {
        try {
          events.push(JSON.parse(String(frame.payload)).event);
        } catch {
          events.push('(not json)');
        }
      });
    });
  });

  after(async () => {
    await browser?.close();
    if (server) await stopServer(server.child);
    if (dataDir) await rm(dataDir, { recursive: true, force: true });
  });

  const chrome = () => page.getByTestId('obx-vault-chrome');

  // Waits until no call was made for QUIET_MS, then answers the calls and events since `record`.
  async function settled() {
    let seen = -1;
    while (seen !== calls.length) {
      seen = calls.length;
      await page.waitForTimeout(QUIET_MS);
    }
    return { calls: [...calls], events: [...events] };
  }
  function record() {
    calls = [];
    events = [];
  }
  const count = (list, name) => list.filter((entry) => entry === name).length;
  const sorted = (list) => [...list].sort();

  it('first start reaches the dashboard of the default vault in a fixed set of calls', async () => {
    record();
    await page.goto((await server.address).url);
    await chrome().waitFor({ timeout: 30_000 });
    assert.match(page.url(), /\/dashboard$/);
    const seen = await settled();
    // The engine healed, pruned and loaded the vault list before the page asked: the page reads the
    // list and the session once, tells the engine its language and provisions the default vault,
    // whose answer carries the new session. The new vault's list events read the list once more. The
    // vault chrome reads the unlocked vault's feature switches once, and, since a switchable feature is
    // on by default, the table of switchable features (optional and preview) once per page for the
    // feature modules' unlock hooks. The desktop wiring reads the device
    // preferences, registers the reminder actions and drains the open-intent queue (at the start, at its
    // readiness and at the unlock), and reads the build's share origin for the link router. The vault
    // layout reads the pending inbox count once and puts it on the launcher's badge, the cloud sync
    // state once for the chrome, and the vault's two feed lists once each. The root layout and the home page each ask for the default vault once
    // they know the list is empty; the second is answered with nothing (the vault exists by then).
    // The dashboard opens the vault's list state, reads its readiness, counts, category options, guide,
    // quick access, pending inbox count and backup reminder, and decides the start of the visit: the
    // default vault's biometric offer (unavailable here: dismissed), then, asked again, the new vault's
    // guide, which straightens and reloads its state as it opens; this harness presses its "Skip guide"
    // (a skip, a reload and the click's activity).
    assert.deepEqual(sorted(seen.calls), sorted([
      'vaults.openActiveVault',
      'vaults.isActiveVaultDbReady',
      'vaults.getCategoryCounts',
      'templates.listCategoryOptions',
      'onboarding.loadOnboardingGuideMeta',
      'quickAccess.loadQuickAccess',
      'inbox.refreshInboxPendingCount',
      'session.getSecurityOverview',
      'onboarding.readDashboardStart',
      'vaults.isBiometricUnlockAvailable',
      'vaults.dismissDefaultVaultBiometricOffer',
      'onboarding.readDashboardStart',
      'onboarding.normalizeOnboardingGuide',
      'onboarding.loadOnboardingGuideMeta',
      'onboarding.skipOnboardingGuide',
      'onboarding.loadOnboardingGuideMeta',
      'session.touchActivity',
      'sync.getCloudSyncOverview',
      'vaults.ensureDefaultVaultProvision',
      'links.getShareOrigin',
      'inbox.refreshInboxPendingCount',
      'plugin:window|set_badge_count',
      // The chrome's program entries follow the vault's pass rows.
      'programs.getProgramRowCounts',
      // The vault's feed lists, publisher feeds then subscriber feeds.
      'feeds.listFeeds',
      'feeds.listFeeds',
      'device.readPreferences',
      'drain_pending_open_intents',
      'drain_pending_open_intents',
      'drain_pending_open_intents',
      'plugin:notification|register_action_types',
      'features.getFeatureToggles',
      'features.listFeaturesByTier',
      'features.listFeaturesByTier',
      'i18n.setUiLocale',
      'vaults.getVaultProfiles',
      'session.getSessionState',
      'vaults.ensureDefaultVaultProvision',
      'vaults.getVaultProfiles',
    ]));
    assert.ok(count(seen.events, SESSION_STATE_EVENT) >= 1, `no ${SESSION_STATE_EVENT} event: ${seen.events}`);
  });

  it('an unlock is one command plus the state the engine pushes and the chrome reading its feature switches', async () => {
    // A vault with a master password, made through the screens, then locked.
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    // The unlock screen has loaded what it shows (a link followed before that is overtaken by it).
    await loaded(page);
    await page.getByTestId('obx-entry-link-create').click();
    await page.waitForURL('**/create');
    await page.getByTestId('obx-entry-name').fill('Work');
    await page.getByTestId('obx-entry-password').fill('correct horse battery');
    await page.getByTestId('obx-entry-password-confirm').fill('correct horse battery');
    const sinceCreate = calls.length;
    await page.getByTestId('obx-entry-submit').click();
    const kit = page.getByTestId('obx-recovery-kit-sheet');
    await kit.waitFor({ timeout: 60_000 });
    await page.getByTestId('obx-recovery-kit-ack').check();
    await page.getByTestId('obx-recovery-kit-continue').click();
    await chrome().waitFor({ timeout: 60_000 });
    // The new vault's guide opens once and is skipped, before the lock. The harness skips it as soon as it
    // shows, which on a loaded machine can be quicker than a wait for it to be seen: the skip is the proof.
    await until(() => calls.slice(sinceCreate).includes('onboarding.skipOnboardingGuide'), 'the guide shown and skipped', { timeout: 30_000 });
    await page.getByTestId('onboarding-guide').waitFor({ state: 'detached', timeout: 30_000 });
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await loaded(page);
    await page.getByTestId('obx-vault-picker').click();
    await page.getByTestId('obx-vault-option').filter({ hasText: 'Work' }).click();
    await page.getByTestId('obx-entry-password').fill('correct horse battery');
    await settled();

    record();
    await page.getByTestId('obx-entry-submit').click();
    await chrome().waitFor({ timeout: 60_000 });
    const seen = await settled();
    // The chrome of the newly unlocked vault reads that vault's feature switches.
    // Each unlock also drains the open-intent queue once, and the vault layout reads the pending inbox
    // count once for the chrome's and the launcher's badge, the cloud sync state once and the vault's two
    // feed lists once each. The dashboard
    // reads what it shows (the guide, skipped already, stays closed).
    assert.deepEqual(
      sorted(seen.calls),
      sorted([
        'vaults.openActiveVault',
        'vaults.isActiveVaultDbReady',
        'vaults.getCategoryCounts',
        'templates.listCategoryOptions',
        'onboarding.loadOnboardingGuideMeta',
        'quickAccess.loadQuickAccess',
        'inbox.refreshInboxPendingCount',
        'session.getSecurityOverview',
        'onboarding.readDashboardStart',
        'sync.getCloudSyncOverview',
        'session.unlockThresholdVault',
        'features.getFeatureToggles',
        'drain_pending_open_intents',
        'inbox.refreshInboxPendingCount',
        'plugin:window|set_badge_count',
        'programs.getProgramRowCounts',
        'feeds.listFeeds',
        'feeds.listFeeds',
      ]),
    );
    assert.equal(count(seen.events, SESSION_STATE_EVENT), 1, `events: ${seen.events}`);
    assert.equal((await page.getByTestId('obx-vault-chrome-name').textContent())?.trim(), 'Work');
    assert.deepEqual(pageErrors, []);
  });
});
