// Harness pages: widgets mounted outside the router (harness/), built with web's own packages (the
// folder is copied next to web/src so that they resolve) and served from loopback.
//
// Under the runner (run.mjs), the files of one run share one build: the first file to ask builds
// into the run's shared folder (OBX_E2E_SHARED_DIR) while holding a lock folder there, the others
// wait for it; each file still serves the pages itself. A file run on its own builds its own copy.
import { execFile } from 'node:child_process';
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { here, repo } from './server.mjs';
import { until } from './waits.mjs';

const web = path.join(repo, 'web');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const BUILD_TIMEOUT_MS = 5 * 60_000;

// Builds the harness from a copy named `copyName` under web/ into `dist`; the copy goes afterwards.
async function build(copyName, dist) {
  const copy = path.join(web, copyName);
  await rm(copy, { recursive: true, force: true });
  try {
    await cp(path.join(here, 'harness'), copy, { recursive: true });
    await promisify(execFile)(
      path.join(web, 'node_modules/.bin/vite'),
      ['build', '--config', path.join(copy, 'vite.config.mjs'), '--outDir', dist, '--emptyOutDir'],
      { cwd: web },
    );
  } finally {
    await rm(copy, { recursive: true, force: true });
  }
}

// The built pages' folder: the run's shared one once built (by this file or another), or this
// file's own.
async function builtPages(copyName) {
  const shared = process.env.OBX_E2E_SHARED_DIR;
  if (!shared) {
    const own = await mkdtemp(path.join(tmpdir(), 'obx-e2e-harness-'));
    await build(copyName, own);
    return { dist: own, remove: () => rm(own, { recursive: true, force: true }) };
  }
  const dist = path.join(shared, 'harness');
  const outcome = path.join(shared, 'harness.outcome');
  let builder = true;
  try {
    await mkdir(path.join(shared, 'harness.lock'));
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
    builder = false;
  }
  if (builder) {
    try {
      await build(copyName, dist);
      await writeFile(outcome, 'built');
    } catch (err) {
      await writeFile(outcome, `failed: ${err.message}`);
      throw err;
    }
  } else {
    const said = await until(() => readFile(outcome, 'utf8').catch(() => ''), 'the harness build of another file', { timeout: BUILD_TIMEOUT_MS });
    if (said !== 'built') throw new Error(`the harness build of another file ${said}`);
  }
  return { dist, remove: async () => undefined };
}

// Serves the harness pages (built from a copy named `copyName` under web/ when this file builds
// them); answers the origin and close().
export async function serveHarness(copyName) {
  const { dist, remove } = await builtPages(copyName);
  const server = createServer(async (request, response) => {
    const file = path.join(dist, new URL(request.url, 'http://x').pathname.replace(/\/$/, '/index.html'));
    if (!file.startsWith(dist + path.sep)) return response.writeHead(403).end();
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}/`,
    close: async () => {
      server.close();
      await remove();
    },
  };
}
