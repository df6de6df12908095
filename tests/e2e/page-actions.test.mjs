// End-to-end: the chrome's page actions (speed dial on phones, header menus on desktops) in Chromium.
// No vault screen carries several page actions yet, so a harness page (harness/) mounts the widget
// with three; it is built with web's own packages and served from loopback.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { serveHarness } from './harness.mjs';
import { artifacts, launchChromium } from './server.mjs';
import { animationsDone } from './waits.mjs';

const shots = path.join(artifacts, 'page-actions');

describe('page actions', () => {
  let harness;
  let browser;
  let page;
  let origin;
  const pageErrors = [];

  before(async () => {
    harness = await serveHarness('.e2e-harness');
    origin = harness.origin;
    await rm(shots, { recursive: true, force: true });
    await mkdir(shots, { recursive: true });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 375, height: 760 } });
    page.on('pageerror', (err) => pageErrors.push(String(err)));
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
  const focusedTestId = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? '');
  const chosen = async () => (await page.getByTestId('e2e-chosen').textContent())?.trim();

  it('opens the speed dial on a phone, closes it with Escape and after a choice', async () => {
    await page.goto(origin);
    const toggle = page.getByTestId('obx-page-actions-speed-dial');
    await toggle.waitFor();
    // The caller asked for the header on wide screens only.
    assert.equal(await page.getByTestId('obx-page-header-actions').count(), 0);
    assert.equal(await toggle.getAttribute('aria-label'), 'Open actions');

    await toggle.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByTestId('obx-page-actions-speed-dial-menu');
    await menu.waitFor();
    assert.equal(await toggle.getAttribute('aria-label'), 'Close actions');
    // Primary first; the item-creating entry speaks as the add button.
    const entries = await menu.locator('[data-testid]').evaluateAll((els) => els.map((el) => el.getAttribute('data-testid')));
    assert.deepEqual(entries, ['obx-item-create', 'e2e-import', 'e2e-scan']);
    assert.equal(await page.getByTestId('obx-item-create').getAttribute('aria-label'), 'Add asset');
    await animationsDone(page.locator('body'));
    await shot('375-speed-dial-open');

    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await focusedTestId(), 'obx-page-actions-speed-dial');

    await toggle.click();
    await page.getByTestId('e2e-scan').click();
    await menu.waitFor({ state: 'detached' });
    assert.equal(await chosen(), 'scan');
    assert.equal(await focusedTestId(), 'obx-page-actions-speed-dial');

    await toggle.click();
    await page.getByTestId('obx-page-actions-speed-dial-scrim').click({ position: { x: 20, y: 100 } });
    await menu.waitFor({ state: 'detached' });
  });

  it('keeps the primary action as a button and the others in the more menu on a desktop', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    const header = page.getByTestId('obx-page-header-actions');
    await header.waitFor();
    assert.equal(await page.getByTestId('obx-page-actions-speed-dial').count(), 0);
    assert.equal(await header.getByTestId('e2e-add').isVisible(), true);
    const more = page.getByTestId('obx-page-header-more-menu');
    assert.equal(await more.getAttribute('aria-label'), 'More page actions');
    await more.click();
    await page.getByTestId('e2e-scan').waitFor();
    assert.equal(await page.getByTestId('e2e-import').isVisible(), true);
    await shot('1280-page-header-more-menu');
    // A pointer press outside closes it.
    await page.mouse.click(600, 500);
    await page.getByTestId('e2e-scan').waitFor({ state: 'detached' });
    await more.click();
    await page.getByTestId('e2e-scan').click();
    await page.getByTestId('e2e-scan').waitFor({ state: 'detached' });
    assert.equal(await chosen(), 'scan');
    assert.deepEqual(pageErrors, []);
  });
});
