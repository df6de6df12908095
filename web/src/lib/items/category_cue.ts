// The coloured square with a letter that stands for a record's category: the colour comes from the
// category's slug so it stays the same in every language, the letter from its label.

export interface CategoryCueColors {
  glyph: string;
  background: string;
  color: string;
}

// 32-bit FNV-1a over UTF-16 code units, so a slug hashes alike here and wherever strings are UTF-16.
export function categoryCueHash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function categoryCueBytes(hash: number): number[] {
  const out: number[] = [];
  let h = hash >>> 0;
  for (let i = 0; i < 6; i++) {
    out.push(h & 255);
    h = Math.imul((h ^ (h >>> 13)) >>> 0, 2654435761) >>> 0;
  }
  return out;
}

export function firstGrapheme(label: string): string {
  const trimmed = label.trim();
  if (!trimmed) return '?';
  if (typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function') {
    const first = new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(trimmed)[Symbol.iterator]().next();
    if (!first.done) return first.value.segment;
  }
  return String.fromCodePoint(trimmed.codePointAt(0)!);
}

export function categoryCueColors(slug: string, label: string): CategoryCueColors {
  const key = slug.trim();
  if (!key) return { glyph: '?', background: 'hsl(220 10% 24%)', color: 'hsl(220 8% 62%)' };
  const hue = Math.round((categoryCueBytes(categoryCueHash(key))[0] / 255) * 360);
  return { glyph: firstGrapheme(label).toUpperCase(), background: `hsl(${hue} 28% 26%)`, color: `hsl(${hue} 38% 78%)` };
}
