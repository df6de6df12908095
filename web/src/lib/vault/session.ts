// The UI's view of the engine's vault session and of the local vault list. The engine is the source
// of truth: the stores are refreshed after each action of the screens and whenever a vault event says
// that a vault was unlocked, locked, created, renamed or removed.

import { get, writable } from 'svelte/store';
import { listen } from '$lib/bridge';
import {
  VAULT_EVENT,
  getSessionState,
  getVaultProfiles,
  lockVault,
  touchActivity,
  type SessionState,
  type VaultProfile,
} from './engine';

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

function textOf(thrown: unknown): string {
  if (typeof thrown === 'string') return thrown;
  const message = (thrown as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : JSON.stringify(thrown);
}

export async function refreshSession(): Promise<SessionView> {
  try {
    const state = await getSessionState();
    session.set({
      unlocked: state?.unlocked === true,
      vaultId: state?.vaultId ?? null,
      displayName: state?.displayName ?? null,
      known: true,
      error: null,
    });
  } catch (err) {
    session.set({ unlocked: false, vaultId: null, displayName: null, known: true, error: textOf(err) });
  }
  return get(session);
}

export async function refreshProfiles(): Promise<ProfilesView> {
  try {
    const list = await getVaultProfiles();
    profiles.set({ ready: true, list: Array.isArray(list) ? list : [], error: null });
  } catch (err) {
    profiles.set({ ready: true, list: [], error: textOf(err) });
  }
  return get(profiles);
}

export async function lockSession(reason: 'user' | 'idle' | 'unload' = 'user'): Promise<void> {
  try {
    await lockVault(reason);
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
const LIST_EVENTS = new Set(['VaultCreated', 'VaultDeleted', 'VaultDisplayNameChanged', 'LocalVaultIndexEntryRemoved']);

// The event type sits in the envelope's payload.
function eventType(envelope: unknown): string | null {
  const type = (envelope as { payload?: { type?: unknown } } | null)?.payload?.type;
  return typeof type === 'string' ? type : null;
}

// Follows the engine's vault events; returns the stop function.
export async function followVaultEvents(): Promise<() => void> {
  return listen(VAULT_EVENT, (payload) => {
    const type = eventType(payload);
    if (!type) return;
    if (SESSION_EVENTS.has(type)) void refreshSession();
    if (LIST_EVENTS.has(type) || type === 'VaultUnlocked') void refreshProfiles();
  });
}
