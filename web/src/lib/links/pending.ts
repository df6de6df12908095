// Links kept across the unlock, and where a link leads. A link opened or scanned while the vault is
// locked keeps its `m` value and fragment in the tab's session storage; after the unlock the vault
// layout asks `resolvePostUnlockRoute` where to go and `executeClassifiedLink` acts on the link. The
// engine classifies every text; nothing here decodes a frame.

import { PENDING_CONTACT_INVITE_KEY } from '$lib/contacts/contacts';
import type { ScannedPayload } from '$lib/qr/classify';
import { PENDING_LAN_SYNC_KEY } from '$lib/sync/lan';
import { PENDING_P2P_SYNC_KEY } from '$lib/sync/p2p';

export const PENDING_DEEP_LINK_M_KEY = 'obx:pendingDeepLinkM';
export const PENDING_DEEP_LINK_HASH_KEY = 'obx:pendingDeepLinkHash';
export const PENDING_DEEP_LINK_EXECUTE_KEY = 'obx:pendingDeepLinkExecute';
export const DEFER_INBOX_NAVIGATION_KEY = 'obx:deferInboxNavigationAfterIngest';
export const PENDING_REPLICA_HANDOFF_KEY = 'obx:pendingReplicaHandoffV1';
export const PENDING_REPLICA_ENROLL_KEY = 'obx:pendingReplicaEnrollV1';
export const PENDING_PXP_SESSION_KEY = 'obx:pendingPxpSession';
export const RECEIVE_LINK_PREFILL_MAX = 8192;

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const take = (storage: StorageLike, key: string): string | null => {
  const value = storage.getItem(key);
  if (value !== null) storage.removeItem(key);
  return value;
};

// --- the pending link ------------------------------------------------------------------------

// Keeps a link's `m` and fragment; a new stash replaces both (a link without a fragment clears the
// one kept before).
export function stashPendingDeepLink(storage: StorageLike, m: string, fragment: string | null = null): void {
  storage.setItem(PENDING_DEEP_LINK_M_KEY, m);
  if (fragment) storage.setItem(PENDING_DEEP_LINK_HASH_KEY, fragment);
  else storage.removeItem(PENDING_DEEP_LINK_HASH_KEY);
}
export const peekPendingDeepLinkM = (storage: StorageLike) => storage.getItem(PENDING_DEEP_LINK_M_KEY);
export const peekPendingDeepLinkHash = (storage: StorageLike) => storage.getItem(PENDING_DEEP_LINK_HASH_KEY);
export const takePendingDeepLinkM = (storage: StorageLike) => take(storage, PENDING_DEEP_LINK_M_KEY);
export const takePendingDeepLinkHash = (storage: StorageLike) => take(storage, PENDING_DEEP_LINK_HASH_KEY);
export function clearPendingDeepLink(storage: StorageLike): void {
  storage.removeItem(PENDING_DEEP_LINK_M_KEY);
  storage.removeItem(PENDING_DEEP_LINK_HASH_KEY);
}

// One-shot flags: act at once after the unlock (scan-and-unlock), and after an ingest go back to
// where the user was rather than to the inbox.
export const markPendingDeepLinkExecute = (storage: StorageLike) => storage.setItem(PENDING_DEEP_LINK_EXECUTE_KEY, '1');
export const takePendingDeepLinkExecute = (storage: StorageLike) => take(storage, PENDING_DEEP_LINK_EXECUTE_KEY) === '1';
export const deferInboxNavigationAfterIngest = (storage: StorageLike) => storage.setItem(DEFER_INBOX_NAVIGATION_KEY, '1');
export const takeDeferInboxNavigation = (storage: StorageLike) => take(storage, DEFER_INBOX_NAVIGATION_KEY) === '1';

// --- replica hand-offs ------------------------------------------------------------------------

export interface ReplicaHandoff {
  keyDid: string;
  saltHex: string;
  displayName: string;
  syncEnabled: boolean;
}
export interface ReplicaEnroll {
  cbfBoxBytesB64: string;
}

