// How the share sheet chooses a way to share one record: the sealed size it expects, which of the
// share link (inline or hosted on the relay) and the share file are possible, the mode it starts in,
// why a link is not offered, and the passphrase checks before creating, in the order the sheet shows
// their errors. The sizes and the relay facts come from the engine ("sharing.describeItemShare",
// "sharing.getItemShareRelayFacts").

export const INLINE_WIRE_CAP_BYTES = 65_536;
export const DEFAULT_RELAY_MAX_BYTES = 5 * 1024 * 1024;
export const DEFAULT_TTL_OPTIONS = [1, 3, 7] as const;
export const RELAY_TTL_CHOICES = [1, 3, 7, 14, 30] as const;

export type ShareSheetMode = 'file' | 'link' | 'v2v';
export type ShareSheetStep = 'mode' | 'fields' | 'preview' | 'passphrase' | 'v2v' | 'done';
export type ShareLinkBlockReason = 'offline' | 'cloud_sync' | 'attachments_no_relay' | 'too_large';
export type HostedPrerequisiteReason = 'offline' | 'api_unconfigured' | 'key_did_missing' | 'cloud_not_registered';

export interface ShareTransportInputs {
  online: boolean;
  relayConfigured: boolean;
  cloudSyncRegistered: boolean;
  keyDidProvisioned: boolean;
  hasAttachments: boolean;
  estimatedCiphertextBytes: number;
  inlineWireCapBytes?: number;
  relayMaxBytes?: number;
}

export interface ShareTransportViability {
  hostedLinkViable: boolean;
  inlineLinkViable: boolean;
  shareLinkViable: boolean;
  shareFileViable: boolean;
  linkExpectsHosting: boolean;
}

// The package's bytes plus each file as Base64 (about 4/3), all grown by the sealing's overhead.
export function estimateShareCiphertextBytes(packageBytes: number, attachmentSizes: readonly number[]): number {
  if (packageBytes <= 0) return 0;
  const files = attachmentSizes.reduce((sum, size) => sum + Math.ceil(size * 1.33), 0);
  return Math.ceil((packageBytes + files) * 1.4);
}

export function shareTransportViability(inputs: ShareTransportInputs): ShareTransportViability {
  const inlineCap = inputs.inlineWireCapBytes ?? INLINE_WIRE_CAP_BYTES;
  const relayMax = inputs.relayMaxBytes ?? DEFAULT_RELAY_MAX_BYTES;
  const hostedLinkViable =
    inputs.online &&
    inputs.relayConfigured &&
    inputs.keyDidProvisioned &&
    inputs.cloudSyncRegistered &&
    inputs.estimatedCiphertextBytes <= relayMax;
  const inlineLinkViable = !inputs.hasAttachments && inputs.estimatedCiphertextBytes <= inlineCap;
  return {
    hostedLinkViable,
    inlineLinkViable,
    shareLinkViable: inputs.online ? inlineLinkViable || hostedLinkViable : inlineLinkViable,
    shareFileViable: true,
    linkExpectsHosting: inputs.hasAttachments || !inlineLinkViable,
  };
}

export function defaultShareMode(inputs: ShareTransportInputs): ShareSheetMode {
  if (!inputs.online) return 'file';
  const v = shareTransportViability(inputs);
  if (inputs.hasAttachments) return v.hostedLinkViable ? 'link' : 'file';
  return v.inlineLinkViable || v.hostedLinkViable ? 'link' : 'file';
}

export function shareLinkBlockReason(inputs: ShareTransportInputs): ShareLinkBlockReason | null {
  if (shareTransportViability(inputs).shareLinkViable) return null;
  if (!inputs.online) return 'offline';
  const relayMax = inputs.relayMaxBytes ?? DEFAULT_RELAY_MAX_BYTES;
  const unregistered = !inputs.cloudSyncRegistered || !inputs.keyDidProvisioned;
  if (inputs.hasAttachments) {
    if (unregistered) return 'cloud_sync';
    return inputs.estimatedCiphertextBytes > relayMax ? 'too_large' : 'attachments_no_relay';
  }
  if (inputs.estimatedCiphertextBytes > relayMax) return 'too_large';
  return unregistered ? 'cloud_sync' : 'too_large';
}

export const LINK_BLOCK_TEXT_KEYS: Record<ShareLinkBlockReason, string> = {
  offline: 'share.asset.modeLinkDisabledOffline',
  cloud_sync: 'share.asset.modeLinkDisabledCloudSync',
  attachments_no_relay: 'share.asset.modeLinkDisabledCloudSync',
  too_large: 'share.asset.modeLinkDisabledTooLarge',
};

