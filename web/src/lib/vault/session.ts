// The UI's view of the engine's vault session and of the local vault list. The engine is the source
// of truth: the stores are refreshed after each action of the screens and whenever a vault event says
// that a vault was unlocked, locked, created, renamed or removed.

import { get, writable } from 'svelte/store';
import { listen } from '$lib/bridge';
import { t } from '$lib/i18n';
import { connectVaultEventSource, subscribeVaultEvents, vaultEventBus } from '$lib/events';
import {
  getSessionState,
  getVaultProfiles,
  healLocalVaultIndex,
  initVaultRegistry,
  markVaultStorageBootDone,
  pruneUnreadableLocalVaultIndexEntries,
  lockVault,
  touchActivity,
  type SessionState,
  type VaultProfile,
} from './engine';
import { failureTextOf } from './entry';

export interface SessionView extends SessionState {
  // False until the first answer of the engine.
  known: boolean;
  error: string | null;
}

export const session = writable<SessionView>({ unlocked: false, vaultId: null, displayName: null, known: false, error: null });

export interface ProfilesView {
  ready: boolean;
  list: VaultProfile[];
  error: string | null;
}

export const profiles = writable<ProfilesView>({ ready: false, list: [], error: null });

const textOf = (thrown: unknown) => failureTextOf(thrown, t);

export const SESSION_STATE_EVENT = 'obx-session-state';

export function viewOf(state: SessionState | null | undefined): SessionView {
  return {
    unlocked: state?.unlocked === true,
    vaultId: state?.vaultId ?? null,
    displayName: state?.displayName ?? null,
    autoLockWarningVisible: state?.autoLockWarningVisible === true,
    autoLockWarningSeconds: state?.autoLockWarningSeconds ?? 0,
    recoveryKitPending: state?.recoveryKitPending === true,
    known: true,
    error: null,
  };
}

export async function refreshSession(): Promise<SessionView> {
  try {
    session.set(viewOf(await getSessionState()));
  } catch (err) {
    session.set({ unlocked: false, vaultId: null, displayName: null, known: true, error: textOf(err) });
  }
  return get(session);
}

let storageBoot: Promise<void> | null = null;

// Once per page load, before the vault list is first read: rebuild an empty index from the vault files
// and drop entries whose database holds no vault (failures of both are ignored), then load the registry.
export function bootVaultStorage(): Promise<void> {
  storageBoot ??= (async () => {
    await healLocalVaultIndex().catch(() => undefined);
    await pruneUnreadableLocalVaultIndexEntries().catch(() => undefined);
    await initVaultRegistry();
    await markVaultStorageBootDone();
  })().catch((err) => {
    storageBoot = null;
    throw err;
  });
  return storageBoot;
}

export async function refreshProfiles(): Promise<ProfilesView> {
  try {
    await bootVaultStorage();
    const list = await getVaultProfiles();
    profiles.set({ ready: true, list: Array.isArray(list) ? list : [], error: null });
  } catch (err) {
    profiles.set({ ready: true, list: [], error: textOf(err) });
  }
  return get(profiles);
}

export async function lockSession(): Promise<void> {
  try {
    await lockVault();
  } finally {
    await refreshSession();
  }
}

// Activity pings are throttled: the engine's idle timer counts in minutes, the pointer moves often.
const ACTIVITY_PING_MS = 5000;
let lastPing = 0;

export function noteActivity(now = Date.now()): void {
  if (!get(session).unlocked || now - lastPing < ACTIVITY_PING_MS) return;
  lastPing = now;
  touchActivity().catch(() => undefined);
}

const SESSION_EVENTS = new Set(['VaultUnlocked', 'VaultLocked', 'WriterLockReleased']);
const LIST_EVENTS = new Set([
  'VaultCreated',
  'VaultDeleted',
  'VaultDisplayNameChanged',
  'LocalVaultIndexEntryCreated',
  'LocalVaultIndexEntryUpdated',
  'LocalVaultIndexEntryRemoved',
]);

// Feeds the page's vault event bus from the engine and follows the events that change the session
// or the vault list; returns the stop function.
export async function followVaultEvents(): Promise<() => void> {
  const stopFollowing = subscribeVaultEvents((envelope) => {
    const type = envelope.payload.type;
    if (SESSION_EVENTS.has(type)) void refreshSession();
    if (LIST_EVENTS.has(type) || type === 'VaultUnlocked') void refreshProfiles();
  });
  try {
    const stopSource = await connectVaultEventSource(vaultEventBus, listen);
    // The engine also sends its whole session view on every change (lock, unlock, idle warning).
    const stopState = await listen<SessionState>(SESSION_STATE_EVENT, (state) => {
      if (state && typeof state === 'object') session.set(viewOf(state));
    });
    return () => {
      stopState();
      stopSource();
      stopFollowing();
    };
  } catch (err) {
    stopFollowing();
    throw err;
  }
}
