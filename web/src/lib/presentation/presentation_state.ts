// The presentation dialog's own state: which fields are chosen (hard-blocked ones cannot be changed
// by the user), the timed reveals of secret fields and the delayed save of the choice. The engine
// formats and masks the values; this only decides what is chosen and what is revealed when.

export const PRESENTATION_SAVE_DELAY_MS = 500;
export const REVEAL_SWEEP_MS = 500;
export const SECRET_REVEAL_TIMEOUT_MS = 30_000;
export const REVEAL_DURATIONS_MS = [15_000, 30_000, 60_000] as const;

export interface PresentationChoice {
  id: string;
  hardBlocked: boolean;
}

export interface Timers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
  now: () => number;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

// The selection after the user toggles `id`, in the order of the choices (ids the choices no longer
// list stay at the end); null when the field may not be toggled.
export function toggledSelection(selection: readonly string[], choices: readonly PresentationChoice[], id: string): string[] | null {
  const choice = choices.find((c) => c.id === id);
  if (!choice || choice.hardBlocked) return null;
  const chosen = new Set(selection);
  if (chosen.has(id)) chosen.delete(id);
  else chosen.add(id);
  const listed = choices.filter((c) => chosen.has(c.id)).map((c) => c.id);
  const others = selection.filter((s) => chosen.has(s) && !choices.some((c) => c.id === s));
  return [...listed, ...others];
}

// The fields that offer a reveal: the chosen ones that are hard-blocked.
export const revealableFields = (selection: readonly string[], choices: readonly PresentationChoice[]) =>
  selection.filter((id) => choices.some((c) => c.id === id && c.hardBlocked));

export const revealDurationOrDefault = (ms: number) =>
  (REVEAL_DURATIONS_MS as readonly number[]).includes(ms) ? ms : SECRET_REVEAL_TIMEOUT_MS;

// Field id -> expiry (ms). A sweep every half second drops lapsed reveals while the dialog is open.
export function createReveals(timers: Timers, onChange: (revealedIds: string[]) => void) {
  let expiries = new Map<string, number>();
  let sweeper: unknown = null;
  const current = () => [...expiries].filter(([, at]) => at > timers.now()).map(([id]) => id);

  function sweep() {
    const now = timers.now();
    const kept = new Map([...expiries].filter(([, at]) => at > now));
    if (kept.size === expiries.size) return;
    expiries = kept;
    onChange(current());
  }

  return {
    start() {
      if (sweeper === null) sweeper = timers.setInterval(sweep, REVEAL_SWEEP_MS);
    },
    stop() {
      if (sweeper !== null) timers.clearInterval(sweeper);
      sweeper = null;
      expiries = new Map();
    },
    reveal(id: string, durationMs: number) {
      expiries.set(id, timers.now() + revealDurationOrDefault(durationMs));
      onChange(current());
    },
    revealed: current,
  };
}

// The choice is saved 500 ms after the last change; closing saves at once what is chosen (an empty
// choice is not saved). Failures of the save are ignored.
export function createMaskSaver(save: (fieldIds: string[]) => Promise<unknown>, timers: Timers) {
  let pending: unknown = null;
  const cancel = () => {
    if (pending !== null) timers.clearTimeout(pending);
    pending = null;
  };
  const run = (fieldIds: string[]) => void save([...fieldIds]).catch(() => undefined);
  return {
    schedule(fieldIds: readonly string[]) {
      cancel();
      const ids = [...fieldIds];
      pending = timers.setTimeout(() => {
        pending = null;
        run(ids);
      }, PRESENTATION_SAVE_DELAY_MS);
    },
    cancel,
    closeNow(fieldIds: readonly string[]) {
      cancel();
      if (fieldIds.length > 0) run([...fieldIds]);
    },
  };
}
