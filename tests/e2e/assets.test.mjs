// End-to-end: the record screen over 1,000 records made through the engine. The list draws only the
// rows in view (plus a few) while it is scrolled to the end by the wheel and by the keys; search, tag
// and category filters, the archived view and a trash move that clears two authenticator links.
// Screenshots go to artifacts/assets/list/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { frames, settled, until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const RECORDS = Number(process.env.OBX_E2E_RECORDS ?? 1000);
const TOTP_SECRET = 'JBSWY3DPEHPK3PXP';
// Every 100th record carries this word; seven records carry the tag.
const RARE_WORD = 'zebra';
const TAGGED = [3, 40, 77, 150, 420, 808, 999].filter((n) => n < RECORDS);
const RARE = Math.ceil(RECORDS / 100);

describe('record list', () => {
  let program;
  let page;
  let en;
  let tagId;
  let loginId;

  before(async () => {
    program = await openProgram(path.join('assets', 'list'), {
      grantEngineCommands: [
        'assets.createAssetItem',
        'tags.ensureTagByName',
        'tags.assignEntityTags',
        'templates.enableOfficialPack',
        'otp.setTotpLinkedCredential',
        'drafts.saveAssetItemDraft',
        'features.setFeatureEnabled',
      ],
    });
    page = program.page;
    en = await catalogue('en');
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    await program.invoke('templates.enableOfficialPack', { packId: 'obx-template-totp' });
    await program.invoke('templates.enableOfficialPack', { packId: 'obx-template-bank' });
    tagId = (await program.invoke('tags.ensureTagByName', { name: 'Work' })).id;
    // Four requests in flight keep the engine busy; it runs them one after the other.
    const ids = new Array(RECORDS);
    let next = 0;
    const worker = async () => {
      while (next < RECORDS) {
        const n = next++;
        const number = String(n + 1).padStart(4, '0');
        const title = n % 100 === 0 ? `Record ${number} ${RARE_WORD}` : `Record ${number}`;
        ids[n] = (await program.invoke('assets.createAssetItem', { category: 'note', title, payload: { body: `body ${n}` } })).id;
      }
    };
    await Promise.all([worker(), worker(), worker(), worker()]);
    for (const n of TAGGED) await program.invoke('tags.assignEntityTags', { entityType: 'asset_item', entityId: ids[n], tagIds: [tagId] });
    loginId = (
      await program.invoke('assets.createAssetItem', {
        category: 'credential',
        title: 'Linked login',
        payload: { username: 'ann', password: 'pw-123456', url: 'https://example.test', notes: '' },
      })
    ).id;
    for (const name of ['Authenticator one', 'Authenticator two']) {
      const totp = await program.invoke('assets.createAssetItem', { category: 'totp', title: name, payload: { totpSecret: TOTP_SECRET } });
      await program.invoke('otp.setTotpLinkedCredential', { totpItemId: totp.id, credentialItemId: loginId });
    }
    // Tags and quick access are preview features; the page reads the switches when the vault opens.
    for (const featureId of ['tags', 'quickAccess']) await program.invoke('features.setFeatureEnabled', { featureId, enabled: true });
    await program.invoke('quickAccess.setItemPinned', { assetItemId: ids[RECORDS - 1], pinnedNow: false });
    await page.reload();
    await page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    await page.getByTestId('obx-nav-assets').click();
    await page.waitForURL('**/assets');
    await page.getByTestId('asset-row').first().waitFor({ timeout: 30_000 });
  });

  after(() => program?.close());

  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const TOTAL = (RECORDS + 3).toLocaleString('en');
  const range = () => page.getByTestId('asset-list-range').innerText();
  const pathAndQuery = () => {
    const url = new URL(page.url());
    return url.pathname + url.search;
  };


  // Rendered rows and the rows that fit in the list's viewport.
  const counts = () =>
    page.evaluate(() => {
      const list = document.querySelector('[data-testid="asset-list"]');
      const row = list.querySelector('[data-testid="asset-row"]');
      const stride = row ? row.getBoundingClientRect().height + parseFloat(getComputedStyle(row.parentElement).rowGap || '0') : 1;
      return {
        rendered: list.querySelectorAll('[data-testid="asset-row"]').length,
        visible: Math.ceil(list.clientHeight / stride),
        atEnd: list.scrollTop + list.clientHeight >= list.scrollHeight - 2,
      };
    });

  // Client-side navigation as a link inside the page does it (a typed address would reload and lock).
  async function followLink(href) {
    await page.evaluate((to) => {
      const link = document.createElement('a');
      link.href = to;
      link.textContent = 'go';
      link.dataset.testid = 'e2e-link';
      document.querySelector('[data-testid="assets-page"]').append(link);
    }, href);
    await page.getByTestId('e2e-link').click();
    await page.evaluate(() => document.querySelector('[data-testid="e2e-link"]')?.remove());
  }

  async function resetToTop() {
    await page.getByTestId('asset-lifecycle-archived').click();
    await page.getByTestId('asset-lifecycle-active').click();
    await until(async () => (await range()).startsWith('Showing 1–'), 'the list back at the top');
  }

  it('counts the records and shows the first rows', async () => {
    const total = RECORDS + 3;
    assert.equal(
      await page.getByTestId('assets-subtitle').innerText(),
      text(en, 'assets.subtitle.plural').replace('{count}', total.toLocaleString('en')),
    );
    await until(async () => new RegExp(`^Showing 1–\\d+ of ${TOTAL}$`).test(await range()), 'the range label');
    // The pinned record sits in the quick-access row and carries the pin mark in the list.
    const chips = page.getByTestId('quick-access-section').getByTestId('quick-access-chip');
    await chips.first().waitFor();
    assert.equal(await chips.count(), 1);
    const chipName = `Secure Note: Record ${String(RECORDS).padStart(4, '0')}`;
    // The category's label arrives with the vault's category options.
    await until(async () => (await chips.first().getAttribute('aria-label')) === chipName, 'the chip named by its category');
    assert.equal(await page.getByTestId('asset-row-pin').count(), 1);
    await shot('top');
  });

  it('scrolls to the end by the wheel while drawing few rows', async () => {
    const list = page.getByTestId('asset-list');
    const box = await list.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    let middleShot = false;
    for (let step = 0; step < 400; step++) {
      await page.mouse.wheel(0, 1200);
      // The list has drawn the rows of where the wheel took it.
      await frames(page);
      const c = await counts();
      assert.ok(c.rendered <= c.visible + 15, `step ${step}: ${c.rendered} rows drawn, ${c.visible} visible`);
      if (!middleShot && Number((await range()).match(/^Showing ([\d,]+)/)?.[1].replace(',', '')) >= RECORDS / 2) {
        await shot('middle');
        middleShot = true;
      }
      if (c.atEnd && (await page.getByTestId('asset-list-footer').count()) > 0) break;
    }
    await until(async () => (await page.getByTestId('asset-list-footer').innerText()) === text(en, 'assets.list.end'), 'the end');
    assert.ok((await range()).endsWith(`–${TOTAL} of ${TOTAL}`), await range());
    assert.ok(middleShot, 'passed the middle');
    await page.getByTestId('asset-row').last().waitFor();
    await shot('end');
  });

  it('scrolls to the end by the keys while drawing few rows', async () => {
    await resetToTop();
    await page.getByTestId('asset-list').focus();
    for (let step = 0; step < 400; step++) {
      await page.keyboard.press('PageDown');
      await frames(page);
      const c = await counts();
      assert.ok(c.rendered <= c.visible + 15, `step ${step}: ${c.rendered} rows drawn, ${c.visible} visible`);
      if (c.atEnd && (await page.getByTestId('asset-list-footer').count()) > 0) break;
    }
    await until(async () => (await page.getByTestId('asset-list-footer').innerText()) === text(en, 'assets.list.end'), 'the end');
    assert.ok((await range()).endsWith(`–${TOTAL} of ${TOTAL}`), await range());
    await shot('end-by-keys');
  });

  it('selects rows with the arrow keys and clears with Escape', async () => {
    await resetToTop();
    await page.getByTestId('asset-list').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const selected = page.locator('[data-testid="asset-row"][aria-selected="true"]');
    assert.equal(await selected.count(), 1);
    const firstTwo = await page.getByTestId('asset-row').evaluateAll((rows) => rows.slice(0, 2).map((r) => r.dataset.itemId));
    assert.equal(await selected.getAttribute('data-item-id'), firstTwo[1]);
    assert.equal(await page.getByTestId('asset-detail-slot').getAttribute('data-item-id'), firstTwo[1]);
    await page.keyboard.press('Escape');
    assert.equal(await selected.count(), 0);
  });

  it('searches after the typing settles', async () => {
    await page.getByTestId('asset-search-input').fill(RARE_WORD);
    await until(async () => (await range()) === `${RARE} results`, 'the search results');
    assert.equal(await page.getByTestId('asset-row').count(), RARE);
    for (const title of await page.getByTestId('asset-row-title').allInnerTexts()) assert.match(title, /zebra$/);
    await shot('search');
    await page.getByTestId('asset-search-input').fill('no such words here');
    await page.getByText(text(en, 'assets.empty.noMatch')).waitFor();
    await page.getByTestId('asset-search-input').fill('');
    await until(async () => (await range()).startsWith('Showing 1–'), 'the whole list again');
  });

  it('filters by a tag from the address and drops the parameter', async () => {
    await followLink(`/assets?tags=${tagId}`);
    await until(async () => (await range()) === `${TAGGED.length} results`, 'the tagged records');
    await until(async () => pathAndQuery() === '/assets', 'the parameter removed');
    assert.equal(await page.getByTestId('asset-row').count(), TAGGED.length);
    // The status line reads as text (a class shared with the theme's status dot once drew it as a dot).
    const status = page.getByTestId('tag-filter-status');
    assert.equal(await status.innerText(), text(en, 'tags.filterActive').replace('{count}', '1'));
    assert.ok((await status.boundingBox()).width > 40);
    await shot('tag-filter');
  });

  it('keeps a tags value that is no tag id in the address and filters nothing', async () => {
    await followLink('/assets?tags=work');
    await page.waitForURL('**/assets?tags=work');
    // The tag chosen before stays; no tag is added (once the page has done what the address asked).
    await settled(page);
    assert.equal(pathAndQuery(), '/assets?tags=work');
    assert.equal(await range(), `${TAGGED.length} results`);
  });

  it('turns ?category=bank into /assets/bank without a history entry', async () => {
    const before = await page.evaluate(() => history.length);
    await followLink('/assets?category=bank');
    await page.waitForURL('**/assets/bank');
    assert.equal(await page.evaluate(() => history.length), before + 1);
    await page.getByTestId('asset-category-tab-bank').waitFor();
    assert.equal(await page.getByTestId('asset-category-tab-bank').getAttribute('aria-selected'), 'true');
    await page.goBack();
    await page.waitForURL((url) => !url.search.includes('category='));
  });

  it('sends a path that is no category back to /assets', async () => {
    await followLink('/assets/Not_A_Category');
    await page.waitForURL((url) => url.pathname === '/assets');
  });

  it('shows the filters as chips on a phone and removes one', async () => {
    await page.setViewportSize({ width: 375, height: 740 });
    try {
      // The header's Add button stays inside the screen.
      const add = await page.getByTestId('obx-item-create').first().boundingBox();
      assert.ok(add && add.x >= 0 && add.x + add.width <= 375, `the Add button spans ${add?.x}–${add && add.x + add.width} px`);
      const chip = page.getByTestId('asset-filter-chip');
      await chip.waitFor();
      assert.equal(await chip.getAttribute('aria-label'), text(en, 'assets.filters.removeFilter').replace('{name}', 'Work'));
      assert.match(await page.getByTestId('asset-filter-button').innerText(), /1/);
      await shot('phone-chips');
      await chip.click();
      await until(async () => (await range()).startsWith('Showing 1–'), 'the whole list');
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  it('archives a record, shows it in the archived view and brings it back', async () => {
    await page.getByTestId('asset-category-tab-all').click();
    await page.waitForURL((url) => url.pathname === '/assets' && url.search === '');
    await resetToTop();
    const row = page.getByTestId('asset-row').first();
    const title = await row.getByTestId('asset-row-title').innerText();
    const id = await row.getAttribute('data-item-id');
    await row.click();
    // Row menus never offer Archive.
    await row.getByTestId('asset-row-menu').click();
    const entries = await page.locator('#obx-asset-list-row-menu-panel [role="menuitem"]').allInnerTexts();
    assert.deepEqual(entries, [
      text(en, 'assets.detail.edit'),
      text(en, 'quickAccess.pin'),
      text(en, 'assets.detail.share'),
      text(en, 'assets.detail.present'),
      text(en, 'common.action.delete'),
    ]);
    await page.keyboard.press('Escape');
    await page.getByTestId('asset-detail-more-menu').click();
    await page.getByTestId('asset-detail-action-archive').click();
    const dialog = page.getByTestId('obx-destructive-dialog');
    assert.equal(
      await dialog.locator('p').first().innerText(),
      text(en, 'assets.archive.confirmArchiveBody').replace('{title}', title),
    );
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByText(text(en, 'assets.archive.movedToast')).waitFor();
    // The toast follows the command's answer, the list the engine's event.
    await page.locator(`[data-testid="asset-row"][data-item-id="${id}"]`).waitFor({ state: 'detached' });
    await page.getByTestId('asset-lifecycle-archived').click();
    await until(async () => (await page.getByTestId('asset-row').count()) === 1, 'one archived record');
    const archived = page.getByTestId('asset-row').first();
    assert.equal(await archived.getByTestId('asset-row-title').innerText(), title);
    assert.match(await archived.innerText(), /Archived /);
    await archived.click({ button: 'right' });
    const contextEntries = await page.locator('#obx-asset-list-row-context-menu [role="menuitem"]').allInnerTexts();
    assert.deepEqual(contextEntries, [
      text(en, 'assets.categoryMigration.changeType'),
      text(en, 'assets.archive.unarchive'),
      text(en, 'common.action.delete'),
    ]);
    await shot('archived');
    await page.getByTestId('asset-row-action-unarchive').click();
    await page.getByText(text(en, 'assets.archive.unarchivedToast')).waitFor();
    await page.getByText(text(en, 'assets.archive.empty')).waitFor();
    await page.getByTestId('asset-lifecycle-active').click();
  });

  it('refuses to archive a record while it has a draft', async () => {
    await resetToTop();
    const row = page.getByTestId('asset-row').first();
    const id = await row.getAttribute('data-item-id');
    const title = await row.getByTestId('asset-row-title').innerText();
    await program.invoke('drafts.saveAssetItemDraft', { itemId: id, category: 'note', title: `${title} draft`, payload: { body: 'later' } });
    await until(async () => (await row.getByTestId('asset-row-draft-badge').count()) === 1, 'the draft badge');
    await row.click();
    await page.getByTestId('asset-detail-more-menu').click();
    assert.equal(await page.getByTestId('asset-detail-action-archive').isDisabled(), true);
    await shot('archive-refused-with-draft');
    await page.keyboard.press('Escape');
  });

  it('moves a login to the trash, telling that two authenticators lose their link', async () => {
    await page.getByTestId('asset-search-input').fill('Linked login');
    await until(async () => (await range()) === '1 results', 'the login');
    const row = page.getByTestId('asset-row').first();
    await row.getByTestId('asset-row-menu').click();
    await page.getByTestId('asset-row-action-delete').click();
    const dialog = page.getByTestId('obx-destructive-dialog');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /2 authenticator item/);
    await shot('trash-confirm');
    await page.getByTestId('obx-destructive-confirm').click();
    await page.getByText(text(en, 'assets.trash.movedToast')).waitFor();
    await page.getByText(text(en, 'assets.empty.noMatch')).waitFor();
    const linked = await program.invoke('otp.listTotpItemsLinkedToCredential', { credentialItemId: loginId });
    assert.equal(linked.length, 0);
    assert.deepEqual(program.pageErrors, []);
  });
});
