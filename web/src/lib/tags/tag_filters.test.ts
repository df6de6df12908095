import { describe, expect, it } from 'vitest';
import {
  restorePendingName,
  takePendingName,
  capTags,
  countsForEntityType,
  chipSuggestions,
  chipTint,
  missingFromCatalog,
  selectedTags,
  toggleId,
  withCatalogTag,
} from './chip_input';
import { computeQuickTagIds, filterTagCatalog, pushRecentTagFilters, readRecentTagFilters, type VaultTag } from './tag_store';

const tag = (id: string, name: string, color: string | null = null): VaultTag => ({
  id,
  name,
  nameNormalized: name.toLowerCase(),
  color,
  createdAt: 1,
  updatedAt: 1,
});
const uuid = (n: number, version = 4) => `00000000-0000-${version}000-8000-${String(n).padStart(12, '0')}`;

function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

describe('computeQuickTagIds', () => {
  const catalogTags = [tag('a', 'Alpha'), tag('b', 'beta'), tag('c', 'Gamma'), tag('d', 'delta'), tag('e', 'Épsilon')];
  const cases: { name: string; pinned: string[]; recent: string[]; counts: Record<string, number>; want: string[] }[] = [
    { name: 'nothing used gives nothing', pinned: [], recent: [], counts: {}, want: [] },
    {
      name: 'by use, then by name ignoring case and accents',
      pinned: [],
      recent: [],
      counts: { a: 1, b: 3, c: 1, d: 3, e: 1 },
      want: ['b', 'd', 'a', 'e', 'c'],
    },
    {
      name: 'pinned first, then recent, each id once',
      pinned: ['c'],
      recent: ['e', 'c', 'a'],
      counts: { a: 1, b: 3, c: 1, e: 2 },
      want: ['c', 'e', 'a', 'b'],
    },
    {
      name: 'unused and unknown ids are skipped wherever they come from',
      pinned: ['gone', 'd'],
      recent: ['nope', 'b'],
      counts: { a: 2, b: 1, d: 0 },
      want: ['b', 'a'],
    },
  ];
  it.each(cases)('$name', ({ pinned, recent, counts, want }) => {
    expect(computeQuickTagIds({ pinnedIds: pinned, recentIds: recent, catalogTags, countsByTagId: counts })).toEqual(want);
  });

  it('stops at twelve', () => {
    const many = Array.from({ length: 20 }, (_, i) => tag(`t${i}`, `tag ${String(i).padStart(2, '0')}`));
    const counts = Object.fromEntries(many.map((t) => [t.id, 1]));
    const ids = computeQuickTagIds({ pinnedIds: ['t19'], recentIds: ['t18'], catalogTags: many, countsByTagId: counts });
    expect(ids).toEqual(['t19', 't18', ...many.slice(0, 10).map((t) => t.id)]);
  });
});

describe('filterTagCatalog', () => {
  const catalog = [tag('a', 'Work'), tag('b', 'workshop'), tag('c', 'Home'), tag('d', 'Homework'), tag('e', 'Ärger')];
  const counts = { a: 2, b: 5, d: 2, e: 1 };
  const cases: { name: string; query: string; showUnused?: boolean; want: string[] }[] = [
    { name: 'empty query keeps the used tags, by use then name', query: '', want: ['b', 'd', 'a', 'e'] },
    { name: 'query trimmed and in any case', query: '  WORK ', want: ['b', 'd', 'a'] },
    { name: 'unused tags only on request', query: 'home', want: ['d'] },
    { name: 'unused tags shown when asked', query: 'home', showUnused: true, want: ['d', 'c'] },
    { name: 'no match', query: 'zzz', showUnused: true, want: [] },
    { name: 'letters outside ASCII match by lower case', query: 'ÄR', want: ['e'] },
  ];
  it.each(cases)('$name', ({ query, showUnused, want }) => {
    expect(filterTagCatalog({ query, catalog, countsByTagId: counts, showUnused }).map((t) => t.id)).toEqual(want);
  });

  it('keeps at most 200 rows', () => {
    const big = Array.from({ length: 250 }, (_, i) => tag(`t${i}`, `t${i}`));
    expect(filterTagCatalog({ query: '', catalog: big, countsByTagId: {}, showUnused: true })).toHaveLength(200);
  });
});

