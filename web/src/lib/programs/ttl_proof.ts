// The in-person proof of a pass. The holder's page asks the engine for a proof (the universal link its
// QR code shows, never a key) and replaces it 5 s before it expires; the verifier's page hands the
// scanned text to the engine, which checks it against the vault's own copy of the pass. The engine
// remembers the proofs it has seen until the page is hidden or the vault locks.

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export const ISSUANCE_TTL_PROOF_LIFETIME_MS = 60_000;
// The display refreshes this long after a proof was made: 5 s before it expires.
export const TTL_REFRESH_INTERVAL_MS = ISSUANCE_TTL_PROOF_LIFETIME_MS - 5_000;
export const TTL_CLOCK_TICK_MS = 250;

export interface PresentedTtlProof {
  link: string;
  expiresAt: number;
}

export type IssuanceTtlFailReason =
  | 'parse_error'
  | 'qr_expired'
  | 'sig_invalid'
  | 'issuance_not_found'
  | 'issuance_not_active'
  | 'holder_did_mismatch';

export type IssuanceTtlCheckResult =
  | {
      ok: true;
      issuanceId: string;
      holderKeyDid: string;
      programKind: string;
      programName: string;
      externalRef: string | null;
      issuerName: string;
      canRedeem: boolean;
    }
  | { ok: false; reason: IssuanceTtlFailReason };

export interface TtlProofCalls {
  present(issuanceId: string, origin: string): Promise<PresentedTtlProof>;
  verify(text: string): Promise<IssuanceTtlCheckResult>;
  clear(): Promise<void>;
}

const engineCalls: TtlProofCalls = {
  present: (issuanceId, origin) => invoke<PresentedTtlProof>(COMMANDS.presentIssuanceTtlProof, { issuanceId, origin }),
  verify: (text) => invoke<IssuanceTtlCheckResult>(COMMANDS.verifyIssuanceTtlProof, { text }),
  clear: () => invoke<void>(COMMANDS.clearTtlProofCache),
};

let calls: TtlProofCalls = engineCalls;

export function useTtlProofCalls(replacement: TtlProofCalls | null): void {
  calls = replacement ?? engineCalls;
}

export function presentIssuanceTtlProof(issuanceId: string, origin: string): Promise<PresentedTtlProof> {
  return calls.present(issuanceId, origin);
}

// Seconds left on the shown proof: the ceiling, never below 0.
export function ttlCountdownSeconds(expiresAt: number, now: number): number {
  return Math.max(0, Math.ceil((expiresAt - now) / 1000));
}

export interface TtlTimers {
  every(ms: number, fn: () => void): () => void;
}

const windowTimers: TtlTimers = {
  every(ms, fn) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};

// The display's two clocks: `tick` every 250 ms, `refresh` every 55 s, never two refreshes at once.
// Returns the stop, which ends both.
export function startTtlDisplayClocks(
  tick: () => void,
  refresh: () => Promise<void>,
  onRefreshing: (running: boolean) => void,
  timers: TtlTimers = windowTimers,
): () => void {
  let running = false;
  let stopped = false;
  const stopTick = timers.every(TTL_CLOCK_TICK_MS, tick);
  const stopRefresh = timers.every(TTL_REFRESH_INTERVAL_MS, () => {
    if (running || stopped) return;
    running = true;
    onRefreshing(true);
    void refresh()
      .catch(() => undefined)
      .finally(() => {
        running = false;
        if (!stopped) onRefreshing(false);
      });
  });
  return () => {
    stopped = true;
    stopTick();
    stopRefresh();
  };
}

export interface VisibilityEnvironment {
  hidden(): boolean;
  onVisibilityChange(fn: () => void): void;
}

const documentVisibility: VisibilityEnvironment = {
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  onVisibilityChange: (fn) => {
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', fn);
  },
};

let watchingVisibility = false;

// Checks a scanned or pasted text. On first use the page starts telling the engine when it becomes
// hidden, which lets proofs already seen be checked again.
export async function verifyIssuanceTtlProof(
  text: string,
  visibility: VisibilityEnvironment = documentVisibility,
): Promise<IssuanceTtlCheckResult> {
  if (!watchingVisibility) {
    watchingVisibility = true;
    visibility.onVisibilityChange(() => {
      if (visibility.hidden()) void calls.clear().catch(() => undefined);
    });
  }
  return calls.verify(text);
}

// For tests: forget that the page listens already.
export function resetTtlVisibilityWatch(): void {
  watchingVisibility = false;
}
