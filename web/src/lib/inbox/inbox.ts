// The inbox screen's side of the engine: the list state the engine holds and pushes
// ("obx-inbox-list-state"), the inbox commands, and the rules of the screen that draw nothing (which
// actions a message offers, when accept waits for a secret, the bulk actions).

import { writable, type Readable } from 'svelte/store';
import { invoke, listen } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import { MAX_BULK_SELECTION } from '$lib/ui/list_kit';

export const INBOX_LIST_STATE_EVENT = 'obx-inbox-list-state';
export const PENDING_INBOX_SELECTION_KEY = 'obx:pendingInboxSelection';
export const INBOX_SEARCH_DELAY_MS = 300;

export type InboxListFilter = 'all' | 'pending' | 'history' | 'asset_share' | 'sign_request';
export const INBOX_FILTERS: readonly { id: InboxListFilter; labelKey: string }[] = [
  { id: 'all', labelKey: 'inbox.filter.all' },
  { id: 'pending', labelKey: 'inbox.filter.pending' },
  { id: 'history', labelKey: 'inbox.filter.history' },
  { id: 'asset_share', labelKey: 'inbox.filter.assetShare' },
  { id: 'sign_request', labelKey: 'inbox.filter.signRequest' },
];

export type InboxStatus = 'pending' | 'opened' | 'accepted' | 'declined' | 'expired' | 'failed';
export const FINISHED_STATUSES: readonly string[] = ['accepted', 'declined', 'expired', 'failed'];
export const isFinishedStatus = (status: string) => FINISHED_STATUSES.includes(status);
const isOpenStatus = (status: string) => status === 'pending' || status === 'opened';

export interface InboxPreview {
  category?: string | null;
  titleHint?: string | null;
  summary?: string | null;
  fieldLabels?: string[] | null;
}

export interface InboxListRow {
  id: string;
  messageType: string;
  status: string;
  senderDid: string | null;
  receivedAt: number;
  preview: InboxPreview | null;
}

export interface InboxMessage extends InboxListRow {
  recipientDid: string;
  expiresAt: number | null;
  openedAt: number | null;
  dispositionAt: number | null;
  transportKind: string;
  errorCode: string | null;
  bulkState: string | null;
  bulkProgress: { receivedChunks: number; totalChunks: number; attachmentCount: number } | null;
}

export interface InboxFilters {
  filter: InboxListFilter;
  textQuery: string;
  tagIds: string[];
  tagMatch: 'any' | 'all';
}

export interface InboxFeedback {
  key: string;
  params?: Record<string, string | number>;
}

export interface InboxListState {
  vaultId: string | null;
  rows: InboxListRow[];
  totalCount: number;
  windowStart: number;
  loadedEnd: number;
  hasMore: boolean;
  loading: boolean;
  loadingMore: boolean;
  hydrated: boolean;
  active: boolean;
  pendingCount: number;
  error: string | null;
  ingestNotice: InboxFeedback | null;
  ingestError: InboxFeedback | null;
  filters: InboxFilters;
}

export const emptyInboxListState = (): InboxListState => ({
  vaultId: null,
  rows: [],
  totalCount: 0,
  windowStart: 0,
  loadedEnd: 0,
  hasMore: false,
  loading: false,
  loadingMore: false,
  hydrated: false,
  active: false,
  pendingCount: 0,
  error: null,
  ingestNotice: null,
  ingestError: null,
  filters: { filter: 'all', textQuery: '', tagIds: [], tagMatch: 'any' },
});

export interface InboxDetail {
  message: InboxMessage;
  envelope: { payload?: Record<string, unknown> } & Record<string, unknown> | null;
  envelopeError: { code: string; message: string } | null;
  fragment: { passphrase: boolean; key: boolean };
  importedItemId: string | null;
}

export interface SharePreview {
  category: string;
  title: string;
  fields: Record<string, string>;
  attachments: { fileName: string; mimeType: string; sizeBytes: number }[];
}

