// End-to-end: the vault chrome around the default vault in browser mode. Screenshots at phone and
// desktop widths go to artifacts/chrome/; the shortcuts are driven from the keyboard only.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openProgram } from './server.mjs';
import { animationsDone, settled, until, within } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';

describe('vault chrome', () => {
  let program;
  let page;
  let url;

  before(async () => {
    program = await openProgram('chrome');
    page = program.page;
    url = (await program.server.address).url;
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
    // The page's last key press: did the chrome take it (default prevented)?
    await page.addInitScript(() => {
      window.addEventListener('keydown', (event) => {
        window.__obxLastKey = { key: event.key, prevented: event.defaultPrevented };
      });
    });
    await openAgain(() => page.reload());
  });

  after(() => program?.close());

  const shot = (name, target = page) => target.screenshot({ path: path.join(program.shots, `${name}.png`) });
  const sidebar = (target = page) => target.getByTestId('obx-sidebar');
  const collapsed = async (target = page) => sidebar(target).getAttribute('data-sidebar-collapsed');
  const focusedId = () => page.evaluate(() => document.activeElement?.id ?? '');
  const lastKey = () => page.evaluate(() => window.__obxLastKey);
  const pathname = () => new URL(page.url()).pathname;

  // A reload or a typed address is the page going away, which locks the vault: open the default vault
  // again from the unlock screen.
  async function openAgain(navigate, target = page) {
    await navigate();
    await target.getByTestId('obx-entry-open-default').click({ timeout: 30_000 });
    await target.locator(SHELL).waitFor({ timeout: 30_000 });
  }


  async function press(keys, wantPath) {
    await page.keyboard.press(keys);
    if (wantPath) await page.waitForURL(`**${wantPath}`);
    return lastKey();
  }

  it('shows the sidebar at 1280 px, expanded and collapsed, and keeps the choice over a reload', async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await collapsed(), 'false');
    for (const id of ['obx-nav-dashboard', 'obx-nav-assets', 'obx-nav-contacts', 'obx-nav-inbox', 'obx-nav-settings']) {
      assert.equal(await page.getByTestId(id).count(), 1, id);
    }
    // Programs are off in a fresh vault; the developer entry belongs to non-production builds.
    assert.equal(await page.getByTestId('obx-nav-issuances').count(), 0);
    assert.equal(await page.getByTestId('obx-nav-dev-tools').count(), 1);
    assert.equal(await page.getByTestId('obx-nav-dashboard').getAttribute('aria-current'), 'page');
    assert.equal(await page.getByTestId('obx-nav-assets').getAttribute('aria-keyshortcuts'), 'Control+2');
    assert.equal(await page.getByTestId('obx-sync-status').getAttribute('data-status'), 'localOnline');
    assert.equal(await page.getByTestId('obx-nav-bottom').count(), 0);
    await shot('1280-sidebar-expanded');

    await page.getByTestId('obx-sidebar-rail-toggle').click();
    assert.equal(await collapsed(), 'true');
    assert.equal(await page.getByTestId('obx-sidebar-rail-toggle').getAttribute('aria-pressed'), 'true');
    await shot('1280-sidebar-collapsed');

    await openAgain(() => page.reload());
    assert.equal(await collapsed(), 'true');
  });

  it('follows a change made in a second tab live', async () => {
    const second = await page.context().newPage();
    // The engine commands of the second tab pass through the test, which sends them on and waits for
    // the answers: also the last one (its lock as it goes away), if the tab sent it at all.
    const fromSecond = [];
    await second.route('**/ipc/invoke', async (route) => {
      const answered = route.fetch().then(
        (response) => route.fulfill({ response }).catch(() => undefined),
        () => route.abort().catch(() => undefined),
      );
      fromSecond.push(answered);
      await answered;
    });
    try {
      await second.goto(url);
      await second.locator(SHELL).waitFor({ timeout: 30_000 });
      assert.equal(await collapsed(second), 'true');
      await second.getByTestId('obx-sidebar-rail-toggle').click();
      assert.equal(await collapsed(second), 'false');
      await until(async () => (await collapsed()) === 'false', 'the first tab to expand');
      await second.getByTestId('obx-sidebar-rail-toggle').click();
      await until(async () => (await collapsed()) === 'true', 'the first tab to collapse');
    } finally {
      await second.close();
    }
    // The second tab going away hides a page of the vault, which locks it once its last request
    // arrives, and that request may come after the tab is gone. The first tab starts over the same
    // way whatever came first: a reload locks, and the vault is opened again.
    await within(Promise.all(fromSecond), 30_000);
    await openAgain(() => page.reload());
    await page.getByTestId('obx-sidebar-rail-toggle').click();
    assert.equal(await collapsed(), 'false');
  });

  it('starts with the skip link, which moves the focus to the main region', async () => {
    await openAgain(() => page.goto(new URL('/dashboard', url).href));
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'obx-skip-link');
    await page.keyboard.press('Enter');
    assert.equal(await focusedId(), 'vault-main');
  });

  it('navigates with Mod+1 to Mod+4 and Mod+, and leaves Mod+5 alone while programs are off', async () => {
    assert.deepEqual(await press('Control+2', '/assets'), { key: '2', prevented: true });
    assert.equal((await press('Control+3', '/contacts')).prevented, true);
    assert.equal((await press('Control+4', '/inbox')).prevented, true);
    assert.equal(await page.getByTestId('obx-nav-inbox').getAttribute('aria-current'), 'page');
    assert.equal((await press('Control+1', '/dashboard')).prevented, true);
    assert.equal((await press('Meta+2', '/assets')).prevented, true);
    assert.equal((await press('Control+Comma', '/settings/general/display')).prevented, true);
    assert.equal(await page.getByTestId('obx-appbar').getAttribute('data-variant'), 'settings');
    assert.equal(await page.getByTestId('obx-settings-lock').count(), 1);
    // From 1,024 px the breadcrumb replaces the back link.
    assert.equal(await page.getByTestId('obx-settings-breadcrumb').isVisible(), true);
    assert.equal(await page.getByTestId('obx-nav-back').count(), 0);
    assert.equal(await page.getByTestId('obx-nav-settings').getAttribute('aria-current'), 'page');
    await shot('1280-settings');
    assert.equal((await press('Control+1', '/dashboard')).prevented, true);

    assert.deepEqual(await press('Control+5'), { key: '5', prevented: false });
    await settled(page);
    assert.equal(pathname(), '/dashboard');
  });

  it('inside a text field Mod+2 does nothing and Mod+Shift+L locks', async () => {
    // A field of the page's own (no vault page has one yet).
    await page.evaluate(() => {
      const field = document.createElement('input');
      field.id = 'e2e-field';
      document.getElementById('vault-main')?.prepend(field);
    });
    await page.locator('#e2e-field').focus();
    assert.deepEqual(await press('Control+2'), { key: '2', prevented: false });
    await settled(page);
    assert.equal(pathname(), '/dashboard');
    assert.equal(await focusedId(), 'e2e-field');

    const locked = await press('Control+Shift+L', '/unlock');
    assert.equal(locked.prevented, true);
    assert.equal(await page.locator(SHELL).count(), 0);

    await page.getByTestId('obx-entry-open-default').click();
    await page.locator(SHELL).waitFor({ timeout: 30_000 });
  });

  it('at 375 px shows the bottom bar and the profile sheet, which Escape closes', async () => {
    await page.setViewportSize({ width: 375, height: 760 });
    await openAgain(() => page.goto(new URL('/dashboard', url).href));
    assert.equal(await sidebar().count(), 0);
    const bottom = page.getByTestId('obx-nav-bottom');
    assert.equal(await bottom.getAttribute('data-compact'), 'false');
    // The bar's destinations follow the vault's features, which the page reads after the shell shows.
    await bottom.getByTestId('obx-nav-assets').waitFor();
    assert.equal(await bottom.getByTestId('obx-nav-dashboard').count(), 0);
    assert.equal(await page.getByTestId('obx-appbar-home').isVisible(), true);
    await shot('375-dashboard');

    await page.getByTestId('obx-nav-profile').focus();
    await page.keyboard.press('Enter');
    const sheet = page.getByTestId('obx-profile-sheet');
    await sheet.waitFor();
    assert.equal(await page.getByTestId('obx-nav-profile').getAttribute('aria-expanded'), 'true');
    for (const id of ['obx-appbar-more-settings', 'obx-appbar-more-getting-started', 'obx-appbar-more-backup']) {
      assert.equal(await sheet.getByTestId(id).count(), 1, id);
    }
    assert.equal(await sheet.getByTestId('obx-appbar-more-sync').count(), 0);
    await animationsDone(sheet);
    await shot('375-profile-sheet');

    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    assert.equal(await focusedId(), 'obx-nav-profile');
  });

  it('compacts the bottom bar with extra-large text at 359 px', async () => {
    await page.evaluate(() => localStorage.setItem('obx-ui-text-scale', 'extraLarge'));
    await page.setViewportSize({ width: 359, height: 760 });
    await openAgain(() => page.reload());
    const bottom = page.getByTestId('obx-nav-bottom');
    assert.equal(await bottom.getAttribute('data-compact'), 'true');
    // The labels stay for assistive technology only.
    const label = bottom.getByTestId('obx-nav-assets').locator('span').first();
    assert.equal(await label.evaluate((el) => el.classList.contains('sr-only')), true);
    await shot('359-extra-large-text');
    await page.evaluate(() => localStorage.setItem('obx-ui-text-scale', 'default'));
    assert.deepEqual(program.pageErrors, []);
  });
});