// The TTL choices the relay allows: those of 1, 3, 7, 14 and 30 days within its maximum (just the
// maximum when none is), the largest chosen.
export function relayTtlOptions(ttlMaxDays: number | null): { options: number[]; chosen: number } {
  if (!ttlMaxDays || ttlMaxDays <= 0) return { options: [...DEFAULT_TTL_OPTIONS], chosen: 7 };
  const within = RELAY_TTL_CHOICES.filter((d) => d <= ttlMaxDays);
  const options = within.length ? [...within] : [ttlMaxDays];
  return { options, chosen: options[options.length - 1] };
}

// The hosted prerequisite the sheet sees first as missing (only asked when the link expects hosting).
export function hostedPrerequisiteToast(facts: {
  checking: boolean;
  relayConfigured: boolean;
  keyDidProvisioned: boolean;
  cloudRegistered: boolean;
}): string | null {
  if (facts.checking || !facts.relayConfigured) return 'share.asset.onlineNotAvailable';
  if (!facts.keyDidProvisioned) return 'share.asset.keyDidRequiredHint';
  if (!facts.cloudRegistered) return 'share.asset.cloudRegisterHint';
  return null;
}

// The engine's codes of the hosted prerequisites, as the reasons the sheet toasts.
const HOSTED_CODES: Record<string, HostedPrerequisiteReason> = {
  hosted_link_api_unconfigured: 'api_unconfigured',
  hosted_link_key_did_missing: 'key_did_missing',
  hosted_link_cloud_not_registered: 'cloud_not_registered',
};
export const hostedPrerequisiteReasonOfCode = (code: string | undefined): HostedPrerequisiteReason | null =>
  (code && HOSTED_CODES[code]) || null;

export function hostedPrerequisiteReasonToast(reason: HostedPrerequisiteReason): string {
  if (reason === 'key_did_missing') return 'share.asset.keyDidRequiredHint';
  if (reason === 'cloud_not_registered') return 'share.asset.cloudRegisterHint';
  return 'share.asset.onlineNotAvailable';
}

export type PassphraseKind = 'oob' | 'strong';
export const sharePassphraseMin = (kind: PassphraseKind) => (kind === 'strong' ? 12 : 6);
export const SHARE_PASSPHRASE_MAX = 64;

export type FieldError = { key: string; params?: Record<string, string | number> };

// The checks before creating, in order: length for the kind, the confirmation, something selected,
// not the master password (asked of the engine last, and only when the others pass).
export async function checkShareCreation(input: {
  usePassphrase: boolean;
  kind: PassphraseKind;
  passphrase: string;
  confirmation: string;
  somethingSelected: boolean;
  matchesMasterPassword: (passphrase: string) => Promise<boolean>;
}): Promise<FieldError | null> {
  if (input.usePassphrase) {
    const min = sharePassphraseMin(input.kind);
    const length = [...input.passphrase].length;
    if (length < min || length > SHARE_PASSPHRASE_MAX) return { key: 'share.asset.errorPassphraseMin', params: { min } };
    if (input.passphrase !== input.confirmation) return { key: 'share.asset.errorPassphraseMismatch' };
  }
  if (!input.somethingSelected) return { key: 'share.asset.errorSelectFieldOrAttachment' };
  if (input.usePassphrase && (await input.matchesMasterPassword(input.passphrase))) {
    return { key: 'share.asset.passphraseSameAsMaster' };
  }
  return null;
}

// ---- delivery to a contact ----

export type ShareDelivery = 'in_band' | 'nearby';

// The delivery choices of the vault-to-vault step: shown while Meet nearby is switched on or the
// vault is not registered with cloud sync. Meet nearby is offered only with its feature; the link
// hand-off stays offered beside it, so that a nearby choice can be taken back.
export function shareDeliveryChoices(facts: { nearbyOn: boolean; cloudRegistered: boolean }): {
  shown: boolean;
  inBand: boolean;
  nearby: boolean;
} {
  const shown = facts.nearbyOn || !facts.cloudRegistered;
  return { shown, inBand: shown, nearby: facts.nearbyOn };
}

// Meet nearby falls back to the link hand-off while its feature is off.
export const effectiveShareDelivery = (delivery: ShareDelivery, nearbyOn: boolean): ShareDelivery =>
  delivery === 'nearby' && !nearbyOn ? 'in_band' : delivery;

// The engine's codes of a share that cannot go nearby for its size (the package or its manifest
// over 64 KB); the sheet then shows its oversize hint.
const NEARBY_OVERSIZE_CODES = new Set(['share_too_large', 'nearby_share_too_large']);
export const isNearbyOversize = (code: string | null | undefined) => !!code && NEARBY_OVERSIZE_CODES.has(code);
