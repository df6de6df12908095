// Runs the end-to-end files (all *.test.mjs here, or those named as arguments) with node's test
// runner, several files at a time. Each file starts its own program on its own data folder and its
// own Chromium (whose clipboard is its own), writes its screenshots to a folder no other file
// touches, and the program serves on a port the system picks: the files do not depend on each other.
// They share the session's keyring (items named by vault) and the harness pages, built once.
//
// How many run at once follows the cores this process may use (taskset and cgroup limits included):
// one more file than cores, since a file also waits (on its program's engine, which works one
// command at a time, and on Chromium), at most MAX_CONCURRENCY; OBX_E2E_CONCURRENCY overrides it.
// The files that took longest in the last complete run start first (artifacts/file-times.json;
// without it, the ones known to be long), so that no long file is left to run alone at the end. A
// file that does not finish within FILE_TIMEOUT_MS fails; shortly before, it prints where it stands.
// The output is node's usual per-step listing, each file's report in one block (with what a failed step left
// to read: see server.mjs), and each file's time before the closing counts.
//
// A file that fails runs once more, alone, after the others (at most MAX_RETRIED_FILES of them;
// OBX_E2E_RETRY=0 turns this off): a few steps depend on Chromium and the desktop session under
// load and have failed once in a long while. The run passes only if that second run passes; the
// first failure's report stays in the output above it, and the closing line names the files.
import { spawn } from 'node:child_process';
import { availableParallelism, tmpdir } from 'node:os';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { Transform } from 'node:stream';
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = path.join(here, 'artifacts');
const timesFile = path.join(artifacts, 'file-times.json');
const MAX_CONCURRENCY = 6;
const FILE_TIMEOUT_MS = 15 * 60_000;
const MAX_RETRIED_FILES = 3;
// Without the times of a previous run: the files that take longest, longest first.
const KNOWN_LONG = ['assets.test.mjs', 'assets-edit.test.mjs', 'settings.test.mjs', 'security.test.mjs', 'editor.test.mjs'];

function concurrencyFor(fileCount) {
  const asked = Number.parseInt(process.env.OBX_E2E_CONCURRENCY ?? '', 10);
  const wanted = Number.isInteger(asked) && asked > 0 ? asked : Math.min(availableParallelism() + 1, MAX_CONCURRENCY);
  return Math.max(1, Math.min(wanted, fileCount));
}

async function previousTimes() {
  try {
    return JSON.parse(await readFile(timesFile, 'utf8'));
  } catch {
    return {};
  }
}

const named = process.argv.slice(2);
const names = named.length > 0 ? named.map((file) => path.basename(file)) : (await readdir(here)).filter((file) => file.endsWith('.test.mjs'));
const times = await previousTimes();
const rank = (name) => times[name] ?? (KNOWN_LONG.includes(name) ? 1e9 - KNOWN_LONG.indexOf(name) : 0);
names.sort((a, b) => rank(b) - rank(a) || a.localeCompare(b));
const files = names.map((name) => path.join(here, name));
const concurrency = concurrencyFor(files.length);

// Per file: its time and whether it passed, from the runner's own events (a file is a test of the
// root whose name is its path, and reports only its completion).
const finished = new Map();
const started = Date.now();
const timing = new Transform({
  objectMode: true,
  transform(event, _encoding, done) {
    const { type, data } = event;
    if (type === 'test:fail') process.exitCode = 1;
    if (type === 'test:complete' && data.nesting === 0 && data.file && data.name === data.file) {
      finished.set(path.basename(data.file), { ms: data.details.duration_ms, ok: data.details.passed ?? !data.details.error });
    }
    // The closing counts come as the root's diagnostics: the per-file times go just before them.
    if (type === 'test:diagnostic' && data.nesting === 0 && !data.file && !this.timesShown) {
      this.timesShown = true;
      for (const line of timesReport()) this.push({ type: 'test:diagnostic', data: { nesting: 0, message: line } });
    }
    done(null, event);
  },
});

function timesReport() {
  const rows = [...finished].sort((a, b) => b[1].ms - a[1].ms);
  const width = Math.max(0, ...rows.map(([name]) => name.length));
  return [
    `files ${files.length}, ${concurrency} at a time (${availableParallelism()} cores), ${((Date.now() - started) / 1000).toFixed(1)} s in all`,
    ...rows.map(([name, { ms, ok }]) => `${ok ? ' ' : '✖'} ${name.padEnd(width)} ${(ms / 1000).toFixed(1).padStart(6)} s`),
  ];
}

// What the files of this run share: a folder for what is built once for all of them (see
// harness.mjs), and the time limit, which a file's own watchdog reads to report where it stands.
const shared = await mkdtemp(path.join(tmpdir(), 'obx-e2e-run-'));
process.env.OBX_E2E_SHARED_DIR = shared;
process.env.OBX_E2E_FILE_TIMEOUT_MS = String(FILE_TIMEOUT_MS);

const stream = run({ files, concurrency, timeout: FILE_TIMEOUT_MS });
stream.on('end', async () => {
  await rm(shared, { recursive: true, force: true });
  // Only a complete run sets the order of the next one.
  if (finished.size === files.length && named.length === 0) {
    await mkdir(artifacts, { recursive: true });
    const next = Object.fromEntries([...finished].map(([name, { ms }]) => [name, Math.round(ms)]));
    await writeFile(timesFile, `${JSON.stringify(next, null, 2)}\n`);
  }
});

async function retryFailedFiles() {
  if (process.env.OBX_E2E_RETRY === '0') return;
  // A file with no completion event (it was cut off) counts as failed too.
  const failed = names.filter((name) => !finished.get(name)?.ok);
  // More than a few failing files is not a flake: that run stands as it is.
  if (failed.length === 0 || failed.length > MAX_RETRIED_FILES) return;
  console.log(`\n== failed at the first run: ${failed.join(', ')}; running ${failed.length === 1 ? 'it' : 'them'} once more, one at a time`);
  // Each file keeps its own time limit in the second run too, so this wait is bounded.
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), ...failed], {
    stdio: 'inherit',
    env: { ...process.env, OBX_E2E_RETRY: '0', OBX_E2E_CONCURRENCY: '1' },
  });
  const status = await new Promise((resolve) => {
    child.on('error', (error) => resolve(error.message));
    child.on('exit', (code, signal) => resolve(code ?? signal));
  });
  console.log(`== the second run of ${failed.join(', ')}: ${status === 0 ? 'passed' : `failed (${status})`}`);
  process.exitCode = status === 0 ? 0 : 1;
}
const report = stream.pipe(timing).pipe(new spec());
report.pipe(process.stdout);
// Once the first run's report is written out.
report.on('end', () => {
  if (process.exitCode === 1) void retryFailedFiles();
});
