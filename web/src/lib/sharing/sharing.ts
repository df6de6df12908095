// The rules of the sharing screens that draw nothing: share-file names, the recipient picker's
// `canProceed`, the sent-shares vocabularies and which entries can be revoked, Web Share (absent in
// both web views here), the quick send's limits and the receive and send hubs' routing decisions.
// Sealing, opening and passphrase checks are the engine's ("sharing.*", "inbox.*").

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import { RECEIVE_LINK_PREFILL_MAX } from '$lib/links/pending';

// ---- share files ------------------------------------------------------------------------------

export const SHARE_FILE_EXTENSION = '.obxshare';
export const SHARE_FILE_MIME = 'application/octet-stream';

// Every run of characters other than ASCII letters, digits and "-" becomes one "-", leading and
// trailing "-" go; "share" when nothing is left.
export function shareTitleSlug(title: string): string {
  const slug = title.replace(/[^A-Za-z0-9-]+/g, '-').replace(/^-+|-+$/g, '');
  return slug || 'share';
}

export function shareFileName(title: string, createdAtMs: number): string {
  return `obx-share-${shareTitleSlug(title)}-${createdAtMs}${SHARE_FILE_EXTENSION}`;
}

export interface ShareFile {
  fileName: string;
  bytes: Uint8Array;
  createdAt: number;
  title: string;
}

export type DroppedFile = { kind: 'file'; file: File } | { kind: 'path'; path: string; name: string };

export type ShareFileHandoffResult = { status: 'downloaded' | 'saved-as' | 'cancelled' | 'shared'; savedPath?: string };

// ---- Web Share --------------------------------------------------------------------------------

// Neither web view of this program (WebKitGTK, or the browser that browser mode opens on loopback)
// is given a share sheet here, so every Web Share button stays hidden.
export const isWebShareAvailable = (): boolean => false;
export const canWebShareUrl = (_url: string): boolean => isWebShareAvailable();
export const canWebShareText = (_text: string): boolean => isWebShareAvailable();
export const canWebShareFile = (_file: { name: string }): boolean => isWebShareAvailable();
export const WEB_SHARE_UNAVAILABLE = 'Web Share API is not available.';
async function refuseWebShare(): Promise<never> {
  throw new Error(WEB_SHARE_UNAVAILABLE);
}
export const webShareUrl = (_url: string) => refuseWebShare();
export const webShareText = (_text: string) => refuseWebShare();
export const webShareFile = (_file: { name: string }) => refuseWebShare();

// ---- recipient picker -------------------------------------------------------------------------

export interface PickerContact {
  id: string;
  displayName: string;
  primaryDid: string | null;
  trustState: 'unverified' | 'verified' | 'blocked';
}

export function filterRecipients<T extends PickerContact>(contacts: readonly T[], search: string): T[] {
  const text = search.trim().toLowerCase();
  if (!text) return [...contacts];
  return contacts.filter((c) => c.displayName.toLowerCase().includes(text) || (c.primaryDid ?? '').toLowerCase().includes(text));
}

// A connection is incomplete without one, without the remote peer DID, or for a contact without a
// primary DID.
export function isIncompletePeer(contact: PickerContact | null, connection: { remotePeerDid: string | null } | null): boolean {
  if (!contact) return false;
  return !connection || !connection.remotePeerDid?.trim() || !contact.primaryDid;
}

export function canProceed(options: {
  chosen: PickerContact | null;
  incompletePeer: boolean;
  unverifiedAcknowledged: boolean;
  allowIncompletePeer?: boolean;
}): boolean {
  const { chosen, incompletePeer, unverifiedAcknowledged, allowIncompletePeer = false } = options;
  if (!chosen) return false;
  if (incompletePeer && !allowIncompletePeer) return false;
  return chosen.trustState !== 'unverified' || unverifiedAcknowledged;
}

// With exactly one contact offered and none chosen, that one.
export function autoChosenRecipient<T extends PickerContact>(contacts: readonly T[], chosenId: string | null): string | null {
  if (chosenId) return chosenId;
  return contacts.length === 1 ? contacts[0].id : null;
}

// ---- sent shares ------------------------------------------------------------------------------

export type ShareMode = 'file' | 'hosted_link' | 'v2v';
const MODE_KEYS: Record<string, string> = {
  file: 'settings.sharing.modeFile',
  hosted_link: 'settings.sharing.modeLink',
  v2v: 'settings.sharing.modeV2v',
};
export const shareModeLabelKey = (mode: string) => MODE_KEYS[mode] ?? 'settings.sharing.modeLink';

