// The pure side of the global search: reading the typed query (scope prefix and "#tag"), cutting text
// into words the way the engine's index does, highlighting, and moving through the hits.

export type SearchScope = 'all' | 'asset' | 'contact' | 'inbox';
export type SearchEntity = Exclude<SearchScope, 'all'>;

export interface ParsedGlobalSearchQuery {
  scope: SearchScope;
  textQuery: string;
  tagName: string | null;
}

const PREFIX = /^(asset|contact|inbox):\s*/i;

export function parseGlobalSearchQuery(text: string, currentScope: SearchScope): ParsedGlobalSearchQuery {
  let rest = text.trim();
  let scope = currentScope;
  const prefix = PREFIX.exec(rest);
  if (prefix) {
    scope = prefix[1].toLowerCase() as SearchEntity;
    rest = rest.slice(prefix[0].length);
  }
  const hash = rest.indexOf('#');
  if (hash >= 0) {
    const after = rest.slice(hash + 1);
    const word = /^\S*/.exec(after)![0];
    if (word.length > 0) {
      const textQuery = [rest.slice(0, hash).trim(), after.slice(word.length).trim()].filter(Boolean).join(' ');
      return { scope, textQuery, tagName: word.trim().toLowerCase() };
    }
  }
  return { scope, textQuery: rest, tagName: null };
}

export interface HighlightSegment {
  text: string;
  highlighted: boolean;
}

export function highlightSegments(text: string, terms: readonly string[]): HighlightSegment[] {
  const lower = text.toLowerCase();
  const ranges: Array<[number, number]> = [];
  for (const term of terms) {
    const needle = term.toLowerCase();
    if (!needle) continue;
    for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length))
      ranges.push([at, at + needle.length]);
  }
  if (ranges.length === 0) return [{ text, highlighted: false }];
  ranges.sort((a, b) => a[0] - b[0]);
  const merged: Array<[number, number]> = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([...r]);
  }
  const out: HighlightSegment[] = [];
  let pos = 0;
  for (const [start, end] of merged) {
    if (start > pos) out.push({ text: text.slice(pos, start), highlighted: false });
    out.push({ text: text.slice(start, end), highlighted: true });
    pos = end;
  }
  if (pos < text.length) out.push({ text: text.slice(pos), highlighted: false });
  return out;
}

// -1 for no hits; from no selection +1 takes the first and -1 the last; otherwise wrap around.
export function moveSelectionIndex(current: number, delta: 1 | -1, count: number): number {
  if (count <= 0) return -1;
  if (current < 0 || current >= count) return delta > 0 ? 0 : count - 1;
  return (current + delta + count) % count;
}

// The interface language as the word segmenter wants it.
export function segmentationLocale(uiLocale: string): string {
  if (uiLocale === 'zh-TW') return 'zh-Hant';
  if (uiLocale === 'zh-CN') return 'zh-Hans';
  return uiLocale || 'en';
}

export function segmentSearchText(text: string, locale: string): string[] {
  const trimmed = text.trim();
  if (!trimmed) return [];
  if (typeof Intl === 'undefined' || typeof Intl.Segmenter !== 'function') return trimmed.split(/\s+/);
  const words: string[] = [];
  for (const seg of new Intl.Segmenter(locale, { granularity: 'word' }).segment(trimmed)) {
    const word = seg.segment.trim();
    if (word && seg.isWordLike !== false) words.push(word);
  }
  return words;
}

// The same tokens the engine builds its match expression from, so the highlights show what matched.
export function tokenizeSearchQuery(query: string, locale: string): string[] {
  return query
    .split(/\s+/)
    .filter(Boolean)
    .flatMap((piece) => segmentSearchText(piece, locale));
}

// The shortcut as shown ("Ctrl+/" or "⌘/") and as described to assistive technology.
export function searchShortcut(platform: string): { text: string; keys: string } {
  const apple = /Mac|iPhone|iPad|iPod/i.test(platform);
  return apple ? { text: '⌘/', keys: 'Meta+/' } : { text: 'Ctrl+/', keys: 'Control+/' };
}
