// End-to-end, browser mode: how the record screen treats the chosen record on a wide window. Choosing a
// record counts as activity for the idle lock; the detail pane offers Back on wide windows too; a
// record moved to the trash elsewhere reads as not found; and a failure of an action on one record
// (its move to the trash) is not left standing over the next one. An authenticator's card shows the
// code of what it shows: while its draft is previewed, the draft's secret (checked with oathtool).
// Screenshots go to artifacts/assets/audit/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { settled, until } from './waits.mjs';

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
    program = await openProgram(path.join('assets', 'audit'), {
      grantEngineCommands: ['assets.createAssetItem', 'assets.trashAssetItem', 'templates.enableOfficialPack', 'drafts.saveAssetItemDraft'],
    });
    page = program.page;
    en = await catalogue('en');
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    ids.first = (await create('First note')).id;
    ids.second = (await create('Second note')).id;
    ids.third = (await create('Third note')).id;
    await program.invoke('templates.enableOfficialPack', { packId: 'obx-template-totp' });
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
    // What the page sends for its own loads is not what is measured: wait until they are answered.
    await settled(page);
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

  it("shows the draft's code on an authenticator's card while the draft is previewed", async () => {
    const LIVE_SECRET = 'JBSWY3DPEHPK3PXP';
    const DRAFT_SECRET = 'GEZDGNBVGY3TQOJQ';
    const id = (
      await program.invoke('assets.createAssetItem', { category: 'totp', title: 'Mail 2FA', payload: { serviceName: 'Mail', totpSecret: LIVE_SECRET } })
    ).id;
    await program.invoke('drafts.saveAssetItemDraft', {
      itemId: id,
      category: 'totp',
      title: 'Mail 2FA',
      payload: { serviceName: 'Mail', totpSecret: DRAFT_SECRET },
    });
    await row(id).waitFor({ timeout: 30_000 });
    await row(id).click();
    await shown(id).waitFor({ timeout: 30_000 });
    const card = page.getByTestId('card-totp');
    await card.waitFor({ timeout: 10_000 });

    // Away from the period's end, the card's code is the one oathtool gives for this second.
    const codeOf = async (secret) => {
      const code = card.getByTestId('obx-totp-code');
      const countdown = card.getByTestId('obx-totp-countdown');
      return until(
        async () => {
          await countdown.waitFor({ timeout: 10_000 });
          const left = Number((await countdown.textContent()).replace(/\D/g, ''));
          const expected = execFileSync('oathtool', ['--totp', '-b', secret], { encoding: 'utf8' }).trim();
          return left >= 4 && left <= 28 && (await code.textContent()).replace(/\s/g, '') === expected && expected;
        },
        `the code of ${secret === LIVE_SECRET ? 'the live secret' : "the draft's secret"} on the card`,
      ).catch(() => null);
    };
    assert.notEqual(await codeOf(LIVE_SECRET), null, 'the live record shows its own code');
    await page.getByTestId('draft-preview').click();
    await page.getByTestId('draft-preview-label').waitFor({ timeout: 10_000 });
    assert.notEqual(await codeOf(DRAFT_SECRET), null, "the previewed draft shows its secret's code");
    await shot('draft-preview-code');
    assert.deepEqual(program.pageErrors, []);
  });
});
