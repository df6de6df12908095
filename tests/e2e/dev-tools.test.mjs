// End-to-end, browser mode, on a fresh data folder of this (development) build: the developer tools
// hub seeds 1,000 records with its progress line, the record list then counts them, and the search
// benchmark writes "[benchAssetSearch]" to the console. Screenshots under artifacts/dev-tools/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { navigateInApp, openProgram } from './server.mjs';

const SHELL = '[data-testid="obx-vault-chrome"]';

describe('developer tools', () => {
  let program;
  let page;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  before(async () => {
    program = await openProgram('dev-tools');
    page = program.page;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
  });

  after(() => program?.close());

  it('seeds 1,000 records with progress and the list counts them', async () => {
    await navigateInApp(page, '/dev/tools');
    const run = page.getByTestId('obx-dev-seed-assets-run');
    await run.waitFor();
    assert.equal(await page.getByTestId('obx-dev-seed-assets-count').inputValue(), '1000');
    // Every text the run button shows, as the page draws it.
    await page.evaluate(() => {
      const button = document.querySelector('[data-testid="obx-dev-seed-assets-run"]');
      window.__seedLabels = [];
      new MutationObserver(() => window.__seedLabels.push(button.textContent.trim())).observe(button, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await run.click();
    await page.getByTestId('obx-dev-seed-assets-result').waitFor({ timeout: 120_000 });
    assert.equal(await page.getByTestId('obx-dev-seed-assets-result').textContent(), 'Created 1,000 assets.');
    const labels = await page.evaluate(() => window.__seedLabels);
    const progress = labels.filter((label) => /^Running… \(\d+\/1000\)$/.test(label));
    assert.ok(progress.length > 0, `no progress line among ${JSON.stringify(labels)}`);
    assert.ok(progress.every((label) => Number(/\((\d+)\//.exec(label)[1]) % 50 === 0), JSON.stringify(progress));
    await shot('01-seeded');

    await navigateInApp(page, '/assets');
    await page.getByTestId('assets-subtitle').filter({ hasText: '1,000 encrypted items' }).waitFor({ timeout: 30_000 });
    await shot('02-list');
  });

  it('times the search and writes it to the console', async () => {
    await navigateInApp(page, '/dev/tools');
    const logged = page.waitForEvent('console', (message) => message.text().startsWith('[benchAssetSearch]'));
    await page.getByTestId('obx-dev-bench-query').fill('  seed ');
    await page.getByTestId('obx-dev-bench-run').click();
    const message = await logged;
    const [, result] = message.args();
    const value = await result.jsonValue();
    assert.equal(value.textQuery, 'seed');
    assert.equal(value.totalCount, 1000);
    assert.equal(value.pageSize, 50);
    await page.locator('[data-testid="obx-ephemeral-toast"]').filter({ hasText: 'results' }).waitFor();
    await shot('03-bench');
  });
});
