// The contacts screen's side of the engine: the list state the engine holds and pushes
// ("obx-contact-list-state"), the contact commands, and the decisions of the screen's flows that do
// not draw anything (which scanned invite completes which contact, the bulk actions).

import { writable, type Readable } from 'svelte/store';
import { invoke, listen } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import type { ContactInvite } from '$lib/qr/classify';
import { MAX_BULK_SELECTION } from '$lib/ui/list_kit';

export const CONTACT_LIST_STATE_EVENT = 'obx-contact-list-state';
export const PENDING_CONTACT_SELECTION_KEY = 'obx:pendingContactSelection';
export const PENDING_CONTACT_INVITE_KEY = 'obx:pendingContactInviteV2';

export type TrustState = 'unverified' | 'verified' | 'blocked';

export interface SecureContact {
  id: string;
  primaryDid: string | null;
  remoteKeyDid: string | null;
  displayName: string;
  docResolvedAt: number | null;
  trustState: TrustState;
  source: string;
  createdAt: number;
  updatedAt: number;
}

export interface SecureContactListRow {
  id: string;
  displayName: string;
  primaryDid: string | null;
  trustState: TrustState;
  updatedAt: number;
}

export interface ContactListFilters {
  textQuery: string;
  tagIds: string[];
  tagMatch: 'any' | 'all';
}

export interface ContactListState {
  vaultId: string | null;
  rows: SecureContactListRow[];
  totalCount: number;
  windowStart: number;
  loadedEnd: number;
  hasMore: boolean;
  loading: boolean;
  loadingMore: boolean;
  hydrated: boolean;
  error: string | null;
  filters: ContactListFilters;
}

export const emptyContactListState = (): ContactListState => ({
  vaultId: null,
  rows: [],
  totalCount: 0,
  windowStart: 0,
  loadedEnd: 0,
  hasMore: false,
  loading: false,
  loadingMore: false,
  hydrated: false,
  error: null,
  filters: { textQuery: '', tagIds: [], tagMatch: 'any' },
});

export interface InvitePreview {
  keyDid: string;
  fingerprint: string;
  signatureStatus: 'verified' | 'missing' | 'invalid';
}

export interface PeerConnectionDids {
  peerDid: string;
  remoteKeyDid: string | null;
  remotePeerDid: string | null;
}

export interface BuiltInvite {
  invite: ContactInvite;
  deepLink: string;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, fn: (payload: unknown) => void) => Promise<() => void>;

// The engine's contacts commands, one per user action.
export function contactsApi(call: Invoke = invoke) {
  return {
    syncListToFilters: (filters: ContactListFilters) => call<ContactListState>(COMMANDS.syncContactListToFilters, { filters }),
    loadNextPage: () => call<ContactListState>(COMMANDS.loadContactListNextPage),
    get: (contactId: string) => call<SecureContact | null>(COMMANDS.getSecureContactById, { contactId }),
    fingerprint: (contactId: string) => call<string | null>(COMMANDS.contactSigningFingerprint, { contactId }),
    notes: (contactId: string) => call<string | null>(COMMANDS.decryptSecureContactNotes, { contactId }),
    connection: (contactId: string) => call<PeerConnectionDids | null>(COMMANDS.getPeerConnection, { contactId }),
    createPending: (displayName: string) =>
      call<{ contact: SecureContact } & BuiltInvite>(COMMANDS.createPendingContactWithInvite, { displayName }),
    buildInvite: (contactId: string) => call<BuiltInvite>(COMMANDS.buildContactInviteForContact, { contactId }),
    preview: (invite: ContactInvite) => call<InvitePreview>(COMMANDS.previewContactInvite, { invite }),
    accept: (invite: ContactInvite, displayName: string) =>
      call<SecureContact>(COMMANDS.acceptContactInvite, { invite, displayName, source: 'qr' }),
    complete: (contactId: string, invite: ContactInvite) =>
      call<SecureContact>(COMMANDS.completeContactWithReciprocalInvite, { contactId, invite }),
    rename: (contactId: string, displayName: string) => call<null>(COMMANDS.updateSecureContactLabel, { contactId, displayName }),
    saveNotes: (contactId: string, notes: string) => call<null>(COMMANDS.updateSecureContactNotes, { contactId, notes }),
    setTrust: (contactId: string, trustState: TrustState) =>
      call<null>(COMMANDS.setSecureContactTrustState, { contactId, trustState }),
    remove: (contactId: string) => call<null>(COMMANDS.removeSecureContact, { contactId }),
    count: (filters: ContactListFilters) => call<number>(COMMANDS.countContacts, { filters }),
    page: (filters: ContactListFilters, limit: number, offset: number) =>
      call<SecureContactListRow[]>(COMMANDS.listContactsPage, { filters, limit, offset }),
    tagIds: (contactId: string) => call<string[]>(COMMANDS.getEntityTagIds, { entityType: 'secure_contact', entityId: contactId }),
    assignTags: (contactId: string, tagIds: string[]) =>
      call<string[]>(COMMANDS.assignEntityTags, { entityType: 'secure_contact', entityId: contactId, tagIds }),
  };
}
export type ContactsApi = ReturnType<typeof contactsApi>;

function isState(value: unknown): value is ContactListState {
  return !!value && typeof value === 'object' && Array.isArray((value as ContactListState).rows);
}

// The page's copy of the engine's contact list: every command answers the whole state, every change
// is pushed, and the newest state given wins.
export interface ContactListStore extends Readable<ContactListState> {
  follow(): () => void;
  syncToFilters(filters: ContactListFilters): Promise<void>;
  loadNextPage(): Promise<void>;
  reset(): void;
}