function readJson(storage: StorageLike, key: string): Record<string, unknown> | null {
  const raw = take(storage, key);
  if (raw === null) return null;
  try {
    const value = JSON.parse(raw) as unknown;
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// Read once and removed; a value of any other shape reads as none.
export function takePendingReplicaHandoff(storage: StorageLike): ReplicaHandoff | null {
  const v = readJson(storage, PENDING_REPLICA_HANDOFF_KEY);
  if (!v) return null;
  const texts = ['keyDid', 'saltHex', 'displayName'].every((k) => typeof v[k] === 'string');
  return texts && typeof v.syncEnabled === 'boolean' ? (v as unknown as ReplicaHandoff) : null;
}

export function takePendingReplicaEnroll(storage: StorageLike): ReplicaEnroll | null {
  const v = readJson(storage, PENDING_REPLICA_ENROLL_KEY);
  return v && typeof v.cbfBoxBytesB64 === 'string' && v.cbfBoxBytesB64 !== '' ? { cbfBoxBytesB64: v.cbfBoxBytesB64 } : null;
}

// --- receive tabs and prefill -----------------------------------------------------------------

export const RECEIVE_TABS = ['qr', 'link', 'sound', 'file'] as const;
export type ReceiveTab = (typeof RECEIVE_TABS)[number];
export const isReceiveTab = (tab: string | null | undefined): tab is ReceiveTab => RECEIVE_TABS.includes(tab as ReceiveTab);
export const normalizeReceiveTab = (tab: string | null | undefined): ReceiveTab => (isReceiveTab(tab) ? tab : 'qr');

export function receiveTabRoute(tab: string | null | undefined, query = ''): string {
  const normalized = normalizeReceiveTab(tab);
  const search = query && !query.startsWith('?') ? `?${query}` : query;
  return `${normalized === 'qr' ? '/receive' : `/receive/${normalized}`}${search}`;
}

export function readReceiveLinkPrefill(query: string | URLSearchParams): string | null {
  const params = typeof query === 'string' ? new URLSearchParams(query) : query;
  const value = params.get('ctxLink')?.trim();
  return value ? value.slice(0, RECEIVE_LINK_PREFILL_MAX) : null;
}

// --- acting on links --------------------------------------------------------------------------

const INBOX_KINDS = new Set(['inbox', 'hosted_share_open', 'inline_share_open']);
export const isLinkForInboxImport = (payload: Pick<ScannedPayload, 'kind' | 'm'>) => INBOX_KINDS.has(payload.kind) && !!payload.m;

export function receiveLinkRouteFor(payload: Pick<ScannedPayload, 'linkText' | 'raw'>): string {
  return `/receive/link?ctxLink=${encodeURIComponent(payload.linkText ?? payload.raw)}`;
}

export interface LinkTarget {
  route: string;
  inboxMessageId?: string;
  contactInvite?: ScannedPayload['contactInvite'];
}

export interface LinkDeps {
  storage: StorageLike;
  // Puts a link into the inbox; the id of the message stored.
  ingest: (link: string) => Promise<string | null>;
}

// Acts on a classified link in an unlocked vault: where to go, or null when it leads nowhere.
export async function executeClassifiedLink(payload: ScannedPayload, deps: LinkDeps): Promise<LinkTarget | null> {
  if (payload.kind === 'contact' && payload.contactInvite) {
    deps.storage.setItem(PENDING_CONTACT_INVITE_KEY, payload.linkText ?? payload.raw);
    return { route: '/contacts', contactInvite: payload.contactInvite };
  }
  if (isLinkForInboxImport(payload)) {
    const id = await deps.ingest(payload.linkText ?? payload.raw);
    return id ? { route: '/inbox', inboxMessageId: id } : { route: '/inbox' };
  }
  switch (payload.kind) {
    case 'vault_replica_setup':
    case 'vault_replica_enroll':
      storeReplicaHandoff(deps.storage, payload);
      return { route: '/link' };
    case 'lan_sync_session':
      if (payload.lanSyncSession) deps.storage.setItem(PENDING_LAN_SYNC_KEY, JSON.stringify(payload.lanSyncSession));
      return { route: '/sync/lan' };
    case 'replica_sync_session':
      if (payload.replicaSyncSession) deps.storage.setItem(PENDING_P2P_SYNC_KEY, JSON.stringify(payload.replicaSyncSession));
      return { route: '/sync/p2p' };
    default:
      return null;
  }
}

// The linking page ("/link") reads a set-up hand-off's fields from its key. An enrolment code's
// sealed share never leaves the engine, so its link waits as the pending link the page reads.
function storeReplicaHandoff(storage: StorageLike, payload: ScannedPayload): void {
  if (payload.kind === 'vault_replica_setup' && payload.replicaSetup) {
    storage.setItem(PENDING_REPLICA_HANDOFF_KEY, JSON.stringify(payload.replicaSetup));
  } else if (payload.kind === 'vault_replica_enroll' && payload.m) {
    stashPendingDeepLink(storage, payload.m, payload.urlHash);
  }
}

export interface RouteDeps extends LinkDeps {
  classify: (text: string) => Promise<ScannedPayload>;
  // The remembered return path (taken), or null.
  takeReturnPath: () => string | null;
  // A pending opened-file route, a notification route, a forced dashboard: what the entry screen already
  // decides (`postUnlockRoute`), asked first.
  earlierRoute: () => string | null;
}

function currentLinkText(path: string, query: string, fragment: string): string | null {
  if (path !== '/' && path !== '') return null;
  const params = new URLSearchParams(query);
  const m = params.get('m');
  return m ? `/?m=${encodeURIComponent(m)}${fragment}` : null;
}

async function pendingLinkPayload(deps: RouteDeps, path: string, query: string, fragment: string): Promise<ScannedPayload | null> {
  const m = peekPendingDeepLinkM(deps.storage);
  const text = m ? `/?m=${encodeURIComponent(m)}${peekPendingDeepLinkHash(deps.storage) ?? fragment}` : currentLinkText(path, query, fragment);
  if (!text) return null;
  const payload = await deps.classify(text);
  return payload.kind === 'unknown' ? null : payload;
}

// Where the entry screen goes while the vault is locked: what the entry screen decides already, else
// the route the pending (or current) link names, its contact invite kept for the contacts screen, else
// the remembered return path or the dashboard.
export async function resolveLockedEntryRoute(path: string, query: string, fragment: string, deps: RouteDeps): Promise<string> {
  const earlier = deps.earlierRoute();
  if (earlier) return earlier;
  const payload = await pendingLinkPayload(deps, path, query, fragment);
  if (payload) {
    if (payload.kind === 'contact' && payload.contactInvite) deps.storage.setItem(PENDING_CONTACT_INVITE_KEY, payload.linkText ?? payload.raw);
    if (payload.kind === 'pxp_session') return '/dashboard';
    if (payload.route) return payload.route;
  }
  return deps.takeReturnPath() ?? '/dashboard';
}

// Where to go once the vault is unlocked. A link that can go into the inbox is shown for review on
// the receive page unless the scan asked to act at once; the pending link is consumed either way.
export async function resolvePostUnlockRoute(path: string, query: string, fragment: string, deps: RouteDeps): Promise<string> {
  const earlier = deps.earlierRoute();
  if (earlier) return earlier;
  const payload = await pendingLinkPayload(deps, path, query, fragment);
  const execute = takePendingDeepLinkExecute(deps.storage);
  const defer = takeDeferInboxNavigation(deps.storage);
  if (payload) {
    clearPendingDeepLink(deps.storage);
    if (!execute && isLinkForInboxImport(payload)) return receiveLinkRouteFor(payload);
    const target = await executeClassifiedLink(payload, deps);
    if (target) {
      if (target.route === '/inbox' && defer) return deps.takeReturnPath() ?? '/dashboard';
      return target.inboxMessageId ? `/inbox?message=${encodeURIComponent(target.inboxMessageId)}` : target.route;
    }
  }
  return deps.takeReturnPath() ?? '/dashboard';
}

// The host of the build's share origin ("https://vault.example" gives "vault.example"), or null.
export function shareHostOf(origin: string | null | undefined): string | null {
  if (!origin) return null;
  try {
    const url = new URL(origin);
    return url.protocol === 'https:' && url.host ? url.host : null;
  } catch {
    return null;
  }
}
