// A data folder holding one vault with a master password and no default vault, so each start of the
// program shows the unlock screen: for tests of what happens across an unlock. `open(extra)` starts
// the program (extra: startServer's options, such as launch arguments) with a Chromium page on its
// first page; `close()` ends both; `dispose()` also ends Chromium and removes the folder.
// `program` and `launch`: another way of starting the program (every start) and Chromium (say, inside
// another network namespace); with `invokeFromPage` the engine is called from the page (`invoke`), for a
// program this process cannot reach.
// Screenshots go to an emptied artifacts/<name>/ (`shots`), with the output of each start of the
// program (program.log), uncaught page errors to `pageErrors`.
import assert from 'node:assert/strict';
import { appendFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createPasswordVaultOnScreen } from './entry-steps.mjs';
import { artifacts, invokeEngine, invokeEngineFromPage, launchChromium, skippingOnboardingGuide, startServer, stopServer } from './server.mjs';
import { countPendingInvokes, settled } from './waits.mjs';

export async function lockedPasswordVault(name, password, { program, launch = launchChromium, invokeFromPage = false } = {}) {
  const vault = { shots: path.join(artifacts, name), pageErrors: [], dataDir: null, server: null, browser: null, page: null };
  vault.shot = (file) => vault.page.screenshot({ path: path.join(vault.shots, `${file}.png`), fullPage: true });
  // Chromium starts once, while the program first starts; each start of the program gets a fresh
  // context (no storage of the one before).
  let launched = null;
  vault.open = async (extra = {}) => {
    vault.server = startServer(vault.dataDir, { program, ...extra });
    launched ??= Promise.resolve(launch()).then(skippingOnboardingGuide);
    const [address] = await Promise.all([vault.server.address, launched.then((browser) => (vault.browser = browser))]);
    const context = await vault.browser.newContext({ viewport: { width: 1280, height: 800 } });
    await countPendingInvokes(context);
    vault.page = await context.newPage();
    vault.page.on('pageerror', (err) => vault.pageErrors.push(String(err)));
    await vault.page.goto(address.url);
    await vault.page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
  };
  vault.invoke = async (cmd, args = {}) => {
    const address = await vault.server.address;
    return invokeFromPage ? invokeEngineFromPage(vault.page, address, cmd, args) : invokeEngine(address, cmd, args);
  };
  vault.close = async () => {
    await vault.page?.context().close();
    vault.page = null;
    if (vault.server) {
      await stopServer(vault.server.child);
      await appendFile(path.join(vault.shots, 'program.log'), vault.server.log()).catch(() => undefined);
    }
    vault.server = null;
  };
  vault.dispose = async () => {
    await vault.close();
    await (vault.browser ?? (await launched?.catch(() => null)))?.close();
    vault.browser = null;
    if (vault.dataDir) await rm(vault.dataDir, { recursive: true, force: true });
  };
  vault.unlock = async () => {
    await vault.page.waitForURL('**/unlock');
    // The unlock screen has loaded what it shows (typing before that may be overtaken by it).
    await settled(vault.page);
    await vault.page.getByTestId('obx-entry-password').fill(password);
    await vault.page.getByTestId('obx-entry-submit').click();
  };

  await rm(vault.shots, { recursive: true, force: true });
  await mkdir(vault.shots, { recursive: true });
  vault.dataDir = await mkdtemp(path.join(tmpdir(), `obx-e2e-${name.replaceAll(path.sep, '-')}-`));
  try {
    await vault.open();
    const page = vault.page;
    await page.getByTestId('obx-dashboard-lock').click();
    await createPasswordVaultOnScreen(page, 'Locked', password);
    await page.getByTestId('obx-vault-chrome').waitFor();
    const address = await vault.server.address;
    const call = vault.invoke;
    const defaultVault = (await call('vaults.getVaultProfiles')).find((v) => v.vaultKind === 'default');
    assert.ok(defaultVault, 'the first start made a default vault');
    await call('vaults.deleteLocalVault', { vaultId: defaultVault.id });
    await vault.close();
  } catch (err) {
    await vault.dispose();
    throw err;
  }
  return vault;
}
