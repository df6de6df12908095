// How a category template's display profile turns a decrypted payload into a card: which text goes
// into which slot (masked where the slot shows an account or card number), which slots show an
// attached image, and which of the item's fields the card leaves to the list below it.

import { displayProfiles, fieldTypeById, type DisplayBinding, type DisplayProfile, type TemplatePlacement } from '$lib/templates/catalog';

export const DEFAULT_DISPLAY_PROFILE = 'formStack';
// The card width is the one of a bank card (ID-1): 85.60 mm by 53.98 mm.
export const CARD_ASPECT_RATIO = 1.586;

export interface CategoryTemplate {
  slug: string;
  label: string;
  fields: TemplatePlacement[];
  displayProfile?: string | null;
  displayBindings?: DisplayBinding[] | null;
  [member: string]: unknown;
}

export interface ItemDisplayResolution {
  profileId: string;
  slotValues: Record<string, string>;
  // Slot id -> field type id whose payload value is an attachment id.
  slotBlobRefs: Record<string, string>;
  overflowFieldTypes: string[];
}

export type DisplaySurface = 'detail' | 'presentation' | 'print';

export function getDisplayProfile(id: string): DisplayProfile {
  const profile = displayProfiles.find((p) => p.id === id);
  if (!profile) throw new Error(`Unknown display profile: ${id}`);
  return profile;
}

export function hasCardDisplay(template: Pick<CategoryTemplate, 'displayProfile'> | null | undefined): boolean {
  return Boolean(template) && (template?.displayProfile || DEFAULT_DISPLAY_PROFILE) !== DEFAULT_DISPLAY_PROFILE;
}

const MASK = '••••';

// Digits only; fewer than four → "••••", else "•••• " and the last four.
export function maskTrailingDigits(value: string): string {
  const digits = value.replace(/\D/g, '');
  return digits.length < 4 ? MASK : `${MASK} ${digits.slice(-4)}`;
}

const MASKED_FIELDS = new Set(['accountNumber', 'pan']);

function isTitleType(type: string): boolean {
  return fieldTypeById(type)?.storageTarget === 'item.title';
}

// The template's placements without the title, then each known extra type the template lacks.
export function itemFieldPlacements(template: Pick<CategoryTemplate, 'fields'>, extras: readonly string[] = []): TemplatePlacement[] {
  const placed = template.fields.filter((p) => !isTitleType(p.type));
  const inTemplate = new Set(template.fields.map((p) => p.type));
  for (const type of extras) {
    if (inTemplate.has(type) || !fieldTypeById(type) || isTitleType(type)) continue;
    inTemplate.add(type);
    placed.push({ type, label: '' });
  }
  return placed;
}

// The template's field types, then the extras; just the extras without a template.
export function templateFieldTypes(template: Pick<CategoryTemplate, 'fields'> | null | undefined, extras: readonly string[] = []): string[] {
  return [...(template?.fields.map((p) => p.type) ?? []), ...extras];
}

// Whether the item shows a row of that field type (a payload field the template or an extra places).
export function itemHasFieldType(
  template: Pick<CategoryTemplate, 'fields'> | null | undefined,
  extras: readonly string[],
  type: string,
): boolean {
  if (!template) return false;
  if (isTitleType(type)) return template.fields.some((p) => p.type === type);
  const definition = fieldTypeById(type);
  if (!definition || definition.storageTarget !== 'payload' || definition.editor === 'fieldSet') return false;
  return itemFieldPlacements(template, extras).some((p) => p.type === type);
}

function textOf(payload: Record<string, unknown>, field: string): string {
  const value = payload[field];
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : typeof value === 'object' ? JSON.stringify(value) : String(value);
}

export function resolveItemDisplay(
  template: CategoryTemplate,
  payload: Record<string, unknown>,
  extraFieldTypes: readonly string[] = [],
  visibleFieldIds?: readonly string[],
): ItemDisplayResolution | null {
  const profileId = template.displayProfile || DEFAULT_DISPLAY_PROFILE;
  if (profileId === DEFAULT_DISPLAY_PROFILE) return null;
  const profile = getDisplayProfile(profileId);
  const visible = visibleFieldIds ? new Set(visibleFieldIds) : null;
  const slotValues: Record<string, string> = {};
  const slotBlobRefs: Record<string, string> = {};
  const bound = new Set<string>();

  for (const binding of template.displayBindings ?? []) {
    const companion = binding.companionField;
    if (visible && !visible.has(binding.field) && !(companion && visible.has(companion))) continue;
    bound.add(binding.field);
    if (companion) bound.add(companion);

    const slot = profile.slots.find((s) => s.id === binding.slot);
    if (slot?.role === 'image' || fieldTypeById(binding.field)?.dataKind === 'blobRef') {
      if (textOf(payload, binding.field).trim() !== '') slotBlobRefs[binding.slot] = binding.field;
      continue;
    }
    let text: string;
    if (!companion) {
      text = textOf(payload, binding.field);
      if (MASKED_FIELDS.has(binding.field)) text = maskTrailingDigits(text);
    } else {
      const parts = [textOf(payload, binding.field).trim(), textOf(payload, companion).trim()].filter((p) => p !== '');
      text = parts.join('/');
    }
    if (text !== '') slotValues[binding.slot] = text;
  }

  const overflowFieldTypes = itemFieldPlacements(template, extraFieldTypes)
    .map((p) => p.type)
    .filter((type) => type !== 'title' && !bound.has(type) && (!visible || visible.has(type)));
  return { profileId, slotValues, slotBlobRefs, overflowFieldTypes };
}

// The card's width on each surface.
export function cardWidthClass(surface: DisplaySurface): string {
  if (surface === 'presentation') return 'max-w-[42rem]';
  if (surface === 'print') return 'max-w-[36rem]';
  return 'max-w-[28rem]';
}
