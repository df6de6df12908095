// End-to-end, browser mode: the CSV import wizard on a fresh data folder. A 1Password export (its
// headers in another order, with an extra column) is recognised, previewed with three rows deselected
// and one login moved to the bank category, and imported: 7 records, 3 skipped, and the moved login
// keeps its username, password and URL as fields of the bank record (a category change in the preview
// changes only the category; nothing is copied into the notes). Without the feature the route shows
// where to switch it on.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProgram, navigateInApp } from './server.mjs';

const ROWS = Array.from({ length: 10 }, (_, i) => ({
  title: `Site ${i + 1}`,
  username: `user${i + 1}@example.test`,
  password: `pw-${i + 1}-secret`,
  url: `https://site${i + 1}.example.test/login`,
  notes: i === 1 ? 'line one, "quoted"\nline two' : '',
}));

function csvFile() {
  const quote = (cell) => (/[",\n]/.test(cell) ? `"${cell.replaceAll('"', '""')}"` : cell);
  const lines = ['\uFEFFurl,Title,extra,username,password,notes'];
  for (const row of ROWS) lines.push([row.url, row.title, 'x', row.username, row.password, row.notes].map(quote).join(','));
  return lines.join('\r\n') + '\r\n';
}

describe('CSV import', () => {
  let program;
  let page;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  // In-app navigation (a reload would end the page and lock the vault).
  async function navigate(route) {
    await navigateInApp(page, route);
  }

  before(async () => {
    program = await openProgram('csv', {
      grantEngineCommands: ['features.setFeatureEnabled', 'templates.enableOfficialPack', 'assets.decryptAssetPayload'],
    });
    page = program.page;
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await program.invoke('templates.enableOfficialPack', { packId: 'obx-template-bank' });
  });

  after(() => program?.close());

  it('without the feature the route shows where to switch it on', async () => {
    await program.invoke('features.setFeatureEnabled', { featureId: 'csvImport', enabled: false });
    await navigate('/import/csv');
    await page.getByTestId('obx-feature-disabled').waitFor();
    assert.match(await page.locator('#obx-feature-disabled-cta').getAttribute('href'), /^\/settings\/preferences\//);
    await shot('00-feature-off');
  });

  it('recognises the export, previews, deselects, re-types a row and imports', async () => {
    await program.invoke('features.setFeatureEnabled', { featureId: 'csvImport', enabled: true });
    await navigate('/settings/vault/import');
    await page.getByTestId('obx-csv-open-wizard').click();
    await page.waitForURL('**/import/csv');
    await page.getByTestId('obx-csv-wizard').waitFor();
    await shot('01-choose-file');

    const file = path.join(program.dataDir, 'export.csv');
    await writeFile(file, csvFile());
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByTestId('obx-csv-choose').click()]);
    await chooser.setFiles(file);
    await page.getByTestId('obx-csv-detected').waitFor();
    assert.equal((await page.getByTestId('obx-csv-detected').textContent()).trim(), 'Detected format: 1Password');
    await shot('02-detected');

    await page.getByTestId('obx-csv-continue').click();
    const rows = page.getByTestId('obx-csv-row');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 10);
    // The quoted cell with a comma, doubled quotes and a line break is one field.
    for (const index of [7, 8, 9]) await rows.nth(index).getByTestId('obx-csv-row-select').uncheck();
    assert.equal((await page.getByTestId('obx-csv-count').textContent()).trim(), 'Import 7 items');
    await rows.nth(0).getByTestId('obx-csv-row-category').selectOption('bank');
    await page.waitForFunction(() => document.querySelector('[data-testid="obx-csv-row-summary"]')?.textContent?.includes('password'));
    assert.equal(await page.getByTestId('obx-csv-error').count(), 0);
    await shot('03-preview');

    await page.getByTestId('obx-csv-import').click();
    await page.getByTestId('obx-csv-result').waitFor({ timeout: 60_000 });
    assert.equal((await page.getByTestId('obx-csv-imported').textContent()).trim(), 'Imported 7 items');
    assert.equal((await page.getByTestId('obx-csv-skipped').textContent()).trim(), 'Skipped 3 rows');
    assert.equal((await page.getByTestId('obx-csv-outcome').textContent()).trim(), 'Import complete.');
    await shot('04-result');

    const records = await program.invoke('assets.listAssetItemsPage', { filters: {}, limit: 50 });
    assert.equal(records.length, 7);
    const bank = records.find((r) => r.category === 'bank');
    assert.ok(bank, 'the re-typed row is a bank record');
    const payload = await program.invoke('assets.decryptAssetPayload', { id: bank.id });
    assert.deepEqual([payload.username, payload.password, payload.url], [ROWS[0].username, ROWS[0].password, ROWS[0].url]);
    assert.equal(String(payload.notes ?? ''), '');
    const second = records.find((r) => r.title === 'Site 2');
    assert.equal((await program.invoke('assets.decryptAssetPayload', { id: second.id })).notes, ROWS[1].notes);
    assert.deepEqual(program.pageErrors, []);
  });
});
