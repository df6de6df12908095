// Two programs on two network namespaces joined by a veth pair, for the end-to-end files that need a
// real network link (LAN and peer-to-peer sync). No root is needed: a file runs itself again inside a
// user namespace of its own with a network namespace (`unshare -rn`), under a private session of its
// own there (the outer session's bus would not take a client whose user id the namespace maps).
// Inside, the first program and its Chromium stay in that namespace; the second and its Chromium enter
// another one (`unshare -n`, held by a sleeping process) through `nsenter`. A command this needs that
// is missing fails the file.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmod, readlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { binary, repo } from './server.mjs';
import { until } from './waits.mjs';

// Runs a command to its end within 15 s; its output, or a failure naming it.
export function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', timeout: 15_000, stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

export const insideNamespace = (marker) => process.env[marker] === '1';

// The outer file's one step: the file again inside its user namespace, whose `steps` must all pass.
export function describeOuterRun(title, { marker, self, steps, timeoutMs }) {
  describe(title, () => {
    it('runs its steps in a user namespace of its own', async () => {
      for (const command of ['unshare', 'nsenter', 'ip']) {
        assert.doesNotThrow(() => run('sh', ['-c', `command -v ${command}`]), `${command} is needed and missing`);
      }
      // The test runner marks its children (NODE_TEST_CONTEXT); a runner started with the mark runs nothing.
      const env = { ...process.env, [marker]: '1', OBX_BIN: binary };
      delete env.NODE_TEST_CONTEXT;
      const child = spawn('unshare', ['-rn', '--', path.join(repo, 'scripts/with-session'), process.execPath, '--test', '--test-reporter=spec', self], {
        env,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let output = '';
      child.stdout.setEncoding('utf8').on('data', (chunk) => (output += chunk));
      child.stderr.setEncoding('utf8').on('data', (chunk) => (output += chunk));
      const ended = await new Promise((resolve) => {
        const timer = setTimeout(() => {
          child.kill('SIGKILL');
          resolve({ code: null, timedOut: true });
        }, timeoutMs);
        child.on('exit', (code, signal) => {
          clearTimeout(timer);
          resolve({ code: code ?? signal, timedOut: false });
        });
      });
      process.stdout.write(output);
      assert.equal(ended.timedOut, false, `the namespaced steps did not end within ${timeoutMs / 60_000} minutes`);
      assert.equal(ended.code, 0, 'the namespaced steps failed (their report is above)');
      // Every step ran and passed (a runner that ran nothing also ends with 0).
      assert.match(output, new RegExp(`^ℹ pass ${steps}$`, 'm'), 'every namespaced step passed');
      assert.match(output, /^ℹ fail 0$/m);
    });
  });
}

// The second network namespace: a process that sleeps in it; the second program and Chromium enter it.
export async function startHolder() {
  const own = await readlink('/proc/self/ns/net');
  const child = spawn('unshare', ['-n', 'sleep', '900'], { stdio: 'ignore' });
  await until(async () => {
    if (child.exitCode !== null) assert.fail(`unshare -n ended (${child.exitCode})`);
    const theirs = await readlink(`/proc/${child.pid}/ns/net`).catch(() => own);
    return theirs !== own;
  }, 'the second network namespace', { timeout: 10_000 });
  return child;
}

// An executable in `work` that runs `target` with its arguments inside the holder's namespace.
export async function inSecondNamespace(work, holder, name, target) {
  const file = path.join(work, name);
  await writeFile(file, `#!/bin/sh\nexec nsenter --net=/proc/${holder.pid}/ns/net -- ${JSON.stringify(target)} "$@"\n`);
  await chmod(file, 0o755);
  return file;
}

// This namespace at `hostAddress`, the holder's at `joinAddress`, one /24 over a veth pair, each with
// a default route over it.
export function joinByVethPair(holder, hostAddress, joinAddress) {
  const inB = (args) => run('nsenter', [`--net=/proc/${holder.pid}/ns/net`, '--', 'ip', ...args]);
  run('ip', ['link', 'set', 'lo', 'up']);
  run('ip', ['link', 'add', 'obx-veth-a', 'type', 'veth', 'peer', 'name', 'obx-veth-b']);
  run('ip', ['link', 'set', 'obx-veth-b', 'netns', String(holder.pid)]);
  run('ip', ['addr', 'add', `${hostAddress}/24`, 'dev', 'obx-veth-a']);
  run('ip', ['link', 'set', 'obx-veth-a', 'up']);
  run('ip', ['route', 'add', 'default', 'via', joinAddress]);
  inB(['link', 'set', 'lo', 'up']);
  inB(['addr', 'add', `${joinAddress}/24`, 'dev', 'obx-veth-b']);
  inB(['link', 'set', 'obx-veth-b', 'up']);
  inB(['route', 'add', 'default', 'via', hostAddress]);
}

// The fields of a link's message wire frame ("?m="): its action code and a reader at its payload.
export function linkFrame(link) {
  const frame = Buffer.from(decodeURIComponent(new URL(link).searchParams.get('m')), 'base64url');
  let at = 0;
  const reader = {
    u8: () => frame[at++],
    u16: () => ((at += 2), frame.readUInt16BE(at - 2)),
    bytes: (n) => ((at += n), frame.subarray(at - n, at)),
    utf8: () => reader.bytes(reader.u16()).toString('utf8'),
    uuid: () => reader.bytes(16).toString('hex').replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, '$1-$2-$3-$4-$5'),
    remaining: () => frame.length - at,
  };
  assert.equal(reader.u16(), 0x4f42, 'the frame magic');
  reader.u8();
  const flags = reader.u8();
  const action = reader.u8();
  if (flags & 1) reader.uuid();
  if (flags & 2) reader.utf8();
  if (flags & 4) reader.utf8();
  if (flags & 8) reader.bytes(8);
  reader.u16();
  return { action, reader };
}
