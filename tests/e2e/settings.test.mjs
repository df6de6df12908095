// End-to-end: the settings pages in browser mode on a fresh data folder. The section navigation at
// phone width from the keyboard only and at desktop width, the language and feature switches, the
// threshold flag following the vault, the shortcut conflicts and the updates section against a
// loopback release server (the updater's test build, whose releases the test key under tests/updater/
// signs). Screenshots go to artifacts/settings/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFile, mkdtemp, readFile, rm, stat, writeFile, chmod } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifacts, catalogue, openProgram, repo, text, updaterTestBinary } from './server.mjs';
import { until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';


// A typed address is the page going away, which locks the vault: open the default vault again; the
// unlock returns to the address.
async function visit(program, pathname) {
  const { origin } = await program.server.address;
  await program.page.goto(new URL(pathname, origin).href);
  await program.page.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
  await program.page.locator(SHELL).waitFor({ timeout: 30_000 });
}

describe('settings', () => {
  let program;
  let page;
  let en;
  let de;

  before(async () => {
    program = await openProgram('settings', { grantEngineCommands: ['session.enableDefaultVaultMasterPassword'] });
    page = program.page;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    [en, de] = await Promise.all([catalogue('en'), catalogue('de')]);
  });

  after(() => program?.close());

  const shot = (name) => page.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const active = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName);
  const inDrawer = () =>
    page.evaluate(() => Boolean(document.querySelector('[data-testid="obx-settings-nav-drawer"]')?.contains(document.activeElement)));

  it('lands /settings and /settings/ on the display section', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await visit(program, '/settings');
    await page.waitForURL('**/settings/general/display');
    await page.getByTestId('obx-settings-section-display').waitFor();
    await visit(program, '/settings/');
    await page.waitForURL('**/settings/general/display');
  });

  it('opens the drawer at 375 px from the keyboard: focus moves in, Tab wraps, Escape returns focus', async () => {
    await page.setViewportSize({ width: 375, height: 760 });
    await until(async () => (await page.getByTestId('obx-settings-layout').getAttribute('data-width')) === 'narrow', 'narrow');
    assert.equal(await page.getByTestId('obx-settings-nav-column').count(), 0);
    // Keyboard only: Tab until the toggle has the focus.
    await page.evaluate(() => document.body.focus());
    for (let i = 0; i < 60 && (await active()) !== 'obx-settings-nav-toggle'; i++) await page.keyboard.press('Tab');
    assert.equal(await active(), 'obx-settings-nav-toggle');
    await page.keyboard.press('Enter');
    await page.getByTestId('obx-settings-nav-drawer').waitFor();
    await until(inDrawer, 'focus inside the drawer');
    assert.equal(await active(), 'obx-settings-nav-close');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx-settings-nav-open')), 'true');
    await shot('375-drawer-open');

    const count = await page.evaluate(
      () =>
        [...document.querySelectorAll('[data-testid="obx-settings-nav-drawer"] a[href], [data-testid="obx-settings-nav-drawer"] button:not([disabled])')].filter(
          (el) => el.getClientRects().length > 0,
        ).length,
    );
    for (let i = 0; i < count; i++) await page.keyboard.press('Tab');
    assert.equal(await active(), 'obx-settings-nav-close', 'Tab from the last entry wraps to the first');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await inDrawer(), true, 'Shift+Tab from the first stays inside');
    await page.keyboard.press('Escape');
    await page.getByTestId('obx-settings-nav-drawer').waitFor({ state: 'detached' });
    assert.equal(await active(), 'obx-settings-nav-toggle');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('obx-settings-nav-open')), 'false');
    await shot('375-drawer-closed');

    // Choosing an entry closes the drawer too.
    await page.keyboard.press('Enter');
    await until(inDrawer, 'focus inside the drawer again');
    await page.getByTestId('obx-settings-nav-group-platform').click();
    await page.getByTestId('obx-settings-nav-entry-nativeMenu').click();
    await page.waitForURL('**/settings/platform/nativeMenu');
    await page.getByTestId('obx-settings-nav-drawer').waitFor({ state: 'detached' });
  });

  it('shows and hides the side column with the toggle at 900 px', async () => {
    await page.setViewportSize({ width: 900, height: 760 });
    const toggle = page.getByTestId('obx-settings-nav-toggle');
    await until(async () => (await page.getByTestId('obx-settings-layout').getAttribute('data-width')) === 'medium', 'medium');
    assert.equal(await page.getByTestId('obx-settings-nav-column').count(), 0);
    assert.equal(await toggle.textContent(), text(en, 'settings.sectionNav.toggle'));
    await toggle.click();
    await page.getByTestId('obx-settings-nav-column').waitFor();
    assert.equal(await page.getByTestId('obx-settings-nav-drawer').count(), 0);
    assert.equal(await toggle.textContent(), text(en, 'settings.sectionNav.toggleHide'));
    await shot('900-side-column');
    await toggle.click();
    await page.getByTestId('obx-settings-nav-column').waitFor({ state: 'detached' });
  });

  it('draws the permanent column and the breadcrumb at 1280 px', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId('obx-settings-nav-column').waitFor();
    assert.equal(await page.getByTestId('obx-settings-nav-toggle').count(), 0);
    assert.equal(await page.getByTestId('obx-settings-breadcrumb').isVisible(), true);
    const nav = page.getByTestId('obx-settings-nav-column');
    // One group expanded: the active category's.
    assert.equal(await nav.getByTestId('obx-settings-nav-group-platform').getAttribute('aria-expanded'), 'true');
    assert.equal(await nav.getByTestId('obx-settings-nav-group-general').getAttribute('aria-expanded'), 'false');
    assert.equal(await nav.getByTestId('obx-settings-nav-entry-nativeMenu').getAttribute('aria-current'), 'page');
    // Without a threshold vault, recovery is one entry leading to the backup section.
    assert.equal(await nav.getByTestId('obx-settings-nav-entry-backup').textContent(), text(en, 'settings.tabs.recovery'));
    await nav.getByTestId('obx-settings-nav-group-general').click();
    assert.equal(await nav.getByTestId('obx-settings-nav-group-platform').getAttribute('aria-expanded'), 'false');
    await nav.getByTestId('obx-settings-nav-entry-display').click();
    await page.waitForURL('**/settings/general/display');
    await shot('1280-column-breadcrumb');
  });

  it('switches to German from the language select with the saved toast', async () => {
    await page.getByTestId('obx-settings-locale-select').selectOption('de');
    await page.getByText(text(de, 'ephemeral.settings.saved')).first().waitFor();
    await page.getByText(text(de, 'settings.sectionNav.title')).first().waitFor();
    assert.equal(await page.getByTestId('obx-settings-nav-group-general').locator('span').first().textContent(), text(de, 'settings.tabs.general'));
    await shot('1280-german');
    await page.getByTestId('obx-settings-locale-select').selectOption('en');
    await page.getByText(text(en, 'settings.sectionNav.title')).first().waitFor();
  });

  it('hides a switched-off feature section, and its bookmarked address leads to the switch', async () => {
    await visit(program, '/settings/preferences/previewFeatures');
    const tags = page.getByTestId('obx-settings-feature-tags');
    await tags.waitFor();
    // The general group lists the tags section while the feature is on.
    await page.getByTestId('obx-settings-nav-group-general').click();
    const entry = page.getByTestId('obx-settings-nav-entry-tags');
    if (!(await tags.isChecked())) await tags.check();
    await entry.waitFor();
    await tags.uncheck();
    await until(async () => (await entry.count()) === 0, 'tags gone from the navigation');
    assert.equal(await page.getByTestId('obx-settings-nav-entry-templates').count(), 1);
    await shot('1280-preview-features-tags-off');

    await visit(program, '/settings/general/tags');
    await page.waitForURL('**/settings/preferences/previewFeatures');
    await page.getByTestId('obx-settings-section-previewFeatures').waitFor();
    await page.getByTestId('obx-settings-feature-tags').check();
    await page.getByTestId('obx-settings-nav-group-general').click();
    await entry.waitFor();
    await entry.click();
    await page.waitForURL('**/settings/general/tags');
  });

  it('shows a shortcut conflict the host reports, until the switch is turned off and on', async () => {
    await visit(program, '/settings/platform/shortcuts');
    await page.getByTestId('obx-settings-section-shortcuts').waitFor();
    assert.equal(await page.getByTestId('obx-settings-shortcut-conflict-warning').count(), 0);
    const { origin, token } = await program.server.address;
    const emit = async (payload) => {
      const response = await fetch(new URL('/ipc/emit', origin), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ event: 'obx-global-shortcut-error', payload }),
      });
      assert.equal(response.status, 200);
    };
    await emit({ action: 'lock' });
    await page.getByTestId('obx-settings-shortcut-lock-conflict').waitFor();
    assert.equal(
      await page.getByTestId('obx-settings-shortcut-lock-conflict').textContent(),
      text(en, 'settings.platform.globalShortcuts.lockConflict').replace('{shortcut}', 'Ctrl+Shift+L'),
    );
    await page.getByTestId('obx-settings-shortcut-conflict-warning').waitFor();
    assert.equal(await page.getByTestId('obx-settings-shortcut-search-conflict').count(), 0);
    await shot('1280-shortcut-conflict');

    const lock = page.getByTestId('obx-settings-shortcut-lock');
    await lock.uncheck();
    await until(async () => (await page.getByTestId('obx-settings-shortcut-lock-conflict').count()) === 0, 'conflict cleared');
    await until(async () => !(await lock.isDisabled()), 'switch enabled');
    await lock.check();
    await until(async () => !(await lock.isDisabled()), 'switch enabled again');
    assert.equal(await page.getByTestId('obx-settings-shortcut-conflict-warning').count(), 0);
    const stored = await program.invoke('device.readPreferences', { keys: ['obx-desktop-global-lock-shortcut'] });
    assert.equal(stored['obx-desktop-global-lock-shortcut'], 'true');
  });
  it('lists only the permissions the desktop program has, with the footnote', async () => {
    await visit(program, '/settings/general/permissions');
    const section = page.getByTestId('obx-settings-section-permissions');
    await section.getByText(text(en, 'settings.permissions.host.footnote')).waitFor();
    await section.getByText(text(en, 'settings.permissions.host.description')).waitFor();
    assert.equal(await page.getByTestId('obx-settings-permission-persistentStorage').count(), 0);
    assert.equal(await page.getByTestId('obx-settings-permission-location').count(), 0);
    const rows = await page.locator('[data-testid^="obx-settings-permission-"][data-state]').count();
    const none = await page.getByTestId('obx-settings-permissions-none').count();
    assert.ok(rows > 0 || none === 1, 'rows, or the text for no supported permission');
    await shot('1280-permissions');
  });

  it('enables an optional template pack and disables it again', async () => {
    await visit(program, '/settings/general/templates');
    await page.getByTestId('obx-settings-section-templates').waitFor();
    const packs = await program.invoke('templates.listTemplatePacks');
    const pack = packs.find((p) => p.recommended && !p.settingsSection) ?? packs.find((p) => !p.settingsSection);
    assert.ok(pack, 'an optional pack is provided');
    const row = page.getByTestId(`obx-settings-pack-${pack.packId}`);
    const action = page.getByTestId(`obx-settings-pack-action-${pack.packId}`);
    await row.waitFor();
    assert.equal(await action.textContent(), text(en, 'settings.templates.enable'));
    assert.equal(await page.getByTestId(`obx-settings-pack-recommended-${pack.packId}`).count(), pack.recommended ? 1 : 0);
    await action.click();
    await until(async () => (await action.textContent()) === text(en, 'settings.templates.disable'), 'Disable');
    assert.equal(await page.getByTestId(`obx-settings-pack-recommended-${pack.packId}`).count(), 0);
    await shot('1280-templates-pack-enabled');
    await action.click();
    await until(async () => (await action.textContent()) === text(en, 'settings.templates.enable'), 'Enable again');
  });

  it('follows the threshold flag when the default vault gets a master password, without a reload', async () => {
    // Last: from here on the vault opens with its master password only.
    const nav = page.getByTestId('obx-settings-nav-column');
    assert.equal(await nav.getByTestId('obx-settings-nav-group-recovery').count(), 0);
    const { vaultId } = await page.evaluate(async () => {
      const response = await fetch('/ipc/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${sessionStorage.getItem('obx:ipc-token')}` },
        body: JSON.stringify({ cmd: 'session.getSessionState', args: {} }),
      });
      return (await response.json()).result;
    });
    await page.evaluate(() => (window.__obxSamePage = true));
    await program.invoke('session.enableDefaultVaultMasterPassword', { vaultId, masterPassword: 'correct horse 42!' });
    await nav.getByTestId('obx-settings-nav-group-recovery').waitFor({ timeout: 10_000 });
    await nav.getByTestId('obx-settings-nav-group-recovery').click();
    for (const id of ['masterPassword', 'recoveryKit', 'backup']) {
      assert.equal(await nav.getByTestId(`obx-settings-nav-entry-${id}`).count(), 1, id);
    }
    assert.equal(await page.evaluate(() => window.__obxSamePage), true, 'the page was not reloaded');
    assert.deepEqual(program.pageErrors, []);
  });
});

