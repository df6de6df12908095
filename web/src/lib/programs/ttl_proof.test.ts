import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProgramRowCounts } from '$lib/shell/nav';
import { followProgramRowCounts, type RowCountDeps } from './row_counts';
import {
  resetTtlVisibilityWatch,
  startTtlDisplayClocks,
  ttlCountdownSeconds,
  useTtlProofCalls,
  verifyIssuanceTtlProof,
  type TtlTimers,
} from './ttl_proof';

// Interval timers the test advances by hand.
function manualTimers() {
  const timers: { ms: number; fn: () => void; next: number; live: boolean }[] = [];
  let now = 0;
  const api: TtlTimers = {
    every(ms, fn) {
      const timer = { ms, fn, next: ms, live: true };
      timers.push(timer);
      return () => (timer.live = false);
    },
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.live && t.next <= end).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      now = due.next;
      due.next += due.ms;
      due.fn();
    }
    now = end;
  };
  return { api, advance, live: () => timers.filter((t) => t.live).length };
}

describe('ttl proof display', () => {
  it.each([
    [60_000, 60],
    [59_001, 60],
    [59_000, 59],
    [1, 1],
    [0, 0],
    [-5_000, 0],
  ])('%i ms before expiry shows %i s', (left, seconds) => {
    expect(ttlCountdownSeconds(1_000_000 + left, 1_000_000)).toBe(seconds);
  });

  it('refreshes every 55 s, never twice at once, and stops both clocks', async () => {
    const timers = manualTimers();
    let ticks = 0;
    const states: boolean[] = [];
    let finish: (() => void) | null = null;
    const refresh = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const stop = startTtlDisplayClocks(() => ticks++, refresh, (running) => states.push(running), timers.api);

    timers.advance(1_000);
    expect(ticks).toBe(4);
    timers.advance(54_000);
    expect(refresh).toHaveBeenCalledTimes(1);
    // The first refresh still runs when the next one is due: it is skipped.
    timers.advance(55_000);
    expect(refresh).toHaveBeenCalledTimes(1);
    finish!();
    await Promise.resolve();
    await Promise.resolve();
    expect(states).toEqual([true, false]);
    timers.advance(55_000);
    expect(refresh).toHaveBeenCalledTimes(2);

    stop();
    expect(timers.live()).toBe(0);
  });
});

describe('ttl proof check', () => {
  afterEach(() => {
    useTtlProofCalls(null);
    resetTtlVisibilityWatch();
  });

  it('tells the engine to forget seen proofs whenever the page becomes hidden', async () => {
    const clear = vi.fn(async () => undefined);
    const verify = vi.fn(async () => ({ ok: false as const, reason: 'sig_invalid' as const }));
    useTtlProofCalls({ present: vi.fn(), verify, clear });
    let hidden = false;
    const listeners: (() => void)[] = [];
    const visibility = { hidden: () => hidden, onVisibilityChange: (fn: () => void) => listeners.push(fn) };

    expect(await verifyIssuanceTtlProof('text', visibility)).toEqual({ ok: false, reason: 'sig_invalid' });
    await verifyIssuanceTtlProof('text', visibility);
    expect(listeners).toHaveLength(1);
    listeners[0]();
    expect(clear).not.toHaveBeenCalled();
    hidden = true;
    listeners[0]();
    expect(clear).toHaveBeenCalledTimes(1);
    expect(verify).toHaveBeenCalledWith('text');
  });
});

describe('program row counts', () => {
  function deps() {
    const set = vi.fn<(counts: ProgramRowCounts | null) => void>();
    const listeners: ((type: string) => void)[] = [];
    const answers: ((counts: ProgramRowCounts) => void)[] = [];
    const d: RowCountDeps = {
      load: () => new Promise((resolve) => answers.push(resolve)),
      set,
      subscribe: (fn) => {
        listeners.push(fn);
        return () => listeners.splice(listeners.indexOf(fn), 1);
      },
    };
    return { d, set, listeners, answers };
  }
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('clears while locked, loads on unlock and reloads after pass events only', async () => {
    const { d, set, listeners, answers } = deps();
    followProgramRowCounts(null, d);
    expect(set).toHaveBeenLastCalledWith(null);

    const stop = followProgramRowCounts('v1', d);
    answers[0]({ issuerRegistry: 0, verifierSlices: 0 });
    await flush();
    expect(set).toHaveBeenLastCalledWith({ issuerRegistry: 0, verifierSlices: 0 });
    listeners[0]('AssetCreated');
    expect(answers).toHaveLength(1);
    listeners[0]('IssuanceSliceSynced');
    // An older answer arriving after a newer request is dropped.
    listeners[0]('IssuanceCreated');
    answers[2]({ issuerRegistry: 1, verifierSlices: 1 });
    answers[1]({ issuerRegistry: 9, verifierSlices: 9 });
    await flush();
    expect(set).toHaveBeenLastCalledWith({ issuerRegistry: 1, verifierSlices: 1 });

    stop();
    expect(listeners).toHaveLength(0);
  });
});
