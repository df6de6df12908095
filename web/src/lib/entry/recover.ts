// The password reset screen's decisions, kept apart from the screen so they can be checked alone.

export interface RecoverChecks {
  isThresholdVault: boolean;
  hasDeviceShare: boolean;
  password: string;
  confirmation: string;
  weak: boolean;
  weakAccepted: boolean;
}

// The first refusal before any key work, in the screen's order; null when the reset may start.
export function recoverRefusal(c: RecoverChecks): string | null {
  if (!c.isThresholdVault) return 'entry.recoverWithShares.notThresholdVault';
  if (!c.hasDeviceShare) return 'entry.recoverWithShares.deviceShareMissing';
  if (c.password !== c.confirmation) return 'entry.recoverWithShares.mismatch';
  if (c.weak && !c.weakAccepted) return 'entry.recoverWithShares.weakPasswordWarning';
  return null;
}

// What a failed reset shows: the shares text for a missing factor, the failure's own text, or the
// generic text for a thrown value that is not an error.
export function recoverFailureText(err: unknown, t: (key: string) => string): string {
  const message =
    err instanceof Error ? err.message : typeof err === 'object' && err !== null && 'message' in err ? String((err as { message: unknown }).message) : null;
  if (message === null || message === '') return t('entry.recoverWithShares.failed');
  if (/insufficient/i.test(message) || message.includes('device factor')) return t('entry.recoverWithShares.insufficientShares');
  return message;
}
