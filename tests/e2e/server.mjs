// Shared by the end-to-end tests: the program in browser mode on a temporary data folder, and
// Debian's Chromium.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
export const binary = process.env.OBX_BIN ?? path.join(repo, 'build/dev/src/host/obx-vault');
export const artifacts = path.join(here, 'artifacts');

export const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// `grantEngineCommands`: engine commands the test itself calls (to make records, tags...) that no screen
// calls; the program grants them only through this test-only variable.
// `args`: more launch arguments (files and links the program is asked to open).
// `program` and `env`: another build of the program (say, the updater's test build) and extra variables.
export function startServer(dataDir, { grantEngineCommands = [], args = [], program = binary, env: extraEnv = {} } = {}) {
  const env = { ...process.env, OBX_DATA_DIR: dataDir, XDG_DATA_HOME: dataDir, DISPLAY: '', ...extraEnv };
  if (grantEngineCommands.length > 0) env.OBX_TEST_GRANT_ENGINE_COMMANDS = grantEngineCommands.join(',');
  const child = spawn(program, ['--serve', ...args], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed within 30 s:\n${output}`)), 30_000);
    const onData = (chunk) => {
      output += chunk;
      const match = /obx-vault serving (http:\/\/127\.0\.0\.1:\d+\/)#token=([^\s]+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ origin: match[1], token: match[2], url: `${match[1]}#token=${match[2]}` });
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (chunk) => {
      output += chunk;
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`obx-vault exited (${code ?? signal}) before serving:\n${output}`));
    });
  });
  return { child, address, log: () => output };
}

export function stopServer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumFlags });
}

// The interface texts of one language, and one of them by its dotted key.
export const catalogue = async (code) =>
  JSON.parse(await readFile(path.join(repo, 'src/core/i18n/catalogues', `${code}.json`), 'utf8'));
export const text = (cat, key) => key.split('.').reduce((node, part) => node[part], cat);

// The program serving a fresh data folder and Chromium on its first page (desktop-sized, allowed the
// clipboard), once the boot shell is gone; screenshots go to an emptied artifacts/<name>/ (`shots`) and
// the page's uncaught errors to `pageErrors`. close() ends all of it, also after a failed start.
// Calls the engine of a started server (`await server.address`) as the page does; answers the result or
// throws the engine's {code, message} as `engineError`.
export async function invokeEngine(address, cmd, args = {}) {
  const response = await fetch(new URL('/ipc/invoke', address.origin), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${address.token}` },
    body: JSON.stringify({ cmd, args }),
  });
  const answer = JSON.parse(await response.text());
  if (!answer.ok) throw Object.assign(new Error(`${cmd}: ${JSON.stringify(answer.error)}`), { engineError: answer.error });
  return answer.result;
}

// The engine's events to the page pass through a route: `hold()` keeps them back, in order, until
// `release()` (answers the number delivered then). A page that must not depend on an event arriving
// before a command's answer is tested with it.
function eventGate() {
  let held = null;
  return {
    hold() {
      held ??= [];
    },
    release() {
      const deliveries = held ?? [];
      held = null;
      for (const deliver of deliveries) deliver();
      return deliveries.length;
    },
    route(context) {
      return context.routeWebSocket(/\/ipc\/events/, (ws) => {
        const server = ws.connectToServer();
        server.onMessage((message) => {
          const deliver = () => ws.send(message);
          if (held) held.push(deliver);
          else deliver();
        });
      });
    },
  };
}

// `program.invoke(cmd, args)` calls the engine as the page would (same token and grants) and answers the
// result or throws the engine's {code, message}. With `holdableEvents`, `program.events` holds back and
// releases the engine's events (see `eventGate`).
export async function openProgram(
  name,
  { grantEngineCommands = [], program: programFile = binary, env = {}, holdableEvents = false } = {},
) {
  const program = { shots: path.join(artifacts, name), pageErrors: [], dataDir: null, server: null, browser: null, page: null };
  program.invoke = async (cmd, args = {}) => invokeEngine(await program.server.address, cmd, args);
  program.close = async () => {
    await program.browser?.close();
    if (program.server) await stopServer(program.server.child);
    if (program.dataDir) await rm(program.dataDir, { recursive: true, force: true });
  };
  try {
    await rm(program.shots, { recursive: true, force: true });
    await mkdir(program.shots, { recursive: true });
    program.dataDir = await mkdtemp(path.join(tmpdir(), `obx-e2e-${name}-`));
    program.server = startServer(program.dataDir, { grantEngineCommands, program: programFile, env });
    const address = await program.server.address;
    program.browser = await launchChromium();
    // One context of its own, so that a test can open a second tab of the same origin.
    const context = await program.browser.newContext({
      viewport: { width: 1280, height: 800 },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    if (holdableEvents) {
      program.events = eventGate();
      await program.events.route(context);
    }
    program.page = await context.newPage();
    program.page.on('pageerror', (err) => program.pageErrors.push(String(err)));
    await program.page.goto(address.url);
    await program.page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
  } catch (err) {
    await program.close();
    throw err;
  }
  return program;
}

// In-app navigation through a clicked link: a reload would end the page and lock the vault. `landing`
// is the path the route settles on when it redirects.
export async function navigateInApp(page, route, landing = route) {
  await page.evaluate((href) => {
    const link = document.createElement('a');
    link.href = href;
    document.body.append(link);
    link.click();
    link.remove();
  }, route);
  await page.waitForURL(`**${landing}`);
}
