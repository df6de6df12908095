// The rules of the verification overlay, apart from its drawing: when it dismisses itself, which
// clicks dismiss it, what a points entry reads as and when Redeem may be pressed.

import type { IssuanceTtlCheckResult } from './ttl_proof';
import { isRedeemPendingStatus, type ProgramRedeemState } from './redeem_state';

export const VERIFY_AUTO_DISMISS_MS = 10_000;

export const VERIFY_REASON_KEYS: Record<string, string> = {
  qr_expired: 'issuance.verify.reasons.qr_expired',
  sig_invalid: 'issuance.verify.reasons.sig_invalid',
  issuance_not_found: 'issuance.verify.reasons.issuance_not_found',
  issuance_not_active: 'issuance.verify.reasons.issuance_not_active',
  holder_did_mismatch: 'issuance.verify.reasons.holder_did_mismatch',
  parse_error: 'issuance.verify.reasons.parse_error',
};

// The catalogue text of a known reason, else the reason itself.
export const verifyReasonText = (reason: string, t: (key: string) => string) =>
  VERIFY_REASON_KEYS[reason] ? t(VERIFY_REASON_KEYS[reason]) : reason;

export interface OverlayTimers {
  after(ms: number, fn: () => void): () => void;
}

const windowTimers: OverlayTimers = {
  after(ms, fn) {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
};

export interface VerifyOverlayController {
  // The redeem became pending or stopped being so: the auto-dismiss restarts (or stops while pending).
  setPending(pending: boolean): void;
  // A click on the overlay; those inside the redeem area, and any while a redeem is pending, do nothing.
  click(insideRedeemArea: boolean): void;
  stop(): void;
}

export function createVerifyOverlayController(
  onDismiss: () => void,
  timers: OverlayTimers = windowTimers,
): VerifyOverlayController {
  let pending = false;
  let stopped = false;
  let cancel: (() => void) | null = null;
  const restart = () => {
    cancel?.();
    cancel = null;
    if (pending || stopped) return;
    cancel = timers.after(VERIFY_AUTO_DISMISS_MS, () => {
      cancel = null;
      if (!pending && !stopped) onDismiss();
    });
  };
  restart();
  return {
    setPending(next) {
      if (next === pending) return;
      pending = next;
      restart();
    },
    click(insideRedeemArea) {
      if (insideRedeemArea || pending || stopped) return;
      onDismiss();
    },
    stop() {
      stopped = true;
      cancel?.();
      cancel = null;
    },
  };
}

// A points entry as a debit: a decimal whole number above 0, else null (nothing is sent).
export function parsePointsDebit(text: string): number | null {
  const value = text.trim();
  if (!/^[+]?\d+$/.test(value)) return null;
  const n = Number.parseInt(value, 10);
  return Number.isSafeInteger(n) && n > 0 ? n : null;
}

const SETTLED_OR_RUNNING = new Set(['pending_ack', 'retrying', 'redeemed', 'already_redeemed']);

export function redeemButtonEnabled(
  result: IssuanceTtlCheckResult | null,
  redeem: Pick<ProgramRedeemState, 'issuanceId' | 'status'>,
  pointsText: string,
): boolean {
  if (!result || !result.ok || !result.canRedeem) return false;
  if (isRedeemPendingStatus(redeem.status)) return false;
  if (redeem.issuanceId === result.issuanceId && SETTLED_OR_RUNNING.has(redeem.status)) return false;
  if (result.programKind === 'points' && pointsText.trim() === '') return false;
  return true;
}

// What a newly shown result does to the redeem state: a fail resets it; a pass for another pass than
// the last one shown resets it and reads its outbox again.
export function redeemActionForNewResult(
  result: IssuanceTtlCheckResult | null,
  lastShownIssuanceId: string | null,
): 'none' | 'reset' | 'resetAndRefresh' {
  if (!result) return 'none';
  if (!result.ok) return 'reset';
  return result.issuanceId !== lastShownIssuanceId ? 'resetAndRefresh' : 'none';
}
