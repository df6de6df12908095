// Where a record came from and where it went: the origin's label and its detail members, and the
// actions a sent share offers in the detail pane's "Shared" panel.

import { canForgetFileShareEntry, canRevokeShareOutboxEntry, relayShareIdOfOutboxEntry } from '$lib/sharing/sharing';

export const OUTBOX_SECTION_HREF = '/settings/sharing/sharingOutbox';

export interface ItemOrigin {
  source: string;
  detail: unknown;
  createdAt: number;
}

const DETAIL_MEMBERS = [
  'importBatchId',
  'importer',
  'inboxMessageId',
  'senderKeyDid',
  'shareOutboxId',
  'sourceItemId',
  'batchId',
  'migratedFrom',
] as const;
export type OriginDetail = Partial<Record<(typeof DETAIL_MEMBERS)[number], string>>;

// The detail's text members (a JSON text or an object); anything else is left out.
export function parseItemOriginDetail(detail: unknown): OriginDetail {
  let value = detail;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value) as unknown;
    } catch {
      return {};
    }
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
  const out: OriginDetail = {};
  for (const name of DETAIL_MEMBERS) {
    const member = (value as Record<string, unknown>)[name];
    if (typeof member === 'string') out[name] = member;
  }
  return out;
}

export interface OriginText {
  key: string;
  params?: Record<string, string>;
  batch?: string;
}

const SOURCE_KEYS: Record<string, string> = {
  manual: 'assets.provenance.origin.manual',
  csv_import: 'assets.provenance.origin.csvImport',
  inbox_accept: 'assets.provenance.origin.inboxAccept',
  share_import: 'assets.provenance.origin.shareImport',
  vault_backup_merge: 'assets.provenance.origin.vaultBackupMerge',
  duplicate_clone: 'assets.provenance.origin.duplicateClone',
};

// The label of an origin; a CSV import names its importer ("CSV" by default) and the first eight
// characters of its batch.
export function originText(source: string, detail: OriginDetail): OriginText {
  if (source === 'csv_import') {
    const out: OriginText = { key: SOURCE_KEYS.csv_import, params: { importer: detail.importer || 'CSV' } };
    if (detail.importBatchId) out.batch = detail.importBatchId.slice(0, 8);
    return out;
  }
  return { key: SOURCE_KEYS[source] ?? SOURCE_KEYS.manual };
}

export type ShareEntryAction = 'revoke' | 'void' | null;

// Revoke only an entry the relay can be told about (a relay share id): revoking one without it would
// change nothing where the recipients fetch it. A share file's entry can be marked void.
export function shareEntryAction(
  entry: { mode: string; disposition: string; revokedAt: number | null; transportRefJson: string | null },
  writable: boolean,
): ShareEntryAction {
  if (!writable) return null;
  const mode = entry.mode as 'file' | 'hosted_link' | 'v2v';
  if (canRevokeShareOutboxEntry({ ...entry, mode })) return relayShareIdOfOutboxEntry(entry) ? 'revoke' : null;
  if (canForgetFileShareEntry({ ...entry, mode })) return 'void';
  return null;
}
