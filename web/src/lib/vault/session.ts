// The UI's view of the engine's vault session and of the local vault list. The engine is the source
// of truth. The session follows what the engine pushes ("obx-session-state" on every change) and the
// state that the commands opening a session answer with; it is read once at start. The list is read
// at start (the engine has loaded it by then) and again whenever a vault event says that a vault was
// created, renamed or removed.

import { get, writable } from 'svelte/store';
import { listen } from '$lib/bridge';
import { t } from '$lib/i18n';
import { connectVaultEventSource, subscribeVaultEvents, vaultEventBus } from '$lib/events';
import {
  getSessionState,
  getVaultProfiles,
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

// The commands that open a session (unlock, create, the default vault) answer with the new state
// under `session`: taken as it is, without asking again.
export function takeSessionState(answer: { session?: SessionState | null } | null | undefined): SessionView {
  if (answer?.session && typeof answer.session === 'object') session.set(viewOf(answer.session));
  return get(session);
}

async function readProfiles(): Promise<ProfilesView> {
  try {
    const list = await getVaultProfiles();
    profiles.set({ ready: true, list: Array.isArray(list) ? list : [], error: null });
  } catch (err) {
    profiles.set({ ready: true, list: [], error: textOf(err) });
  }
  return get(profiles);
}

let reading: Promise<ProfilesView> | null = null;
let queued: Promise<ProfilesView> | null = null;

// Reads the vault list. A read already running may have started before the caller's change, so the
// callers meanwhile share one more read after it: a burst of list events costs at most two reads.
export function refreshProfiles(): Promise<ProfilesView> {
  if (!reading) {
    reading = readProfiles().finally(() => (reading = null));
    return reading;
  }
  queued ??= reading.then(() => {
    queued = null;
    return refreshProfiles();
  });
  return queued;
}

// The lock answers with the new state.
export async function lockSession(): Promise<void> {
  try {
    session.set(viewOf(await lockVault()));
  } catch (err) {
    await refreshSession();
    throw err;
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

const LIST_EVENTS = new Set([
  'VaultCreated',
  'VaultDeleted',
  'VaultDisplayNameChanged',
  'LocalVaultIndexEntryCreated',
  'LocalVaultIndexEntryUpdated',
  'LocalVaultIndexEntryRemoved',
]);

// One change of the engine publishes its list events together (a new vault: VaultCreated and its index
// entry): they are read as one.
export const LIST_EVENT_BURST_MS = 100;
let listReadScheduled = false;
let holds = 0;
let readWhenReleased = false;

// While a command that changes the list runs (provisioning the default vault), its list events wait
// for its answer: the list is then read once.
export async function holdProfileReads<T>(command: Promise<T>): Promise<T> {
  holds += 1;
  try {
    return await command;
  } finally {
    holds -= 1;
    if (holds === 0 && readWhenReleased) {
      readWhenReleased = false;
      void refreshProfiles();
    }
  }
}

function scheduleProfilesRead(): void {
  if (holds > 0) {
    readWhenReleased = true;
    return;
  }
  if (listReadScheduled) return;
  listReadScheduled = true;
  setTimeout(() => {
    listReadScheduled = false;
    void refreshProfiles();
  }, LIST_EVENT_BURST_MS);
}

// Feeds the page's vault event bus from the engine and follows the events that change the vault list
// and the pushed session state; returns the stop function.
export async function followVaultEvents(): Promise<() => void> {
  const stopFollowing = subscribeVaultEvents((envelope) => {
    if (LIST_EVENTS.has(envelope.payload.type)) scheduleProfilesRead();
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
