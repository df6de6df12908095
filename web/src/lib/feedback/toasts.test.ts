import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { createToasts, DEFAULT_TOAST_MS } from './toasts';

function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map<number, { at: number; fn: () => void }>();
  return {
    clock: {
      setTimeout: (fn: () => void, ms: number) => {
        const id = next++;
        timers.set(id, { at: now + ms, fn });
        return id;
      },
      clearTimeout: (id: unknown) => void timers.delete(id as number),
    },
    advance(ms: number) {
      now += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.at <= now) {
          timers.delete(id);
          timer.fn();
        }
      }
    },
    pending: () => timers.size,
  };
}

function setup() {
  const time = fakeClock();
  let n = 0;
  const toasts = createToasts(time.clock, () => `t${++n}`);
  const keys = () => get(toasts.items).map((t) => t.messageKey);
  return { time, toasts, keys };
}

describe('toasts', () => {
  it('keeps the last two and cancels the timers of dropped ones', () => {
    const { time, toasts, keys } = setup();
    toasts.push({ messageKey: 'a' });
    toasts.push({ messageKey: 'b' });
    toasts.push({ messageKey: 'c' });
    expect(keys()).toEqual(['b', 'c']);
    expect(time.pending()).toBe(2);
  });

  it('shows a toast pushed twice with one dedupe key once', () => {
    const { toasts, keys } = setup();
    toasts.push({ messageKey: 'first', dedupeKey: 'clipboard' });
    toasts.push({ messageKey: 'other' });
    toasts.push({ messageKey: 'second', dedupeKey: 'clipboard' });
    expect(keys()).toEqual(['other', 'second']);
  });

  it('expires after its duration; zero or less stays until dismissed', () => {
    const { time, toasts, keys } = setup();
    toasts.push({ messageKey: 'short' });
    const sticky = toasts.push({ messageKey: 'sticky', durationMs: 0 });
    time.advance(DEFAULT_TOAST_MS - 1);
    expect(keys()).toEqual(['short', 'sticky']);
    time.advance(1);
    expect(keys()).toEqual(['sticky']);
    time.advance(60_000);
    expect(keys()).toEqual(['sticky']);
    toasts.dismiss(sticky);
    expect(keys()).toEqual([]);
  });

  it('keeps only the known parameters, the success tone by default and a report action only on errors', () => {
    const { toasts } = setup();
    toasts.push({ messageKey: 'k', messageParams: { seconds: 30, label: 'Name', secret: 'x', count: {} } });
    toasts.push({ messageKey: 'info', tone: 'info', action: 'report-bug' });
    const [plain, info] = get(toasts.items);
    expect(plain.messageParams).toEqual({ seconds: 30, label: 'Name' });
    expect(plain.tone).toBe('success');
    expect(info.action).toBeUndefined();
    toasts.push({ messageKey: 'err', tone: 'error', action: 'report-bug' });
    expect(get(toasts.items)[1].action).toBe('report-bug');
  });

  it('tells its listeners of every push', () => {
    const { toasts } = setup();
    let pushes = 0;
    const stop = toasts.onPush(() => pushes++);
    toasts.push({ messageKey: 'a' });
    stop();
    toasts.push({ messageKey: 'b' });
    expect(pushes).toBe(1);
  });
});
