// The sent shares of the unlocked vault: the outbox commands and the section's loading order.

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import { shortenDid } from '$lib/contacts/contacts';

// The entry a record's "Shared" panel asked the section to open, kept for one reading.
export const PENDING_OUTBOX_HIGHLIGHT_KEY = 'obx:pendingOutboxHighlight';
export function takePendingOutboxHighlight(storage: Pick<Storage, 'getItem' | 'removeItem'> | null): string | null {
  const id = storage?.getItem(PENDING_OUTBOX_HIGHLIGHT_KEY) ?? null;
  if (id !== null) storage?.removeItem(PENDING_OUTBOX_HIGHLIGHT_KEY);
  return id;
}

export type OutboxFilter = 'active' | 'all' | 'ended';
export const OUTBOX_PAGE_SIZE = 50;

export interface OutboxEntry {
  id: string;
  mode: 'file' | 'hosted_link' | 'v2v';
  itemId: string | null;
  fieldMaskJson: string | null;
  createdAt: number;
  expiresAt: number | null;
  recipientHint: string | null;
  transportRefJson: string | null;
  revokedAt: number | null;
  disposition: string;
  recipientDid: string | null;
  lastStatusSyncAt: number | null;
  title: string;
}

export interface OutboxCounts {
  count: number;
  active: number;
  expiringSoon: number;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function outboxApi(call: Invoke = invoke) {
  return {
    list: (filter: OutboxFilter, offset: number, limit = OUTBOX_PAGE_SIZE) =>
      call<OutboxEntry[]>(COMMANDS.listShareOutbox, { filter, offset, limit }),
    count: (filter: OutboxFilter) => call<OutboxCounts>(COMMANDS.countShareOutbox, { filter }),
    sync: (force: boolean) => call<{ updated: number; offline: boolean }>(COMMANDS.syncShareOutboxStatuses, { force }),
    refresh: (entryId: string) => call<{ disposition: string; offline: boolean }>(COMMANDS.refreshShareOutboxEntryStatus, { entryId }),
    revoke: (entryId: string) => call<OutboxEntry>(COMMANDS.revokeShareOutboxEntry, { entryId }),
    forget: (entryId: string) => call<OutboxEntry>(COMMANDS.forgetFileShareOutboxEntry, { entryId }),
  };
}
export type OutboxApi = ReturnType<typeof outboxApi>;

export interface OutboxLoad {
  entries: OutboxEntry[];
  counts: OutboxCounts;
  offline: boolean;
}

// Loading: a status refresh first when asked (its offline answer kept), then the counts and the
// first page of the filter.
export async function loadOutbox(api: Pick<OutboxApi, 'list' | 'count' | 'sync'>, filter: OutboxFilter, refresh: 'no' | 'due' | 'force'): Promise<OutboxLoad> {
  let offline = false;
  if (refresh !== 'no') offline = (await api.sync(refresh === 'force')).offline;
  const [counts, entries] = await Promise.all([api.count(filter), api.list(filter, 0)]);
  return { entries, counts, offline };
}

// "To:" of an entry: a saved contact's name for its recipient DID, else the hint's text.
export function outboxRecipientText(
  entry: Pick<OutboxEntry, 'recipientHint' | 'recipientDid'>,
  contactName: (did: string) => string | null,
  t: (key: string) => string,
): string {
  const name = entry.recipientDid ? contactName(entry.recipientDid) : null;
  if (name) return name;
  if (entry.recipientHint === 'link') return t('settings.sharing.recipientShareLink');
  if (entry.recipientHint === 'file') return t('settings.sharing.recipientShareFile');
  if (entry.recipientHint) return entry.recipientHint;
  return entry.recipientDid ? shortenDid(entry.recipientDid) : '';
}

export function fieldMaskOf(entry: Pick<OutboxEntry, 'fieldMaskJson'>): string[] {
  if (!entry.fieldMaskJson) return [];
  try {
    const parsed = JSON.parse(entry.fieldMaskJson) as unknown;
    return Array.isArray(parsed) ? parsed.filter((f): f is string => typeof f === 'string') : [];
  } catch {
    return [];
  }
}

// The labels of a mask's fields as the item's category template names them; a field the template
// does not place keeps its built-in label, else its key.
export function fieldMaskLabels(
  mask: readonly string[],
  placements: readonly { type: string; label: string }[],
  labelOf: (key: string, templateLabel: string | undefined) => string,
): string[] {
  return mask.map((key) => labelOf(key, placements.find((p) => p.type === key)?.label));
}

// A saved contact's name by primary DID, from the vault's contacts.
export function contactNamesByDid(contacts: readonly { primaryDid: string | null; displayName: string }[]): (did: string) => string | null {
  const names = new Map<string, string>();
  for (const c of contacts) if (c.primaryDid && !names.has(c.primaryDid)) names.set(c.primaryDid, c.displayName);
  return (did) => names.get(did) ?? null;
}
