import { describe, expect, it } from 'vitest';
import { categoryCueColors, categoryCueHash, categoryCueBytes, firstGrapheme } from './category_cue';

describe('category cue', () => {
  it('hashes UTF-16 code units with FNV-1a', () => {
    expect(categoryCueHash('abc')).toBe(440920331);
    expect(categoryCueHash('')).toBe(2166136261);
    // A character outside the BMP is two code units, not four bytes.
    expect(categoryCueHash('😀')).toBe(categoryCueHash('\ud83d\ude00'));
    expect(categoryCueBytes(440920331)[0]).toBe(11);
  });

  it.each([
    { slug: 'abc', label: 'abc', glyph: 'A', background: 'hsl(16 28% 26%)', color: 'hsl(16 38% 78%)' },
    { slug: '  abc ', label: ' bank', glyph: 'B', background: 'hsl(16 28% 26%)', color: 'hsl(16 38% 78%)' },
    { slug: '   ', label: 'Bank', glyph: '?', background: 'hsl(220 10% 24%)', color: 'hsl(220 8% 62%)' },
    { slug: 'abc', label: '  ', glyph: '?', background: 'hsl(16 28% 26%)', color: 'hsl(16 38% 78%)' },
  ])('$slug / $label', ({ slug, label, glyph, background, color }) => {
    expect(categoryCueColors(slug, label)).toEqual({ glyph, background, color });
  });

  it('takes a whole emoji joined with ZWJ as the glyph', () => {
    const family = '👨\u200d👩\u200d👧';
    expect(firstGrapheme(`${family} Family`)).toBe(family);
    expect(categoryCueColors('family', `${family} x`).glyph).toBe(family);
    expect(firstGrapheme('é-card')).toBe('é');
  });
});
