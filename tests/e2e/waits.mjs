// Waits of the end-to-end tests, each on something the test can see, each with a time limit: a check
// polled until it holds, the page's next frames, the page's engine commands all answered, animations
// run to their end.
import assert from 'node:assert/strict';

// A check is polled soon after it fails, then less often: a quick change is seen at once, a long
// wait costs few polls.
const FIRST_POLL_MS = 25;
const LAST_POLL_MS = 200;

// Polls `check` (a function answering a truthy value, or a promise of one) until it holds; answers
// that value. Fails naming `what` after `timeout` ms.
export async function until(check, what, { timeout = 30_000 } = {}) {
  const deadline = Date.now() + timeout;
  for (let pause = FIRST_POLL_MS; ; pause = Math.min(pause * 2, LAST_POLL_MS)) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out after ${timeout / 1000} s waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

// `promise`, or nothing once `ms` have passed without it settling (for a promise that may never
// settle, such as the answer to a request of a page that closed).
export function within(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((resolve) => (timer = setTimeout(resolve, ms)))]).finally(() => clearTimeout(timer));
}

// Until the page's wall clock reads `at` (ms since the epoch) or later.
export function untilClock(page, at) {
  return page.waitForFunction((time) => Date.now() >= time, at, { timeout: Math.max(0, at - Date.now()) + 30_000 });
}

// The requests of each context still waiting for their answer, as Chromium reports them.
const openRequests = new WeakMap();

// Counts in the page the engine commands sent and not yet answered (their answer read in full), in
// `window.__obxPendingInvokes`, and keeps the context's requests still waiting for their answer (a
// script the page loads on its way to another route, say). Installed on a context before its pages
// load.
export function countPendingInvokes(context) {
  const open = new Set();
  openRequests.set(context, open);
  context.on('request', (request) => open.add(request));
  context.on('requestfinished', (request) => open.delete(request));
  context.on('requestfailed', (request) => open.delete(request));
  return context.addInitScript(() => {
    const original = window.fetch;
    window.__obxPendingInvokes = 0;
    window.fetch = function fetch(input, init) {
      const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input?.url;
      if (!String(url).includes('/ipc/invoke')) return original.call(this, input, init);
      window.__obxPendingInvokes += 1;
      const done = () => {
        window.__obxPendingInvokes -= 1;
      };
      return original.call(this, input, init).then(
        (response) => {
          response.clone().arrayBuffer().then(done, done);
          return response;
        },
        (error) => {
          done();
          throw error;
        },
      );
    };
  });
}

// Runs `fn` in the page until it answers; a navigation that replaces the page's document on the way
// runs it again in the new one, within the same time limit.
async function inPage(page, fn, arg, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await page.evaluate(fn, { ...arg, timeout: Math.max(1, deadline - Date.now()) });
    } catch (err) {
      if (!/Execution context was destroyed|navigation/i.test(String(err?.message)) || Date.now() > deadline) throw err;
    }
  }
}

// The page drew `count` more frames: what it was doing when asked (handlers of an event it has, a
// value it was given) has reached the screen.
export function frames(page, count = 2, timeout = 10_000) {
  return inPage(
    page,
    ({ count: left, timeout: limit }) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no frame drawn within ${limit} ms`)), limit);
        const next = (n) => {
          if (n === 0) {
            clearTimeout(timer);
            resolve();
          } else requestAnimationFrame(() => next(n - 1));
        };
        next(left);
      }),
    { count },
    timeout,
  );
}

// The page has no engine command waiting for its answer over three frames in a row, and no other
// request of it waits either: whatever the page loads in answer to what it was just asked (a chain
// of commands, each started from the answer of the one before, the script of a route it goes to) has
// arrived and is drawn. Needs `countPendingInvokes` on the page's context.
export async function settled(page, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  const open = openRequests.get(page.context()) ?? new Set();
  for (;;) {
    await quietFrames(page, Math.max(1, deadline - Date.now()));
    const waiting = [...open].filter((request) => pageOf(request) === page);
    if (waiting.length === 0) return;
    if (Date.now() > deadline) {
      assert.fail(`requests still unanswered after ${timeout / 1000} s: ${waiting.map((request) => request.url()).join(', ')}`);
    }
    await within(Promise.all(waiting.map((request) => request.response().catch(() => null))), Math.max(1, deadline - Date.now()));
  }
}

function pageOf(request) {
  try {
    return request.frame().page();
  } catch {
    return null;
  }
}

function quietFrames(page, timeout) {
  return inPage(
    page,
    ({ timeout: limit }) =>
      new Promise((resolve, reject) => {
        if (typeof window.__obxPendingInvokes !== 'number') {
          reject(new Error('settled(): the page does not count its engine commands (countPendingInvokes)'));
          return;
        }
        const timer = setTimeout(
          () => reject(new Error(`${window.__obxPendingInvokes} engine command(s) still unanswered after ${limit} ms`)),
          limit,
        );
        let quiet = 0;
        const frame = () => {
          quiet = window.__obxPendingInvokes === 0 ? quiet + 1 : 0;
          if (quiet >= 3) {
            clearTimeout(timer);
            resolve();
          } else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    {},
    timeout,
  );
}

// The finite animations and transitions on the element and inside it have run to their end (a
// screenshot or a computed style then shows where they end).
export function animationsDone(locator, timeout = 10_000) {
  return locator.evaluate(
    (element, limit) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`animations still running after ${limit} ms`)), limit);
        const running = element.getAnimations({ subtree: true }).filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity);
        Promise.all(running.map((animation) => animation.finished.catch(() => undefined))).then(() => {
          clearTimeout(timer);
          resolve();
        });
      }),
    timeout,
    { timeout },
  );
}
