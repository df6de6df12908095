// The engine commands of the item tools (expiry dates, duplicate hints, vault health), typed once.
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export interface ExpiryBadgeRow {
  expiryDate: string;
  remindersEnabled: boolean;
  badge: 'soon' | 'expired' | null;
}

export const getExpiryBadges = (assetItemIds: string[]) =>
  invoke<Record<string, ExpiryBadgeRow>>(COMMANDS.getExpiryBadges, { assetItemIds });
export const toggleItemExpiryReminders = (assetItemId: string, enabled: boolean) =>
  invoke<null>(COMMANDS.toggleItemExpiryReminders, { assetItemId, enabled });

export interface DuplicateHint {
  kind: string;
  otherAssetItemId: string;
  otherTitle: string;
  messageKey: string;
  // The engine's key for "Don't warn again": it names the pair without holding the matched values.
  dismissalKey: string;
}

// The message of a hint with its values; `categoryLabel` is the saved record's category label.
export function duplicateHintValues(hint: DuplicateHint, categoryLabel: string) {
  return { category: categoryLabel, otherTitle: hint.otherTitle };
}

export const BUILT_IN_CATEGORIES = ['crypto', 'bank', 'document', 'credential', 'note'];

// The catalogue key of a built-in category's label, or null for a category of the user's own.
export const categoryLabelKey = (slug: string) => (BUILT_IN_CATEGORIES.includes(slug) ? `category.${slug}.label` : null);

export const selectedItemPath = (id: string, category?: string) =>
  `/assets${category ? `/${encodeURIComponent(category)}` : ''}?selected=${encodeURIComponent(id)}`;
