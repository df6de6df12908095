// The pure parts of the vault sections (trash, local storage, security activity, deleting vaults):
// byte counts, the host's storage answer, the log's export file and the deletion dialog's text.
import type { DeleteWarningFlags } from '$lib/vault/engine';

// "0 B" for a count that is negative or not a finite number; then B, KB and MB with one decimal, GB
// with two, in steps of 1,024.
export function formatStorageBytes(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '0 B';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

export interface HostStorageUsage {
  usageBytes: number;
  pathHint: string | null;
}

// The answer of the host's storage command counts only as an object with a finite, non-negative
// `usage_bytes` and a `path_hint` that is absent or text (empty text counts as absent).
export function readHostStorageAnswer(answer: unknown): HostStorageUsage | null {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  const { usage_bytes: usage, path_hint: hint } = answer as Record<string, unknown>;
  if (typeof usage !== 'number' || !Number.isFinite(usage) || usage < 0) return null;
  if (hint !== undefined && hint !== null && typeof hint !== 'string') return null;
  return { usageBytes: usage, pathHint: typeof hint === 'string' && hint !== '' ? hint : null };
}

// One row of the vault's security log as the engine answers it.
export interface SecurityActivityRow {
  id: string;
  occurredAt: number;
  eventType: string;
  detailJson?: string;
  messageKey?: string;
  params?: Record<string, string | number>;
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

// "obx-security-log-<vaultId>-<YYYY-MM-DD>.json", dated by the local calendar day of `at`.
export function securityLogExportName(vaultId: string, at: Date): string {
  const day = `${at.getFullYear()}-${twoDigits(at.getMonth() + 1)}-${twoDigits(at.getDate())}`;
  return `obx-security-log-${vaultId}-${day}.json`;
}

// The file's content: the rows as stored, indented by two spaces.
export function securityLogExportText(rows: readonly SecurityActivityRow[]): string {
  return JSON.stringify(
    rows.map(({ id, occurredAt, eventType, detailJson }) => (detailJson === undefined ? { id, occurredAt, eventType } : { id, occurredAt, eventType, detailJson })),
    null,
    2,
  );
}

// "Load more" is offered while fewer rows are shown than the log holds.
export const canLoadMoreActivity = (loaded: number, total: number) => loaded < total;

export const SECURITY_LOG_RETENTION_DAY_OPTIONS = [30, 90, 365] as const;

// A chosen retention counts only when it is one of the options.
export function chosenRetentionDays(value: unknown): number | null {
  const days = typeof value === 'string' && /^\d+$/.test(value) ? Number(value) : value;
  return (SECURITY_LOG_RETENTION_DAY_OPTIONS as readonly unknown[]).includes(days) ? (days as number) : null;
}

const DELETE = 'settings.security.deleteVault.';

// The keys of the "Delete this vault" body in their order: what goes, that it is this device only
// and cannot be undone, then the cloud or sync warning, then the new default vault.
export function deleteThisVaultBodyKeys(flags: DeleteWarningFlags): string[] {
  const keys = [`${DELETE}deleteThisBody`, `${DELETE}localOnly`, `${DELETE}cannotUndo`];
  if (flags.cloudRegistered) keys.push(`${DELETE}cloudWarning`);
  else if (flags.syncEnabled) keys.push(`${DELETE}syncWarning`);
  if (flags.willReprovisionDefault) keys.push(`${DELETE}reprovisionWarning`);
  return keys;
}

export const DELETE_ALL_BODY_KEYS = [
  `${DELETE}deleteAllBody`,
  `${DELETE}localOnly`,
  `${DELETE}cannotUndo`,
  `${DELETE}deleteAllReprovisionWarning`,
];

// The phrase that unlocks "Delete all": exactly this, no trimming, no case folding.
export const DELETE_ALL_PHRASE = 'DELETE';
