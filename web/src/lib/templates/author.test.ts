import { describe, expect, it } from 'vitest';
import {
  TEMPLATE_SLUG_PATTERN,
  addRowOfType,
  autoBindDisplayProfile,
  buildSaveInput,
  buildTitlePlacement,
  changeRowType,
  checkAuthorForm,
  fillChoiceOf,
  listCompatibleDisplayProfiles,
  moveRow,
  rebindSlot,
  removeRow,
  rowOf,
  rowsFromFields,
  setConstantValue,
  setIssuanceEnabled,
  setIssuanceFill,
  setIssuanceTier,
  templateChromePreset,
  unplacedFieldTypes,
  type AuthorFormState,
  type AuthorRow,
} from './author';

const labelOf = (def: { id: string }) => `L:${def.id}`;
const translate = (key: string, params?: Record<string, string | number>) => (params ? `${key}|${JSON.stringify(params)}` : key);
const types = (rows: readonly AuthorRow[]) => rows.map((row) => row.placement.type);
const rowsOf = (...ids: string[]) => rowsFromFields(ids.map((type) => (type === 'title' ? buildTitlePlacement() : { type, label: type })));
const state = (over: Partial<AuthorFormState> = {}): AuthorFormState => ({
  slug: 'pet-record',
  label: 'Pet record',
  description: '',
  rows: rowsOf('title', 'notes'),
  displayProfile: 'formStack',
  displayBindings: [],
  ...over,
});

describe('template author rows', () => {
  it('starts with the title row and puts it back first whatever happens', () => {
    expect(rowsFromFields(null).map((r) => r.placement)).toEqual([{ type: 'title', label: 'Title', required: true }]);
    expect(types(rowsFromFields([{ type: 'notes', label: 'N' }, buildTitlePlacement()]))).toEqual(['title', 'notes']);
    expect(types(rowsFromFields([{ type: 'notes', label: 'N' }]))).toEqual(['title', 'notes']);
    const rows = rowsOf('title', 'notes', 'url');
    expect(types(moveRow(rows, 1, -1))).toEqual(['title', 'notes', 'url']);
    expect(types(moveRow(rows, 0, 1))).toEqual(['title', 'notes', 'url']);
    expect(types(moveRow(rows, 2, 1))).toEqual(['title', 'notes', 'url']);
    expect(types(moveRow(rows, 1, 1))).toEqual(['title', 'url', 'notes']);
    expect(types(moveRow(rows, 2, -1))).toEqual(['title', 'url', 'notes']);
    expect(types(removeRow(rows, rows[0].rowId))).toEqual(['title', 'notes', 'url']);
    expect(types(removeRow(rows, rows[1].rowId))).toEqual(['title', 'url']);
  });

  it('adds a type once, with its label and the always-required flag', () => {
    let rows = rowsOf('title');
    rows = addRowOfType(rows, 'notes', labelOf);
    expect(rows[1].placement).toEqual({ type: 'notes', label: 'L:notes' });
    expect(addRowOfType(rows, 'notes', labelOf)).toHaveLength(2);
    expect(addRowOfType(rows, 'no-such-type', labelOf)).toHaveLength(2);
    expect(addRowOfType(rows, 'title', labelOf)).toHaveLength(2);
    expect(unplacedFieldTypes(rows).some((def) => def.id === 'notes' || def.id === 'title' || def.id === 'fieldSet')).toBe(false);
    expect(unplacedFieldTypes(rows, 'notes').some((def) => def.id === 'notes')).toBe(true);
  });

  it('changes a row type but never the title, keeping the required flag', () => {
    const rows = rowsFromFields([buildTitlePlacement(), { type: 'notes', label: 'N', required: true }, { type: 'url', label: 'U' }]);
    const changed = changeRowType(rows, rows[1].rowId, 'username', labelOf);
    expect(changed[1].placement).toEqual({ type: 'username', label: 'L:username', required: true });
    expect(changeRowType(rows, rows[0].rowId, 'username', labelOf)[0].placement.type).toBe('title');
    expect(changeRowType(rows, rows[1].rowId, 'url', labelOf)[1].placement.type).toBe('notes');
  });

  it('ticks issuance with holder and manual fill, and maps every fill choice', () => {
    const base = { type: 'notes', label: 'N' };
    const ticked = setIssuanceEnabled(base, true);
    expect(ticked.issuance).toEqual({ tier: 'holder', fill: { kind: 'manualAtIssue' } });
    expect(setIssuanceEnabled(ticked, false)).toEqual(base);
    expect(setIssuanceTier(ticked, 'issuer_only').issuance).toEqual({ tier: 'issuer_only', fill: { kind: 'manualAtIssue' } });
    const cases: [Parameters<typeof setIssuanceFill>[1], unknown][] = [
      ['none', undefined],
      ['manualAtIssue', { kind: 'manualAtIssue' }],
      ['serial', { kind: 'serial' }],
      ['issuedAt', { kind: 'issuedAt', format: 'isoDate' }],
      ['contact', { kind: 'contact', field: 'displayName' }],
      ['constant', { kind: 'constant', value: '' }],
    ];
    for (const [choice, fill] of cases) {
      const placement = setIssuanceFill(setIssuanceTier(ticked, 'verify_slice'), choice);
      expect(placement.issuance).toEqual(fill === undefined ? { tier: 'verify_slice' } : { tier: 'verify_slice', fill });
      expect(fillChoiceOf(placement)).toBe(choice);
    }
    expect(setConstantValue(ticked, 'ABC').issuance).toEqual({ tier: 'holder', fill: { kind: 'constant', value: 'ABC' } });
    expect(fillChoiceOf({ ...base, issuance: { tier: 'holder', fill: { kind: 'contact', field: 'primaryDid' } } })).toBe('none');
  });
});

