import { describe, expect, it } from 'vitest';
import { fieldTypeDefinitions, fieldTypeById, type FieldTypeDefinition } from '$lib/templates/catalog';
import {
  buildFieldTypePickerRows,
  computeVirtualWindow,
  countFieldTypePickerOptions,
  fieldGroupLabel,
  fieldTypeDescription,
  fieldTypeLabel,
  filterFieldTypeDefinitions,
  groupFieldTypeDefinitions,
  isMaskedField,
  isScreenCaptureProtectedField,
  isValidMnemonicWordCount,
  movedOptionPosition,
  optionRowIndexes,
  readPayloadObject,
  rowTopPx,
  scrollToShow,
  splitMnemonicWords,
  usesLastFourMask,
} from './field_types';

// A catalogue with a few texts; a missing text answers its key, as the page's catalogues do.
const texts: Record<string, string> = {
  'assets.field.iban': 'IBAN',
  'assets.field.pin': 'PIN',
  'assets.field.notes': 'Notes',
  'assets.fieldDesc.iban': 'International bank account number.',
  'assets.fieldDesc.pin': '   ',
  'assets.fieldGroup.financial': 'Financial',
};
const translate = (key: string) => texts[key] ?? key;
const def = (id: string) => fieldTypeById(id)!;
const authorable = fieldTypeDefinitions.filter((d) => d.id !== 'title' && d.id !== 'fieldSet');

describe('field labels', () => {
  it('prefers a meaningful custom label, then the catalogue label, then the id', () => {
    expect(fieldTypeLabel(def('iban'), '  Main account  ', translate)).toBe('Main account');
    expect(fieldTypeLabel(def('iban'), 'iban', translate)).toBe('IBAN');
    expect(fieldTypeLabel(def('iban'), '   ', translate)).toBe('IBAN');
    expect(fieldTypeLabel(undefined, 'Legacy field', translate, 'gone')).toBe('Legacy field');
    expect(fieldTypeLabel(undefined, '', translate, 'gone')).toBe('gone');
  });

  it('shows a description only when the catalogue has a non-blank text', () => {
    expect(fieldTypeDescription(def('iban'), translate)).toBe('International bank account number.');
    expect(fieldTypeDescription(def('pin'), translate)).toBeNull();
    expect(fieldTypeDescription(def('notes'), translate)).toBeNull();
  });

  it('names the known groups from the catalogue and shows others by id', () => {
    expect(fieldGroupLabel('financial', translate)).toBe('Financial');
    expect(fieldGroupLabel('lab-equipment', translate)).toBe('lab-equipment');
  });
});

describe('masking and capabilities', () => {
  it('masks by placement or by secret editor kinds', () => {
    const cases: [string, boolean | undefined, boolean][] = [
      ['cvv', undefined, true],
      ['password', undefined, true],
      ['totpSecret', undefined, true],
      ['tlsCertificatePem', undefined, true],
      ['username', undefined, false],
      ['username', true, true],
    ];
    for (const [type, masked, expected] of cases) {
      expect(isMaskedField({ type, label: '', display: masked === undefined ? undefined : { masked } }, def(type)), type).toBe(expected);
    }
  });

  it('reads the last-four and screen-capture flags of the registry', () => {
    expect(usesLastFourMask('pan')).toBe(true);
    expect(usesLastFourMask('cvv')).toBe(false);
    expect(isScreenCaptureProtectedField('cvv')).toBe(true);
    expect(isScreenCaptureProtectedField('password')).toBe(false);
    expect(isScreenCaptureProtectedField('nope')).toBe(false);
  });

  it('reads structured values as texts', () => {
    expect(readPayloadObject({ v: { startDate: '2026-01-01', endDate: null, n: 3 } }, 'v')).toEqual({ startDate: '2026-01-01', endDate: '', n: '3' });
    expect(readPayloadObject({ v: 'text' }, 'v')).toEqual({});
    expect(readPayloadObject({ v: ['a'] }, 'v')).toEqual({});
  });

  it('counts recovery phrase words split by any white space', () => {
    expect(splitMnemonicWords('  abandon \n ability\table ')).toEqual(['abandon', 'ability', 'able']);
    expect(splitMnemonicWords('   ')).toEqual([]);
    expect([12, 13, 15, 18, 21, 24, 25].map(isValidMnemonicWordCount)).toEqual([true, false, true, true, true, true, false]);
  });
});

