import { describe, expect, it } from 'vitest';
import { assetsHref, isValidCategorySlug, planArrival, resolveAssetsCategory } from './routes';

const TAG = '3f1c2a9e-6b7d-4c1e-9a2b-0c4d5e6f7a8b';

describe('record list addresses', () => {
  it.each([
    ['bank', true],
    ['my-pets2', true],
    ['a', false],
    ['x'.repeat(33), false],
    ['Bank', false],
    ['all', false],
    ['meta', false],
    ['unknown', false],
    ['no_underscore', false],
  ])('slug %s valid: %s', (slug, want) => expect(isValidCategorySlug(slug)).toBe(want));

  it.each([
    [undefined, 'all'],
    ['program', 'program'],
    ['bank', 'bank'],
    ['BAD!', 'all'],
  ])('route parameter %s means %s', (param, want) => expect(resolveAssetsCategory(param)).toBe(want));

  it.each([
    ['all', {}, '/assets'],
    ['all', { category: 'bank' }, '/assets'],
    ['bank', { q: 'x y', category: 'bank' }, '/assets/bank?q=x+y'],
  ])('href of %s with %j', (category, params, want) => expect(assetsHref(category, params)).toBe(want));

  const plan = (address: string, pathCategory = 'all', unlocked = true) =>
    planArrival(new URL(address, 'http://x'), pathCategory, unlocked);

  it('turns a category parameter into the path form, keeping the rest', () => {
    expect(plan('/assets?category=bank&q=acme').redirect).toBe('/assets/bank?q=acme');
    expect(plan('/assets/bank?category=bank', 'bank')).toMatchObject({ redirect: null, cleaned: '/assets/bank' });
  });

  it('ignores an invalid category value', () => {
    expect(plan('/assets?category=Not%20A%20Slug')).toMatchObject({ redirect: null, cleaned: '/assets' });
  });

  it('reads selected, openShare, q and tags and removes them', () => {
    expect(plan(`/assets?selected=i1&openShare=1&q=bank&tags=${TAG}&keep=1`)).toEqual({
      redirect: null,
      selectId: 'i1',
      openShare: true,
      searchText: 'bank',
      tagId: TAG,
      cleaned: '/assets?keep=1',
    });
  });

  it('keeps a tags value that is not a tag id in the address', () => {
    expect(plan('/assets?tags=work&q=a')).toMatchObject({ tagId: null, searchText: 'a', cleaned: '/assets?tags=work' });
    expect(plan('/assets?tags=work')).toMatchObject({ tagId: null, cleaned: null });
  });

  it('does nothing but the category redirect while locked', () => {
    expect(plan('/assets?q=a', 'all', false)).toMatchObject({ searchText: null, cleaned: null });
    expect(plan('/assets?category=note', 'all', false).redirect).toBe('/assets/note');
  });
});
