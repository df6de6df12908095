// End-to-end: the record list over 10,000 records made through the engine (the CSV import's batch
// command, the quickest way in for many records; made before the page is opened). Jumps of the scroll position draw the rows of where
// the list jumped to: End shows the last record, Home the first again, and the scroll bar dragged to the
// middle rows around the 5,000th. How long each jump took to draw goes to artifacts/long-list/timings.json
// and the runner's output (measured, not asserted: a loaded machine only makes it slower). Screenshots go to artifacts/long-list/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifacts, invokeEngine, launchChromium, startServer, stopServer } from './server.mjs';
import { countPendingInvokes, until } from './waits.mjs';

const SHELL = '[data-obx-vault-shell]';
const RECORDS = 10_000;
const BATCH = 1_000;
// The list shows the newest change first: the last record made is the first row.
const title = (n) => `Record ${String(n).padStart(5, '0')}`;

describe('record list of 10,000 records', () => {
  let server;
  let address;
  let browser;
  let page;
  let dataDir;
  const shots = path.join(artifacts, 'long-list');
  const pageErrors = [];
  const timings = {};

  // The records are made before any page is open: a page would be sent the list's state after each of
  // them. The default vault is made and opened through the engine as the first page would.
  before(async () => {
    await rm(shots, { recursive: true, force: true });
    await mkdir(shots, { recursive: true });
    dataDir = await mkdtemp(path.join(tmpdir(), 'obx-e2e-long-list-'));
    server = startServer(dataDir);
    address = await server.address;
    const call = (cmd, args = {}) => invokeEngine(address, cmd, args);
    const provisioned = await call('vaults.ensureDefaultVaultProvision', {});
    assert.equal(provisioned?.session?.unlocked, true);
    const started = Date.now();
    let batchId;
    for (let from = 1; from <= RECORDS; from += BATCH) {
      const drafts = [];
      for (let n = from; n < from + BATCH && n <= RECORDS; n++) {
        drafts.push({ rowNumber: n, category: 'note', title: title(n), payload: { body: `body ${n}` }, selected: true, warnings: [] });
      }
      const answer = await call('csvImport.importDrafts', batchId ? { batchId, drafts } : { preset: 'generic-note', drafts });
      batchId = answer.batchId;
      assert.deepEqual(answer.errors, []);
    }
    const result = await call('csvImport.finishImport', { batchId, cancelled: false });
    assert.equal(result.importedCount, RECORDS);
    timings.makeRecordsMs = Date.now() - started;

    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await countPendingInvokes(context);
    page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(address.url);
    // A fresh page over the open default vault lands on the vault, or on the entry screen that opens it.
    const entry = '[data-testid="obx-entry-open-default"]';
    await page.waitForSelector(`${SHELL}, ${entry}`, { timeout: 60_000 });
    if ((await page.locator(SHELL).count()) === 0) {
      await page.locator(entry).click();
      await page.locator(SHELL).waitFor({ timeout: 60_000 });
    }
    await page.getByTestId('obx-nav-assets').click();
    await page.waitForURL('**/assets');
    await until(async () => /^Showing 1–\d+ of 10,000$/.test(await page.getByTestId('asset-list-range').innerText()), 'the first rows');
    await page.getByTestId('asset-row').first().waitFor();
  });

  after(async () => {
    await writeFile(path.join(shots, 'timings.json'), `${JSON.stringify(timings, null, 2)}\n`).catch(() => undefined);
    process.stdout.write(`long list timings: ${JSON.stringify(timings)}\n`);
    await browser?.close();
    if (server) {
      await stopServer(server.child);
      await writeFile(path.join(shots, 'program.log'), server.log()).catch(() => undefined);
    }
    if (dataDir) await rm(dataDir, { recursive: true, force: true });
  });

  const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });

  // The titles of the rows that are inside the list's viewport, top first.
  const rowsInView = () =>
    page.evaluate(() => {
      const list = document.querySelector('[data-testid="asset-list"]');
      const box = list.getBoundingClientRect();
      return [...list.querySelectorAll('[data-testid="asset-row"]')]
        .filter((row) => {
          const r = row.getBoundingClientRect();
          return r.bottom > box.top && r.top < box.bottom;
        })
        .map((row) => row.querySelector('[data-testid="asset-row-title"]').textContent.trim());
    });
  const numbers = (titles) => titles.map((t) => Number(t.replace('Record ', '')));

  // Runs `move` (a key, the scroll bar), then checks on every frame until `shows` holds in the page,
  // for at most `timeout` ms; answers the milliseconds it took.
  async function jump(move, [shows, arg], what, timeout = 30_000) {
    const started = Date.now();
    await move();
    await page.waitForFunction(shows, arg, { polling: 'raf', timeout }).catch((err) => {
      throw new Error(`${what}: not drawn within ${timeout} ms (${err.message.split('\n')[0]})`);
    });
    return Date.now() - started;
  }
  // A check run in the page (with its argument): the row titled `wanted` is in the list's viewport.
  const inView = (wanted) => [
    (title) => {
      const list = document.querySelector('[data-testid="asset-list"]');
      const box = list.getBoundingClientRect();
      return [...list.querySelectorAll('[data-testid="asset-row"]')].some((row) => {
        const r = row.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom && row.querySelector('[data-testid="asset-row-title"]').textContent.trim() === title;
      });
    },
    wanted,
  ];

  it('End shows the last record', async () => {
    await page.getByTestId('asset-list').focus();
    timings.endMs = await jump(() => page.keyboard.press('End'), inView(title(1)), 'the last record after End');
    assert.match(await page.getByTestId('asset-list-range').innerText(), /–10,000 of 10,000$/);
    await shot('end');
  });

  it('Home shows the first record again', async () => {
    timings.homeMs = await jump(() => page.keyboard.press('Home'), inView(title(RECORDS)), 'the first record after Home');
    assert.match(await page.getByTestId('asset-list-range').innerText(), /^Showing 1–/);
    await shot('home');
  });

  it('the scroll bar dragged to the middle shows the rows around the 5,000th', async () => {
    const move = () =>
      page.evaluate(() => {
        const list = document.querySelector('[data-testid="asset-list"]');
        list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
      });
    const around = () => {
      const list = document.querySelector('[data-testid="asset-list"]');
      const box = list.getBoundingClientRect();
      const shown = [...list.querySelectorAll('[data-testid="asset-row"]')].filter((row) => {
        const r = row.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      });
      return shown.length > 3 && shown.every((row) => /^Record 0?(49[89]\d|50[01]\d)$/.test(row.querySelector('[data-testid="asset-row-title"]').textContent.trim()));
    };
    timings.middleMs = await jump(move, [around, null], 'the rows around the 5,000th');
    const shown = numbers(await rowsInView());
    assert.ok(shown.every((n) => Math.abs(n - 5_000) <= 20), `rows in view: ${shown.join(', ')}`);
    assert.match(await page.getByTestId('asset-list-range').innerText(), /^Showing 4,9\d\d–5,0\d\d of 10,000$|^Showing 5,0\d\d–5,0\d\d of 10,000$/);
    await shot('middle');
    assert.deepEqual(pageErrors, []);
  });
});
