// What the field forms read of the field type catalogue: labels, descriptions and group names in the
// interface language, masking and capability flags, payload readers, and the field type picker's
// filtering, grouping and windowing. Checks and normalisation of values are the engine's
// ("templates.validateFieldValue" and friends); nothing here decides whether a value is valid.

import { fieldTypeById, type FieldTypeDefinition, type TemplatePlacement } from '$lib/templates/catalog';

export type Translate = (key: string) => string;

export const DETAIL_SECRET_REVEAL_MS = 30_000;
export const REVEAL_TICK_MS = 1_000;
export const GENERATED_PASSWORD_LENGTH = 20;
export const ASSET_DETAIL_REVEAL_KEY = 'asset-detail';
export const TOTP_PANEL_REVEAL_KEY = 'totp-panel';

const MASKED_EDITOR_KINDS = new Set(['secret', 'multilineSecret', 'totpSecret', 'password']);

export function getFieldTypeDefinition(id: unknown): FieldTypeDefinition | undefined {
  return typeof id === 'string' ? fieldTypeById(id) : undefined;
}

export function fieldTypeHasCapability(id: string, capability: string): boolean {
  return getFieldTypeDefinition(id)?.capabilities?.[capability] === true;
}

export const isScreenCaptureProtectedField = (id: string) => fieldTypeHasCapability(id, 'screenCaptureProtected');
export const usesLastFourMask = (id: string) => fieldTypeHasCapability(id, 'maskLastFour');

// The field element's id, which labels and tests address.
export const fieldElementId = (templateSlug: string, fieldTypeId: string) => `tpl-field-${templateSlug}-${fieldTypeId}`;

// A caller's label wins when it says something (not blank, not the bare type id); else the type's
// catalogue label; else the id.
export function fieldTypeLabel(def: FieldTypeDefinition | undefined, customLabel: string | undefined, translate: Translate, id = def?.id ?? ''): string {
  const custom = customLabel?.trim() ?? '';
  if (custom !== '' && custom !== id) return custom;
  if (def?.defaultLabelKey) return translate(`assets.${def.defaultLabelKey}`);
  return custom !== '' ? custom : id;
}

export function fieldTypeDescription(def: FieldTypeDefinition, translate: Translate): string | null {
  const key = `assets.fieldDesc.${def.id}`;
  const text = translate(key);
  return text === key || text.trim() === '' ? null : text;
}

const KNOWN_GROUPS = new Set([
  'meta', 'universal', 'it-assets', 'financial', 'medical', 'automotive', 'retail', 'document', 'credential', 'contact', 'identity', 'property',
]);

export function fieldGroupLabel(group: string, translate: Translate): string {
  return KNOWN_GROUPS.has(group) ? translate(`assets.fieldGroup.${group}`) : group;
}

export function isMaskedField(placement: TemplatePlacement, def: FieldTypeDefinition | undefined): boolean {
  return placement.display?.masked === true || (def !== undefined && MASKED_EDITOR_KINDS.has(def.editor));
}

export function readPayloadString(payload: Record<string, unknown>, id: string): string {
  const value = payload[id];
  return typeof value === 'string' ? value : '';
}

export function readPayloadObject(payload: Record<string, unknown>, id: string): Record<string, string> {
  const value = payload[id];
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return {};
  const out: Record<string, string> = {};
  for (const [key, member] of Object.entries(value as Record<string, unknown>)) out[key] = member == null ? '' : String(member);
  return out;
}

// A recovery phrase's words as typed: white space separates, nothing else is judged here.
export function splitMnemonicWords(phrase: string): string[] {
  const trimmed = phrase.trim();
  return trimmed === '' ? [] : trimmed.split(/\s+/);
}

const MNEMONIC_WORD_COUNTS = new Set([12, 15, 18, 21, 24]);
export const isValidMnemonicWordCount = (count: number) => MNEMONIC_WORD_COUNTS.has(count);

// ---- the field type picker ---------------------------------------------------------------------

export const PICKER_HEADER_ROW_PX = 28;
export const PICKER_OPTION_ROW_PX = 56;
export const PICKER_WINDOWING_THRESHOLD = 80;
export const PICKER_OVERSCAN = 4;

export const FIELD_TYPE_GROUP_ORDER = [
  'universal', 'it-assets', 'credential', 'identity', 'contact', 'financial', 'document', 'property', 'automotive', 'retail', 'medical',
];

export interface FieldTypeLabels {
  labelById?: Record<string, string>;
  descriptionById?: Record<string, string | null>;
}

const compareText = (a: string, b: string) => a.localeCompare(b);

function labelOf(def: FieldTypeDefinition, labelById?: Record<string, string>): string {
  return labelById?.[def.id] ?? def.defaultLabelKey ?? def.id;
}

function byLabelThenId(labelById?: Record<string, string>) {
  return (a: FieldTypeDefinition, b: FieldTypeDefinition) =>
    compareText(labelOf(a, labelById), labelOf(b, labelById)) || compareText(a.id, b.id);
}

