// End-to-end, browser mode: files and links take the browser's own paths. The recovery kit's download
// button hands the browser a real download (its bytes are the kit the copy button gives), and the entry
// screens' link to the product site opens a new page that has no opener.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { openProgram } from './server.mjs';
import { settled, until } from './waits.mjs';

describe('files and external links in browser mode', () => {
  let program;
  let page;
  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`), fullPage: true });

  before(async () => {
    program = await openProgram('files');
    page = program.page;
    await page.getByTestId('obx-vault-chrome').waitFor({ timeout: 30_000 });
    await page.getByTestId('obx-dashboard-lock').click();
    await page.waitForURL('**/unlock');
    await page.getByTestId('obx-vault-picker').waitFor();
    // The unlock screen has loaded what it shows (a link followed before that is overtaken by it).
    await settled(page);
  });

  after(() => program?.close());

  it('the product-site link opens a new page without an opener, and the app page stays', async () => {
    const link = page.getByTestId('obx-entry-marketing-site');
    await link.waitFor();
    const href = await link.getAttribute('href');
    assert.match(href, /^https?:\/\//);
    assert.equal(await link.getAttribute('target'), '_blank');
    const appUrl = page.url();
    const [opened] = await Promise.all([page.context().waitForEvent('page'), link.click()]);
    // The site itself need not answer here: the new page exists, and it cannot reach back.
    assert.equal(await opened.evaluate(() => window.opener), null);
    assert.equal(page.url(), appUrl);
    await opened.close();
    await shot('01-after-site-link');
  });

  it('the recovery kit downloads as a real file', async () => {
    await page.getByTestId('obx-entry-link-create').click();
    await page.waitForURL('**/create');
    await page.getByTestId('obx-entry-name').fill('Files');
    await page.getByTestId('obx-entry-password').fill('a long files password');
    await page.getByTestId('obx-entry-password-confirm').fill('a long files password');
    await page.getByTestId('obx-entry-submit').click();
    await page.getByTestId('obx-recovery-kit-sheet').waitFor({ timeout: 60_000 });

    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('obx-recovery-kit-download').click()]);
    assert.match(download.suggestedFilename(), /\.obxrecovery$/);
    const saved = path.join(program.dataDir, 'downloaded.obxrecovery');
    await download.saveAs(saved);
    const bytes = await readFile(saved);
    assert.ok(bytes.length > 0);

    await page.getByTestId('obx-recovery-kit-copy').click();
    const copied = await until(() => page.evaluate(() => navigator.clipboard.readText()), 'the kit on the clipboard', { timeout: 10_000 }).catch(() => '');
    assert.equal(bytes.toString('base64'), copied);
    await shot('02-kit-downloaded');
    assert.deepEqual(program.pageErrors, []);
  });
});
