// The engine calls of the item editor and its companions, typed once. The flow takes them as an
// object so the tests can record what it asks.
import { invoke } from '$lib/bridge';
import { isFeatureEnabled } from '$lib/features';
import { COMMANDS, touchActivity } from '$lib/vault/engine';
import type { DuplicateHint } from '$lib/tools/engine';
import type { CategoryOption } from './category_tabs';
import type { ItemCheckReport } from './checks';

export type Payload = Record<string, unknown>;

export interface AssetItemRecord {
  id: string;
  category: string;
  title: string;
  updatedAt: number;
  trashedAt?: number | null;
}

export interface ItemDraftRecord {
  itemId: string;
  category: string;
  title: string;
  updatedAt: number;
  scheduledPublishAt: number | null;
}

export interface OpenedPayload {
  payload: Payload;
  extraFieldTypes: string[];
}

export interface ExpiryOffer {
  expiry: { expiryDate: string; renewalNotes: string; notes: string } | null;
  withinReminderWindow: boolean;
}

// What the duplicate detector compares.
export interface DuplicateCheckInput {
  mode: 'create' | 'edit';
  excludeItemId?: string;
  currentItemUpdatedAt?: number;
  category: string;
  title: string;
  payload: Payload;
  extraFieldTypes: string[];
}

export interface DraftInput {
  itemId: string;
  category: string;
  title: string;
  payload: Payload;
  extraFieldTypes: string[];
  scheduledPublishAt: number | null;
}

export interface MigrationPreview {
  payload: Payload;
  mapped: { fromLabel: string; toLabel: string; valuePreview: string }[];
  unmappedKeys: string[];
  targetEmptyRequired: string[];
}

export interface EditorServices {
  touchActivity(): Promise<unknown>;
  evaluateItemChecks(category: string, payload: Payload): Promise<ItemCheckReport>;
  findDuplicateHints(input: DuplicateCheckInput): Promise<DuplicateHint[]>;
  dismissDuplicateHints(hints: DuplicateHint[], dismissalKeys: string[], input: DuplicateCheckInput): Promise<unknown>;
  createAssetItem(category: string, title: string, payload: Payload, tagIds: string[], extraFieldTypes: string[]): Promise<AssetItemRecord>;
  updateAssetItem(id: string, patch: { title: string; payload: Payload; tagIds: string[]; extraFieldTypes: string[] }): Promise<unknown>;
  withTotpMetaFieldTypes(payload: Payload, extraFieldTypes: string[]): Promise<string[]>;
  saveAssetItemDraft(input: DraftInput): Promise<ItemDraftRecord | 'published'>;
  readItemExpiryOffer(payload: Payload): Promise<ExpiryOffer>;
  shouldSuggestTag(itemId: string, slug: string): Promise<boolean>;
  featureOn(featureId: string): boolean;
}

const callTouch = () => touchActivity();

export const engineEditorServices: EditorServices = {
  touchActivity: callTouch,
  evaluateItemChecks: (category, payload) => invoke<ItemCheckReport>(COMMANDS.evaluateItemChecks, { category, payload }),
  findDuplicateHints: (input) =>
    invoke<{ hints: DuplicateHint[] }>(COMMANDS.findDuplicateHints, { input }).then((answer) => answer.hints),
  // The engine finds the hints again from the input: the page names only the ticked keys.
  dismissDuplicateHints: (_hints, dismissalKeys, input) => invoke(COMMANDS.dismissDuplicateHints, { input, dismissalKeys }),
  createAssetItem: (category, title, payload, tagIds, extraFieldTypes) =>
    invoke<AssetItemRecord>(COMMANDS.createAssetItem, { category, title, payload, tagIds, extraFieldTypes }),
  updateAssetItem: (id, patch) => invoke(COMMANDS.updateAssetItem, { id, patch }),
  withTotpMetaFieldTypes: (payload, extraFieldTypes) =>
    invoke<string[]>(COMMANDS.withTotpMetaFieldTypes, { payload, extraFieldTypes }),
  saveAssetItemDraft: (input) => invoke<ItemDraftRecord | 'published'>(COMMANDS.saveAssetItemDraft, { ...input }),
  readItemExpiryOffer: (payload) => invoke<ExpiryOffer>(COMMANDS.readItemExpiryOffer, { payload }),
  shouldSuggestTag: (itemId, slug) => invoke<boolean>(COMMANDS.shouldSuggestTag, { assetItemId: itemId, slug }),
  featureOn: (featureId) => isFeatureEnabled(featureId),
};

// The calls of the dialog around the flow (opening, drafts, tags, type change).
export const listCategoryOptions = () => invoke<CategoryOption[]>(COMMANDS.listCategoryOptions);
export const emptyPayloadForCategory = (slug: string) => invoke<Payload>(COMMANDS.emptyPayloadForCategory, { slug });
export const getCategoryLabels = (slugs: string[]) =>
  invoke<Record<string, { label: string; description: string }>>(COMMANDS.getCategoryLabels, { slugs });
export const getEntityTagIds = (itemId: string) =>
  invoke<string[]>(COMMANDS.getEntityTagIds, { entityType: 'asset_item', entityId: itemId });
export const assignEntityTags = (itemId: string, tagIds: string[]) =>
  invoke<string[]>(COMMANDS.assignEntityTags, { entityType: 'asset_item', entityId: itemId, tagIds });
export const ensureTagByName = (name: string) => invoke<{ id: string; name: string }>(COMMANDS.ensureTagByName, { name });
export const dismissTagSuggestion = (itemId: string, slug: string) =>
  invoke(COMMANDS.dismissTagSuggestion, { assetItemId: itemId, slug });
export const getItemDraft = (itemId: string) => invoke<ItemDraftRecord | null>(COMMANDS.getItemDraft, { itemId });
export const decryptAssetItemDraft = (itemId: string) => invoke<OpenedPayload>(COMMANDS.decryptAssetItemDraft, { itemId });
export const publishAssetItemDraft = (itemId: string) =>
  invoke<AssetItemRecord>(COMMANDS.publishAssetItemDraft, { itemId, source: 'manual' });
export const discardAssetItemDraft = (itemId: string) => invoke(COMMANDS.discardAssetItemDraft, { itemId });
export const publishScheduledDraftIfDue = (itemId: string) => invoke<boolean>(COMMANDS.publishScheduledDraftIfDue, { itemId });
export const getItemDraftStates = (itemIds: string[]) =>
  invoke<Record<string, 'draft' | 'scheduled' | 'ready'>>(COMMANDS.getItemDraftStates, { itemIds });
export const decryptAssetPayloadWithExtras = (id: string) => invoke<OpenedPayload>(COMMANDS.decryptAssetPayloadWithExtras, { id });
export const migratePayloadToCategory = (from: string, to: string, payload: Payload, extraFieldTypes: string[]) =>
  invoke<MigrationPreview>(COMMANDS.migratePayloadToCategory, { from, to, payload, extraFieldTypes });
export const changeAssetItemCategory = (id: string, target: string) =>
  invoke<AssetItemRecord>(COMMANDS.changeAssetItemCategory, { id, target });
