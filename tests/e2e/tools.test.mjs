// End-to-end, browser mode, on a fresh data folder: the item tools' settings sections. A health scan
// over generated records, dismissing a finding and clearing the dismissals; editing the expiry reminder
// offsets (an empty list shows its error); clearing dismissed duplicate warnings. Records and switches
// are made through the engine as the page would (test-only grants for commands no screen calls).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openProgram, navigateInApp } from './server.mjs';

const SHELL = '[data-testid="obx-vault-chrome"]';

describe('item tools settings', () => {
  let program;
  let page;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  // In-app navigation: a typed address would be the page going away, which locks the vault.
  async function visit(route) {
    await navigateInApp(page, route);
  }
  const confirm = () => page.getByTestId('obx-destructive-dialog').locator('button[type="submit"]').click();

  before(async () => {
    program = await openProgram('tools', {
      grantEngineCommands: ['assets.createAssetItem', 'features.setFeatureEnabled'],
    });
    page = program.page;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    for (const featureId of ['vaultHealth', 'duplicateWarnings', 'expiryReminders']) {
      await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    }
    const login = (title, password, url = 'https://mail.test') =>
      program.invoke('assets.createAssetItem', { category: 'credential', title, payload: { username: 'u', password, url } });
    await login('Weak mail', 'letmein');
    await login('Shared one', 'Vq8#rT2m!xLp4z');
    await login('Shared two', 'Vq8#rT2m!xLp4z');
    await login('No address', 'Zk3$wq9Lp!m2Rt', '');
    for (let i = 0; i < 120; i++) await login(`Strong ${i}`, `Strong#Pass-${i}-word`);
  });

  after(() => program?.close());

  it('runs a health scan, dismisses a finding and clears the dismissals', async () => {
    await visit('/settings/vault/health');
    const section = page.getByTestId('vault-health-section');
    await section.waitFor();
    await page.getByTestId('health-run-scan').click();
    await page.getByTestId('health-warnings').waitFor({ timeout: 30_000 });
    await page.waitForFunction(() => !document.querySelector('[data-testid="health-progress"]'));
    assert.equal(await page.getByTestId('health-warnings').textContent(), '2 warnings');
    const groups = await page.getByTestId('health-group').evaluateAll((nodes) => nodes.map((n) => n.dataset.kind));
    assert.deepEqual(groups, ['weak_password', 'reused_password', 'missing_url']);
    await shot('01-health-scanned');

    const weakFinding = page.locator('[data-testid="health-group"][data-kind="weak_password"] [data-testid="health-finding"]');
    assert.equal(await weakFinding.count(), 1);
    await weakFinding.getByTestId('health-dismiss').click();
    await page.waitForFunction(() => !document.querySelector('[data-kind="weak_password"]'));
    assert.equal(await page.getByTestId('health-warnings').textContent(), '1 warnings');
    await shot('02-health-dismissed');

    await page.getByTestId('health-clear-dismissals').click();
    await confirm();
    await page.getByTestId('health-notice').waitFor();
    assert.equal(await page.getByTestId('health-notice').textContent(), 'Dismissed findings cleared.');
    await page.locator('[data-testid="health-group"][data-kind="weak_password"]').waitFor({ timeout: 30_000 });
    await shot('03-health-cleared');
  });

  it('edits the expiry offsets, and an empty list shows its text', async () => {
    await visit('/settings/preferences/expiryReminders');
    await page.getByTestId('expiry-reminders-section').waitFor();
    await page.getByTestId('expiry-offsets').waitFor();
    assert.equal(await page.getByTestId('expiry-offsets').textContent(), '90 days · 30 days · 7 days');
    await page.getByTestId('expiry-offsets-edit').click();
    await page.getByTestId('expiry-offset-remove').first().click();
    await page.getByTestId('expiry-offset-input').first().fill('14');
    await page.getByTestId('expiry-offsets-save').click();
    await page.getByTestId('expiry-offsets').waitFor();
    assert.equal(await page.getByTestId('expiry-offsets').textContent(), '14 days · 7 days');
    await shot('04-expiry-offsets-saved');

    await page.getByTestId('expiry-offsets-edit').click();
    await page.getByTestId('expiry-offset-remove').first().click();
    await page.getByTestId('expiry-offset-input').first().fill('400');
    await page.getByTestId('expiry-offsets-save').click();
    await page.getByTestId('expiry-offsets-error').waitFor();
    assert.equal(await page.getByTestId('expiry-offsets-error').textContent(), 'At least one reminder offset is required.');
    // Browser mode has no notification server: the switch stays off and says why.
    assert.equal(await page.getByTestId('expiry-notifications-toggle').isChecked(), false);
    await shot('05-expiry-offsets-empty');
  });

  it('clears dismissed duplicate warnings', async () => {
    await visit('/settings/preferences/duplicateWarnings');
    await page.getByTestId('duplicate-warnings-section').waitFor();
    const clear = page.getByTestId('duplicates-clear');
    await page.waitForFunction(() => !document.querySelector('[data-testid="duplicates-clear"]')?.hasAttribute('disabled'));
    await clear.click();
    await confirm();
    await page.getByTestId('duplicates-notice').waitFor();
    assert.equal(await page.getByTestId('duplicates-notice').textContent(), 'Dismissed warnings cleared.');
    await shot('06-duplicates-cleared');
    assert.deepEqual(program.pageErrors, []);
  });
});
