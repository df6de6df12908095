import { describe, expect, it } from 'vitest';
import { render } from 'svelte/server';
import KeyDidAvatar from './KeyDidAvatar.svelte';
import { identiconGeometry, identiconPattern, identiconPatternFromDigest, identiconSquares } from './identicon';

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

describe('identicon drawing', () => {
  const round = (n: number) => Math.round(n * 1e6) / 1e6;
  const view = (size: number, pattern: Parameters<typeof identiconSquares>[1]) =>
    identiconSquares(size, pattern).map((q) => [round(q.x), round(q.y), round(q.side), round(q.radius), q.fill]);

  it('places the placeholder around the centre', () => {
    const grey = 'hsl(220 8% 38%)';
    expect(view(32, null)).toEqual([
      [12.64, 12.64, 2.52, 1.232, grey],
      [16.28, 12.64, 2.52, 1.232, grey],
      [12.64, 16.28, 2.52, 1.232, grey],
      [16.28, 16.28, 2.52, 1.232, grey],
    ]);
  });

  it('draws one square per filled cell on the 5 × 5 grid', async () => {
    const pattern = await identiconPattern(golden[2].did);
    const [a, b, c, d] = golden[2].colors;
    // Cells of did:web:example.com, row by row: (0,2) (1,0..4) (2,0) (2,4) (3,1) (3,3) (4,2).
    expect(view(48, pattern)).toEqual([
      [2 + 2 * 8.8, 2, 8.8, 1.936, b],
      [2, 10.8, 8.8, 1.936, d],
      [10.8, 10.8, 8.8, 1.936, a],
      [19.6, 10.8, 8.8, 1.936, c],
      [28.4, 10.8, 8.8, 1.936, a],
      [37.2, 10.8, 8.8, 1.936, d],
      [2, 19.6, 8.8, 1.936, a],
      [37.2, 19.6, 8.8, 1.936, a],
      [10.8, 28.4, 8.8, 1.936, b],
      [28.4, 28.4, 8.8, 1.936, b],
      [19.6, 37.2, 8.8, 1.936, b],
    ].map(([x, y, side, radius, fill]) => [round(x as number), round(y as number), side, radius, fill]));
  });

  it('renders a hidden picture with the placeholder until a pattern is ready', () => {
    const { body } = render(KeyDidAvatar, { props: { keyDid: '   ', size: 20, class: 'ring-1' } });
    expect(body).toContain('aria-hidden="true"');
    expect(body).toContain('viewBox="0 0 20 20"');
    expect(body).toContain('class="shrink-0 rounded-md ring-1"');
    expect(body).toContain('<rect width="20" height="20" rx="6" fill="hsl(220 10% 24%)">');
    expect(body.match(/fill="hsl\(220 8% 38%\)"/g)).toHaveLength(4);
  });
});
