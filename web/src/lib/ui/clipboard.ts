// Copying text for the user, and clearing it from the clipboard after a while so that a copied secret
// does not linger there (unless the user has copied something else since). Haptic feedback belongs to mobile shells; the desktop program has none.

import { HOST_COMMANDS, invoke } from '$lib/bridge';
import { pushToast, type ToastInput } from '$lib/feedback/toasts';
import { isHostWindow } from '$lib/host';

export const DEFAULT_CLIPBOARD_CLEAR_MS = 30_000;
export const NOTHING_TO_COPY = 'Nothing to copy.';

export interface CopyOptions {
  clearAfterMs?: number;
  showFeedback?: boolean;
  successMessageKey?: string;
  successMessageParams?: Record<string, unknown>;
}

// What copying reaches outside itself; tests pass their own.
export interface ClipboardEnvironment {
  // The platform clipboard.
  writeText(text: string): Promise<void>;
  // What the clipboard holds now; throws where the platform does not let the page read it.
  readText(): Promise<string>;
  // Where the host reads the clipboard for the page (the desktop window, whose page may not): empties
  // it only while it holds `text`, answering whether it did.
  clearIfHolds?(text: string): Promise<boolean>;
  // The old way: select the text in a hidden field and issue the copy command; true when it copied.
  copyBySelection(text: string): boolean;
  setTimeout(fn: () => void, ms: number): unknown;
  toast(input: ToastInput): void;
}

function copyBySelection(text: string): boolean {
  const doc = (globalThis as { document?: Document }).document;
  if (!doc?.body) return false;
  const area = doc.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.className = 'obx-copy-buffer';
  doc.body.appendChild(area);
  try {
    area.select();
    return doc.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export function pageClipboardEnvironment(): ClipboardEnvironment {
  return {
    writeText: async (text) => {
      const clipboard = (globalThis as { navigator?: Navigator }).navigator?.clipboard;
      if (!clipboard) throw new Error('no clipboard');
      await clipboard.writeText(text);
    },
    readText: async () => {
      const clipboard = (globalThis as { navigator?: Navigator }).navigator?.clipboard;
      if (!clipboard?.readText) throw new Error('no clipboard');
      return clipboard.readText();
    },
    clearIfHolds: isHostWindow() ? (text) => invoke<boolean>(HOST_COMMANDS.clipboardClearIfHolds, { text }) : undefined,
    copyBySelection,
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    toast: (input) => void pushToast(input),
  };
}

function normalizeOptions(options: number | CopyOptions | undefined): Required<Omit<CopyOptions, 'successMessageKey' | 'successMessageParams'>> &
  Pick<CopyOptions, 'successMessageKey' | 'successMessageParams'> {
  if (typeof options === 'number') return { clearAfterMs: options, showFeedback: true };
  return {
    clearAfterMs: options?.clearAfterMs ?? DEFAULT_CLIPBOARD_CLEAR_MS,
    showFeedback: options?.showFeedback ?? true,
    successMessageKey: options?.successMessageKey,
    successMessageParams: options?.successMessageParams,
  };
}

// The success toast: the caller's own key as it is, else the generic or the labelled text, with the
// seconds until clearing (the "Plain" texts when nothing will be cleared).
export function copySuccessToast(options: number | CopyOptions | undefined): ToastInput {
  const o = normalizeOptions(options);
  const seconds = Math.floor(o.clearAfterMs / 1000);
  if (o.successMessageKey) {
    return { messageKey: o.successMessageKey, messageParams: { seconds, ...o.successMessageParams }, tone: 'success', dedupeKey: 'clipboard' };
  }
  const label = o.successMessageParams?.label;
  const named = typeof label === 'string' && label !== '';
  const plain = o.clearAfterMs <= 0;
  const messageKey = `ephemeral.copy.${named ? 'successLabel' : 'success'}${plain ? 'Plain' : ''}`;
  const messageParams: Record<string, unknown> = named ? { label } : {};
  if (!plain) messageParams.seconds = seconds;
  return { messageKey, messageParams, tone: 'success', dedupeKey: 'clipboard' };
}

// Copies `text`; `options` is the clearing delay in milliseconds or the options above. Answers whether
// it copied (a failure has shown its own toast).
export async function copyTextToClipboard(
  text: string,
  options?: number | CopyOptions,
  env: ClipboardEnvironment = pageClipboardEnvironment(),
): Promise<boolean> {
  if (text === '') throw new Error(NOTHING_TO_COPY);
  const o = normalizeOptions(options);
  let copied = false;
  try {
    await env.writeText(text);
    copied = true;
  } catch {
    copied = env.copyBySelection(text);
  }
  if (!copied) {
    env.toast({ messageKey: 'ephemeral.copy.failed', tone: 'error', dedupeKey: 'clipboard', action: 'report-bug' });
    return false;
  }
  if (o.showFeedback) env.toast(copySuccessToast(o));
  if (o.clearAfterMs > 0) {
    env.setTimeout(() => void clearIfStillCopied(env, text), o.clearAfterMs);
  }
  return true;
}

// Empties the clipboard only while it still holds `copied`: what the user copied since stays. The host
// compares where it can; where nothing can read the clipboard back, the copied secret must not linger,
// so it is emptied as before. Failures are ignored.
async function clearIfStillCopied(env: ClipboardEnvironment, copied: string): Promise<void> {
  if (env.clearIfHolds) {
    try {
      await env.clearIfHolds(copied);
      return;
    } catch {
      // The host could not tell: as without it.
    }
  }
  let current: string | null = null;
  try {
    current = await env.readText();
  } catch {
    current = null;
  }
  if (current !== null && current !== copied) return;
  await env.writeText('').catch(() => {});
}
