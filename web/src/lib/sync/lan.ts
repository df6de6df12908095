// LAN sync in the page: hosting from the vault layout's sheet, the joining page's offer and progress.
// The engine does the work ("sync.startLanSyncHost", "sync.stopLanSyncHost", "sync.getLanSyncHostStatus",
// "sync.runLanSyncClient"); it pushes hosting's status ("lan-sync-host-status") and a join's progress
// ("lan-sync-progress"). While hosting, the window's focus loss neither blurs nor locks the vault.

import { get, writable } from 'svelte/store';
import { invoke, listen } from '$lib/bridge';
import { privacyBlurGuard } from '$lib/host/blur-guard';
import { COMMANDS } from '$lib/vault/engine';

export const PENDING_LAN_SYNC_KEY = 'obx:pendingLanSyncSessionV1';
export const LAN_HOST_STATUS_EVENT = 'lan-sync-host-status';
export const LAN_PROGRESS_EVENT = 'lan-sync-progress';

export interface LanSyncOffer {
  httpBaseUrl: string;
  sessionId: string;
  keyDid: string;
  serverNonce: string;
  ephPubX: string;
  ephPubY: string;
  pairingCode?: string | null;
}

export interface LanHostStatus {
  active: boolean;
  httpBaseUrl?: string;
  deepLink?: string;
  pairingCode?: string | null;
  ttlRemainingMs?: number | null;
}

export interface LanSyncProgress {
  phase: 'handshake' | 'pull' | 'merge' | 'push' | 'complete';
  done: number;
  total: number;
}

export interface LanSyncResult {
  pulledItems: number;
  pulledDeletes: number;
  pushedItems: number;
  pushedDeletes: number;
}

// The offer the link router stored: only an object whose first six fields are texts.
export function readPendingLanSyncOffer(storage: Pick<Storage, 'getItem' | 'removeItem'>, take: boolean): LanSyncOffer | null {
  const raw = storage.getItem(PENDING_LAN_SYNC_KEY);
  if (raw === null) return null;
  if (take) storage.removeItem(PENDING_LAN_SYNC_KEY);
  try {
    const value = JSON.parse(raw) as Record<string, unknown>;
    const texts = ['httpBaseUrl', 'sessionId', 'keyDid', 'serverNonce', 'ephPubX', 'ephPubY'];
    if (!value || typeof value !== 'object' || !texts.every((key) => typeof value[key] === 'string')) return null;
    const code = value.pairingCode;
    return { ...(value as unknown as LanSyncOffer), pairingCode: typeof code === 'string' ? code : null };
  } catch {
    return null;
  }
}

// Whole minutes and seconds of the remaining time; null when unknown.
export function ttlParts(ms: number | null | undefined): { minutes: number; seconds: string } | null {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return null;
  const total = Math.floor(ms / 1000);
  return { minutes: Math.floor(total / 60), seconds: String(total % 60).padStart(2, '0') };
}

export function progressPercent<P extends { done: number; total: number }>(progress: P): number {
  if (progress.total <= 0) return 0;
  return Math.min(100, Math.round((progress.done / progress.total) * 100));
}

// --- hosting from the sheet ---------------------------------------------------------------------

export interface LanHostSheetState {
  open: boolean;
  starting: boolean;
  running: boolean;
  vaultId: string | null;
  status: LanHostStatus;
  error: string | null;
}

const idle: LanHostSheetState = { open: false, starting: false, running: false, vaultId: null, status: { active: false }, error: null };
export const lanHostSheetState = writable<LanHostSheetState>(idle);

let holdingGuard = false;
function holdGuard(hold: boolean) {
  if (hold && !holdingGuard) privacyBlurGuard.beginHosting();
  if (!hold && holdingGuard) privacyBlurGuard.endHosting();
  holdingGuard = hold;
}

let following: Promise<unknown> | null = null;
function followHostStatus() {
  following ??= listen<LanHostStatus>(LAN_HOST_STATUS_EVENT, (status) => {
    lanHostSheetState.update((state) => ({ ...state, status, running: status.active, vaultId: status.active ? state.vaultId : null }));
    holdGuard(status.active);
  }).catch(() => (following = null));
}

export function openLanHostSheet() {
  lanHostSheetState.update((state) => ({ ...state, open: true, error: null }));
  void refreshLanHostStatus();
}

// Hosting as the engine has it (a session the sheet did not start in this page, after a reload).
export async function refreshLanHostStatus(): Promise<void> {
  followHostStatus();
  try {
    const status = await invoke<LanHostStatus>(COMMANDS.lanSyncHostStatus);
    lanHostSheetState.update((s) => ({ ...s, status, running: status.active }));
    holdGuard(status.active);
  } catch {
    // The sheet shows what it knows.
  }
}

export async function startLanHostFromSheet(vaultId: string): Promise<void> {
  const state = get(lanHostSheetState);
  if (state.starting || state.running) return;
  followHostStatus();
  lanHostSheetState.update((s) => ({ ...s, starting: true, vaultId, error: null }));
  try {
    const started = await invoke<{ deepLink: string; httpBaseUrl: string; pairingCode: string | null }>(
      COMMANDS.lanSyncStartHost,
      { usePairingCode: true, origin: globalThis.location?.origin },
    );
    holdGuard(true);
    lanHostSheetState.update((s) => ({
      ...s,
      starting: false,
      running: true,
      status: { active: true, ...started, ttlRemainingMs: 600_000 },
    }));
  } catch (err) {
    lanHostSheetState.update((s) => ({ ...s, starting: false, vaultId: null }));
    throw err;
  }
}

// Closing the sheet ends hosting.
export async function stopLanHostFromSheet(): Promise<void> {
  lanHostSheetState.update((s) => ({ ...s, open: false, starting: false, running: false, vaultId: null, status: { active: false } }));
  holdGuard(false);
  await invoke(COMMANDS.lanSyncStopHost).catch(() => undefined);
}

export const runLanSyncClient = (offer: LanSyncOffer, pairingCode: string | null, push: boolean) =>
  invoke<LanSyncResult>(COMMANDS.lanSyncRunClient, { offer, pairingCode, push });

export const followLanSyncProgress = (fn: (progress: LanSyncProgress) => void) => listen<LanSyncProgress>(LAN_PROGRESS_EVENT, fn);
