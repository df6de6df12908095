// What a scanned or pasted text is. The engine classifies every text ("links.classifyScannedPayload");
// the page only decides which kinds a sheet accepts and what it says when it refuses one.

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export type ScannedKind =
  | 'contact'
  | 'inbox'
  | 'vault_replica_setup'
  | 'vault_replica_enroll'
  | 'hosted_share_open'
  | 'inline_share_open'
  | 'pxp_session'
  | 'lan_sync_session'
  | 'replica_sync_session'
  | 'issuance_ttl_proof'
  | 'unknown';

export interface ContactInvite {
  v: number;
  keyDid: string;
  peerDid: string;
  sig?: string;
}

// A hand-off link of an older password vault: which vault to open here, no key material.
export interface ReplicaSetupFields {
  keyDid: string;
  saltHex: string;
  displayName: string;
  syncEnabled: boolean;
}

export interface ScannedPayload {
  kind: ScannedKind;
  label: string;
  raw: string;
  m: string | null;
  urlHash: string | null;
  action: string | null;
  senderDid: string | null;
  recipientDid: string | null;
  expiresAt: number | null;
  contactInvite: ContactInvite | null;
  replicaSetup?: ReplicaSetupFields | null;
  // An enrolment code: only the vault's name (null when its sealed box does not read).
  replicaEnroll?: { displayName: string | null } | null;
  // A sync session offer, as the joining pages ("/sync/lan", "/sync/p2p") start from it.
  lanSyncSession?: Record<string, unknown> | null;
  replicaSyncSession?: Record<string, unknown> | null;
  route: string | null;
  linkText: string | null;
}

// The engine's labels of each kind, for naming the kind a sheet expected.
export const KIND_LABELS: Record<ScannedKind, string> = {
  contact: 'contact',
  inbox: 'inbox message',
  vault_replica_setup: 'vault setup',
  vault_replica_enroll: 'vault enroll',
  hosted_share_open: 'shared item',
  inline_share_open: 'shared item',
  pxp_session: 'proximity session',
  lan_sync_session: 'LAN sync session',
  replica_sync_session: 'P2P sync session',
  issuance_ttl_proof: 'membership proof',
  unknown: 'Obx QR',
};

export function classifyScannedPayload(text: string): Promise<ScannedPayload> {
  return invoke<ScannedPayload>(COMMANDS.classifyScannedPayload, { text });
}

function isSoundSessionOffer(m: string): Promise<boolean> {
  return invoke<boolean>(COMMANDS.isSoundSessionOffer, { m });
}

export const PXP_CURRENT_PREFIX = 'OBX-PXP2:';
export const PXP_LEGACY_PREFIX = 'OBX-PXP1:';

// A nearby session code in a form the scanner refuses: the old "OBX-PXP1:" text, or a link (or bare
// Base64url value) whose message frame opens a nearby session. The current "OBX-PXP2:" code passes.
export async function isRawPxpSessionPayload(
  text: string,
  isSessionFrame: (m: string) => Promise<boolean> = isSoundSessionOffer,
): Promise<boolean> {
  const value = text.trim();
  if (value.startsWith(PXP_CURRENT_PREFIX)) return false;
  if (value.startsWith(PXP_LEGACY_PREFIX)) return true;
  let m: string | null = value;
  try {
    m = new URL(value).searchParams.get('m');
  } catch {
    // Not a link: the text is taken as the value itself.
  }
  if (!m || !/^[A-Za-z0-9_-]+=*$/.test(m)) return false;
  try {
    return await isSessionFrame(m);
  } catch {
    return false;
  }
}

export type ScanAccept = ScannedKind | readonly ScannedKind[] | undefined;

export type ScanCheck =
  | { ok: true; payload: ScannedPayload }
  | { ok: false; key: string; params?: Record<string, string> };

export interface ScanCheckDeps {
  classify: (text: string) => Promise<ScannedPayload>;
  isRawPxp: (text: string) => Promise<boolean>;
}

export const REFUSAL_EXCERPT_CHARS = 160;

// The part of a refused text shown under the refusal.
export function refusalExcerpt(text: string): string {
  return text.length > REFUSAL_EXCERPT_CHARS ? `${text.slice(0, REFUSAL_EXCERPT_CHARS)}…` : text;
}

// The checks of a read text, in order: a refused nearby code, a kind the sheet does not take, an
// unknown text; anything else is handed on.
export async function checkScannedText(
  text: string,
  accept: ScanAccept,
  deps: ScanCheckDeps = { classify: classifyScannedPayload, isRawPxp: (t) => isRawPxpSessionPayload(t) },
): Promise<ScanCheck> {
  const value = text.trim();
  if (await deps.isRawPxp(value)) return { ok: false, key: 'qr.scanner.pxpSecureChannelRequired' };
  const payload = await deps.classify(value);
  const accepted = accept === undefined ? [] : typeof accept === 'string' ? [accept] : [...accept];
  if (accepted.length > 0 && payload.kind !== 'unknown' && !accepted.includes(payload.kind)) {
    return {
      ok: false,
      key: 'qr.scanner.mismatchKind',
      params: { got: payload.label || KIND_LABELS[payload.kind], expected: KIND_LABELS[accepted[0]] },
    };
  }
  if (payload.kind === 'unknown') return { ok: false, key: 'qr.scanner.unrecognized' };
  return { ok: true, payload };
}

export function scannerHintKey(accept: ScanAccept): string {
  const first = accept === undefined ? undefined : typeof accept === 'string' ? accept : accept[0];
  if (first === 'contact') return 'qr.scanner.hintContact';
  if (first === 'inbox') return 'qr.scanner.hintInbox';
  if (first === 'vault_replica_setup' || first === 'vault_replica_enroll') return 'qr.scanner.hintReplica';
  return 'qr.scanner.hintAny';
}
