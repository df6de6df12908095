// The pure side of the tag chip input and the filter bar: which catalogue tags to offer, how the
// catalogue grows when a tag is created, the selection cut to its limit, and the tint of a chip.

import type { VaultTag } from './tag_store';

export const MAX_ENTITY_TAGS = 20;
// At most this many tags show as plain toggles in a filter bar; beyond it the bar offers shortcuts.
export const FILTER_TOGGLE_LIMIT = 12;
export const NEUTRAL_TAG_COLOR = '#64748b';

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

// Tags not yet selected whose name contains the typed text (trimmed, any case).
export function chipSuggestions(catalog: VaultTag[], selectedIds: string[], input: string): VaultTag[] {
  const query = input.trim().toLowerCase();
  const selected = new Set(selectedIds);
  return catalog.filter((tag) => !selected.has(tag.id) && tag.name.toLowerCase().includes(query));
}

// The catalogue with a tag added (or replaced by id), kept in name order.
export function withCatalogTag(catalog: VaultTag[], tag: VaultTag): VaultTag[] {
  return [...catalog.filter((t) => t.id !== tag.id), tag].sort((a, b) => collator.compare(a.name, b.name));
}

export function capTags(ids: string[], maxTags: number): string[] {
  return ids.slice(0, Math.max(0, maxTags));
}

// The selected ids the catalogue does not hold (the catalogue must then be read again).
export function missingFromCatalog(catalog: VaultTag[], selectedIds: string[]): string[] {
  const known = new Set(catalog.map((t) => t.id));
  return selectedIds.filter((id) => !known.has(id));
}

// The selected tags in selection order, skipping ids the catalogue does not know.
export function selectedTags(catalog: VaultTag[], selectedIds: string[]): VaultTag[] {
  const byId = new Map(catalog.map((t) => [t.id, t]));
  return selectedIds.map((id) => byId.get(id)).filter((t): t is VaultTag => t !== undefined);
}

// The box's text once `name` (what the box held when Enter took it) is on its way to the engine:
// whatever follows it was typed since and stays.
export function takePendingName(current: string, name: string): string {
  return current.startsWith(name) ? current.slice(name.length).trimStart() : current;
}

// The box's text when the engine refused `name`: the name back in front of what was typed since.
export function restorePendingName(current: string, name: string): string {
  const typed = current.trim();
  return typed ? `${name.trim()} ${typed}` : name;
}

// A chip's tint: its colour with "22" alpha as background and "66" as border.
export function chipTint(color: string | null): { background: string; border: string } {
  const base = color ?? NEUTRAL_TAG_COLOR;
  return { background: `${base}22`, border: `${base}66` };
}

export function toggleId(ids: string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

export type TagEntityType = 'asset_item' | 'secure_contact' | 'inbox_message';
const USAGE_FIELD = { asset_item: 'assetItems', secure_contact: 'secureContacts', inbox_message: 'inboxMessages' } as const;

// The uses per tag among one kind of record, from the usage counts of every kind.
export function countsForEntityType(
  usage: Record<string, { assetItems: number; secureContacts: number; inboxMessages: number }>,
  entityType: TagEntityType,
): Record<string, number> {
  return Object.fromEntries(Object.entries(usage).map(([id, u]) => [id, u[USAGE_FIELD[entityType]] ?? 0]));
}
