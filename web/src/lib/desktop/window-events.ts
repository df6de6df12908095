// Locking and blurring as the page and the window come and go, and what the page tells the host
// about itself. The desktop program never locks for a lost focus: locking comes from the idle timer,
// the page going away, the user, the tray or menu and the global lock shortcut.

import { emit, HOST_COMMANDS, listen, type Unlisten } from '$lib/bridge';
import { PRIVACY_BLUR_CLASS, type PrivacyBlurGuard } from '$lib/host';
import type { GlobalShortcutPrefs } from './prefs';

export const WINDOW_BLUR_EVENT = 'obx-window-blur';
export const WINDOW_FOCUS_EVENT = 'obx-window-focus';
export const WINDOW_HIDE_TO_TRAY_EVENT = 'obx-window-hide-to-tray';
export const VAULT_UNLOCKED_CHANGED_EVENT = 'obx-vault-unlocked-changed';
export const GLOBAL_SHORTCUT_PREFS_EVENT = 'obx-global-shortcut-prefs';

// The page's events to the host travel as this host command.
export const PAGE_EVENT_COMMAND = HOST_COMMANDS.emitEvent;

export interface BlurRoot {
  classList: { add(name: string): void; remove(name: string): void };
}

// Blurs when the vault is open and nothing asks to skip this focus loss (the unlocked state is read
// again after asking, as asking may have taken the skip-once flag).
export function blurVault(root: BlurRoot, guard: PrivacyBlurGuard, isUnlocked: () => boolean): void {
  if (!isUnlocked() || guard.shouldSkip()) return;
  if (isUnlocked()) root.classList.add(PRIVACY_BLUR_CLASS);
}

export function unblurVault(root: BlurRoot): void {
  root.classList.remove(PRIVACY_BLUR_CLASS);
}

export interface EventTargetLike {
  addEventListener(name: string, fn: (event: unknown) => void, options?: unknown): void;
  removeEventListener(name: string, fn: (event: unknown) => void): void;
}

export interface LockAndBlurDeps {
  window: EventTargetLike;
  document: EventTargetLike & { visibilityState: string };
  root: BlurRoot;
  guard: PrivacyBlurGuard;
  isUnlocked(): boolean;
  noteActivity(): void;
  lockOnPageHide(): void;
  subscribe?: typeof listen;
}

// Installs the listeners; the answer removes them all (and the blur).
export function installLockAndBlurListeners(deps: LockAndBlurDeps): () => void {
  const subscribe = deps.subscribe ?? listen;
  const removers: (() => void)[] = [];
  const on = (target: EventTargetLike, name: string, fn: (event: unknown) => void, options?: unknown) => {
    target.addEventListener(name, fn, options);
    removers.push(() => target.removeEventListener(name, fn));
  };
  const blur = () => blurVault(deps.root, deps.guard, deps.isUnlocked);
  const unblur = () => unblurVault(deps.root);

  const activity = () => deps.noteActivity();
  for (const name of ['mousemove', 'keydown', 'click', 'touchstart']) on(deps.window, name, activity, { passive: true });

  const hide = () => deps.lockOnPageHide();
  on(deps.window, 'pagehide', hide);
  on(deps.window, 'beforeunload', hide);
  on(deps.window, 'pageshow', (event) => {
    if ((event as { persisted?: boolean }).persisted) hide();
  });
  on(deps.document, 'visibilitychange', () => {
    if (deps.document.visibilityState === 'hidden') blur();
    else unblur();
  });

  let stopped = false;
  const unlisteners: Unlisten[] = [];
  for (const [event, fn] of [
    [WINDOW_BLUR_EVENT, blur],
    [WINDOW_FOCUS_EVENT, unblur],
    [WINDOW_HIDE_TO_TRAY_EVENT, blur],
  ] as const) {
    subscribe(event, fn)
      .then((unlisten) => (stopped ? unlisten() : unlisteners.push(unlisten)))
      .catch(() => undefined);
  }
  return () => {
    stopped = true;
    for (const remove of removers.splice(0)) remove();
    for (const unlisten of unlisteners.splice(0)) unlisten();
    unblur();
  };
}

// Sends the unlocked state when it differs from the last one sent (so once at start, even when false,
// then on every change).
export function createUnlockedStateEmitter(send: (unlocked: boolean) => void): (unlocked: boolean) => void {
  let last: boolean | null = null;
  return (unlocked) => {
    if (unlocked === last) return;
    last = unlocked;
    send(unlocked);
  };
}

export function sendUnlockedState(unlocked: boolean): void {
  emit(VAULT_UNLOCKED_CHANGED_EVENT, unlocked).catch(() => undefined);
}

export function sendGlobalShortcutPrefs(prefs: GlobalShortcutPrefs): void {
  emit(GLOBAL_SHORTCUT_PREFS_EVENT, {
    lockEnabled: prefs.lockShortcutEnabled,
    searchEnabled: prefs.searchShortcutEnabled,
  }).catch(() => undefined);
}
