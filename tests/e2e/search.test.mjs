// End-to-end, browser mode: the global search over the default vault's records. Records and tags are
// made through the engine's commands; the overlay is driven from the keyboard. Screenshots go to
// artifacts/search/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { settled } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const GRANTS = [
  'assets.createAssetItem',
  'tags.ensureTagByName',
  'features.setFeatureEnabled',
  'quickAccess.pinAssetItem',
];

describe('global search', () => {
  let program;
  let page;
  let en;
  const ids = {};
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const overlay = () => page.getByTestId('global-search-overlay');
  const input = () => page.getByTestId('global-search-input');
  const hits = () => page.getByTestId('global-search-hit');
  const insideOverlay = () =>
    page.evaluate(() => !!document.querySelector('[data-testid="global-search-overlay"]')?.contains(document.activeElement));

  async function openAgain(navigate) {
    await navigate();
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
  }

  // Types the query and waits for its answer: the list is busy from the first key to the last kind
  // answered, so no key of a step reaches hits of an earlier query.
  async function search(query) {
    await input().fill(query);
    await page.waitForFunction(
      () => document.querySelector('[data-testid="global-search-results"]')?.getAttribute('aria-busy') === 'false',
      null,
      { timeout: 10_000 },
    );
  }

  before(async () => {
    en = await catalogue('en');
    program = await openProgram('search', { grantEngineCommands: GRANTS });
    page = program.page;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    for (const featureId of ['globalSearch', 'quickAccess', 'tags']) {
      await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    }
    const work = await program.invoke('tags.ensureTagByName', { name: 'Work' });
    const travel = await program.invoke('tags.ensureTagByName', { name: 'Travel' });
    const make = async (title, category, tagIds, payload = {}) =>
      (await program.invoke('assets.createAssetItem', { category, title, payload, tagIds })).id;
    ids.quarterly = await make('Quarterly invoice', 'credential', [work.id], { username: 'accounts' });
    ids.travel = await make('Hotel invoice', 'credential', [travel.id]);
    ids.note = await make('Garden plans', 'note', [], { body: 'tomatoes and beans' });
    await program.invoke('quickAccess.pinAssetItem', { assetItemId: ids.note });
    // The switches are read at unlock: lock by reloading and open the vault again.
    await openAgain(() => page.reload());
  });

  after(() => program?.close());

  it('Ctrl+/ opens the overlay with the quick-access chips and marks the document modal', async () => {
    // The shortcut is live once the chrome has read the vault's switches after the reload: press again
    // until it is (never while the overlay already shows, which would close it).
    for (let attempt = 0; attempt < 20 && !(await overlay().isVisible()); attempt += 1) {
      await page.keyboard.press('Control+/');
      await overlay().waitFor({ timeout: 1000 }).catch(() => undefined);
    }
    await overlay().waitFor();
    await page.getByTestId('global-search-quick-chip').first().waitFor();
    assert.deepEqual(await page.getByTestId('global-search-quick-chip').allTextContents(), ['Garden plans']);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('modal-open')), true);
    assert.equal(await insideOverlay(), true);
    await shot('01-open-quick-access');
  });

  it('a title word finds the record with its highlight', async () => {
    await search('quarterly');
    await hits().first().waitFor();
    assert.equal(await hits().count(), 1);
    assert.equal(await hits().first().locator('mark').first().textContent(), 'Quarterly');
    await shot('02-title-word');
  });

  it('"asset:" switches the scope tab', async () => {
    assert.equal(await page.getByTestId('global-search-scope-all').getAttribute('aria-selected'), 'true');
    await search('asset:invoice');
    await page.locator('[data-testid="global-search-scope-asset"][aria-selected="true"]').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="global-search-hit"]').length === 2);
    assert.equal(await page.getByTestId('global-search-scope-all').getAttribute('aria-selected'), 'false');
    // Contacts and the inbox have their tabs.
    assert.equal(await page.getByTestId('global-search-scope-contact').count(), 1);
    assert.equal(await page.getByTestId('global-search-scope-inbox').count(), 1);
    await shot('03-asset-scope');
    await page.getByTestId('global-search-scope-all').click();
  });

  it('"#Work invoice" finds only the records tagged work', async () => {
    await search('#Work invoice');
    // The earlier query showed both invoices: wait for the narrowed answer, then make sure it stays.
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="global-search-hit"]').length === 1, null, {
      timeout: 5000,
    });
    // Every answer of the earlier searches is in and drawn.
    await settled(page);
    const titles = await hits().allTextContents();
    assert.equal(titles.length, 1);
    assert.match(titles[0], /Quarterly invoice/);
    await shot('04-tag-filter');
  });

  it('"#nosuch" shows the empty state at once', async () => {
    await search('#nosuch');
    await page.getByTestId('global-search-empty').waitFor({ timeout: 1000 });
    assert.equal(await hits().count(), 0);
    assert.match(await page.getByTestId('global-search-empty').textContent(), new RegExp(text(en, 'shell.globalSearch.empty.title')));
    await shot('05-no-such-tag');
  });

  it('Tab stays inside the overlay', async () => {
    await search('invoice');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="global-search-hit"]').length === 2);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await insideOverlay(), true, `focus left the overlay after ${i + 1} Tab presses`);
    }
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.equal(await insideOverlay(), true, 'focus left the overlay going backwards');
    }
    await shot('06-tab-inside');
  });

  it('arrows and Enter open the record address', async () => {
    await input().focus();
    await search('invoice');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="global-search-hit"]').length === 2);
    // Every answer of the searches typed so far is in and drawn before the keys move the selection.
    await settled(page);
    const order = await hits().evaluateAll((rows) => rows.map((row) => row.textContent));
    const selectedIs = (index) =>
      page.waitForFunction(
        (i) => document.querySelectorAll('[data-testid="global-search-hit"]')[i]?.getAttribute('aria-selected') === 'true',
        index,
        { timeout: 5000 },
      );
    await selectedIs(0);
    await page.keyboard.press('ArrowDown');
    await selectedIs(1);
    // The selection wraps: down from the last row comes back to the first, up from the first to the last.
    await page.keyboard.press('ArrowDown');
    await selectedIs(0);
    await page.keyboard.press('ArrowUp');
    await selectedIs(1);
    const id = /Quarterly/.test(order[1]) ? ids.quarterly : ids.travel;
    await page.keyboard.press('Enter');
    await page.waitForURL(`**/assets?selected=${id}`);
    assert.equal(await overlay().count(), 0);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('modal-open')), false);
    await shot('07-opened-record');
  });

  it('Escape closes and gives the focus back to the trigger', async () => {
    await page.getByTestId('global-search-trigger').click();
    await overlay().waitFor();
    await page.keyboard.press('Escape');
    await overlay().waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'global-search-trigger');
    await shot('08-escape-focus');
    assert.deepEqual(program.pageErrors, []);
  });
});
