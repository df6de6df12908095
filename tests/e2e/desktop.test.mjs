// End-to-end: the page as the desktop host drives it, in browser mode. Host events are posted to
// /ipc/emit as the window would send them: focus loss blurs the open vault (also under reduced
// motion), tray actions act on the page, and the page going away locks the vault.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openProgram } from './server.mjs';
import { animationsDone, settled, until } from './waits.mjs';

const BLUR = 'vault-privacy-blur';

describe('desktop integration', () => {
  let program;
  let page;
  let origin;
  let token;

  before(async () => {
    program = await openProgram('desktop');
    page = program.page;
    const url = new URL(page.url());
    origin = url.origin;
    token = await page.evaluate(() => sessionStorage.getItem('obx:ipc-token'));
    await page.waitForURL(/\/dashboard$/);
  });

  after(async () => {
    await program?.close();
  });

  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });

  // What the host sends the page, through the bridge's page-event entry (as the window's events);
  // answers once the page has received it.
  const hostEmits = (event, payload = null) => program.emit(event, payload);

  async function invoke(cmd, args = {}) {
    const response = await fetch(`${origin}/ipc/invoke`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ cmd, args }),
    });
    return response.json();
  }

  const blurred = () => page.evaluate((name) => document.documentElement.classList.contains(name), BLUR);
  const bodyFilter = () => page.evaluate(() => getComputedStyle(document.body).filter);

  it('blurs on focus loss and hiding to the tray, unblurs on focus, also with reduced motion', async () => {
    await hostEmits('obx-window-blur');
    await page.waitForFunction((name) => document.documentElement.classList.contains(name), BLUR);
    // The blur's transition has run to its end.
    await animationsDone(page.locator('body'));
    await shot('blurred');
    assert.match(await bodyFilter(), /blur\(12px\)/);
    await hostEmits('obx-window-focus');
    await page.waitForFunction((name) => !document.documentElement.classList.contains(name), BLUR);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await hostEmits('obx-window-hide-to-tray');
    await page.waitForFunction((name) => document.documentElement.classList.contains(name), BLUR);
    assert.match(await bodyFilter(), /blur\(12px\)/);
    await shot('blurred-reduced-motion');
    await hostEmits('obx-window-focus');
    await page.waitForFunction((name) => !document.documentElement.classList.contains(name), BLUR);
    await page.emulateMedia({ reducedMotion: null });
    assert.equal(await blurred(), false);
  });

  it('runs tray actions; a locked navigate goes to unlock and is not replayed', async () => {
    await hostEmits('obx-tray-action', { action: 'navigate', path: '/inbox' });
    await page.waitForURL(/\/inbox$/);
    await hostEmits('obx-tray-action', { action: 'open-marketing', path: '/pricing' });
    await hostEmits('obx-tray-action', { action: 'navigate', path: 3 });
    await hostEmits('obx-tray-action', { action: 'new-asset' });
    await page.waitForURL(/\/assets$/);
    await shot('tray-new-asset');
    await hostEmits('obx-tray-action', { action: 'lock' });
    await page.waitForURL(/\/unlock$/);
    assert.equal((await invoke('session.getSessionState')).result.unlocked, false);
    await hostEmits('obx-tray-action', { action: 'navigate', path: '/inbox' });
    await settled(page);
    assert.match(page.url(), /\/unlock$/);
    await shot('tray-locked-navigate');
    // A locked vault is never blurred.
    await hostEmits('obx-window-blur');
    await settled(page);
    assert.equal(await blurred(), false);
  });

  it('closing the page locks the vault', async () => {
    const opened = await invoke('vaults.openDefaultVault', {
      vaultId: (await invoke('vaults.getVaultProfiles')).result[0].id,
    });
    assert.equal(opened.result?.session?.unlocked ?? (await invoke('session.getSessionState')).result.unlocked, true);
    await page.close({ runBeforeUnload: true });
    await until(async () => !(await invoke('session.getSessionState')).result.unlocked, 'the vault to lock', { timeout: 10_000 });
    assert.deepEqual(program.pageErrors, []);
  });
});
