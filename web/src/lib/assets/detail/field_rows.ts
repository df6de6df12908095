// The rows of the read-only form view: one per placed payload field with a value, labelled by the
// template (or, for an extra field, by the field type's catalogue label), secrets masked.

import { fieldTypeById } from '$lib/templates/catalog';
import { itemFieldPlacements, type CategoryTemplate } from '$lib/assets/cards/display';

export interface DetailFieldRow {
  fieldTypeId: string;
  // A catalogue key when `labelIsKey`, else the template's own text.
  label: string;
  labelIsKey: boolean;
  value: string;
  secret: boolean;
  multiline: boolean;
}

const SECRET_EDITORS = new Set(['password', 'secret', 'multilineSecret', 'totpSecret']);
const MULTILINE_EDITORS = new Set(['textarea', 'multilineSecret']);

function valueText(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'object') {
    return Object.values(value as Record<string, unknown>)
      .filter((v) => typeof v === 'string' && v.trim() !== '')
      .join(' – ');
  }
  return String(value);
}

export function buildDetailFieldRows(
  template: Pick<CategoryTemplate, 'fields'> | null,
  payload: Record<string, unknown>,
  extraFieldTypes: readonly string[],
): DetailFieldRow[] {
  const placements = template ? itemFieldPlacements(template, extraFieldTypes) : extraFieldTypes.map((type) => ({ type, label: '' }));
  const rows: DetailFieldRow[] = [];
  for (const placement of placements) {
    const definition = fieldTypeById(placement.type);
    if (!definition || definition.storageTarget !== 'payload' || placement.type === 'fieldSet') continue;
    const value = valueText(payload[placement.type]);
    if (value.trim() === '') continue;
    const key = definition.defaultLabelKey ? `assets.${definition.defaultLabelKey}` : null;
    rows.push({
      fieldTypeId: placement.type,
      label: placement.label || key || placement.type,
      labelIsKey: !placement.label && key !== null,
      value,
      secret: SECRET_EDITORS.has(definition.editor),
      multiline: MULTILINE_EDITORS.has(definition.editor),
    });
  }
  return rows;
}
