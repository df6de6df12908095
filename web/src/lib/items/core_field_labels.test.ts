import { describe, expect, it } from 'vitest';
import { fieldTypeDefinitions } from '$lib/templates/catalog';
import { CORE_FIELD_LABELS, isAtItemLinkLimit } from './core_field_labels';

describe('core field labels', () => {
  it('names only field types the catalogue defines', () => {
    const known = new Set(fieldTypeDefinitions.map((d) => d.id));
    expect(Object.keys(CORE_FIELD_LABELS).filter((type) => !known.has(type))).toEqual([]);
    expect(CORE_FIELD_LABELS.url).toBe('Site URL');
  });

  it('the link limit is reached at 10', () => {
    expect([9, 10, 11].map(isAtItemLinkLimit)).toEqual([false, true, true]);
  });
});