describe('recent tag filters', () => {
  const key = 'obx:tag-filter-recent:v1:asset_item';
  const cases: { name: string; stored: string; want: string[] }[] = [
    { name: 'versions 1 to 5 are read', stored: JSON.stringify([1, 2, 3, 4, 5].map((v) => uuid(v, v))), want: [1, 2, 3, 4, 5].map((v) => uuid(v, v)) },
    { name: 'versions 0, 6 and 7 are not', stored: JSON.stringify([uuid(1, 0), uuid(2, 6), uuid(3, 7), uuid(4)]), want: [uuid(4)] },
    { name: 'texts of another form are not', stored: JSON.stringify(['work', 42, null, `${uuid(1)}x`, uuid(2).toUpperCase()]), want: [uuid(2).toUpperCase()] },
    { name: 'something other than a list reads as none', stored: '{"a":1}', want: [] },
    { name: 'broken JSON reads as none', stored: '[oops', want: [] },
  ];
  it.each(cases)('$name', ({ stored, want }) => {
    expect(readRecentTagFilters('v1', 'asset_item', memoryStorage({ [key]: stored }))).toEqual(want);
  });

  it('pushing keeps the new ids first, drops repeats and invalid ids, and keeps five', () => {
    const storage = memoryStorage();
    pushRecentTagFilters('v1', 'asset_item', [uuid(1), uuid(2), uuid(3)], storage);
    pushRecentTagFilters('v1', 'asset_item', [uuid(4), uuid(4), 'bad', uuid(6, 6), uuid(2)], storage);
    expect(readRecentTagFilters('v1', 'asset_item', storage)).toEqual([uuid(4), uuid(2), uuid(1), uuid(3)]);
    pushRecentTagFilters('v1', 'asset_item', [uuid(7), uuid(8), uuid(9)], storage);
    expect(readRecentTagFilters('v1', 'asset_item', storage)).toEqual([uuid(7), uuid(8), uuid(9), uuid(4), uuid(2)]);
  });

  it('an empty push, another vault or context, and a failing storage change nothing', () => {
    const storage = memoryStorage();
    pushRecentTagFilters('v1', 'asset_item', [uuid(1)], storage);
    pushRecentTagFilters('v1', 'asset_item', [], storage);
    expect(readRecentTagFilters('v1', 'asset_item', storage)).toEqual([uuid(1)]);
    expect(readRecentTagFilters('v2', 'asset_item', storage)).toEqual([]);
    expect(readRecentTagFilters('v1', 'inbox_message', storage)).toEqual([]);
    const failing = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(readRecentTagFilters('v1', 'asset_item', failing)).toEqual([]);
    expect(() => pushRecentTagFilters('v1', 'asset_item', [uuid(1)], failing)).not.toThrow();
  });
});

describe('chip input helpers', () => {
  const catalog = [tag('a', 'Work'), tag('b', 'workshop', '#22c55e'), tag('c', 'Home')];

  const suggestionCases: { name: string; selected: string[]; input: string; want: string[] }[] = [
    { name: 'blank input offers every unselected tag', selected: ['c'], input: '  ', want: ['a', 'b'] },
    { name: 'contains, trimmed and in any case', selected: [], input: ' SHOP', want: ['b'] },
    { name: 'selected tags are never offered', selected: ['a', 'b'], input: 'work', want: [] },
  ];
  it.each(suggestionCases)('suggestions: $name', ({ selected, input, want }) => {
    expect(chipSuggestions(catalog, selected, input).map((t) => t.id)).toEqual(want);
  });

  it.each([
    // box at Enter, box when the name leaves, box when the engine refuses it
    ['nothing typed since', 'work', 'work', '', 'work'],
    ['the next name typed since', 'work', 'workper', 'per', 'work per'],
    ['a space typed first', 'work', 'work  per', 'per', 'work per'],
    ['the box changed meanwhile', 'work', 'other', 'other', 'work other'],
  ])('the pending name, %s', (_name, name, current, afterTaken, afterRefused) => {
    expect(takePendingName(current, name)).toBe(afterTaken);
    expect(restorePendingName(takePendingName(current, name), name)).toBe(afterRefused);
  });

  it('a created tag joins the catalogue in name order, once', () => {
    const grown = withCatalogTag(catalog, tag('d', 'alpha'));
    expect(grown.map((t) => t.id)).toEqual(['d', 'c', 'a', 'b']);
    expect(withCatalogTag(grown, tag('d', 'Zulu')).map((t) => t.id)).toEqual(['c', 'a', 'b', 'd']);
  });

  it('selection is cut to the limit and drawn in its own order', () => {
    expect(capTags(['a', 'b', 'c'], 2)).toEqual(['a', 'b']);
    expect(capTags(['a'], -1)).toEqual([]);
    expect(selectedTags(catalog, ['c', 'gone', 'a']).map((t) => t.id)).toEqual(['c', 'a']);
    expect(missingFromCatalog(catalog, ['c', 'gone'])).toEqual(['gone']);
    expect(toggleId(['a', 'b'], 'a')).toEqual(['b']);
    expect(toggleId(['b'], 'a')).toEqual(['b', 'a']);
  });

  it('a chip is tinted with its colour at two alphas, grey without one', () => {
    expect(chipTint('#22c55e')).toEqual({ background: '#22c55e22', border: '#22c55e66' });
    expect(chipTint(null)).toEqual({ background: '#64748b22', border: '#64748b66' });
  });
});

describe('uses per kind of record', () => {
  const usage = { a: { assetItems: 2, secureContacts: 1, inboxMessages: 0 }, b: { assetItems: 0, secureContacts: 0, inboxMessages: 4 } };
  it.each([
    ['asset_item', { a: 2, b: 0 }],
    ['secure_contact', { a: 1, b: 0 }],
    ['inbox_message', { a: 0, b: 4 }],
  ] as const)('%s', (type, want) => {
    expect(countsForEntityType(usage, type)).toEqual(want);
  });
});