describe('the field type picker lists', () => {
  const labelById = Object.fromEntries(authorable.map((d) => [d.id, fieldTypeLabel(d, undefined, translate)]));

  it('filters by trimmed, case-free query over id, label and description, and cuts to a limit', () => {
    const ids = (list: FieldTypeDefinition[]) => list.map((d) => d.id);
    expect(ids(filterFieldTypeDefinitions(authorable, { query: '  IBAN ' }, { labelById }))).toContain('iban');
    expect(ids(filterFieldTypeDefinitions(authorable, { query: 'bank account' }, { labelById, descriptionById: { iban: 'International bank account number.' } }))).toEqual(['iban']);
    expect(filterFieldTypeDefinitions(authorable, { query: '', limit: 0 })).toEqual([]);
    expect(filterFieldTypeDefinitions(authorable, { limit: -1 })).toHaveLength(119);
    expect(ids(filterFieldTypeDefinitions(authorable, { query: 'iban', excludeTypeIds: ['iban'] }))).not.toContain('iban');
  });

  it('groups in the fixed order, unknown groups last alphabetically, sorted by label then id', () => {
    const extra = [{ ...def('pin'), id: 'zeta', registryGroup: 'zoo' }, { ...def('pin'), id: 'alpha', registryGroup: 'aquarium' }] as FieldTypeDefinition[];
    const groups = groupFieldTypeDefinitions([...authorable, ...extra], labelById);
    const order = [...groups.keys()];
    expect(order.slice(0, 3)).toEqual(['universal', 'it-assets', 'credential']);
    expect(order.slice(-3)).toEqual(['aquarium', 'meta', 'zoo']);
    const financial = groups.get('financial')!.map((d) => labelById[d.id] ?? d.id);
    expect(financial).toEqual([...financial].sort((a, b) => a.localeCompare(b)));
  });

  it('builds header and option rows and finds the options', () => {
    const rows = buildFieldTypePickerRows(groupFieldTypeDefinitions([def('iban'), def('pin'), def('username')]));
    expect(rows.map((r) => (r.kind === 'header' ? `#${r.group}` : r.def.id))).toEqual(['#credential', 'username', '#financial', 'iban', 'pin']);
    expect(countFieldTypePickerOptions(rows)).toBe(3);
    expect(optionRowIndexes(rows)).toEqual([1, 3, 4]);
    expect(rowTopPx(rows, 3)).toBe(28 + 56 + 28);
  });

  it('windows the rows in view with overscan', () => {
    const rows = Array.from({ length: 100 }, () => ({ rowHeightPx: 56 }));
    expect(computeVirtualWindow([], 0, 320)).toEqual({ startIndex: 0, endIndex: 0, offsetPx: 0, totalHeightPx: 0 });
    expect(computeVirtualWindow(rows, 0, 320)).toEqual({ startIndex: 0, endIndex: 10, offsetPx: 0, totalHeightPx: 5600 });
    // Scrolled into row 20: rows 20 to 25 are in view, 4 more either side.
    expect(computeVirtualWindow(rows, 20 * 56 + 10, 320)).toEqual({ startIndex: 16, endIndex: 30, offsetPx: 16 * 56, totalHeightPx: 5600 });
    // Beyond the last row the start clamps to the count minus the overscan.
    expect(computeVirtualWindow(rows, 99_999, 320).startIndex).toBe(96);
    // A row without a height counts as an option row.
    expect(computeVirtualWindow([{}, {}], 0, 10).totalHeightPx).toBe(112);
  });

  it('moves the active option with wrapping and scrolls just enough to show it', () => {
    expect(movedOptionPosition(0, 5, 'ArrowUp')).toBe(4);
    expect(movedOptionPosition(4, 5, 'ArrowDown')).toBe(0);
    expect(movedOptionPosition(0, 0, 'ArrowDown')).toBe(0);
    expect(scrollToShow(100, 56, 200, 320)).toBe(100);
    expect(scrollToShow(500, 56, 200, 320)).toBe(236);
    expect(scrollToShow(300, 56, 200, 320)).toBeNull();
  });
});
