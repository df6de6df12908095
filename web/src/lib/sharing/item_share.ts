// The share sheet's engine calls: the record's shareable fields and sizes, the relay facts, the
// creations (each recorded in the share outbox by the engine), the nearby share and the outbox entries
// of one record.

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import type { EngineSnapshot } from '$lib/nearby/exchange';
import type { OutboxEntry } from './outbox';

export interface ShareFieldChoice {
  id: string;
  label: string;
  hardBlocked: boolean;
}

export interface ItemShareDescription {
  fields: ShareFieldChoice[];
  defaultMask: string[];
  packageBytes: number;
  preview: { id: string; label: string; value: string }[];
  attachments: { id: string; fileName: string; mimeType: string; sizeBytes: number }[];
}

export interface ShareRelayFacts {
  relayConfigured: boolean;
  keyDidProvisioned: boolean;
  cloudRegistered: boolean;
  maxBytes: number | null;
  ttlMaxDays: number | null;
}

export interface ItemShareFile {
  outboxId: string;
  keyDelivery: 'open' | 'passphrase' | 'fragment';
  fragmentKeyBase64Url: string | null;
  titleSlug: string;
  title: string;
  createdAt: number;
  fileName: string;
  mimeType: string;
  fileBase64: string;
  byteSize: number;
}

export interface ItemShareLink {
  deepLinkUrl: string;
  transport: 'inline_blob' | 'hosted_link';
  outboxId: string | null;
  relayShareId: string | null;
  fragmentKeyBase64Url: string | null;
}

export interface ItemV2vShare {
  deepLinkUrl: string;
  outboxId: string;
  recipientHint: string;
}

export const describeItemShare = (itemId: string, fieldMask?: string[], includeAttachments = false) =>
  invoke<ItemShareDescription>(COMMANDS.describeItemShare, {
    itemId,
    ...(fieldMask ? { fieldMask } : {}),
    includeAttachments,
  });

export const getItemShareRelayFacts = () => invoke<ShareRelayFacts>(COMMANDS.getItemShareRelayFacts);

export const createItemShareFile = (args: {
  itemId: string;
  fieldMask: string[];
  delivery: 'open' | 'passphrase' | 'fragment';
  passphrase?: string;
  includeAttachments: boolean;
}) => invoke<ItemShareFile>(COMMANDS.createItemShareFile, args);

export const createItemShareLink = (args: {
  itemId: string;
  fieldMask: string[];
  delivery: 'passphrase' | 'fragment';
  passphrase?: string;
  origin: string;
  includeAttachments: boolean;
  ttlDays?: number;
  maxViews?: number;
}) => invoke<ItemShareLink>(COMMANDS.createItemShareLink, args);

export const createItemV2vShare = (args: {
  recipient: { kind: 'contact'; contactId: string };
  itemId: string;
  fieldMask: string[];
  includeAttachments: boolean;
  origin: string;
}) => invoke<ItemV2vShare>(COMMANDS.createItemV2vShare, args);

// Meet nearby: the engine builds the share for the contact (inline, with its files over the bulk
// channel, or guided while the contact's connection is incomplete), opens the exchange as initiator
// and records the share; the exchange sheet takes over with the answer's snapshot.
export const startItemNearbyShare = (args: {
  recipient: { kind: 'contact'; contactId: string };
  itemId: string;
  fieldMask: string[];
  includeAttachments: boolean;
  origin: string;
}) => invoke<{ outboxId: string; exchange: EngineSnapshot }>(COMMANDS.nearbyStartItemShare, args);

export const listShareOutboxForItem = (itemId: string) => invoke<OutboxEntry[]>(COMMANDS.listShareOutboxForItem, { itemId });

// "1.5 KB" style sizes for the preview's file lines.
export function formatByteSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