describe('template author display profiles', () => {
  const card = ['title', 'cardholderName', 'pan', 'expiryMonth', 'expiryYear', 'cvv', 'issuer', 'notes'];

  it('binds a payment card with the expiry year as companion', () => {
    expect(autoBindDisplayProfile('paymentCard', card)).toEqual([
      { slot: 'holderName', field: 'cardholderName' },
      { slot: 'pan', field: 'pan' },
      { slot: 'expiry', field: 'expiryMonth', companionField: 'expiryYear' },
      { slot: 'brand', field: 'issuer' },
    ]);
    expect(autoBindDisplayProfile('formStack', card)).toEqual([]);
    expect(autoBindDisplayProfile('unknown', card)).toEqual([]);
    expect(rebindSlot(autoBindDisplayProfile('paymentCard', card), 'expiry', 'expiryYear')[2]).toEqual({ slot: 'expiry', field: 'expiryYear' });
  });

  it('offers the profiles whose required slots the fields fill', () => {
    expect(listCompatibleDisplayProfiles(card)).toContain('paymentCard');
    const login = ['title', 'username', 'password', 'url', 'notes'];
    expect(listCompatibleDisplayProfiles(login)).toEqual(['membershipCard', 'program_card']);
    expect(listCompatibleDisplayProfiles([...login, 'totpSecret'])).toEqual(['membershipCard', 'totpBadge', 'program_card']);
    expect(autoBindDisplayProfile('membershipCard', ['title', 'username'])).toEqual([
      { slot: 'title', field: 'title' },
      { slot: 'memberId', field: 'username' },
    ]);
  });
});

describe('template author checks and saved input', () => {
  it('checks slug, label, field labels and duplicate types in order', () => {
    expect(checkAuthorForm(state({ slug: ' ', label: '' }), translate)).toBe('settings.templates.author.slugRequired');
    expect(checkAuthorForm(state({ label: ' ' }), translate)).toBe('settings.templates.author.labelRequired');
    const blank = rowsOf('title', 'notes');
    blank[1] = rowOf({ type: 'notes', label: '  ' });
    expect(checkAuthorForm(state({ rows: blank }), translate)).toBe('settings.templates.author.fieldLabelRequired');
    const twice = [...rowsOf('title', 'notes'), rowOf({ type: 'notes', label: 'again' })];
    expect(checkAuthorForm(state({ rows: twice }), translate)).toBe('settings.templates.author.duplicateType|{"type":"notes"}');
    expect(checkAuthorForm(state(), translate)).toBeNull();
  });

  it('trims the input and drops the chrome of the plain form', () => {
    expect(buildSaveInput(state({ slug: ' pet-record ', label: ' Pet ', description: '  ' }))).toEqual({
      slug: 'pet-record',
      label: 'Pet',
      description: null,
      fields: [{ type: 'title', label: 'Title', required: true }, { type: 'notes', label: 'notes' }],
      displayProfile: null,
      displayBindings: null,
    });
    const bound = buildSaveInput(state({ displayProfile: 'membershipCard', displayBindings: [] }), 3);
    expect([bound.displayProfile, bound.displayBindings, bound.payloadSchemaVersion]).toEqual(['membershipCard', null, 3]);
    expect(templateChromePreset(bound, 'pet-record-chrome')).toBeNull();
    const chrome = buildSaveInput(state({ description: ' d ', displayProfile: 'membershipCard', displayBindings: [{ slot: 'title', field: 'title' }] }));
    expect(templateChromePreset(chrome, 'pet-record-chrome')).toEqual({
      presetId: 'pet-record-chrome',
      label: 'Pet record chrome',
      description: 'd',
      displayProfile: 'membershipCard',
      displayBindings: [{ slot: 'title', field: 'title' }],
      recommendedFields: ['notes'],
    });
  });
});

describe('template slug box', () => {
  // A browser checks the box's value as ^(?:pattern)$ with the v flag; a pattern that does not
  // compile there is reported in the console and checks nothing.
  const slug = new RegExp(`^(?:${TEMPLATE_SLUG_PATTERN})$`, 'v');
  it.each([
    ['pet-record', true],
    ['a1', true],
    ['-x-', true],
    ['x', false],
    ['Pet', false],
    ['pet record', false],
    ['a'.repeat(33), false],
  ])('%s is %s', (value, valid) => expect(slug.test(value)).toBe(valid));
});
