// The vault's in-window keyboard shortcuts. One document listener (installed by the chrome) hands every
// key press to `handleShellKeyboardShortcut`; the list pages register what their own keys do with
// `setPageShortcutHandlers`. The first rule that applies ends the handling.

import { isAtOrBelow, isListPagePath, isOn, normalizePath, SETTINGS_HOME, type FeatureFlags, type NavItem } from './nav';

export interface PageShortcutHandlers {
  onFocusSearch: () => void;
  onNewAsset?: () => void;
  // True when the page used the key.
  onEscape: () => boolean;
}

let pageHandlers: PageShortcutHandlers | null = null;

export function setPageShortcutHandlers(handlers: PageShortcutHandlers | null): void {
  pageHandlers = handlers;
}

export function getPageShortcutHandlers(): PageShortcutHandlers | null {
  return pageHandlers;
}

export interface ShortcutKeyEvent {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey?: boolean;
  target: unknown;
  preventDefault(): void;
}

export interface ShellShortcutContext {
  pathname: string;
  onLock: () => void;
  onOpenGlobalSearch?: () => void;
  features: FeatureFlags;
  // The visible navigation items; the digits find theirs by key shortcut.
  navItems: readonly NavItem[];
  navigate: (href: string) => void;
  closeProfileSheet?: () => void;
}

export type ShortcutEffect = 'lock' | 'globalSearch' | 'navigate' | 'escape' | 'focusSearch' | 'newAsset' | null;

interface EditableLike {
  tagName?: string;
  isContentEditable?: boolean;
}

// Typing belongs to the field: inputs, text areas, selects and content-editable elements.
export function isEditableTarget(target: unknown): boolean {
  if (!target || typeof target !== 'object') return false;
  const el = target as EditableLike;
  if (el.isContentEditable === true) return true;
  const tag = el.tagName?.toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

const letter = (event: ShortcutKeyEvent, name: string) =>
  event.key.toLowerCase() === name || event.code === `Key${name.toUpperCase()}`;

function digitOf(event: ShortcutKeyEvent): number | null {
  if (/^[1-9]$/.test(event.key)) return Number(event.key);
  const code = /^Digit([1-9])$/.exec(event.code ?? '');
  return code ? Number(code[1]) : null;
}

// Runs the first applying rule; answers what it did (null: nothing, the default stays).
export function handleShellKeyboardShortcut(event: ShortcutKeyEvent, ctx: ShellShortcutContext): ShortcutEffect {
  const mod = event.ctrlKey || event.metaKey;
  if (mod && event.shiftKey && letter(event, 'l')) {
    event.preventDefault();
    ctx.closeProfileSheet?.();
    ctx.onLock();
    return 'lock';
  }
  if (isEditableTarget(event.target)) return null;
  if (mod && event.key === '/' && isOn(ctx.features, 'globalSearch') && ctx.onOpenGlobalSearch) {
    event.preventDefault();
    ctx.onOpenGlobalSearch();
    return 'globalSearch';
  }
  if (mod && (event.key === ',' || event.code === 'Comma')) {
    event.preventDefault();
    ctx.navigate(SETTINGS_HOME);
    return 'navigate';
  }
  const digit = mod ? digitOf(event) : null;
  if (digit !== null) {
    const item = ctx.navItems.find((candidate) => candidate.keyShortcut === `Control+${digit}`);
    if (!item) return null;
    event.preventDefault();
    ctx.navigate(item.href);
    return 'navigate';
  }
  const listPage = isListPagePath(ctx.pathname);
  if (event.key === 'Escape' && listPage && pageHandlers) {
    if (!pageHandlers.onEscape()) return null;
    event.preventDefault();
    return 'escape';
  }
  if (mod && letter(event, 'f') && listPage && pageHandlers) {
    event.preventDefault();
    pageHandlers.onFocusSearch();
    return 'focusSearch';
  }
  if (mod && letter(event, 'n') && isAtOrBelow(normalizePath(ctx.pathname), '/assets') && pageHandlers?.onNewAsset) {
    event.preventDefault();
    pageHandlers.onNewAsset();
    return 'newAsset';
  }
  return null;
}
