// Shared by the end-to-end tests: the program in browser mode on a temporary data folder, and
// Debian's Chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterEach, beforeEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { countPendingInvokes, until } from './waits.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
export const binary = process.env.OBX_BIN ?? path.join(repo, 'build/dev/src/host/obx-vault');
// The updater's test build, from the same build tree as the program.
export const updaterTestBinary = path.resolve(path.dirname(binary), '../../tests/obx-vault-updater-test');
// The micro-apps test build (its catalogue settings from OBX_TEST_MICRO_APP_CATALOGUE), same build tree.
export const microAppsTestBinary = path.resolve(path.dirname(binary), '../../tests/obx-vault-microapps-test');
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
// Everything the program keeps goes under the data folder, so programs of files that run at once
// share nothing but the session's keyring (whose items are named by vault).
export function startServer(dataDir, { grantEngineCommands = [], args = [], program = binary, env: extraEnv = {} } = {}) {
  const env = {
    ...process.env,
    OBX_DATA_DIR: dataDir,
    XDG_DATA_HOME: dataDir,
    XDG_CONFIG_HOME: path.join(dataDir, 'config'),
    XDG_CACHE_HOME: path.join(dataDir, 'cache'),
    DISPLAY: '',
    ...extraEnv,
  };
  if (grantEngineCommands.length > 0) env.OBX_TEST_GRANT_ENGINE_COMMANDS = grantEngineCommands.join(',');
  const child = spawn(program, ['--serve', ...args], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const server = { child, log: () => output, program, stopping: false };
  running.add(server);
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
    // A program that cannot be started at all (missing, not executable) says so at once.
    child.on('error', (err) => {
      clearTimeout(timer);
      running.delete(server);
      reject(new Error(`obx-vault (${program}) could not be started: ${err.message}`));
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      running.delete(server);
      // An end the test did not ask for (a crash, a sanitizer's report) shows at once, with its output.
      if (!server.stopping) process.stderr.write(`\nobx-vault (pid ${child.pid}) ended by itself (${code ?? signal}); its output:\n${tail(output, 200)}\n`);
      reject(new Error(`obx-vault exited (${code ?? signal}) before serving:\n${output}`));
    });
  });
  // The rejection matters only to a caller still waiting for the address.
  address.catch(() => undefined);
  server.address = address;
  return server;
}

export function stopServer(child) {
  for (const server of running) if (server.child === child) server.stopping = true;
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// A new, empty vault opens its first-steps guide on the dashboard. The files that do not test the
// guide press its "Skip guide" as a user would, whenever it shows (a page script in every context of
// the browser); `keepOnboardingGuide` leaves the guide to the test.
function skipOnboardingGuideScript() {
  const skip = () => document.querySelector('[data-testid="onboarding-guide"] [data-testid="onboarding-skip-guide"]:not([disabled])')?.click();
  new MutationObserver(skip).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
}

// `extraArgs`: more Chromium flags (say, a fake camera that shows a video file).
export async function launchChromium(extraArgs = [], { keepOnboardingGuide = false } = {}) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...chromiumFlags, ...extraArgs] });
  browsers.add(browser);
  browser.on('disconnected', () => browsers.delete(browser));
  return keepOnboardingGuide ? browser : skippingOnboardingGuide(browser);
}

// Every new context of `browser` presses the guide's "Skip guide" (for browsers launched otherwise,
// say inside another network namespace). Once per browser.
export function skippingOnboardingGuide(browser) {
  if (browser.obxSkipsOnboardingGuide) return browser;
  browser.obxSkipsOnboardingGuide = true;
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    await context.addInitScript(skipOnboardingGuideScript);
    return context;
  };
  return browser;
}

// What a failed test leaves to read: the address and a screenshot of every open page, and the end
// of the output of every program still running (sanitizer reports, engine errors). Printed to
// stderr, which the runner shows with the file's report; screenshots go to artifacts/failures/.
const running = new Set();
const browsers = new Set();
const testFile = path.basename(process.argv[1] ?? 'e2e', '.test.mjs');
let currentTest = null;
let failures = 0;
let failuresEmptied = false;

const tail = (text, lines) => text.split('\n').slice(-lines).join('\n');

async function reportFailure(what) {
  const out = [`\n── ${testFile}: ${what} ──`];
  const shots = path.join(artifacts, 'failures', testFile);
  if (!failuresEmptied) await rm(shots, { recursive: true, force: true });
  failuresEmptied = true;
  await mkdir(shots, { recursive: true }).catch(() => undefined);
  for (const browser of browsers) {
    for (const context of browser.contexts()) {
      for (const page of context.pages()) {
        const file = path.join(shots, `${++failures}.png`);
        const shot = await page.screenshot({ path: file, timeout: 5_000 }).then(
          () => `screenshot ${path.relative(here, file)}`,
          (err) => `no screenshot (${String(err.message).split('\n')[0]})`,
        );
        out.push(`page ${page.url()} (${shot})`);
      }
    }
  }
  for (const server of running) {
    out.push(`obx-vault pid ${server.child.pid} (${path.basename(server.program)}), its last output:`, tail(server.log(), 60));
  }
  process.stderr.write(`${out.join('\n')}\n`);
}

