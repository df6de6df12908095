import { describe, expect, it } from 'vitest';
import { identiconGeometry, identiconPattern, identiconPatternFromDigest } from './identicon';

// Expected patterns worked out independently (Python's hashlib over the same rules).
const golden = [
  {
    did: 'did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK',
    colors: ['hsl(188 41% 64%)', 'hsl(6 54% 65%)', 'hsl(141 35% 60%)', 'hsl(359 47% 46%)'],
    cells: [[0, -1, -1, -1, 0], [-1, -1, 2, -1, -1], [-1, 2, -1, 2, -1], [1, -1, 1, -1, 1], [-1, -1, -1, -1, -1]],
  },
  {
    did: 'did:key:zDnaerDaTF5BXEavCrfRZEk316dpbLsfPDZ3WJ5hRTPFU2169',
    colors: ['hsl(254 44% 60%)', 'hsl(8 44% 58%)', 'hsl(265 50% 59%)', 'hsl(123 52% 49%)'],
    cells: [[2, -1, 2, -1, 2], [1, -1, 0, -1, 1], [-1, -1, -1, -1, -1], [1, 3, 0, 3, 1], [-1, -1, 2, -1, -1]],
  },
  {
    did: 'did:web:example.com',
    colors: ['hsl(88 38% 51%)', 'hsl(298 39% 48%)', 'hsl(27 42% 52%)', 'hsl(311 46% 57%)'],
    cells: [[-1, -1, 1, -1, -1], [3, 0, 2, 0, 3], [0, -1, -1, -1, 0], [-1, 1, -1, 1, -1], [-1, -1, 1, -1, -1]],
  },
  {
    did: 'Zoë ünïcode 🦊',
    colors: ['hsl(267 36% 52%)', 'hsl(222 38% 63%)', 'hsl(30 42% 46%)', 'hsl(162 50% 51%)'],
    cells: [[0, -1, 0, -1, 0], [2, 1, 2, 1, 2], [-1, 3, -1, 3, -1], [-1, -1, -1, -1, -1], [0, -1, -1, -1, 0]],
  },
  {
    did: 'a',
    colors: ['hsl(285 47% 55%)', 'hsl(25 51% 47%)', 'hsl(267 51% 65%)', 'hsl(274 39% 59%)'],
    cells: [[1, 3, -1, 3, 1], [-1, 0, -1, 0, -1], [0, -1, 2, -1, 0], [-1, -1, 3, -1, -1], [-1, 3, 2, 3, -1]],
  },
];

describe('identicon pattern', () => {
  it('matches the golden table', async () => {
    for (const { did, colors, cells } of golden) {
      expect(await identiconPattern(did), did).toEqual({ colors, cells });
    }
  });

  it('ignores surrounding white space', async () => {
    const did = golden[0].did;
    expect(await identiconPattern(`  ${did}\n`)).toEqual(await identiconPattern(did));
  });

  it('reads extreme digests at the ends of every range', () => {
    const ones = identiconPatternFromDigest(new Uint8Array(32).fill(0xff));
    expect(ones.colors).toEqual(Array(4).fill('hsl(360 55% 65%)'));
    expect(ones.cells.flat()).toEqual(Array(25).fill(3));
    const zeros = identiconPatternFromDigest(new Uint8Array(32));
    expect(zeros.colors).toEqual(Array(4).fill('hsl(0 35% 45%)'));
    expect(zeros.cells.flat()).toEqual(Array(25).fill(-1));
  });

  it('refuses a digest that is too short', () => {
    expect(() => identiconPatternFromDigest(new Uint8Array(29).fill(0xff))).toThrow(
      'Identicon hash byte missing at index 29',
    );
  });
});

describe('identicon geometry', () => {
  it.each([
    [20, { inset: 2, inner: 16, cell: 3.2, radius: 0.704 }],
    [32, { inset: 2, inner: 28, cell: 5.6, radius: 1.232 }],
    [48, { inset: 2, inner: 44, cell: 8.8, radius: 1.936 }],
  ])('size %i', (size, expected) => {
    const g = identiconGeometry(size);
    expect(g.inset).toBe(expected.inset);
    expect(g.inner).toBe(expected.inner);
    expect(g.cell).toBeCloseTo(expected.cell, 10);
    expect(g.radius).toBeCloseTo(expected.radius, 10);
  });
});
