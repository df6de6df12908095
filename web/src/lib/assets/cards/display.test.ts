import { describe, expect, it } from 'vitest';
import { coreTemplatePack, officialTemplatePacks } from '$lib/templates/catalog';
import {
  hasCardDisplay,
  itemFieldPlacements,
  itemHasFieldType,
  maskTrailingDigits,
  resolveItemDisplay,
  templateFieldTypes,
  type CategoryTemplate,
} from './display';

function packTemplate(slug: string): CategoryTemplate {
  const all = [...coreTemplatePack.categories, ...officialTemplatePacks.flatMap((p) => p.manifest.categories)];
  const found = all.find((c) => c.slug === slug);
  if (!found) throw new Error(`no template ${slug}`);
  return structuredClone(found) as CategoryTemplate;
}

describe('maskTrailingDigits', () => {
  it.each([
    ['4111 1111 1111 1234', '•••• 1234'],
    ['12', '••••'],
    ['', '••••'],
    ['DE89-3704-0044-0532-0130-00', '•••• 3000'],
    ['1234', '•••• 1234'],
  ])('%s → %s', (value, masked) => expect(maskTrailingDigits(value)).toBe(masked));
});

describe('resolveItemDisplay', () => {
  const card = packTemplate('payment-card');

  it('fills the payment card: masked PAN, expiry with its companion, brand and holder', () => {
    const out = resolveItemDisplay(card, {
      pan: '4111 1111 1111 1234',
      expiryMonth: '07',
      expiryYear: '2029',
      cardholderName: 'Ada Lovelace',
      issuer: 'Visa',
      notes: 'kitchen drawer',
    });
    expect(out?.profileId).toBe('paymentCard');
    expect(out?.slotValues).toEqual({ pan: '•••• 1234', expiry: '07/2029', holderName: 'Ada Lovelace', brand: 'Visa' });
    expect(out?.overflowFieldTypes).not.toContain('pan');
    expect(out?.overflowFieldTypes).not.toContain('expiryYear');
    expect(out?.overflowFieldTypes).toContain('notes');
  });

  it.each([
    [{ expiryMonth: '07', expiryYear: '' }, '07'],
    [{ expiryMonth: ' ', expiryYear: '2029' }, '2029'],
    [{ expiryMonth: '', expiryYear: '' }, undefined],
  ])('joins the companion %o as %s', (payload, expiry) => {
    expect(resolveItemDisplay(card, payload)?.slotValues.expiry).toBe(expiry);
  });

  it('keeps only visible fields: the PAN leaves the card and the overflow list', () => {
    const out = resolveItemDisplay(card, { pan: '4111111111111234', cardholderName: 'Ada', notes: 'n' }, [], ['cardholderName']);
    expect(out?.slotValues).toEqual({ holderName: 'Ada' });
    expect(out?.overflowFieldTypes).toEqual([]);
  });

  it('puts extra fields after the template fields in the overflow list, never the title', () => {
    const out = resolveItemDisplay(card, {}, ['url', 'title', 'notes', 'no-such-type']);
    expect(out?.overflowFieldTypes).toEqual(['cvv', 'notes', 'url']);
  });

  it('gives image slots their field, only with a value', () => {
    const doc = packTemplate('document');
    const out = resolveItemDisplay(doc, { documentPhotoFront: ' att-1 ', documentPhotoBack: '', documentNumber: 'X123' });
    expect(out?.slotBlobRefs).toEqual({ photoFront: 'documentPhotoFront' });
    expect(out?.slotValues.documentNumber).toBe('X123');
  });

  it('masks an account number whichever slot shows it', () => {
    expect(resolveItemDisplay(packTemplate('bank'), { accountNumber: '000123456789' })?.slotValues.accountNumber).toBe('•••• 6789');
    expect(resolveItemDisplay(packTemplate('membership-pass'), { accountNumber: 'M-778899' })?.slotValues.memberId).toBe('•••• 8899');
  });

  it('answers null for the plain field stack and fails on an unknown profile', () => {
    expect(resolveItemDisplay(packTemplate('credential'), { username: 'a' })).toBeNull();
    expect(hasCardDisplay(packTemplate('credential'))).toBe(false);
    expect(hasCardDisplay(card)).toBe(true);
    expect(() => resolveItemDisplay({ ...card, displayProfile: 'hologram' }, {})).toThrow('Unknown display profile: hologram');
  });
});

describe('item field helpers', () => {
  const login = packTemplate('credential');
  it('places the template fields without the title, then known extras', () => {
    const placements = itemFieldPlacements(login, ['totpSecret', 'username', 'bogus']);
    expect(placements.some((p) => p.type === 'title')).toBe(false);
    expect(placements[placements.length - 1]).toEqual({ type: 'totpSecret', label: '' });
    expect(placements.filter((p) => p.type === 'username')).toHaveLength(1);
  });
  it('finds field types in the template and the extras', () => {
    expect(itemHasFieldType(login, [], 'totpSecret')).toBe(false);
    expect(itemHasFieldType(login, ['totpSecret'], 'totpSecret')).toBe(true);
    expect(itemHasFieldType(null, ['totpSecret'], 'totpSecret')).toBe(false);
    expect(templateFieldTypes(null, ['password'])).toEqual(['password']);
    expect(templateFieldTypes(login)).toContain('password');
  });
});
