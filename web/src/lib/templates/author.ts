// The template author form's rules, kept apart from the screen: the rows and their order (the title
// row always first), issuance tiers and fill rules, the display profile choices and their automatic
// slot bindings, the form's own checks and the input it hands to "userTemplates.saveUserCategoryTemplate".
// The engine checks the template again when it saves; what it refuses comes back as its message.

import {
  displayProfiles,
  fieldTypeById,
  fieldTypeDefinitions,
  type DisplayBinding,
  type DisplayProfileSlot,
  type FieldTypeDefinition,
  type TemplatePlacement,
} from './catalog';

export const FORM_STACK = 'formStack';
// The slug box's `pattern`: browsers compile it with the `v` flag, under which a "-" in a class must
// be escaped.
export const TEMPLATE_SLUG_PATTERN = '[a-z0-9\\-]{2,32}';
export const ISSUANCE_FIELD_TIERS = ['holder', 'verifier_display', 'issuer_only', 'redemption_slice', 'verify_slice'] as const;
export type IssuanceTier = (typeof ISSUANCE_FIELD_TIERS)[number];
export const FILL_CHOICES = ['none', 'manualAtIssue', 'serial', 'issuedAt', 'contact', 'constant'] as const;
export type FillChoice = (typeof FILL_CHOICES)[number];
export const FILL_LABEL_KEYS: Record<FillChoice, string> = {
  none: 'settings.templates.author.issuanceFillNone',
  manualAtIssue: 'settings.templates.author.issuanceFillManual',
  serial: 'settings.templates.author.issuanceFillSerial',
  issuedAt: 'settings.templates.author.issuanceFillIssuedAt',
  contact: 'settings.templates.author.issuanceFillContactName',
  constant: 'settings.templates.author.issuanceFillConstant',
};
export const TEMPLATES_SECTION_PATH = '/settings/general/templates';
export const CARD_PROFILE_LABELS = new Set(['paymentCard', 'membershipCard', 'idDocumentSpread', 'bankSummary']);

export type Translate = (key: string, params?: Record<string, string | number>) => string;

export interface AuthorRow {
  rowId: string;
  placement: TemplatePlacement;
}

export interface IssuanceRule {
  tier: string;
  fill?: Record<string, unknown>;
}

export interface AuthorFormState {
  slug: string;
  label: string;
  description: string;
  rows: AuthorRow[];
  displayProfile: string;
  displayBindings: DisplayBinding[];
}

export const buildTitlePlacement = (): TemplatePlacement => ({ type: 'title', label: 'Title', required: true });

const newRowId = (): string =>
  typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function'
    ? crypto.randomUUID()
    : `row-${Math.random().toString(36).slice(2)}-${Date.now()}`;

export const rowOf = (placement: TemplatePlacement): AuthorRow => ({ rowId: newRowId(), placement: { ...placement } });

// The rows of a stored template, or the one title row of a new one.
export function rowsFromFields(fields: readonly TemplatePlacement[] | null | undefined): AuthorRow[] {
  const rows = (fields ?? []).map(rowOf);
  return ensureTitleFirst(rows);
}

// Every type a template may place: all but the title (placed once, by the form) and field sets.
export const authorableFieldTypes = (): FieldTypeDefinition[] =>
  fieldTypeDefinitions.filter((def) => def.id !== 'title' && def.id !== 'fieldSet');

// The authorable types not placed yet; in change mode the changed row's own type stays offered.
export function unplacedFieldTypes(rows: readonly AuthorRow[], keepTypeId: string | null = null): FieldTypeDefinition[] {
  const placed = new Set(rows.map((row) => row.placement.type));
  return authorableFieldTypes().filter((def) => !placed.has(def.id) || def.id === keepTypeId);
}

export type LabelOf = (def: FieldTypeDefinition) => string;

// Appends a row of the type; a type already placed, or unknown, changes nothing.
export function addRowOfType(rows: readonly AuthorRow[], typeId: string, labelOf: LabelOf): AuthorRow[] {
  const def = fieldTypeById(typeId);
  if (!def || typeId === 'title' || rows.some((row) => row.placement.type === typeId)) return [...rows];
  const placement: TemplatePlacement = { type: typeId, label: labelOf(def) };
  if (def.alwaysRequired) placement.required = true;
  return [...rows, rowOf(placement)];
}

// The title row never changes type; another row takes the new type's label and keeps its required
// flag unless the new type is always required.
export function changeRowType(rows: readonly AuthorRow[], rowId: string, typeId: string, labelOf: LabelOf): AuthorRow[] {
  const def = fieldTypeById(typeId);
  return rows.map((row) => {
    if (row.rowId !== rowId || row.placement.type === 'title' || typeId === 'title') return row;
    if (rows.some((other) => other.rowId !== rowId && other.placement.type === typeId)) return row;
    const placement: TemplatePlacement = {
      ...row.placement,
      type: typeId,
      label: def ? labelOf(def) : typeId,
      required: def?.alwaysRequired ? true : row.placement.required,
    };
    if (placement.required === undefined) delete placement.required;
    return { ...row, placement };
  });
}