const DISPOSITIONS: Record<string, [string, string]> = {
  active: ['settings.sharing.dispositionActive', 'badge-outline'],
  created: ['settings.sharing.dispositionCreated', 'badge-outline'],
  delivered: ['settings.sharing.dispositionDelivered', 'badge-success'],
  delivered_nearby: ['settings.sharing.dispositionDeliveredNearby', 'badge-success'],
  accepted: ['settings.sharing.dispositionAccepted', 'badge-success'],
  declined: ['settings.sharing.dispositionDeclined', 'badge-neutral'],
  expired: ['settings.sharing.dispositionExpired', 'badge-neutral'],
  revoked: ['settings.sharing.dispositionRevoked', 'badge-neutral'],
  burned: ['settings.sharing.dispositionBurned', 'badge-neutral'],
  pending_ack: ['settings.sharing.dispositionActive', 'badge-warning'],
  ack_applied: ['settings.sharing.dispositionAccepted', 'badge-success'],
  rejected: ['settings.sharing.dispositionDeclined', 'badge-neutral'],
  retry_exhausted: ['settings.sharing.dispositionExpired', 'badge-neutral'],
};
export const shareDispositionLabelKey = (disposition: string) => (DISPOSITIONS[disposition] ?? DISPOSITIONS.active)[0];
export const shareDispositionBadgeClass = (disposition: string) => (DISPOSITIONS[disposition] ?? DISPOSITIONS.active)[1];

export interface ShareOutboxEntry {
  id: string;
  itemId: string | null;
  mode: ShareMode;
  recipientHint: string | null;
  recipientDid: string | null;
  disposition: string;
  transportRefJson: string | null;
  fieldMask: string[] | null;
  createdAt: number;
  expiresAt: number | null;
  revokedAt: number | null;
  lastStatusSyncAt: number | null;
  title?: string;
}

const FINISHED_DISPOSITIONS = ['revoked', 'expired', 'burned', 'declined', 'accepted', 'ack_applied', 'rejected', 'retry_exhausted'];

export function canRevokeShareOutboxEntry(entry: Pick<ShareOutboxEntry, 'mode' | 'disposition' | 'revokedAt'>): boolean {
  if (entry.mode !== 'hosted_link' && entry.mode !== 'v2v') return false;
  return !entry.revokedAt && !FINISHED_DISPOSITIONS.includes(entry.disposition);
}

export function canForgetFileShareEntry(entry: Pick<ShareOutboxEntry, 'mode' | 'disposition' | 'revokedAt'>): boolean {
  return entry.mode === 'file' && !entry.revokedAt && entry.disposition !== 'revoked';
}

export function relayShareIdOfOutboxEntry(entry: Pick<ShareOutboxEntry, 'transportRefJson'>): string | null {
  if (!entry.transportRefJson) return null;
  try {
    const ref = JSON.parse(entry.transportRefJson) as { relayShareId?: unknown; shareId?: unknown };
    const id = typeof ref.relayShareId === 'string' ? ref.relayShareId : typeof ref.shareId === 'string' ? ref.shareId : null;
    return id && id.trim() ? id : null;
  } catch {
    return null;
  }
}

// ---- quick send -------------------------------------------------------------------------------

export const QUICK_SEND_MAX_FILE_BYTES = 5 * 1024 * 1024;
export const QUICK_SEND_MAX_TOTAL_BYTES = 10 * 1024 * 1024;

export interface PickedFile {
  name: string;
  size: number;
  lastModified: number;
}

export type FilesCheck = { ok: true } | { ok: false; key: string; params?: Record<string, string> };

// The send file tab's limits, checked before anything is read.
export function checkQuickSendFiles(files: readonly PickedFile[]): FilesCheck {
  if (files.length === 0) return { ok: false, key: 'send.errors.fileRequired' };
  const big = files.find((f) => f.size > QUICK_SEND_MAX_FILE_BYTES);
  if (big) return { ok: false, key: 'send.errors.fileTooLarge', params: { fileName: big.name } };
  const total = files.reduce((sum, f) => sum + f.size, 0);
  if (total > QUICK_SEND_MAX_TOTAL_BYTES) return { ok: false, key: 'send.errors.filesTotalTooLarge' };
  return { ok: true };
}

// A list without repeats, compared by name, size and modification time.
export function addPickedFiles<T extends PickedFile>(current: readonly T[], added: readonly T[]): T[] {
  const out = [...current];
  for (const file of added) {
    if (!out.some((f) => f.name === file.name && f.size === file.size && f.lastModified === file.lastModified)) out.push(file);
  }
  return out;
}

export type SecretKind = 'passphrase' | 'oob';
export const minPassphraseLength = (kind: SecretKind) => (kind === 'oob' ? 6 : 12);
export const MAX_PASSPHRASE_LENGTH = 64;

// ---- receive hub ------------------------------------------------------------------------------

export const RECEIVE_TABS = ['qr', 'link', 'sound', 'file'] as const;
export type ReceiveTab = (typeof RECEIVE_TABS)[number];
export const SEND_TABS = ['text', 'file'] as const;
export type SendTab = (typeof SEND_TABS)[number];

export const CTX_LINK_MAX_CHARS = RECEIVE_LINK_PREFILL_MAX;
export const QUICK_NOTE_MAX_BYTES = 262_144;
export const QUICK_NOTE_TITLE_MAX = 80;

