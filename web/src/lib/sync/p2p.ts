// Peer-to-peer sync in the page: hosting from the vault layout's sheet (behind the `p2pReplicaSync`
// feature), the joining page's offer, answer, progress and live session. The engine does the work
// ("sync.*P2pSync*" commands) and pushes hosting's status ("p2p-sync-host-status"), the live session's
// ("p2p-sync-live-status") and a join's progress ("p2p-sync-progress"). While hosting, the window's
// focus loss neither blurs nor locks the vault.

import { get, writable } from 'svelte/store';
import { invoke, listen } from '$lib/bridge';
import { privacyBlurGuard } from '$lib/host/blur-guard';
import { COMMANDS } from '$lib/vault/engine';

export const PENDING_P2P_SYNC_KEY = 'obx:pendingP2pSyncSessionV1';
export const P2P_HOST_STATUS_EVENT = 'p2p-sync-host-status';
export const P2P_LIVE_STATUS_EVENT = 'p2p-sync-live-status';
export const P2P_PROGRESS_EVENT = 'p2p-sync-progress';

export interface P2pSyncOffer {
  role: 0 | 1;
  sessionId: string;
  keyDid: string;
  serverNonce: string;
  ephPubX: string;
  ephPubY: string;
  pairingCode?: string | null;
  offerSdp: string;
  deviceReplicaId?: string;
}

export interface P2pHostStatus {
  active: boolean;
  deepLink?: string;
  offerSdp?: string;
  pairingCode?: string | null;
  answerApplied?: boolean;
  ttlRemainingMs?: number;
  livePhase?: boolean;
  liveEnabled?: boolean;
  liveStatus?: P2pLiveState | null;
  error?: string;
}

export type P2pLiveState = 'syncing' | 'connected-idle' | 'live' | 'paused' | 'ended';

export interface P2pLiveStatus {
  vaultId: string;
  active: boolean;
  role?: 'host' | 'client';
  status?: P2pLiveState;
  phase?: 'initial_sync' | 'live' | 'ended';
  liveEnabled?: boolean;
  reason?: 'complete' | 'error' | 'cancel';
}

export interface P2pSyncProgress {
  phase: 'signaling' | 'handshake' | 'pull' | 'merge' | 'push' | 'live' | 'complete';
  done: number;
  total: number;
}

export interface P2pSyncResult {
  pulledItems: number;
  pulledDeletes: number;
  pushedItems: number;
  pushedDeletes: number;
}

// The offer the link router stored: counts only with role 0 or 1 and texts for the six fields.
export function readPendingP2pSyncOffer(storage: Pick<Storage, 'getItem'>): P2pSyncOffer | null {
  const raw = storage.getItem(PENDING_P2P_SYNC_KEY);
  if (raw === null) return null;
  try {
    const value = JSON.parse(raw) as Record<string, unknown>;
    if (!value || typeof value !== 'object') return null;
    if (value.role !== 0 && value.role !== 1) return null;
    const texts = ['sessionId', 'keyDid', 'serverNonce', 'ephPubX', 'ephPubY', 'offerSdp'];
    if (!texts.every((key) => typeof value[key] === 'string')) return null;
    const code = value.pairingCode;
    return { ...(value as unknown as P2pSyncOffer), pairingCode: typeof code === 'string' ? code : null };
  } catch {
    return null;
  }
}

export const liveStatusKey = (status: P2pLiveState | null | undefined): string | null =>
  status
    ? {
        syncing: 'settings.p2pSync.live.statusSyncing',
        'connected-idle': 'settings.p2pSync.live.statusIdle',
        live: 'settings.p2pSync.live.statusLive',
        paused: 'settings.p2pSync.live.statusPaused',
        ended: 'settings.p2pSync.live.statusEnded',
      }[status]
    : null;

// --- hosting from the sheet ---------------------------------------------------------------------

export interface P2pHostSheetState {
  open: boolean;
  starting: boolean;
  running: boolean;
  applying: boolean;
  vaultId: string | null;
  status: P2pHostStatus;
  error: string | null;
}

const idle: P2pHostSheetState = {
  open: false,
  starting: false,
  running: false,
  applying: false,
  vaultId: null,
  status: { active: false },
  error: null,
};
export const p2pHostSheetState = writable<P2pHostSheetState>(idle);

let holdingGuard = false;
function holdGuard(hold: boolean) {
  if (hold && !holdingGuard) privacyBlurGuard.beginHosting();
  if (!hold && holdingGuard) privacyBlurGuard.endHosting();
  holdingGuard = hold;
}

