// Application-wide feedback toasts: at most two on screen, newest last, each dismissed by its own
// timer (or by the user). `createToasts` takes the clock and the id source so tests drive time.

import { writable, type Readable } from 'svelte/store';

export type ToastTone = 'success' | 'info' | 'error';
export type ToastAction = 'report-bug' | 'view-merge-notices';

// The only parameter names a toast carries into its text; anything else is dropped (`time`: the search
// benchmark's milliseconds, which its toast's text names).
const KEPT_PARAMS = ['label', 'count', 'seconds', 'displayName', 'kind', 'path', 'items', 'attachments', 'checksum', 'time'] as const;
export const DEFAULT_TOAST_MS = 4000;
const MAX_VISIBLE = 2;

export type ToastParams = Partial<Record<(typeof KEPT_PARAMS)[number], string | number>>;

export interface ToastInput {
  messageKey: string;
  messageParams?: Record<string, unknown>;
  tone?: ToastTone;
  dedupeKey?: string;
  action?: ToastAction;
  durationMs?: number;
}

export interface Toast {
  id: string;
  messageKey: string;
  messageParams: ToastParams;
  tone: ToastTone;
  dedupeKey?: string;
  action?: ToastAction;
}

export interface ToastClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface Toasts {
  items: Readable<Toast[]>;
  push(input: ToastInput): string;
  dismiss(id: string): void;
  // Called after every push (the shell restarts the idle lock timer with it).
  onPush(listener: () => void): () => void;
}

function keptParams(params: Record<string, unknown> | undefined): ToastParams {
  const out: ToastParams = {};
  if (!params) return out;
  for (const name of KEPT_PARAMS) {
    const value = params[name];
    if (typeof value === 'string' || typeof value === 'number') out[name] = value;
  }
  return out;
}

export function createToasts(
  clock: ToastClock,
  newId: () => string = () => crypto.randomUUID(),
): Toasts {
  let list: Toast[] = [];
  const timers = new Map<string, unknown>();
  const listeners = new Set<() => void>();
  const items = writable<Toast[]>(list);

  const drop = (id: string) => {
    const timer = timers.get(id);
    if (timer !== undefined) clock.clearTimeout(timer);
    timers.delete(id);
  };

  const dismiss = (id: string) => {
    if (!list.some((t) => t.id === id)) return;
    drop(id);
    list = list.filter((t) => t.id !== id);
    items.set(list);
  };

  return {
    items: { subscribe: items.subscribe },
    dismiss,
    push(input) {
      const tone = input.tone ?? 'success';
      const toast: Toast = {
        id: newId(),
        messageKey: input.messageKey,
        messageParams: keptParams(input.messageParams),
        tone,
      };
      if (input.dedupeKey) toast.dedupeKey = input.dedupeKey;
      if (input.action === 'view-merge-notices' || (input.action === 'report-bug' && tone === 'error')) {
        toast.action = input.action;
      }
      let kept = input.dedupeKey ? list.filter((t) => t.dedupeKey !== input.dedupeKey) : list;
      while (kept.length >= MAX_VISIBLE) kept = kept.slice(1);
      for (const old of list) if (!kept.includes(old)) drop(old.id);
      list = [...kept, toast];
      const duration = input.durationMs ?? DEFAULT_TOAST_MS;
      if (duration > 0) timers.set(toast.id, clock.setTimeout(() => dismiss(toast.id), duration));
      items.set(list);
      for (const listener of listeners) listener();
      return toast.id;
    },
    onPush(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// The page's one toast list.
export const toasts = createToasts({
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
});
export const toastItems = toasts.items;
export const pushToast = toasts.push;
export const dismissToast = toasts.dismiss;
