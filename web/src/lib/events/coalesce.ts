// Reloads that a burst of events asks for, run once for the burst: the first request schedules the
// run (the next frame), the requests of the same key until then join it.

// Runs `fn` once, soon; answers the cancel.
export type Schedule = (fn: () => void) => () => void;

export const nextFrame: Schedule = (fn) => {
  if (typeof requestAnimationFrame === 'function') {
    const id = requestAnimationFrame(() => fn());
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(fn, 16);
  return () => clearTimeout(id);
};

export interface Coalescer {
  // Runs `run` at the next scheduled turn unless a run of `key` is waiting already.
  request(key: string, run: () => void): void;
  // Drops every waiting run.
  cancel(): void;
}

export function createCoalescer(schedule: Schedule = nextFrame): Coalescer {
  let waiting = new Map<string, () => void>();
  let scheduled = false;
  let cancelTurn: (() => void) | null = null;
  const turn = () => {
    const due = waiting;
    waiting = new Map();
    scheduled = false;
    cancelTurn = null;
    for (const run of due.values()) run();
  };
  return {
    request(key, run) {
      if (waiting.has(key)) return;
      waiting.set(key, run);
      if (scheduled) return;
      scheduled = true;
      const cancel = schedule(turn);
      // A schedule that ran the turn at once has nothing left to cancel.
      if (scheduled) cancelTurn = cancel;
    },
    cancel() {
      cancelTurn?.();
      cancelTurn = null;
      scheduled = false;
      waiting = new Map();
    },
  };
}