let following: Promise<unknown> | null = null;
function followHostStatus() {
  following ??= listen<P2pHostStatus>(P2P_HOST_STATUS_EVENT, (status) => {
    p2pHostSheetState.update((state) => ({
      ...state,
      status: status.active ? status : { ...state.status, ...status, active: false },
      running: status.active,
      vaultId: status.active ? state.vaultId : null,
      error: status.error ?? state.error,
    }));
    holdGuard(status.active);
  }).catch(() => (following = null));
}

export function openP2pHostSheet() {
  p2pHostSheetState.update((state) => ({ ...state, open: true, error: null }));
  void refreshP2pHostStatus();
}

export async function refreshP2pHostStatus(): Promise<void> {
  followHostStatus();
  try {
    const status = await invoke<P2pHostStatus>(COMMANDS.p2pSyncHostStatus);
    p2pHostSheetState.update((s) => ({ ...s, status, running: status.active }));
    holdGuard(status.active);
  } catch {
    // The sheet shows what it knows.
  }
}

export class P2pSyncDisabledError extends Error {
  code = 'p2p_sync_disabled';
}

export async function startP2pHostFromSheet(vaultId: string, featureOn: boolean): Promise<void> {
  if (!featureOn) throw new P2pSyncDisabledError('WebRTC replica sync is not enabled.');
  const state = get(p2pHostSheetState);
  if (state.starting || state.running) return;
  followHostStatus();
  p2pHostSheetState.update((s) => ({ ...s, starting: true, vaultId, error: null }));
  try {
    const started = await invoke<{ deepLink: string; offerSdp: string; pairingCode: string | null }>(
      COMMANDS.p2pSyncStartHost,
      { usePairingCode: true, origin: globalThis.location?.origin },
    );
    holdGuard(true);
    p2pHostSheetState.update((s) => ({
      ...s,
      starting: false,
      running: true,
      status: { active: true, ...started, answerApplied: false, ttlRemainingMs: 600_000 },
    }));
  } catch (err) {
    p2pHostSheetState.update((s) => ({ ...s, starting: false, vaultId: null }));
    throw err;
  }
}

export async function applyP2pHostAnswer(answerSdp: string): Promise<void> {
  p2pHostSheetState.update((s) => ({ ...s, applying: true, error: null }));
  try {
    const status = await invoke<P2pHostStatus>(COMMANDS.p2pSyncApplyHostAnswer, { answerSdp });
    p2pHostSheetState.update((s) => ({ ...s, applying: false, status: status.active ? status : s.status }));
  } catch (err) {
    p2pHostSheetState.update((s) => ({ ...s, applying: false }));
    throw err;
  }
}

// A lock: the engine itself ends hosting and the live session (with "cancel"); the sheet only forgets.
export function forgetP2pHostSheet() {
  p2pHostSheetState.set(idle);
  holdGuard(false);
}

// Closing the sheet ends hosting (and the live session it carries).
export async function stopP2pHostFromSheet(): Promise<void> {
  p2pHostSheetState.set(idle);
  holdGuard(false);
  await invoke(COMMANDS.p2pSyncStopHost).catch(() => undefined);
}

// --- the live session, either role --------------------------------------------------------------

export const setP2pLiveEnabled = (enabled: boolean) => invoke<P2pLiveStatus>(COMMANDS.p2pSyncSetLiveEnabled, { enabled });
export const runP2pSyncOnce = () => invoke<P2pLiveStatus>(COMMANDS.p2pSyncRunOnce);
export const endP2pLiveSession = () => invoke<P2pLiveStatus>(COMMANDS.p2pSyncEndLive);
export const getP2pLiveStatus = () => invoke<P2pLiveStatus>(COMMANDS.p2pSyncLiveStatus);
export const followP2pLiveStatus = (fn: (status: P2pLiveStatus) => void) => listen<P2pLiveStatus>(P2P_LIVE_STATUS_EVENT, fn);

// --- joining ------------------------------------------------------------------------------------

export const acceptP2pSyncOffer = (offer: P2pSyncOffer) => invoke<{ answerSdp: string }>(COMMANDS.p2pSyncAcceptOffer, { offer });
export const runP2pSyncClient = (offer: P2pSyncOffer, pairingCode: string | null, push: boolean) =>
  invoke<P2pSyncResult>(COMMANDS.p2pSyncRunClient, { offer, pairingCode, push });
export const followP2pSyncProgress = (fn: (progress: P2pSyncProgress) => void) => listen<P2pSyncProgress>(P2P_PROGRESS_EVENT, fn);
