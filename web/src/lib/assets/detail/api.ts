// The engine calls of the detail pane and its panels, typed once. Records arrive sealed; a payload is
// decrypted only for the one record the pane shows, and authenticator secrets never reach the page
// (codes are asked for by the authenticator's id).

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export { base64Of } from '$lib/files/files';

export interface AssetItem {
  id: string;
  category: string;
  title: string;
  updatedAt: number;
  trashedAt: number | null;
  archivedAt: number | null;
  listPreview: string | null;
}

export interface AssetListRow {
  id: string;
  category: string;
  title: string;
}

export type Payload = Record<string, unknown>;

export interface OpenedPayload {
  payload: Payload;
  extraFieldTypes: string[];
}

export interface AssetItemDraft {
  itemId: string;
  category: string;
  title: string;
  updatedAt: number;
  scheduledPublishAt: number | null;
}

export interface EntityTag {
  id: string;
  name: string;
  color: string | null;
}

export interface AssetAttachment {
  id: string;
  assetItemId: string;
  fileName: string;
  mimeType: string;
  sizeBytes: number;
  createdAt: number;
  fieldTypeId: string | null;
}

export interface AttachmentData {
  fileName: string;
  mimeType: string;
  sizeBytes: number;
  dataBase64: string;
}

export interface AssetItemLink {
  id: string;
  sourceItemId: string;
  targetItemId: string;
  createdAt: number;
}

export interface LinkedItem {
  id: string;
  title: string;
  category: string;
  linkId: string;
}

export interface LinkedTotp {
  totpItemId: string;
  totpTitle: string;
  serviceName: string;
  period: number;
  digits: number;
}

export interface ItemTotpCode {
  code: string;
  secondsRemaining: number;
  period: number;
  digits: number;
}

// The record unless it is missing or travel mode hides it.
export const getVisibleAssetItem = (id: string) => invoke<AssetItem | null>(COMMANDS.getVisibleAssetItem, { id });
export const decryptAssetPayloadWithExtras = (id: string) =>
  invoke<OpenedPayload>(COMMANDS.decryptAssetPayloadWithExtras, { id });
export const listEntityTags = (itemId: string) =>
  invoke<EntityTag[]>(COMMANDS.listEntityTags, { entityType: 'asset_item', entityId: itemId });

export const getItemDraft = (itemId: string) => invoke<AssetItemDraft | null>(COMMANDS.getItemDraft, { itemId });
export const publishScheduledDraftIfDue = (itemId: string) =>
  invoke<boolean>(COMMANDS.publishScheduledDraftIfDue, { itemId });
export const decryptAssetItemDraft = (itemId: string) => invoke<OpenedPayload>(COMMANDS.decryptAssetItemDraft, { itemId });
export const publishAssetItemDraft = (itemId: string) =>
  invoke<AssetItem>(COMMANDS.publishAssetItemDraft, { itemId, source: 'manual' });
export const discardAssetItemDraft = (itemId: string) => invoke<null>(COMMANDS.discardAssetItemDraft, { itemId });

export const listItemAttachments = (assetItemId: string) =>
  invoke<AssetAttachment[]>(COMMANDS.listItemAttachments, { assetItemId });
export const addAttachmentFromBytes = (assetItemId: string, fileName: string, mimeType: string, dataBase64: string) =>
  invoke<AssetAttachment>(COMMANDS.addAttachmentFromBytes, { assetItemId, fileName, mimeType, dataBase64 });
// A file the user chose in the host's open dialog, read by the engine itself.
export const addAttachmentFromFile = (assetItemId: string, path: string) =>
  invoke<AssetAttachment>(COMMANDS.addAttachmentFromFile, { assetItemId, path });
export const readAttachment = (attachmentId: string) => invoke<AttachmentData>(COMMANDS.readAttachment, { attachmentId });
export const deleteAttachment = (attachmentId: string) => invoke<null>(COMMANDS.deleteAttachment, { attachmentId });

export const createItemLink = (itemA: string, itemB: string) =>
  invoke<AssetItemLink>(COMMANDS.createItemLink, { itemA, itemB });
export const removeItemLink = (linkId: string) => invoke<null>(COMMANDS.removeItemLink, { linkId });
export const listLinkedItems = (itemId: string) => invoke<LinkedItem[]>(COMMANDS.listLinkedItems, { itemId });

export const getTotpLinkedCredentialId = (totpItemId: string) =>
  invoke<string | null>(COMMANDS.getTotpLinkedCredentialId, { totpItemId });
export const setTotpLinkedCredential = (totpItemId: string, credentialItemId: string | null) =>
  invoke<null>(COMMANDS.setTotpLinkedCredential, { totpItemId, credentialItemId });
export const getLinkedTotpForCredential = (credentialItemId: string) =>
  invoke<LinkedTotp | null>(COMMANDS.getLinkedTotpForCredential, { credentialItemId });
export const getItemTotpCode = (id: string) => invoke<ItemTotpCode>(COMMANDS.getItemTotpCode, { id });

// The first page of live records of a category (or "all") matching the text, newest change first.
export const searchAssetItems = (category: string, textQuery: string, limit = 20) =>
  invoke<AssetListRow[]>(COMMANDS.listAssetItemsPage, {
    offset: 0,
    limit,
    filters: { category, textQuery },
  });

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// The decrypted attachment as an object URL of its own type (the caller revokes it).
export async function attachmentObjectUrl(attachmentId: string): Promise<{ url: string; data: AttachmentData }> {
  const data = await readAttachment(attachmentId);
  const blob = new Blob([base64ToBytes(data.dataBase64) as BlobPart], { type: data.mimeType || 'application/octet-stream' });
  return { url: URL.createObjectURL(blob), data };
}
