// Actions from the tray, the application menu and the global shortcuts ("obx-tray-action"), checked
// and carried out in one fixed order.

import { get, writable } from 'svelte/store';
import { listen, type Unlisten } from '$lib/bridge';
import { isHostDesktop } from '$lib/host';

export const TRAY_ACTION_EVENT = 'obx-tray-action';
export const GLOBAL_SHORTCUT_ERROR_EVENT = 'obx-global-shortcut-error';

export const TRAY_ACTIONS = [
  'lock',
  'new-asset',
  'focus-search',
  'navigate',
  'export-backup',
  'show-about',
  'open-marketing',
] as const;
export type TrayAction = (typeof TRAY_ACTIONS)[number];

export interface TrayActionPayload {
  action: TrayAction;
  path?: string;
}

const MARKETING_PATHS = new Set(['/help', '/contact']);

export function parseTrayActionPayload(payload: unknown): TrayActionPayload | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const { action, path } = payload as { action?: unknown; path?: unknown };
  if (typeof action !== 'string' || !(TRAY_ACTIONS as readonly string[]).includes(action)) return null;
  if (path !== undefined && typeof path !== 'string') return null;
  if (action === 'open-marketing' && !MARKETING_PATHS.has(path as string)) return null;
  return path === undefined ? { action: action as TrayAction } : { action: action as TrayAction, path };
}

// The last "new-asset" or "focus-search" request; the counter tells a second request from the first.
export interface PendingTrayRequest {
  action: 'new-asset' | 'focus-search';
  counter: number;
}
export const pendingTrayRequest = writable<PendingTrayRequest | null>(null);
let trayRequestCounter = 0;

export function recordPendingTrayRequest(action: PendingTrayRequest['action']): void {
  trayRequestCounter += 1;
  pendingTrayRequest.set({ action, counter: trayRequestCounter });
}

export function takePendingTrayRequest(): PendingTrayRequest | null {
  const request = get(pendingTrayRequest);
  if (request) pendingTrayRequest.set(null);
  return request;
}

export interface TrayDispatchDeps {
  isUnlocked(): boolean;
  lock(): Promise<void>;
  navigate(path: string): void | Promise<void>;
  openAbout(): void;
  openMarketing(path: string): void | Promise<void>;
  exportBackup(): void | Promise<void>;
}

export async function dispatchTrayAction(payload: TrayActionPayload, deps: TrayDispatchDeps): Promise<void> {
  if (payload.action === 'show-about') return deps.openAbout();
  if (payload.action === 'open-marketing') {
    if (payload.path && MARKETING_PATHS.has(payload.path)) await deps.openMarketing(payload.path);
    return;
  }
  if (payload.action === 'lock') {
    try {
      await deps.lock();
    } finally {
      await deps.navigate('/unlock');
    }
    return;
  }
  // Everything else needs an open vault; the action itself is dropped, not replayed after unlock.
  if (!deps.isUnlocked()) return void (await deps.navigate('/unlock'));
  if (payload.action === 'navigate') {
    if (payload.path) await deps.navigate(payload.path);
    return;
  }
  if (payload.action === 'export-backup') return void (await deps.exportBackup());
  recordPendingTrayRequest(payload.action);
  await deps.navigate('/assets');
}

function subscribeChecked<T>(
  event: string,
  parse: (payload: unknown) => T | null,
  handler: (value: T) => void,
  subscribe: typeof listen,
): () => void {
  if (!isHostDesktop()) return () => undefined;
  let stopped = false;
  let unlisten: Unlisten | null = null;
  subscribe(event, (payload) => {
    const value = parse(payload);
    if (value !== null) handler(value);
  })
    .then((stop) => (stopped ? stop() : (unlisten = stop)))
    .catch(() => undefined);
  return () => {
    stopped = true;
    unlisten?.();
  };
}

export function listenTrayActions(handler: (payload: TrayActionPayload) => void, subscribe = listen): () => void {
  return subscribeChecked(TRAY_ACTION_EVENT, parseTrayActionPayload, handler, subscribe);
}

export function listenGlobalShortcutErrors(
  handler: (action: 'lock' | 'focus-search') => void,
  subscribe = listen,
): () => void {
  const parse = (payload: unknown) => {
    const action = (payload as { action?: unknown } | null)?.action;
    return action === 'lock' || action === 'focus-search' ? action : null;
  };
  return subscribeChecked(GLOBAL_SHORTCUT_ERROR_EVENT, parse, handler, subscribe);
}