// Puts the title row first, creating it when it is missing.
export function ensureTitleFirst(rows: readonly AuthorRow[]): AuthorRow[] {
  const titles = rows.filter((row) => row.placement.type === 'title');
  const others = rows.filter((row) => row.placement.type !== 'title');
  return [titles[0] ?? rowOf(buildTitlePlacement()), ...others];
}

// Swaps a row with its neighbour; neither may be the title row's place.
export function moveRow(rows: readonly AuthorRow[], index: number, delta: -1 | 1): AuthorRow[] {
  const target = index + delta;
  if (index < 1 || target < 1 || index >= rows.length || target >= rows.length) return ensureTitleFirst(rows);
  const out = [...rows];
  [out[index], out[target]] = [out[target], out[index]];
  return ensureTitleFirst(out);
}

export function removeRow(rows: readonly AuthorRow[], rowId: string): AuthorRow[] {
  return ensureTitleFirst(rows.filter((row) => row.rowId !== rowId || row.placement.type === 'title'));
}

export const issuanceOf = (placement: TemplatePlacement): IssuanceRule | null => {
  const rule = placement.issuance;
  return rule && typeof rule === 'object' ? (rule as IssuanceRule) : null;
};

function withIssuance(placement: TemplatePlacement, rule: IssuanceRule | null): TemplatePlacement {
  const out: TemplatePlacement = { ...placement };
  if (rule) out.issuance = rule;
  else delete out.issuance;
  return out;
}

export const setIssuanceEnabled = (placement: TemplatePlacement, on: boolean): TemplatePlacement =>
  withIssuance(placement, on ? { tier: 'holder', fill: { kind: 'manualAtIssue' } } : null);

export function setIssuanceTier(placement: TemplatePlacement, tier: string): TemplatePlacement {
  const rule = issuanceOf(placement);
  return withIssuance(placement, { ...(rule ?? {}), tier });
}

export function fillForChoice(choice: FillChoice): Record<string, unknown> | undefined {
  switch (choice) {
    case 'none':
      return undefined;
    case 'manualAtIssue':
      return { kind: 'manualAtIssue' };
    case 'serial':
      return { kind: 'serial' };
    case 'issuedAt':
      return { kind: 'issuedAt', format: 'isoDate' };
    case 'contact':
      return { kind: 'contact', field: 'displayName' };
    case 'constant':
      return { kind: 'constant', value: '' };
  }
}

export function setIssuanceFill(placement: TemplatePlacement, choice: FillChoice): TemplatePlacement {
  const rule = issuanceOf(placement);
  const next: IssuanceRule = { tier: rule?.tier ?? 'holder' };
  const fill = fillForChoice(choice);
  if (fill) next.fill = fill;
  return withIssuance(placement, next);
}

export function setConstantValue(placement: TemplatePlacement, value: string): TemplatePlacement {
  const rule = issuanceOf(placement);
  return withIssuance(placement, { tier: rule?.tier ?? 'holder', fill: { kind: 'constant', value } });
}

// The choice shown for a stored fill: its kind; a contact fill on another member shows as none.
export function fillChoiceOf(placement: TemplatePlacement): FillChoice {
  const fill = issuanceOf(placement)?.fill;
  const kind = fill && typeof fill.kind === 'string' ? fill.kind : 'none';
  if (kind === 'contact' && fill?.field !== 'displayName') return 'none';
  return (FILL_CHOICES as readonly string[]).includes(kind) ? (kind as FillChoice) : 'none';
}

// ---- display profiles ---------------------------------------------------------------------------

const ROLE_PREFERENCES: Record<string, readonly string[]> = {
  title: ['title', 'documentType', 'bankName', 'cardholderName', 'serviceName'],
  primarySecret: ['pan', 'documentNumber', 'accountNumber', 'totpSecret'],
  secondaryLine: ['issuer', 'cardholderName', 'routingNumber', 'notes'],
  date: ['expiryDate', 'expiryMonth'],
  brand: ['issuer'],
  image: ['documentPhotoFront', 'documentPhotoBack'],
};

function slotAccepts(slot: DisplayProfileSlot, type: string): boolean {
  const allowed = !slot.allowedFieldTypes || slot.allowedFieldTypes.includes(type);
  return allowed && (slot.role !== 'image' || fieldTypeById(type)?.dataKind === 'blobRef');
}