beforeEach((t) => {
  currentTest = t.name;
});
afterEach(async (t) => {
  if (!t.passed) await reportFailure(`failed: "${t.name}"`);
  currentTest = null;
});

// The runner ends a file that runs too long; just before, the file says where it stands.
const fileTimeout = Number(process.env.OBX_E2E_FILE_TIMEOUT_MS);
if (fileTimeout > 0) {
  setTimeout(() => void reportFailure(`still running after ${fileTimeout / 1000 - 10} s, in "${currentTest ?? '(a hook)'}"`), fileTimeout - 10_000).unref();
}

// The interface texts of one language, and one of them by its dotted key.
export const catalogue = async (code) =>
  JSON.parse(await readFile(path.join(repo, 'src/core/i18n/catalogues', `${code}.json`), 'utf8'));
export const text = (cat, key) => key.split('.').reduce((node, part) => node[part], cat);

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

// The same, sent by the program's page (for a program in another network namespace, which only the
// page's Chromium reaches).
export async function invokeEngineFromPage(page, address, cmd, args = {}) {
  const answer = await page.evaluate(
    async ({ origin, token, cmd, args }) => {
      const response = await fetch(new URL('/ipc/invoke', origin), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: JSON.stringify({ cmd, args }),
      });
      return JSON.parse(await response.text());
    },
    { origin: address.origin, token: address.token, cmd, args },
  );
  if (!answer.ok) throw Object.assign(new Error(`${cmd}: ${JSON.stringify(answer.error)}`), { engineError: answer.error });
  return answer.result;
}

// Sends the page an event as the desktop host would (the bridge's page-event entry); answers once the
// program has passed it on.
export async function emitEvent(address, event, payload = null) {
  const response = await fetch(new URL('/ipc/emit', address.origin), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${address.token}` },
    body: JSON.stringify({ event, payload }),
  });
  assert.equal(response.status, 200, `/ipc/emit ${event}`);
}

function eventName(payload) {
  try {
    return JSON.parse(String(payload)).event ?? null;
  } catch {
    return null;
  }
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

// The program serving a fresh data folder and Chromium on its first page (desktop-sized, allowed the
// clipboard), once the boot shell is gone; screenshots go to an emptied artifacts/<name>/ (`shots`), the
// program's output to program.log there at the end, and the page's uncaught errors to `pageErrors`.
// close() ends all of it, also after a failed start. Its pages count their unanswered engine commands
// (see `settled` in waits.mjs).
// `program.invoke(cmd, args)` calls the engine as the page would (same token and grants) and answers the
// result or throws the engine's {code, message}. With `holdableEvents`, `program.events` holds back and
// releases the engine's events (see `eventGate`). `program.emit(event, payload)` sends the page an
// event as the desktop host would and answers once the page has received it (`program.received`
// counts the events the page received, by name; not with `holdableEvents`).
export async function openProgram(
  name,
  { grantEngineCommands = [], program: programFile = binary, env = {}, holdableEvents = false, chromiumArgs = [], keepOnboardingGuide = false } = {},
) {
  const program = { shots: path.join(artifacts, name), pageErrors: [], dataDir: null, server: null, browser: null, page: null, received: new Map() };
  program.invoke = async (cmd, args = {}) => invokeEngine(await program.server.address, cmd, args);
  program.emit = async (event, payload = null) => {
    const seen = program.received.get(event) ?? 0;
    await emitEvent(await program.server.address, event, payload);
    await until(() => (program.received.get(event) ?? 0) > seen, `the page to receive ${event}`);
  };
  program.close = async () => {
    await program.browser?.close();
    if (program.server) {
      await stopServer(program.server.child);
      await writeFile(path.join(program.shots, 'program.log'), program.server.log()).catch(() => undefined);
    }
    if (program.dataDir) await rm(program.dataDir, { recursive: true, force: true });
  };
  let launched = null;
  try {
    await rm(program.shots, { recursive: true, force: true });
    await mkdir(program.shots, { recursive: true });
    program.dataDir = await mkdtemp(path.join(tmpdir(), `obx-e2e-${name.replaceAll(path.sep, '-')}-`));
    program.server = startServer(program.dataDir, { grantEngineCommands, program: programFile, env });
    // Chromium starts while the program does.
    launched = launchChromium(chromiumArgs, { keepOnboardingGuide });
    const [address] = await Promise.all([program.server.address, launched.then((browser) => (program.browser = browser))]);
    // One context of its own, so that a test can open a second tab of the same origin.
    const context = await program.browser.newContext({
      viewport: { width: 1280, height: 800 },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    await countPendingInvokes(context);
    if (holdableEvents) {
      program.events = eventGate();
      await program.events.route(context);
    }
    program.page = await context.newPage();
    program.page.on('pageerror', (err) => program.pageErrors.push(String(err)));
    program.page.on('websocket', (socket) =>
      socket.on('framereceived', ({ payload }) => {
        const event = eventName(payload);
        if (event) program.received.set(event, (program.received.get(event) ?? 0) + 1);
      }),
    );
    await program.page.goto(address.url);
    await program.page.locator('#obx-boot-shell').waitFor({ state: 'detached' });
  } catch (err) {
    if (program.server) err.message += `\nobx-vault's output:\n${tail(program.server.log(), 60)}`;
    program.browser ??= await launched?.catch(() => null);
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