export function filterFieldTypeDefinitions(
  definitions: readonly FieldTypeDefinition[],
  options: { query?: string; excludeTypeIds?: readonly string[]; limit?: number },
  labels: FieldTypeLabels = {},
): FieldTypeDefinition[] {
  const query = (options.query ?? '').trim().toLowerCase();
  const excluded = new Set(options.excludeTypeIds ?? []);
  const matches = (def: FieldTypeDefinition) =>
    query === '' ||
    [def.id, def.defaultLabelKey ?? '', labelOf(def, labels.labelById), labels.descriptionById?.[def.id] ?? ''].some((text) =>
      text.toLowerCase().includes(query),
    );
  const out = definitions.filter((def) => !excluded.has(def.id) && matches(def)).sort(byLabelThenId(labels.labelById));
  return options.limit !== undefined && options.limit >= 0 ? out.slice(0, options.limit) : out;
}

export function groupFieldTypeDefinitions(
  definitions: readonly FieldTypeDefinition[],
  labelById?: Record<string, string>,
): Map<string, FieldTypeDefinition[]> {
  const byGroup = new Map<string, FieldTypeDefinition[]>();
  for (const def of definitions) {
    const group = def.registryGroup || 'universal';
    byGroup.set(group, [...(byGroup.get(group) ?? []), def]);
  }
  const known = FIELD_TYPE_GROUP_ORDER.filter((group) => byGroup.has(group));
  const others = [...byGroup.keys()].filter((group) => !FIELD_TYPE_GROUP_ORDER.includes(group)).sort();
  const out = new Map<string, FieldTypeDefinition[]>();
  for (const group of [...known, ...others]) out.set(group, [...byGroup.get(group)!].sort(byLabelThenId(labelById)));
  return out;
}

export type FieldTypePickerRow =
  | { kind: 'header'; group: string; rowHeightPx: number }
  | { kind: 'option'; def: FieldTypeDefinition; group: string; rowHeightPx: number };

export function buildFieldTypePickerRows(groups: Map<string, FieldTypeDefinition[]>): FieldTypePickerRow[] {
  const rows: FieldTypePickerRow[] = [];
  for (const [group, defs] of groups) {
    rows.push({ kind: 'header', group, rowHeightPx: PICKER_HEADER_ROW_PX });
    for (const def of defs) rows.push({ kind: 'option', def, group, rowHeightPx: PICKER_OPTION_ROW_PX });
  }
  return rows;
}

export const countFieldTypePickerOptions = (rows: readonly FieldTypePickerRow[]) => rows.filter((row) => row.kind === 'option').length;

export function optionRowIndexes(rows: readonly FieldTypePickerRow[]): number[] {
  return rows.flatMap((row, index) => (row.kind === 'option' ? [index] : []));
}

export interface VirtualWindow {
  startIndex: number;
  endIndex: number;
  offsetPx: number;
  totalHeightPx: number;
}

const heightOf = (row: { rowHeightPx?: number }) => row.rowHeightPx ?? PICKER_OPTION_ROW_PX;

export function computeVirtualWindow(
  rows: readonly { rowHeightPx?: number }[],
  scrollTopPx: number,
  viewportHeightPx: number,
  overscan = PICKER_OVERSCAN,
): VirtualWindow {
  if (rows.length === 0) return { startIndex: 0, endIndex: 0, offsetPx: 0, totalHeightPx: 0 };
  const tops: number[] = [];
  let total = 0;
  for (const row of rows) {
    tops.push(total);
    total += heightOf(row);
  }
  let first = rows.findIndex((row, i) => tops[i] + heightOf(row) >= scrollTopPx);
  if (first < 0) first = rows.length;
  const bottom = scrollTopPx + viewportHeightPx;
  let last = tops.findIndex((top) => top >= bottom);
  if (last < 0) last = rows.length;
  const startIndex = Math.max(0, Math.min(first, rows.length) - overscan);
  const endIndex = Math.min(rows.length, last + overscan);
  return { startIndex, endIndex, offsetPx: startIndex < rows.length ? tops[startIndex] : total, totalHeightPx: total };
}

// The top of a row: the heights of the rows before it.
export function rowTopPx(rows: readonly { rowHeightPx?: number }[], index: number): number {
  let top = 0;
  for (let i = 0; i < index && i < rows.length; i++) top += heightOf(rows[i]);
  return top;
}

// Where the list must scroll so that the row [top, top + height) is in view; null: it already is.
export function scrollToShow(top: number, height: number, scrollTop: number, viewportHeight: number): number | null {
  if (top < scrollTop) return top;
  if (top + height > scrollTop + viewportHeight) return top + height - viewportHeight;
  return null;
}

// Arrow keys move through the options and wrap at either end.
export function movedOptionPosition(position: number, count: number, key: 'ArrowDown' | 'ArrowUp'): number {
  if (count === 0) return 0;
  return key === 'ArrowDown' ? (position + 1) % count : (position - 1 + count) % count;
}
