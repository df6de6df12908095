// End-to-end, browser mode: the settings' cloud sync section against the loopback fake service
// (tests/fake_relay, the program obx-fake-relay): the vault turns cloud sync on from the section, which
// then shows it enabled with the cloud's item count, runs "Sync now" and turns it off again.
// Screenshots go to artifacts/cloud-sync/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { catalogue, navigateInApp, openProgram, repo, text } from './server.mjs';

const fakeRelayBinary = process.env.OBX_FAKE_RELAY_BIN ?? path.join(repo, 'build/dev/tests/obx-fake-relay');

// The fake's address, read from its first line (bounded).
function startFakeRelay() {
  const child = spawn(fakeRelayBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake relay printed no address within 10 s')), 10_000);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  return { child, address };
}

describe('cloud sync section', () => {
  let relay;
  let program;
  let page;
  let en;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  before(async () => {
    relay = startFakeRelay();
    const address = await relay.address;
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+$/);
    program = await openProgram('cloud-sync', {
      grantEngineCommands: ['assets.createAssetItem'],
      env: { OBX_TEST_PUBLIC_API_URL: address },
    });
    page = program.page;
    en = await catalogue('en');
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await program.invoke('assets.createAssetItem', { category: 'note', title: 'Synced note', payload: {} });
  });
  after(async () => {
    await program?.close();
    relay?.child.stdin.end();
    relay?.child.kill();
  });

  it('enables, syncs now and disables', async () => {
    await navigateInApp(page, '/settings/vault/sync');
    const section = page.getByTestId('obx-settings-section-sync');
    await section.getByTestId('obx-sync-status').waitFor({ timeout: 30_000 });
    assert.equal((await section.getByTestId('obx-sync-status-value').textContent()).trim(), text(en, 'common.status.disabled'));
    await section.getByTestId('obx-sync-enable').click();
    await section.getByTestId('obx-sync-message').waitFor({ timeout: 30_000 });
    assert.equal((await section.getByTestId('obx-sync-message').textContent()).trim(), text(en, 'settings.sync.enabledMessage'));
    // The section reloads after the operation: "Sync now" replaces "Enable".
    await section.getByTestId('obx-sync-now').waitFor({ timeout: 30_000 });
    assert.equal((await section.getByTestId('obx-sync-status-value').textContent()).trim(), text(en, 'common.status.enabled'));
    await section.getByTestId('obx-sync-remote-items').waitFor();
    await shot('enabled');

    await section.getByTestId('obx-sync-now').click();
    await section.getByText(text(en, 'settings.sync.syncNowSuccess')).waitFor({ timeout: 30_000 });

    await section.getByTestId('obx-sync-disable').click();
    await section.getByTestId('obx-sync-disable-confirm-button').click();
    await section.getByText(text(en, 'settings.sync.disabledMessage')).waitFor({ timeout: 30_000 });
    await section.getByTestId('obx-sync-enable').waitFor({ timeout: 30_000 });
    assert.equal((await section.getByTestId('obx-sync-status-value').textContent()).trim(), text(en, 'common.status.disabled'));
    await shot('disabled');
    assert.deepEqual(program.pageErrors, []);
  });
});
