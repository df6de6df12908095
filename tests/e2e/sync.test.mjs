// End-to-end, browser mode: a merge of a signed batch from another device of the vault, run by
// command, as a carrier would. The batch is this vault's own full batch after this device's copy of
// a record was set back in time (sqlite3 on the vault database), so the batch carries a newer copy
// of a record edited here: the toast tells, its "View" opens the merge notices panel, the record's
// detail pane shows the banner, and dismissing in the panel removes the notice everywhere. The same
// merged as a backup import shows the summary dialog instead of the toast. Screenshots go to
// artifacts/sync/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

describe('merge notices after a merge', () => {
  let program;
  let page;
  let en;
  let itemId;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });
  const vaultDatabase = () => {
    const folder = path.join(program.dataDir, 'obx', 'vaults');
    const files = readdirSync(folder).filter((name) => name.endsWith('.db'));
    assert.equal(files.length, 1, `one vault database in ${folder}: ${files}`);
    return path.join(folder, files[0]);
  };
  const sqlite = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', vaultDatabase(), sql], { encoding: 'utf8', timeout: 30_000 });

  before(async () => {
    program = await openProgram('sync', {
      grantEngineCommands: ['assets.createAssetItem', 'assets.updateAssetItem', 'sync.exportReplicaBatch', 'sync.mergeReplicaBatch'],
    });
    page = program.page;
    en = await catalogue('en');
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    itemId = (await program.invoke('assets.createAssetItem', { category: 'note', title: 'Garden gate', payload: {} })).id;
    assert.ok(itemId);
    // Saved on this device: the save leaves the record's local edit mark.
    await program.invoke('assets.updateAssetItem', { id: itemId, patch: { title: 'Garden gate code' } });
  });
  after(async () => {
    await program?.close();
  });

  it('shows the toast, the panel with its dismissal and the pane banner', async () => {
    const { batch } = await program.invoke('sync.exportReplicaBatch');
    // This device's copy becomes a minute older than the batch's; its own edit mark stays.
    sqlite(`UPDATE asset_items SET uat = uat - 60000 WHERE id = '${itemId}'`);
    // Inside the running page: a typed address or a reload would end the page, which locks.
    await page.evaluate((href) => {
      const link = document.createElement('a');
      link.href = href;
      document.body.appendChild(link);
      link.click();
      link.remove();
    }, `/assets?selected=${encodeURIComponent(itemId)}`);
    await page.locator(`[data-testid="asset-detail-slot"][data-item-id="${itemId}"]`).waitFor({ timeout: 30_000 });
    await page.getByTestId('asset-detail-pane').getByTestId('asset-detail-title').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('merge-notice-banner').count(), 0);

    const merged = await program.invoke('sync.mergeReplicaBatch', { batch, source: 'sync' });
    assert.deepEqual(merged.mergeNoticeCounts, { updated: 1, deleted: 0, archived: 0, importUpdated: 0 });

    // The toast, with its View button.
    const toast = page.getByTestId('obx-ephemeral-toast').filter({ hasText: text(en, 'sync.mergeNotice.syncToast').replace('{count}', '1') });
    await toast.waitFor({ timeout: 30_000 });
    assert.equal(await toast.getAttribute('data-tone'), 'info');
    // The pane's banner and the list row's badge.
    const banner = page.getByTestId('asset-detail-pane').getByTestId('merge-notice-banner');
    await banner.waitFor({ timeout: 30_000 });
    const bannerText = text(en, 'sync.mergeNotice.detailBannerUpdated');
    assert.ok((await banner.textContent()).includes(bannerText.slice(0, bannerText.indexOf('{time}')).trim()));
    await page.getByTestId('asset-row-merge-badge').filter({ hasText: text(en, 'sync.mergeNotice.listBadge') }).first().waitFor({ timeout: 30_000 });
    await settled(page);
    await shot('toast-and-banner');

    // View opens the panel with the record's row; the toast goes.
    await toast.locator('[id^="obx-ephemeral-view-merge-"]').click();
    const panel = page.getByTestId('sync-merge-notices-panel');
    await panel.waitFor({ timeout: 30_000 });
    assert.equal(await toast.count(), 0);
    assert.equal((await panel.locator('h2').textContent()).trim(), text(en, 'sync.mergeNotice.noticesPanelTitle'));
    const row = panel.locator(`[id="sync-merge-notice-row-${itemId}"]`);
    await row.waitFor({ timeout: 30_000 });
    assert.ok((await row.textContent()).includes('Garden gate code'));
    assert.ok((await row.textContent()).includes(`${text(en, 'sync.mergeNotice.listBadge')} · `));
    await settled(page);
    await shot('panel');

    // Dismissed in the panel: the row, the banner and the badge go, and the engine keeps it dismissed.
    await panel.locator(`[id="sync-merge-notice-dismiss-${itemId}"]`).click();
    await panel.getByTestId('sync-merge-notices-empty').waitFor({ timeout: 30_000 });
    assert.equal((await panel.getByTestId('sync-merge-notices-empty').textContent()).trim(), text(en, 'sync.mergeNotice.noticesPanelEmpty'));
    await until(async () => (await banner.count()) === 0, 'the banner to go');
    await until(() => sqlite(`SELECT dismissed_at IS NOT NULL FROM merge_notices WHERE item_id = '${itemId}'`).trim() === '1', 'the dismissal stored');
    await settled(page);
    await shot('panel-dismissed');
    assert.equal((await panel.locator('#sync-merge-notices-close').textContent()).trim(), text(en, 'sheet.close'));
    await panel.locator('#sync-merge-notices-close').click();
    await until(async () => (await panel.count()) === 0, 'the panel to close');
  });

  it('shows the summary of a backup import until confirmed', async () => {
    const { batch } = await program.invoke('sync.exportReplicaBatch');
    sqlite(`UPDATE asset_items SET uat = uat - 60000 WHERE id = '${itemId}'`);
    const merged = await program.invoke('sync.mergeReplicaBatch', { batch, source: 'import' });
    assert.deepEqual(merged.mergeNoticeCounts, { updated: 0, deleted: 0, archived: 0, importUpdated: 1 });
    const dialog = page.getByTestId('obx-sync-merge-summary');
    await dialog.waitFor({ timeout: 30_000 });
    assert.equal(await dialog.locator('[role="alertdialog"]').count(), 1);
    assert.equal((await dialog.locator('h2').textContent()).trim(), text(en, 'sync.mergeNotice.importSummaryTitle'));
    assert.equal(
      (await dialog.locator('#obx-sync-merge-summary-body').textContent()).trim(),
      text(en, 'sync.mergeNotice.importSummaryBody').replace('{updated}', '1').replace('{deleted}', '0'),
    );
    // No toast for an import; the pane's banner says where the change came from.
    assert.equal(await page.locator('[id^="obx-ephemeral-view-merge-"]').count(), 0);
    const banner = page.getByTestId('asset-detail-pane').getByTestId('merge-notice-banner');
    await banner.waitFor({ timeout: 30_000 });
    const bannerText = text(en, 'sync.mergeNotice.detailBannerImport');
    assert.ok((await banner.textContent()).includes(bannerText.slice(0, bannerText.indexOf('{time}')).trim()));
    await settled(page);
    await shot('import-summary');
    await dialog.locator('#obx-sync-merge-summary-dismiss').click();
    await until(async () => (await dialog.count()) === 0, 'the summary to close');
  });
});
