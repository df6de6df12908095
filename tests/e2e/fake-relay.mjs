// The loopback fake relay program (build/dev/tests/obx-fake-relay): its address is its first line of
// output (bounded); `ask(line)` sends one steering line and waits (bounded) for its one-line answer.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { repo } from './server.mjs';

const binary = process.env.OBX_FAKE_RELAY_BIN ?? path.join(repo, 'build/dev/tests/obx-fake-relay');

export function startFakeRelay() {
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line.trim());
    else lines.push(line.trim());
  });
  const nextLine = (what) =>
    new Promise((resolve, reject) => {
      if (lines.length > 0) return resolve(lines.shift());
      const timer = setTimeout(() => reject(new Error(`the fake relay gave no ${what} within 10 s`)), 10_000);
      child.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
      waiting.push((line) => {
        clearTimeout(timer);
        resolve(line);
      });
    });
  const address = nextLine('address');
  let queue = address.catch(() => undefined);
  // One question at a time, each after the address.
  const ask = (line) => {
    const answer = queue.then(() => {
      child.stdin.write(`${line}\n`);
      return nextLine(`answer to "${line}"`);
    });
    queue = answer.catch(() => undefined);
    return answer;
  };
  const stop = () => {
    child.stdin.end();
    child.kill();
  };
  return { child, address, ask, stop };
}