// The tab a receive address shows, or the address it is replaced by: "/receive/qr", names that are
// no tab, and "sound" while its feature is off, all go to "/receive".
export function receiveTabOf(param: string | undefined, soundEnabled: boolean): { tab: ReceiveTab; redirect: string | null } {
  if (param === undefined || param === '') return { tab: 'qr', redirect: null };
  if (param === 'qr' || !(RECEIVE_TABS as readonly string[]).includes(param) || (param === 'sound' && !soundEnabled)) {
    return { tab: 'qr', redirect: '/receive' };
  }
  return { tab: param as ReceiveTab, redirect: null };
}

export function sendTabOf(param: string | undefined): { tab: SendTab; redirect: string | null } {
  if (param === undefined || param === '') return { tab: 'text', redirect: null };
  if (param === 'file') return { tab: 'file', redirect: null };
  return { tab: 'text', redirect: '/send' };
}

export const receiveHref = (tab: ReceiveTab) => (tab === 'qr' ? '/receive' : `/receive/${tab}`);
export const sendHref = (tab: SendTab) => (tab === 'text' ? '/send' : `/send/${tab}`);

export const clampCtxLink = (text: string) => text.slice(0, CTX_LINK_MAX_CHARS);

// Where closing a hub goes.
export function hubCloseTarget(unlocked: boolean, vaultsExist: boolean): string {
  if (unlocked) return '/dashboard';
  return vaultsExist ? '/unlock' : '/';
}

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

// A quick note's title: the given one, else the first non-blank line, else the default; at most 80
// characters.
export function quickNoteTitle(title: string, body: string, fallback: string): string {
  const given = title.trim();
  if (given) return given.slice(0, QUICK_NOTE_TITLE_MAX);
  const line = body.split(/\r?\n/).map((l) => l.trim()).find((l) => l !== '');
  return (line ?? fallback).slice(0, QUICK_NOTE_TITLE_MAX);
}

export type NoteCheck = { ok: true; body: string } | { ok: false; key: 'receive.link.bodyRequired' | 'receive.link.tooLarge' };
export function checkQuickNoteBody(text: string): NoteCheck {
  const body = text.trim();
  if (!body) return { ok: false, key: 'receive.link.bodyRequired' };
  if (utf8Length(body) > QUICK_NOTE_MAX_BYTES) return { ok: false, key: 'receive.link.tooLarge' };
  return { ok: true, body };
}

export type ReceiveFileKind = 'obxshare' | 'obxbackup' | 'obxrecovery' | 'obxlegacy' | 'other';
export function receiveFileKind(name: string): ReceiveFileKind {
  const lower = name.toLowerCase();
  for (const kind of ['obxshare', 'obxbackup', 'obxrecovery', 'obxlegacy'] as const) {
    if (lower.endsWith(`.${kind}`)) return kind;
  }
  return 'other';
}

// Which route a received payload kind takes: ignored, the issuance proof, a nearby session, or the
// triage dialog.
export type PayloadRoute = 'ignore' | 'proof' | 'nearby' | 'triage';
export function receivedPayloadRoute(kind: string): PayloadRoute {
  if (kind === 'unknown') return 'ignore';
  if (kind === 'issuance_ttl_proof') return 'proof';
  if (kind === 'pxp_session') return 'nearby';
  return 'triage';
}

// A prefilled text opens the triage dialog at once only for these kinds, and only while unlocked.
export function opensTriageAtOnce(kind: string, unlocked: boolean): boolean {
  return unlocked && receivedPayloadRoute(kind) === 'triage';
}

// The vault the triage dialog chooses by itself: the only one there is.
export function autoRecipientVault<T extends { vaultId: string }>(vaults: readonly T[], chosen: string | null): string | null {
  if (chosen) return chosen;
  return vaults.length === 1 ? vaults[0].vaultId : null;
}

// ---- engine calls ----------------------------------------------------------------------------

export interface QuickSendFileAnswer {
  keyDelivery: 'open' | 'passphrase' | 'fragment';
  title: string;
  createdAt: number;
  keyBase64Url?: string;
  fileName: string;
  mimeType: string;
  fileBase64: string;
  byteSize: number;
}

export interface InlineLinkAnswer {
  deepLinkUrl: string;
  fragmentKeyBase64Url: string | null;
}

export const generateSharePassphrase = (kind: SecretKind) =>
  invoke<{ secret: string }>(COMMANDS.generateSharePassphrase, { kind }).then((a) => a.secret);

export const checkSharePassphrase = (passphrase: string, kind: SecretKind) =>
  invoke<{ nonEmpty: boolean; lengthValid: boolean; minLength: number; maxLength: number; matchesMasterPassword: boolean }>(
    COMMANDS.checkSharePassphrase,
    { passphrase, kind },
  );

export const buildQuickSendFile = (args: {
  title: string;
  text?: string;
  files?: { name: string; mimeType?: string; dataBase64: string }[];
  delivery: 'passphrase' | 'fragment';
  passphrase?: string;
}) => invoke<QuickSendFileAnswer>(COMMANDS.buildQuickSendFile, args);

export const createQuickSendLink = (args: { title: string; text: string; delivery: 'passphrase' | 'fragment'; passphrase?: string; origin: string }) =>
  invoke<InlineLinkAnswer>(COMMANDS.createQuickSendLink, args);