export type PreviewAnswer = { preview: SharePreview } | { needs: 'passphrase' | 'key' };

export interface EntryAnswer {
  message: InboxMessage | null;
  notice: string | null;
  errorKey: string | null;
  errorCode: string | null;
  errorMessage: string | null;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, fn: (payload: unknown) => void) => Promise<() => void>;

// The engine's inbox commands, one per user action.
export function inboxApi(call: Invoke = invoke) {
  return {
    syncListToFilters: (filters: InboxFilters) => call<InboxListState>(COMMANDS.syncInboxListToFilters, { filters }),
    loadList: (filters: InboxFilters) => call<InboxListState>(COMMANDS.loadInboxList, { filters }),
    loadNextPage: () => call<InboxListState>(COMMANDS.loadInboxNextPage),
    clearFeedback: () => call<InboxListState>(COMMANDS.clearInboxIngestFeedback),
    detail: (messageId: string) => call<InboxDetail | null>(COMMANDS.readInboxDetail, { messageId }),
    get: (messageId: string) => call<InboxMessage | null>(COMMANDS.getInboxMessageById, { messageId }),
    open: (messageId: string) => call<InboxMessage | null>(COMMANDS.openInboxMessage, { messageId }),
    preview: (messageId: string, secret: { passphrase?: string; key?: string } = {}) =>
      call<PreviewAnswer>(COMMANDS.previewInboxShare, { messageId, ...secret }),
    accept: (messageId: string, passphrase?: string) =>
      call<{ item?: { id: string } } | null>(COMMANDS.acceptInboxMessage, passphrase ? { messageId, passphrase, origin: location.origin } : { messageId, origin: location.origin }),
    decline: (messageId: string) => call<{ relayAcknowledged: boolean }>(COMMANDS.declineInboxMessage, { messageId }),
    remove: (messageId: string) => call<null>(COMMANDS.removeInboxMessageFromHistory, { messageId }),
    saveSender: (messageId: string, displayName: string) =>
      call<{ status: 'saved' | 'exists'; contact: { id: string; displayName: string } }>(COMMANDS.saveInboxSender, { messageId, displayName }),
    fingerprints: (dids: string[]) => call<Record<string, string>>(COMMANDS.senderFingerprints, { dids }),
    ingestLink: (link: string) => call<EntryAnswer>(COMMANDS.ingestUniversalMessageDeepLink, { link }),
    ingestShareFile: (fileBase64: string) => call<EntryAnswer>(COMMANDS.ingestInboxShareFile, { fileBase64 }),
    ingestShareFileAt: (path: string) => call<EntryAnswer>(COMMANDS.ingestInboxShareFileAtPath, { path }),
    sendToLocalVault: (args: {
      targetVaultId: string;
      kind: 'text_note' | 'document_file';
      source: 'receive_hub' | 'send_hub';
      title?: string;
      text?: string;
      // Bytes in browser mode; on the desktop the path of a file picked in the open dialog.
      files?: ({ name: string; mimeType?: string; dataBase64: string } | { name: string; path: string })[];
    }) => call<{ messageId: string }>(COMMANDS.sendToLocalVault, args),
    storePreUnlockWire: (args: { targetVaultId: string; rawWire: string; urlHash?: string }) =>
      call<{ messageId: string }>(COMMANDS.storePreUnlockWire, args),
    consumeStashedLink: () => call<EntryAnswer | null>(COMMANDS.consumeStashedInboxDeepLink),
    count: (filters: InboxFilters) => call<number>(COMMANDS.countInboxMessages, { filters }),
    page: (filters: InboxFilters, limit: number, offset: number) =>
      call<InboxListRow[]>(COMMANDS.listInboxMessagesPage, { filters, limit, offset }),
    tagIds: (messageId: string) => call<string[]>(COMMANDS.getEntityTagIds, { entityType: 'inbox_message', entityId: messageId }),
    assignTags: (messageId: string, tagIds: string[]) =>
      call<string[]>(COMMANDS.assignEntityTags, { entityType: 'inbox_message', entityId: messageId, tagIds }),
  };
}
export type InboxApi = ReturnType<typeof inboxApi>;

