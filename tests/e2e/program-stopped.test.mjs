// End-to-end, browser mode: the program is stopped (SIGTERM) while a record is open in the tab. Once
// the event socket has dropped and not come back, the tab shows that the program stopped and nothing
// of the vault: no record title, no field value, no sync status. Screenshots go to
// artifacts/program-stopped/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { catalogue, openProgram, text } from './server.mjs';
import { until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const TITLE = 'Harbour mail';
const USERNAME = 'ann.harbour@example.test';

describe('the page after the program is gone', () => {
  let program;
  let page;
  let en;

  before(async () => {
    program = await openProgram('program-stopped');
    page = program.page;
    en = await catalogue('en');
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    await program.invoke('assets.createAssetItem', {
      category: 'credential',
      title: TITLE,
      payload: { username: USERNAME, password: 'pw-7f3k2q9x', url: 'https://mail.example.test', notes: '' },
    });
  });

  after(() => program?.close());

  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const bodyText = () => page.evaluate(() => document.body.innerText);

  it('clears every decrypted value and says the program stopped', async () => {
    await page.getByTestId('obx-nav-assets').click();
    await page.waitForURL('**/assets');
    await page.getByTestId('asset-row').first().click();
    await until(async () => (await bodyText()).includes(USERNAME), 'the record open in the detail pane');
    await shot('before');

    const child = program.server.child;
    program.server.stopping = true;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;

    await page.getByTestId('obx-program-stopped').waitFor({ timeout: 15_000 });
    assert.equal(await page.getByTestId('obx-program-stopped').locator('h1').innerText(), text(en, 'shell.hostStopped.title'));
    const shown = await bodyText();
    for (const secret of [TITLE, USERNAME, text(en, 'sync.status.localOnline')]) assert.ok(!shown.includes(secret), `${secret} still shown`);
    assert.equal(await page.getByTestId('asset-row').count(), 0);
    await shot('after');
    assert.deepEqual(program.pageErrors, []);
  });
});
