// End-to-end, browser mode: how the record screen treats the chosen record on a wide window. Choosing a
// record counts as activity for the idle lock; the detail pane offers Back on wide windows too; a
// record moved to the trash elsewhere reads as not found; and a failure of an action on one record
// (its move to the trash) is not left standing over the next one.
// Screenshots go to artifacts/assets/audit/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdir, rm } from 'node:fs/promises';
import { artifacts, catalogue, openProgram, text } from './server.mjs';

describe('the chosen record on the record screen', () => {
  let program;
  let page;
  let en;
  const ids = {};
  // The engine commands the page sends, in order.
  const sent = [];
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const create = (title) => program.invoke('assets.createAssetItem', { category: 'note', title, payload: { body: title } });
  const row = (id) => page.locator(`[data-testid="asset-row"][data-item-id="${id}"]`);
  const shown = (id) => page.locator(`[data-testid="asset-detail-slot"][data-item-id="${id}"]`).getByTestId('asset-detail-title');

  before(async () => {
    program = await openProgram('assets-audit', { grantEngineCommands: ['assets.createAssetItem', 'assets.trashAssetItem'] });
    await rm(program.shots, { recursive: true, force: true });
    program.shots = path.join(artifacts, 'assets', 'audit');
    await mkdir(program.shots, { recursive: true });
    page = program.page;
    en = await catalogue('en');
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    ids.first = (await create('First note')).id;
    ids.second = (await create('Second note')).id;
    ids.third = (await create('Third note')).id;
    page.on('request', (request) => {
      if (!request.url().endsWith('/ipc/invoke') || request.method() !== 'POST') return;
      try {
        sent.push(JSON.parse(request.postData() ?? '{}').cmd);
      } catch {
        // Not a command.
      }
    });
    // Inside the running page: a typed address would be the page going away, which locks.
    await page.getByTestId('obx-nav-assets').click();
    await page.waitForURL('**/assets');
    await row(ids.third).waitFor({ timeout: 30_000 });
  });

  after(() => program?.close());

  it('counts choosing a record by click and by key as activity', async () => {
    // What the page sends for its own timers and loads is not what is measured: wait until it is quiet.
    await page.waitForTimeout(500);
    sent.length = 0;
    await row(ids.second).click();
    await shown(ids.second).waitFor({ timeout: 30_000 });
    assert.ok(sent.includes('session.touchActivity'), `a click on a row touches the idle timer (sent: ${sent.join(', ')})`);

    sent.length = 0;
    await page.getByTestId('asset-list').press('ArrowDown');
    await page.locator(`[data-testid="asset-detail-slot"][data-item-id="${ids.first}"]`).waitFor({ timeout: 30_000 });
    assert.ok(sent.includes('session.touchActivity'), `a key that moves the choice touches the idle timer (sent: ${sent.join(', ')})`);
  });

  it('offers Back on a wide window, which clears the choice', async () => {
    await row(ids.third).click();
    await shown(ids.third).waitFor({ timeout: 30_000 });
    const back = page.getByTestId('asset-detail-back');
    assert.equal(await back.getAttribute('aria-label'), text(en, 'assets.detail.backAria'));
    assert.equal((await back.textContent()).trim(), text(en, 'assets.detail.back'));
    await shot('wide-back');
    await back.click();
    await page.getByTestId('asset-detail-prompt').waitFor({ timeout: 10_000 });
    assert.equal((await page.getByTestId('asset-detail-prompt').textContent()).trim(), text(en, 'assets.detail.selectPrompt'));
    assert.equal(await page.locator('[data-testid="asset-row"][aria-selected="true"]').count(), 0);
  });

  it('drops a failed move to the trash when another record is chosen', async () => {
    await row(ids.first).click();
    await shown(ids.first).waitFor({ timeout: 30_000 });
    await row(ids.first).getByTestId('asset-row-menu').click();
    await page.getByTestId('asset-row-action-delete').click();
    await page.getByTestId('obx-destructive-dialog').waitFor({ timeout: 10_000 });
    // Another window moves it first; this confirmation then fails with the engine's answer.
    await program.invoke('assets.trashAssetItem', { id: ids.first });
    // The pane no longer shows the record as if it were live.
    const gone = page.getByTestId('asset-detail-pane').getByTestId('asset-detail-pane-error');
    await gone.waitFor({ timeout: 10_000 });
    assert.equal((await gone.textContent()).trim(), text(en, 'assets.detail.notFound'));
    assert.equal(await page.getByTestId('asset-detail-pane').getByTestId('asset-detail-title').count(), 0);
    await page.getByTestId('obx-destructive-confirm').click();
    const error = page.getByTestId('asset-detail-error');
    await error.waitFor({ timeout: 10_000 });
    assert.equal((await error.textContent()).trim(), text(en, 'assets.error.notFound'));
    await shot('trash-failed');

    await row(ids.second).click();
    await shown(ids.second).waitFor({ timeout: 30_000 });
    await error.waitFor({ state: 'detached', timeout: 5_000 });
    await shot('next-record');
  });
});