function isState(value: unknown): value is InboxListState {
  return !!value && typeof value === 'object' && Array.isArray((value as InboxListState).rows);
}

// The page's copy of the engine's inbox list: every command answers the whole state, every change is
// pushed, and the newest state given wins.
export interface InboxListStore extends Readable<InboxListState> {
  follow(): () => void;
  take(value: unknown): void;
  syncToFilters(filters: InboxFilters): Promise<void>;
  reload(filters: InboxFilters): Promise<void>;
  loadNextPage(): Promise<void>;
  clearFeedback(): Promise<void>;
}

export function createInboxListStore(api: InboxApi = inboxApi(), subscribe: Listen = listen): InboxListStore {
  const state = writable<InboxListState>(emptyInboxListState());
  const take = (value: unknown) => {
    if (isState(value)) state.set(value);
  };
  return {
    subscribe: state.subscribe,
    take,
    follow() {
      let stop: (() => void) | null = null;
      let stopped = false;
      void subscribe(INBOX_LIST_STATE_EVENT, take).then((unlisten) => {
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
    async reload(filters) {
      take(await api.loadList(filters));
    },
    async loadNextPage() {
      take(await api.loadNextPage());
    },
    async clearFeedback() {
      take(await api.clearFeedback());
    },
  };
}

// ---- vocabularies ------------------------------------------------------------------------------

export const TYPE_ASSET_SHARE = 'asset_share_pending';
export const TYPE_SIGN_REQUEST = 'presentation_sign_request';
export const TYPE_LEGACY_RELEASE = 'legacy_release_available';

const TYPE_LABEL_KEYS: Record<string, string> = {
  asset_share_pending: 'inbox.type.assetShare',
  presentation_sign_request: 'inbox.type.signRequest',
  legacy_release_available: 'inbox.type.legacyRelease',
  issuance_issue_v1: 'inbox.type.issuanceIssue',
  feed_subscribe_request_v1: 'inbox.type.feedSubscribeRequest',
  feed_subscribe_ack_v1: 'inbox.type.feedSubscribeAck',
  feed_entry_v1: 'inbox.type.feedEntry',
  feed_entry_revoke_v1: 'inbox.type.feedEntryRevoke',
  feed_key_rotation_v1: 'inbox.type.feedKeyRotation',
  feed_archive_v1: 'inbox.type.feedArchive',
  feed_subscription_revoke_v1: 'inbox.type.feedSubscriptionRevoke',
  contact_profile_push_v1: 'inbox.type.contactProfilePush',
  contact_profile_revoke_v1: 'inbox.type.contactProfileRevoke',
};
export const inboxMessageTypeLabelKey = (type: string) => TYPE_LABEL_KEYS[type] ?? 'inbox.messageType.message';

export type RowIcon = 'asset_share' | 'sign_request' | 'legacy_release' | 'other';
export function inboxRowIcon(type: string): RowIcon {
  if (type === TYPE_ASSET_SHARE) return 'asset_share';
  if (type === TYPE_SIGN_REQUEST) return 'sign_request';
  if (type === TYPE_LEGACY_RELEASE) return 'legacy_release';
  return 'other';
}

export function statusBadgeClass(status: string): string {
  switch (status) {
    case 'pending':
      return 'badge-warning';
    case 'opened':
      return 'badge-info';
    case 'accepted':
      return 'badge-success';
    case 'failed':
      return 'badge-error';
    default:
      return 'badge-neutral';
  }
}

// The list's title line: the preview's title hint, else its category's label, else its summary, else
// the type's label.
export function inboxPreviewTitle(row: InboxListRow, categoryLabel: (slug: string) => string, typeLabel: string): string {
  const preview = row.preview;
  const hint = preview?.titleHint?.trim();
  if (hint) return hint;
  if (preview?.category) return categoryLabel(preview.category);
  const summary = preview?.summary?.trim();
  return summary || typeLabel;
}

// A Key DID as the contacts keep it: "did:key:" and 12 to 512 characters in all.
export function isSavableKeyDid(did: string | null | undefined): did is string {
  if (!did) return false;
  const value = did.trim();
  return value.startsWith('did:key:') && value.length >= 12 && value.length <= 512;
}

// ---- actions of one message ---------------------------------------------------------------------

export type InboxAction = 'accept' | 'decline' | 'save-sender' | 'open-asset' | 'remove';
export type InboxMenuEntry = InboxAction | 'separator';

const ACCEPTABLE_TYPES = [
  TYPE_ASSET_SHARE,
  'issuance_issue_v1',
  'feed_subscribe_request_v1',
  'feed_subscribe_ack_v1',
  'contact_profile_push_v1',
  TYPE_LEGACY_RELEASE,
];
// Types whose accept needs the detail (a preview or a passphrase first).
const DETAIL_ONLY_ACCEPT = [TYPE_ASSET_SHARE, TYPE_LEGACY_RELEASE];

// The actions a message offers, in order, with the separators: in the row menu (`place` "row") or
// in the detail, where "open-asset" waits until the imported item is known.
export function inboxActions(
  message: Pick<InboxListRow, 'messageType' | 'status' | 'senderDid'>,
  place: 'row' | 'detail',
  importedItemKnown = false,
): InboxMenuEntry[] {
  const out: InboxMenuEntry[] = [];
  const open = isOpenStatus(message.status);
  const share = message.messageType === TYPE_ASSET_SHARE;
  if (ACCEPTABLE_TYPES.includes(message.messageType) && open && (place === 'detail' || !DETAIL_ONLY_ACCEPT.includes(message.messageType))) {
    out.push('accept');
  }
  if (open) out.push('decline');
  if (share && (open || message.status === 'accepted') && isSavableKeyDid(message.senderDid)) {
    if (out.length > 0) out.push('separator');
    out.push('save-sender');
  }
  if (share && message.status === 'accepted' && (place === 'row' || importedItemKnown)) out.push('open-asset');
  if (isFinishedStatus(message.status)) {
    if (out.length > 0) out.push('separator');
    out.push('remove');
  }
  return out;
}

export interface AcceptContext {
  // The delivery of the selected share's key, once the preview or its envelope says it.
  keyDelivery: 'open' | 'passphrase' | 'fragment' | null;
  shareMode: string | null;
  passphrase: string;
  fragment: { passphrase: boolean; key: boolean };
}

// Whether the detail's accept stays disabled.
export function acceptDisabled(message: Pick<InboxMessage, 'messageType' | 'status' | 'bulkState'>, ctx: AcceptContext): boolean {
  if (!isOpenStatus(message.status)) return true;
  const blank = ctx.passphrase.trim() === '';
  if (message.messageType === TYPE_ASSET_SHARE) {
    if (message.bulkState === 'awaiting_chunks' || message.bulkState === 'failed') return true;
    if (ctx.shareMode === 'v2v') return false;
    if (ctx.keyDelivery === 'passphrase' && blank && !ctx.fragment.passphrase) return true;
    if (ctx.keyDelivery === 'fragment' && !ctx.fragment.key) return true;
    return false;
  }
  if (message.messageType === TYPE_LEGACY_RELEASE) return blank;
  return false;
}

// The key delivery of a share body: its envelope's record, else none known before the preview.
export function shareKeyDeliveryOf(payload: Record<string, unknown> | undefined | null): AcceptContext['keyDelivery'] {
  const envelopeJson = payload?.shareFileEnvelopeJson;
  if (typeof envelopeJson === 'string') {
    try {
      const delivery = (JSON.parse(envelopeJson) as { keyDelivery?: unknown }).keyDelivery;
      if (delivery === 'open' || delivery === 'passphrase' || delivery === 'fragment') return delivery;
    } catch {
      return null;
    }
  }
  const delivery = payload?.keyDelivery;
  return delivery === 'open' || delivery === 'passphrase' || delivery === 'fragment' ? delivery : null;
}

// What resets a share preview: its mode, relay share, envelope record and the start of its file text.
export function sharePreviewKey(payload: Record<string, unknown> | undefined | null): string {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return [text(payload?.shareMode), text(payload?.relayShareId), text(payload?.shareFileEnvelopeJson), text(payload?.shareFileJson).slice(0, 48)].join('|');
}

// ---- bulk actions ------------------------------------------------------------------------------

export type InboxBulkAction = 'decline' | 'remove';

// How many of the selected loaded rows an action applies to.
export function inboxBulkCount(action: InboxBulkAction, rows: readonly InboxListRow[], ids: ReadonlySet<string>): number {
  return rows.filter((row) => ids.has(row.id) && (action === 'decline' ? isOpenStatus(row.status) : isFinishedStatus(row.status))).length;
}

export interface BulkResult {
  applied: number;
  skipped: number;
}

// Runs an action over the messages one by one. A message that is gone, whose status does not fit
// the action, or whose action fails, is skipped.
export async function runBulkInboxAction(
  api: Pick<InboxApi, 'get' | 'decline' | 'remove'>,
  action: InboxBulkAction,
  ids: readonly string[],
  onProgress: (done: number, total: number) => void = () => {},
): Promise<BulkResult> {
  const result: BulkResult = { applied: 0, skipped: 0 };
  let done = 0;
  for (const id of ids) {
    try {
      const message = await api.get(id);
      const fits = message && (action === 'decline' ? isOpenStatus(message.status) : isFinishedStatus(message.status));
      if (!fits) result.skipped++;
      else {
        if (action === 'decline') await api.decline(id);
        else await api.remove(id);
        result.applied++;
      }
    } catch {
      result.skipped++;
    }
    onProgress(++done, ids.length);
  }
  return result;
}

// The ids of every message under the filters, newest first, or a refusal past the limit.
export async function idsOfAllMatchingMessages(
  api: Pick<InboxApi, 'count' | 'page'>,
  filters: InboxFilters,
): Promise<{ ok: true; ids: string[] } | { ok: false; max: number }> {
  const total = await api.count(filters);
  if (total > MAX_BULK_SELECTION) return { ok: false, max: MAX_BULK_SELECTION };
  if (total === 0) return { ok: true, ids: [] };
  const rows = await api.page(filters, total, 0);
  return { ok: true, ids: rows.map((row) => row.id) };
}

export function inboxBulkSummary(result: BulkResult, t: (key: string, values?: Record<string, number>) => string): string {
  const parts: string[] = [];
  if (result.applied > 0) parts.push(`${t('inbox.select.summaryApplied', { applied: result.applied })}.`);
  if (result.skipped > 0) parts.push(`${t('inbox.select.summarySkipped', { skipped: result.skipped })}.`);
  return parts.join(' ');
}

// ---- hand-overs between pages -------------------------------------------------------------------

export function stashPendingInboxSelection(storage: Pick<Storage, 'setItem'> | null, messageId: string): void {
  storage?.setItem(PENDING_INBOX_SELECTION_KEY, messageId);
}

export function consumePendingInboxSelection(storage: Pick<Storage, 'getItem' | 'removeItem'> | null): string | null {
  if (!storage) return null;
  const id = storage.getItem(PENDING_INBOX_SELECTION_KEY);
  if (id !== null) storage.removeItem(PENDING_INBOX_SELECTION_KEY);
  return id && id.trim() ? id : null;
}

// Texts of save sender, as the screen shows them.
export const savedSenderText = (name: string) => `Saved as “${name}”. Open Contacts to verify the fingerprint.`;
export const alreadySavedText = (name: string) => `Already saved as “${name}”.`;