// The profiles other than the plain form whose required slots the field types can each fill.
export function listCompatibleDisplayProfiles(fieldTypes: readonly string[]): string[] {
  return displayProfiles
    .filter((profile) => profile.id !== FORM_STACK)
    .filter((profile) => {
      const used = new Set<string>();
      for (const slot of profile.slots.filter((s) => s.required)) {
        const candidate = fieldTypes.find((type) => !used.has(type) && slotAccepts(slot, type));
        if (candidate === undefined) return false;
        used.add(candidate);
      }
      return true;
    })
    .map((profile) => profile.id);
}

export function autoBindDisplayProfile(profileId: string, fieldTypes: readonly string[]): DisplayBinding[] {
  const profile = displayProfiles.find((p) => p.id === profileId);
  if (!profile || profileId === FORM_STACK) return [];
  const used = new Set<string>();
  const bindings: DisplayBinding[] = [];
  for (const slot of profile.slots) {
    const free = (type: string) => !used.has(type) && slotAccepts(slot, type);
    const pick =
      (ROLE_PREFERENCES[slot.role] ?? []).find((type) => fieldTypes.includes(type) && free(type)) ?? fieldTypes.find(free);
    if (pick === undefined) continue;
    used.add(pick);
    const binding: DisplayBinding = { slot: slot.id, field: pick };
    if (slot.id === 'expiry' && pick === 'expiryMonth' && fieldTypes.includes('expiryYear') && !used.has('expiryYear')) {
      binding.companionField = 'expiryYear';
      used.add('expiryYear');
    }
    bindings.push(binding);
  }
  return bindings;
}

// Choosing a profile: the plain form has no bindings; another profile binds its slots afresh.
export const bindingsForProfile = (profileId: string, fieldTypes: readonly string[]): DisplayBinding[] =>
  profileId === FORM_STACK ? [] : autoBindDisplayProfile(profileId, fieldTypes);

// Rebinding a slot drops its companion field.
export const rebindSlot = (bindings: readonly DisplayBinding[], slot: string, field: string): DisplayBinding[] =>
  bindings.map((binding) => (binding.slot === slot ? { slot, field } : binding));

export const displayProfileLabel = (profileId: string, translate: Translate): string =>
  CARD_PROFILE_LABELS.has(profileId) ? translate(`assets.displayProfile.${profileId}`) : profileId;

// ---- checks and the saved input -----------------------------------------------------------------

// The form's own checks, in order; null when the engine may be asked.
export function checkAuthorForm(state: AuthorFormState, translate: Translate): string | null {
  if (state.slug.trim() === '') return translate('settings.templates.author.slugRequired');
  if (state.label.trim() === '') return translate('settings.templates.author.labelRequired');
  if (state.rows.some((row) => (row.placement.label ?? '').trim() === '')) return translate('settings.templates.author.fieldLabelRequired');
  const seen = new Set<string>();
  for (const row of state.rows) {
    if (seen.has(row.placement.type)) return translate('settings.templates.author.duplicateType', { type: row.placement.type });
    seen.add(row.placement.type);
  }
  return null;
}

export interface SaveTemplateInput {
  slug: string;
  label: string;
  description: string | null;
  fields: TemplatePlacement[];
  displayProfile: string | null;
  displayBindings: DisplayBinding[] | null;
  payloadSchemaVersion?: number;
}

export function buildSaveInput(state: AuthorFormState, payloadSchemaVersion?: number): SaveTemplateInput {
  const description = state.description.trim();
  const chrome = state.displayProfile !== FORM_STACK && state.displayProfile !== '';
  const input: SaveTemplateInput = {
    slug: state.slug.trim(),
    label: state.label.trim(),
    description: description === '' ? null : description,
    fields: ensureTitleFirst(state.rows).map((row) => ({ ...row.placement })),
    displayProfile: chrome ? state.displayProfile : null,
    displayBindings: chrome && state.displayBindings.length > 0 ? state.displayBindings.map((b) => ({ ...b })) : null,
  };
  if (payloadSchemaVersion !== undefined) input.payloadSchemaVersion = payloadSchemaVersion;
  return input;
}

// The display preset a template's chrome makes, for "Export chrome preset"; null without chrome.
export function templateChromePreset(input: SaveTemplateInput, presetId: string): Record<string, unknown> | null {
  if (!input.displayProfile || !input.displayBindings || input.displayBindings.length === 0) return null;
  const preset: Record<string, unknown> = {
    presetId,
    label: `${input.label} chrome`,
    displayProfile: input.displayProfile,
    displayBindings: input.displayBindings,
    recommendedFields: input.fields.map((field) => field.type).filter((type) => type !== 'title'),
  };
  if (input.description) preset.description = input.description;
  return preset;
}
