// End-to-end, browser mode, on a fresh data folder: the first-steps guide of the new default vault
// (a note added through it and its link confirmed complete it; a skipped share step leaves the
// dashboard's "Finish sharing setup"; the settings' reset brings it back), the dashboard's cards by
// their conditions, and presentation mode (the saved field choice, timed reveals, the copy modes and
// their clipboard clearing, the QR code read back with zbarimg, the printed card). The page's clock is
// Playwright's, so that reveal and clipboard times pass at a word. Records, switches, scans and inbox
// messages are made through the engine as the page would (test-only grants where no screen calls them).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { catalogue, navigateInApp, openProgram, text } from './server.mjs';
import { until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const GRANTS = [
  'assets.createAssetItem',
  'features.setFeatureEnabled',
  'tags.ensureTagByName',
  'quickAccess.pinTag',
  'quickAccess.pinAssetItem',
  'quickAccess.noteRecentAccess',
  'health.startHealthScan',
  'health.getHealthState',
  'dev.seedManyInboxMessages',
  'templates.enableOfficialPack',
];

describe('first steps, dashboard and presentation', () => {
  let program;
  let page;
  let en;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const guide = () => page.getByTestId('onboarding-guide');
  const step = () => guide().getAttribute('data-step');
  const storedGuide = () => program.invoke('onboarding.loadOnboardingGuideMeta');
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

  before(async () => {
    en = await catalogue('en');
    program = await openProgram('dashboard', { grantEngineCommands: GRANTS, keepOnboardingGuide: true });
    page = program.page;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    // The clock takes over at the next load; a reload locks the vault, which the entry screen opens again.
    await page.clock.install();
    await page.reload();
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
  });

  after(() => program?.close());

  it('opens the guide on the new vault; a note added through it and its confirmed link complete it', async () => {
    await guide().waitFor({ timeout: 30_000 });
    assert.equal(await step(), 'create');
    assert.equal((await storedGuide()).personaId, 'note');
    await shot('01-guide-create');

    await guide().getByTestId('onboarding-add').click();
    const editor = page.getByTestId('item-editor-dialog');
    await editor.waitFor();
    assert.ok((await editor.locator('input').evaluateAll((inputs) => inputs.map((i) => i.value))).includes('My first secure note'));
    await editor.getByTestId('obx-item-field-body').locator('textarea').first().fill('Door code is on the fridge.');
    await editor.getByTestId('item-editor-save').click();
    await page.locator('[data-testid="onboarding-guide"][data-step="share"]').waitFor({ timeout: 30_000 });
    const afterCreate = await storedGuide();
    assert.equal(afterCreate.status, 'in_progress');
    assert.deepEqual(afterCreate.completedIds, ['note-first-secure']);
    assert.ok(afterCreate.firstAssetId);
    await shot('02-guide-share');

    await guide().getByTestId('onboarding-generate').click();
    const link = await page.getByTestId('onboarding-handoff-link').inputValue({ timeout: 30_000 });
    assert.match(link, /\/\?m=/);
    await shot('03-guide-link');
    await guide().getByTestId('onboarding-link-shared').click();
    await page.locator('[data-testid="onboarding-guide"][data-step="done"]').waitFor();
    assert.equal((await storedGuide()).status, 'completed');
    await guide().getByTestId('onboarding-go-to-vault').click();
    await guide().waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('dashboard-total-count').textContent(), '1');
    assert.equal(await page.getByTestId('dashboard-finish-sharing').count(), 0);
    await shot('04-guide-done');
  });

  it('resets the guide from settings; a skipped share step leaves "Finish sharing setup" on the dashboard', async () => {
    await navigateInApp(page, '/settings/general/gettingStarted');
    await page.getByTestId('settings-getting-started').waitFor();
    await page.getByTestId('getting-started-reset').click();
    await page.getByTestId('obx-destructive-dialog').locator('button[type="submit"]').click();
    await until(async () => (await storedGuide()).status === 'pending', 'the guide to be reset', { timeout: 10_000 });
    const reset = await storedGuide();
    assert.deepEqual([reset.completedIds, reset.firstAssetId], [[], null]);

    await page.getByTestId('getting-started-open').click();
    await page.locator('[data-testid="onboarding-guide"][data-step="create"]').waitFor();
    await guide().getByTestId('onboarding-add').click();
    await page.getByTestId('item-editor-dialog').getByTestId('item-editor-save').click();
    await page.locator('[data-testid="onboarding-guide"][data-step="share"]').waitFor({ timeout: 30_000 });
    await guide().getByTestId('onboarding-skip-share').click();
    await guide().waitFor({ state: 'detached' });
    assert.equal((await storedGuide()).status, 'in_progress');

    await navigateInApp(page, '/dashboard');
    const banner = page.getByTestId('dashboard-finish-sharing');
    await banner.waitFor({ timeout: 30_000 });
    assert.match(await banner.textContent(), new RegExp(text(en, 'dashboard.empty.finishSharingSetup')));
    // Two records exist and the guide is under way: it does not open by itself.
    assert.equal(await guide().count(), 0);
    await shot('05-finish-sharing');
    await banner.getByRole('button').click();
    await page.locator('[data-testid="onboarding-guide"][data-step="share"]').waitFor();
    await guide().getByTestId('onboarding-skip-guide').click();
    await guide().waitFor({ state: 'detached' });
    await banner.waitFor({ state: 'detached' });
    assert.equal((await storedGuide()).status, 'skipped');
  });

  it('shows the cards by their conditions and counts every record once', async () => {
    for (const featureId of ['vaultHealth', 'expiryReminders', 'quickAccess', 'tags', 'inbox']) {
      await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    }
    await navigateInApp(page, '/settings/general/display');
    await navigateInApp(page, '/dashboard');
    await page.getByTestId('dashboard-total').waitFor({ timeout: 30_000 });
    for (const card of ['vault-health-summary', 'expiry-soon-panel', 'inbox-pending-panel', 'quick-access-section']) {
      assert.equal(await page.getByTestId(card).count(), 0, `${card} before its condition`);
    }

    await program.invoke('templates.enableOfficialPack', { packId: 'obx-template-document' });
    const soon = new Date(Date.now() + 20 * 86_400_000).toISOString().slice(0, 10);
    // A pinned tag shows while it labels something.
    const tag = await program.invoke('tags.ensureTagByName', { name: 'Travel' });
    const doc = await program.invoke('assets.createAssetItem', { category: 'document', title: 'Passport', payload: { expiryDate: soon }, tagIds: [tag.id] });
    const weak = await program.invoke('assets.createAssetItem', {
      category: 'credential',
      title: 'Weak mail',
      payload: { username: 'ann', password: 'letmein', url: 'https://mail.test' },
    });
    await program.invoke('quickAccess.pinTag', { tagId: tag.id });
    await program.invoke('quickAccess.pinAssetItem', { assetItemId: doc.id });
    await program.invoke('quickAccess.noteRecentAccess', { assetItemId: weak.id });
    await program.invoke('dev.seedManyInboxMessages', { count: 1 });
    await program.invoke('health.startHealthScan');
    await until(async () => (await program.invoke('health.getHealthState')).result?.findings?.length > 0, 'the health scan', { timeout: 30_000 });

    await navigateInApp(page, '/settings/general/display');
    await navigateInApp(page, '/dashboard');
    for (const card of ['vault-health-summary', 'expiry-soon-panel', 'inbox-pending-panel', 'quick-access-section', 'pinned-tags-section']) {
      await page.getByTestId(card).waitFor({ timeout: 30_000 });
    }
    assert.match(await page.getByTestId('expiry-soon-panel').textContent(), /Passport/);
    assert.match(await page.getByTestId('quick-access-section').textContent(), /Passport[\s\S]*Weak mail/);
    assert.match(await page.getByTestId('pinned-tags-section').textContent(), /Travel/);
    // Two notes from the guide, the document and the login; the category cards add up to the same.
    assert.equal(await page.getByTestId('dashboard-total-count').textContent(), '4');
    const counts = await page.locator('[data-testid^="dashboard-category-"]').evaluateAll((cards) =>
      Object.fromEntries(cards.map((card) => [card.dataset.testid.replace('dashboard-category-', ''), Number(card.dataset.count)])),
    );
    assert.deepEqual([counts.note, counts.document, counts.credential], [2, 1, 1]);
    assert.equal(await page.getByTestId('dashboard-empty').count(), 0);
    await shot('06-dashboard-cards');

    await page.getByTestId('inbox-pending-panel').getByRole('button').click();
    await page.waitForURL('**/inbox**');
    assert.deepEqual(program.pageErrors, []);
  });

  describe('presentation mode', () => {
    const login = { username: 'ann', password: 'S3cret!pw', url: 'https://present.test', notes: 'front desk' };
    let item;
    let fields;
    const dialog = () => page.getByTestId('presentation-dialog');
    const box = (id) => page.getByTestId(`presentation-field-${id}`);
    const value = (id) => page.getByTestId(`presentation-value-${id}`);
    const savedMask = () => program.invoke('presentation.readPresentationMask', { assetItemId: item.id });

    async function present() {
      await navigateInApp(page, `/assets?selected=${item.id}`, '/assets**');
      const row = page.locator(`[data-testid="asset-row"][data-item-id="${item.id}"]`);
      await row.waitFor({ timeout: 30_000 });
      await row.getByTestId('asset-row-menu').click();
      await page.getByTestId('asset-row-action-present').click();
      await dialog().waitFor();
      await page.getByTestId('presentation-loading').waitFor({ state: 'detached' });
    }

    async function close() {
      await page.getByTestId('presentation-close').click();
      await dialog().waitFor({ state: 'detached' });
    }

    before(async () => {
      item = await program.invoke('assets.createAssetItem', { category: 'credential', title: 'Front desk login', payload: login });
      fields = await program.invoke('presentation.getPresentationFields', { category: 'credential' });
    });

    it('keeps a choice changed just before closing, and Reset removes it', async () => {
      await present();
      const chosen = await Promise.all(fields.choices.map(async (c) => [c.id, await box(c.id).isChecked()]));
      assert.deepEqual(chosen.filter(([, on]) => on).map(([id]) => id), fields.defaultMask);
      assert.equal(await box('password').isDisabled(), true);
      assert.equal(await savedMask(), null);
      const toggled = fields.defaultMask.includes('notes') ? 'notes' : 'username';
      await box(toggled).click();
      await close();
      const expected = fields.defaultMask.includes(toggled) ? fields.defaultMask.filter((id) => id !== toggled) : [...fields.defaultMask, toggled];
      const same = (mask) => JSON.stringify(mask) === JSON.stringify(expected);
      await until(async () => same(await savedMask()), 'the choice saved on close', { timeout: 10_000 });

      await present();
      assert.equal(await box(toggled).isChecked(), !fields.defaultMask.includes(toggled));
      await page.getByTestId('presentation-reset').click();
      await until(async () => (await savedMask()) === null, 'the saved choice to be removed', { timeout: 10_000 });
      assert.equal(await box(toggled).isChecked(), fields.defaultMask.includes(toggled));
      await close();
    });

    it('shows a chosen secret as eight bullets until revealed, and masks it again after 15 s', async () => {
      // A choice saved with the password (the user cannot tick it here).
      await program.invoke('presentation.savePresentationMask', { assetItemId: item.id, fieldIds: ['username', 'password'] });
      await present();
      assert.equal(await box('password').isChecked(), true);
      await value('password').waitFor();
      assert.equal(await value('password').textContent(), '••••••••');
      await page.getByTestId('presentation-reveal-duration').selectOption('15000');
      await page.getByTestId('presentation-reveal-password').click();
      await page.locator('[data-testid="presentation-value-password"]', { hasText: login.password }).waitFor();
      await shot('07-presentation-revealed');
      await page.clock.fastForward(14_000);
      assert.equal(await value('password').textContent(), login.password);
      await page.clock.fastForward(1_500);
      await page.locator('[data-testid="presentation-value-password"]', { hasText: '••••••••' }).waitFor();

      // Copy JSON with the secret chosen: masked, and cleared after 30 s.
      await page.getByTestId('presentation-copy-json').click();
      await until(async () => (await clipboard()).includes('"password"'), 'the JSON on the clipboard', { timeout: 10_000 });
      assert.deepEqual(JSON.parse(await clipboard()), { username: 'ann', password: '••••••••' });
      await page.clock.fastForward(30_500);
      await until(async () => (await clipboard()) === '', 'the clipboard to be cleared', { timeout: 10_000 });

      // The QR code refuses the password.
      await page.getByTestId('presentation-show-qr').click();
      await page.getByTestId('presentation-error').waitFor();
      assert.equal(await page.getByTestId('presentation-error').textContent(), 'Field "password" cannot be included in this export.');
      await close();
    });

    it('copies JSON without a secret for good, and its QR code reads as the masked JSON', async () => {
      // The last step's closing saved its choice from the page; a delete sent from here could land before
      // that save, so the dialog's own reset (sent after it by the same page) goes back to the default.
      await present();
      await page.getByTestId('presentation-reset').click();
      await until(async () => (await savedMask()) === null, 'the saved choice to be removed', { timeout: 10_000 });
      assert.equal(await box('password').isChecked(), false);
      await page.getByTestId('presentation-copy-json').click();
      await until(async () => (await clipboard()).startsWith('{'), 'the JSON on the clipboard', { timeout: 10_000 });
      const copied = await clipboard();
      await page.clock.fastForward(31_000);
      assert.equal(await clipboard(), copied);

      await page.getByTestId('presentation-show-qr').click();
      await page.getByTestId('presentation-qr-confirm-yes').click();
      const qr = page.getByTestId('presentation-qr');
      await qr.waitFor();
      const png = path.join(program.shots, 'presentation-qr.png');
      await qr.screenshot({ path: png });
      const { masked } = await program.invoke('presentation.presentationFieldValues', { payload: login, fieldIds: fields.defaultMask });
      const values = fields.defaultMask.filter((id) => id in masked).map((id) => [id, masked[id]]);
      assert.equal(copied, JSON.stringify(Object.fromEntries(values), null, 2));
      const expected = JSON.stringify(Object.fromEntries([['title', 'Front desk login'], ...values]), null, 2);
      assert.equal(execFileSync('zbarimg', ['--raw', '-q', png], { encoding: 'utf8', timeout: 30_000 }).replace(/\n$/, ''), expected);
      await shot('08-presentation-qr');

      // Printed, the card is all that shows.
      await page.emulateMedia({ media: 'print' });
      try {
        assert.equal(await page.locator(SHELL).first().isVisible(), false);
        assert.equal(await page.getByTestId('presentation-fields').isVisible(), false);
        assert.equal(await page.getByTestId('presentation-qr').isVisible(), false);
        assert.equal(await page.getByTestId('presentation-card').isVisible(), true);
        assert.equal(await page.getByTestId('presentation-watermark').isVisible(), true);
        await shot('09-presentation-print');
      } finally {
        await page.emulateMedia({ media: 'screen' });
      }
      await close();
      assert.deepEqual(program.pageErrors, []);
    });
  });
});