// Releases for the updater's test build: latest.json and a package signed with the test key.
describe('app updates against a loopback release server', () => {
  const built = updaterTestBinary;
  let dir;
  let server;
  let base;
  let files = new Map();
  let program;
  let page;
  let en;

  function sign(name, body) {
    execFileSync('minisign', ['-S', '-s', path.join(repo, 'tests/updater/release.key'), '-m', path.join(dir, name), '-x', path.join(dir, `${name}.minisig`)], {
      stdio: 'ignore',
    });
    return body;
  }

  // A bad signature: the release key's signature of other bytes.
  async function release(version, { packageName = 'package', badSignature = false } = {}) {
    const signatureText = await readFile(path.join(dir, `${badSignature ? 'other' : packageName}.minisig`), 'utf8');
    const signature = Buffer.from(signatureText).toString('base64');
    files.set(
      '/latest.json',
      JSON.stringify({
        version,
        notes: 'Faster unlock and clearer errors.',
        pub_date: '2026-12-01T00:00:00Z',
        platforms: { 'linux-x86_64': { url: `${base}/${packageName}`, signature } },
      }),
    );
  }

  before(async () => {
    en = await catalogue('en');
    dir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-updates-'));
    server = http.createServer((request, response) => {
      const body = files.get(request.url);
      if (body === undefined) {
        response.writeHead(404).end('missing');
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${server.address().port}`;

    // The program runs from a copy that the package replaces. The package is a script that notes its
    // start and runs the test build again, so a restart into it shows.
    const copy = path.join(dir, 'obx-vault');
    await copyFile(built, copy);
    await chmod(copy, 0o755);
    const marker = path.join(dir, 'updated-program-started');
    const script = `#!/bin/sh\necho "$@" > '${marker}'\nexec '${built}' "$@"\n`;
    await writeFile(path.join(dir, 'package'), script);
    files.set('/package', sign('package', script));
    await writeFile(path.join(dir, 'other'), 'other bytes');
    sign('other', 'other bytes');

    program = await openProgram('settings-updates', { program: copy, env: { OBX_TEST_UPDATER_ENDPOINT: `${base}/latest.json` } });
    page = program.page;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    await visit(program, '/settings/platform/desktopUpdate');
    await page.getByTestId('obx-settings-section-desktopUpdate').waitFor();
  });

  after(async () => {
    await program?.close();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  const status = () => page.getByTestId('obx-settings-section-desktopUpdate').getAttribute('data-update-status');
  // Beside the other settings screenshots.
  const shot = (name) => page.screenshot({ path: path.join(artifacts, 'settings', `${name}.png`) });
  async function check(want) {
    await page.getByTestId('obx-settings-update-check').click();
    await until(async () => (await status()) === want, `state ${want}`);
  }

  it('shows the build version and finds the program up to date', async () => {
    // The page's build version is the one the updater compares: a release of it is not newer.
    const { version } = JSON.parse(await readFile(path.join(repo, 'web/package.json'), 'utf8'));
    assert.equal(
      (await page.getByTestId('obx-settings-update-version').textContent()).trim(),
      text(en, 'settings.platform.desktopUpdate.currentVersion').replace('{version}', version),
    );
    await release(version);
    await check('current');
    assert.equal(await page.getByTestId('obx-settings-update-current').textContent(), text(en, 'settings.platform.desktopUpdate.upToDate'));
    assert.equal(await page.getByTestId('obx-settings-update-install').count(), 0);
  });

  it('offers a newer version with its notes', async () => {
    await release('0.2.0');
    await check('available');
    assert.equal(
      await page.getByTestId('obx-settings-update-available').textContent(),
      text(en, 'settings.platform.desktopUpdate.available').replace('{version}', '0.2.0'),
    );
    assert.equal(await page.getByTestId('obx-settings-update-notes').textContent(), 'Faster unlock and clearer errors.');
    await shot('update-available');
  });

  it('ends in the error state when the server is unreachable', async () => {
    const saved = files;
    files = new Map();
    await check('error');
    assert.notEqual((await page.getByTestId('obx-settings-update-error').textContent()).trim(), '');
    files = saved;
  });

  it('refuses a package whose signature does not verify and keeps the program file', async () => {
    const copy = path.join(dir, 'obx-vault');
    const before = (await stat(copy)).size;
    await release('0.2.0', { badSignature: true });
    await check('available');
    await page.getByTestId('obx-settings-update-install').click();
    await until(async () => (await status()) === 'error', 'error state');
    assert.equal((await page.getByTestId('obx-settings-update-error').textContent()).trim(), "the update's signature does not verify");
    assert.equal((await stat(copy)).size, before);
    await shot('update-bad-signature');
  });

  it('installs a verified package with progress and restarts into it', async () => {
    await release('0.2.0');
    await check('available');
    // Every text the progress line shows, as the page draws it (the download of a small package may
    // show 100 % for a single frame before the restart).
    const progress = [];
    await page.exposeFunction('obxRecordUpdateProgress', (shown) => {
      if (shown && progress.at(-1) !== shown) progress.push(shown);
    });
    await page.evaluate(() => {
      const record = () => {
        const line = document.querySelector('[data-testid="obx-settings-update-progress"]');
        if (line) window.obxRecordUpdateProgress(line.textContent.trim());
      };
      new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const log = program.server.log;
    const servedBefore = (log().match(/obx-vault serving/g) ?? []).length;
    await page.getByTestId('obx-settings-update-install').click();
    const marker = path.join(dir, 'updated-program-started');
    await until(
      async () => (await stat(marker).catch(() => null)) && (log().match(/obx-vault serving/g) ?? []).length > servedBefore,
      'the updated program to start and serve',
    ).catch(() => undefined);
    assert.equal(await readFile(path.join(dir, 'obx-vault'), 'utf8'), await readFile(path.join(dir, 'package'), 'utf8'));
    assert.equal((await readFile(marker, 'utf8')).trim(), '--serve', 'the replaced program file ran');
    assert.ok((log().match(/obx-vault serving/g) ?? []).length > servedBefore, 'the restarted program serves again');
    assert.ok(progress.length > 0, 'progress was shown');
    assert.ok(progress.some((p) => /100/.test(p)), `progress reached 100 %: ${progress}`);
  });
});
