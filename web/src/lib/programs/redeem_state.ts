// The verifier's running redeem, shared by the verification overlay and the screens: started with
// "programs.requestProgramRedeem", then followed through its outbox entry (read with a command) and
// the vault events until the issuer's acknowledgement arrives. One redeem at a time; reset returns to
// idle.

import { get, writable, type Readable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { subscribeVaultEvents, type VaultEventEnvelope } from '$lib/events';
import { COMMANDS } from '$lib/vault/engine';
import { session } from '$lib/vault/session';
import { failureMessage, type SentProgramMessage } from './programs';

export type ProgramRedeemStatus = 'idle' | 'pending_ack' | 'retrying' | 'redeemed' | 'already_redeemed' | 'error';

export interface ProgramRedeemState {
  issuanceId: string | null;
  holderKeyDid: string | null;
  outboxId: string | null;
  threadId: string | null;
  status: ProgramRedeemStatus;
  error: string | null;
  // The redeem's link when no relay carried it, for the user to hand to the issuer.
  handOverLink: string | null;
}

export const REDEEM_STATUS_KEYS: Record<ProgramRedeemStatus, string | null> = {
  idle: null,
  pending_ack: 'issuance.redeem.pendingAck',
  retrying: 'issuance.redeem.retrying',
  redeemed: 'issuance.redeem.redeemed',
  already_redeemed: 'issuance.redeem.alreadyRedeemed',
  error: 'issuance.redeem.error',
};

export interface RedeemOutboxEntry {
  id: string;
  disposition: string;
  threadId: string | null;
  transportRefJson: string | null;
}

export type RedeemResult = SentProgramMessage & { threadId: string };

export interface RedeemCalls {
  request(input: { issuanceId: string; holderKeyDid: string; pointsDebit?: number }): Promise<RedeemResult>;
  outboxEntry(outboxId: string | null, threadId: string | null): Promise<RedeemOutboxEntry | null>;
  subscribe(listener: (envelope: VaultEventEnvelope) => void): () => void;
  activeVaultId(): string | null;
}

const engineCalls: RedeemCalls = {
  request: (input) =>
    invoke<RedeemResult>(COMMANDS.requestProgramRedeem, {
      ...input,
      origin: typeof location === 'undefined' ? undefined : location.origin,
    }),
  outboxEntry: (outboxId, threadId) =>
    invoke<RedeemOutboxEntry | null>(COMMANDS.getProgramRedeemOutboxEntry, { outboxId, threadId }),
  subscribe: (listener) => subscribeVaultEvents(listener),
  activeVaultId: () => {
    const current = get(session);
    return current.unlocked ? current.vaultId : null;
  },
};

const initial = (): ProgramRedeemState => ({
  issuanceId: null,
  holderKeyDid: null,
  outboxId: null,
  threadId: null,
  status: 'idle',
  error: null,
  handOverLink: null,
});

const state = writable<ProgramRedeemState>(initial());
let calls: RedeemCalls = engineCalls;
let unsubscribe: (() => void) | null = null;

export const programRedeemState: Readable<ProgramRedeemState> = { subscribe: state.subscribe };

export function useRedeemCalls(replacement: RedeemCalls | null): void {
  unsubscribe?.();
  unsubscribe = null;
  calls = replacement ?? engineCalls;
  state.set(initial());
}

export const getProgramRedeemState = (): ProgramRedeemState => get(state);
export const isRedeemPendingStatus = (status: ProgramRedeemStatus) => status === 'pending_ack' || status === 'retrying';
export const isProgramRedeemPending = (): boolean => isRedeemPendingStatus(get(state).status);
export function resetProgramRedeemState(): void {
  state.set(initial());
}

// The re-send count of a redeem's outbox entry; a missing or unreadable value counts as 0.
export function redeemRetryCount(transportRefJson: string | null | undefined): number {
  if (!transportRefJson) return 0;
  try {
    const ref = JSON.parse(transportRefJson) as { retryCount?: unknown };
    return typeof ref?.retryCount === 'number' && Number.isFinite(ref.retryCount) ? ref.retryCount : 0;
  } catch {
    return 0;
  }
}

// Applies what the outbox entry says to the state.
export function stateAfterOutboxEntry(current: ProgramRedeemState, entry: RedeemOutboxEntry | null): ProgramRedeemState {
  if (!entry) return current;
  if (entry.disposition === 'pending_ack') {
    return { ...current, status: redeemRetryCount(entry.transportRefJson) > 0 ? 'retrying' : 'pending_ack', error: null };
  }
  if (entry.disposition === 'rejected' || entry.disposition === 'retry_exhausted') {
    return { ...current, status: 'error', error: null };
  }
  return current;
}

export async function refreshProgramRedeemStatus(): Promise<void> {
  const { outboxId, threadId, issuanceId } = get(state);
  if (!outboxId && !threadId) return;
  const entry = await calls.outboxEntry(outboxId, threadId);
  // A reset or a new redeem while reading: the answer is about another redeem.
  const now = get(state);
  if (now.issuanceId !== issuanceId || now.outboxId !== outboxId || now.threadId !== threadId) return;
  state.set(stateAfterOutboxEntry(now, entry));
}

// The state after an acknowledgement event, or null when the event is not about this redeem.
export function stateAfterAck(current: ProgramRedeemState, payload: Record<string, unknown>): ProgramRedeemState | null {
  if (!current.issuanceId || payload.issuanceId !== current.issuanceId) return null;
  if (current.threadId && payload.threadId !== current.threadId) return null;
  const ack = payload.ackStatus;
  const status: ProgramRedeemStatus = ack === 'already_redeemed' ? 'already_redeemed' : ack === 'rejected' ? 'error' : 'redeemed';
  return { ...current, status, error: null };
}

function onEvent(envelope: VaultEventEnvelope): void {
  const vaultId = calls.activeVaultId();
  if (!vaultId || envelope.vaultId !== vaultId) return;
  const type = envelope.payload.type;
  if (type === 'IssuanceRedeemedAckApplied') {
    const next = stateAfterAck(get(state), envelope.payload);
    if (next) state.set(next);
    return;
  }
  if (type === 'ShareOutboxEntryDispositionUpdated' || type === 'SyncShareOutboxMerged') {
    void refreshProgramRedeemStatus().catch(() => undefined);
  }
}

function listenOnce(): void {
  if (!unsubscribe) unsubscribe = calls.subscribe(onEvent);
}

export async function startProgramRedeem(issuanceId: string, holderKeyDid: string, pointsDebit?: number): Promise<RedeemResult> {
  listenOnce();
  state.set({ ...initial(), issuanceId, holderKeyDid, status: 'pending_ack' });
  try {
    const result = await calls.request(
      pointsDebit === undefined ? { issuanceId, holderKeyDid } : { issuanceId, holderKeyDid, pointsDebit },
    );
    state.update((s) =>
      s.issuanceId === issuanceId
        ? {
            ...s,
            outboxId: result.outboxId,
            threadId: result.threadId,
            handOverLink: result.deliveredViaRelay ? null : result.deepLinkUrl || null,
          }
        : s,
    );
    await refreshProgramRedeemStatus().catch(() => undefined);
    return result;
  } catch (thrown) {
    state.update((s) =>
      s.issuanceId === issuanceId ? { ...s, status: 'error', error: failureMessage(thrown, 'Could not redeem this program.') } : s,
    );
    throw thrown;
  }
}