export function createContactListStore(api: ContactsApi = contactsApi(), subscribe: Listen = listen): ContactListStore {
  const state = writable<ContactListState>(emptyContactListState());
  const take = (value: unknown) => {
    if (isState(value)) state.set(value);
  };
  return {
    subscribe: state.subscribe,
    follow() {
      let stop: (() => void) | null = null;
      let stopped = false;
      void subscribe(CONTACT_LIST_STATE_EVENT, take).then((unlisten) => {
        if (stopped) unlisten();
        else stop = unlisten;
      });
      return () => {
        stopped = true;
        stop?.();
      };
    },
    async syncToFilters(filters) {
      take(await api.syncListToFilters(filters));
    },
    async loadNextPage() {
      take(await api.loadNextPage());
    },
    reset() {
      state.set(emptyContactListState());
    },
  };
}

export const isPendingContact = (contact: { primaryDid: string | null }) => !contact.primaryDid;

// Which contact a scanned invite completes by itself: only the pending contact the user selected.
// Any other scan opens the accept sheet, where the user sees whose invite it is; completing an
// unselected pending contact would bind a stranger's keys under a name meant for someone else.
export function contactToComplete(selected: { id: string; primaryDid: string | null } | null): string | null {
  return selected && isPendingContact(selected) ? selected.id : null;
}

export type BulkAction = 'block' | 'unblock' | 'remove';

// How many of the selected contacts an action applies to, by the loaded rows.
export function bulkActionCount(action: BulkAction, rows: readonly SecureContactListRow[], ids: ReadonlySet<string>, allIds = ids.size): number {
  if (action === 'remove') return allIds;
  const selected = rows.filter((row) => ids.has(row.id));
  return action === 'block' ? selected.filter((row) => row.trustState !== 'blocked').length : selected.filter((row) => row.trustState === 'blocked').length;
}

export interface BulkResult {
  applied: number;
  skipped: number;
}

// Runs an action over the contacts one by one. A contact that is gone, or that the action does not
// apply to, is skipped; so is one whose change failed.
export async function runBulkContactAction(
  api: Pick<ContactsApi, 'get' | 'setTrust' | 'remove'>,
  action: BulkAction,
  ids: readonly string[],
  onProgress: (done: number, total: number) => void = () => {},
): Promise<BulkResult> {
  const result: BulkResult = { applied: 0, skipped: 0 };
  let done = 0;
  for (const id of ids) {
    try {
      const contact = await api.get(id);
      if (!contact) result.skipped++;
      else if (action === 'remove') {
        await api.remove(id);
        result.applied++;
      } else if (action === 'block' ? contact.trustState === 'blocked' : contact.trustState !== 'blocked') {
        result.skipped++;
      } else {
        await api.setTrust(id, action === 'block' ? 'blocked' : 'unverified');
        result.applied++;
      }
    } catch {
      result.skipped++;
    }
    onProgress(++done, ids.length);
  }
  return result;
}

// The ids of every contact under the filters, by name, or a refusal past the limit of one bulk action.
export async function idsOfAllMatching(
  api: Pick<ContactsApi, 'count' | 'page'>,
  filters: ContactListFilters,
): Promise<{ ok: true; ids: string[] } | { ok: false; max: number }> {
  const total = await api.count(filters);
  if (total > MAX_BULK_SELECTION) return { ok: false, max: MAX_BULK_SELECTION };
  if (total === 0) return { ok: true, ids: [] };
  const rows = await api.page(filters, total, 0);
  return { ok: true, ids: rows.map((row) => row.id) };
}

// "{applied} updated. {skipped} skipped." with each part only when not zero.
export function bulkSummaryText(result: BulkResult, t: (key: string, values?: Record<string, number>) => string): string {
  const parts: string[] = [];
  if (result.applied > 0) parts.push(`${t('contacts.select.summaryApplied', { applied: result.applied })}.`);
  if (result.skipped > 0) parts.push(`${t('contacts.select.summarySkipped', { skipped: result.skipped })}.`);
  return parts.join(' ');
}

// A contact id another screen left for this one to select (read once).
export function takePendingContactSelection(storage: Pick<Storage, 'getItem' | 'removeItem'> | null): string | null {
  if (!storage) return null;
  const id = storage.getItem(PENDING_CONTACT_SELECTION_KEY);
  if (id !== null) storage.removeItem(PENDING_CONTACT_SELECTION_KEY);
  return id && id.trim() ? id : null;
}

// An invite link left by the link router while the vault was locked (read once).
export function takePendingContactInvite(storage: Pick<Storage, 'getItem' | 'removeItem'> | null): string | null {
  if (!storage) return null;
  const text = storage.getItem(PENDING_CONTACT_INVITE_KEY);
  if (text !== null) storage.removeItem(PENDING_CONTACT_INVITE_KEY);
  return text && text.trim() ? text.trim() : null;
}

// A DID of at most 24 characters whole; a longer one as its first 14 characters, "…" and its last 8.
export function shortenDid(did: string): string {
  return did.length <= 24 ? did : `${did.slice(0, 14)}…${did.slice(-8)}`;
}

export const trustBadgeClass = (trust: TrustState) =>
  trust === 'verified' ? 'badge-success' : trust === 'blocked' ? 'badge-error' : 'badge-warning';

export const SEARCH_RELOAD_DELAY_MS = 300;
