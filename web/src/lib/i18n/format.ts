// Puts values into a catalogue text, exactly as the engine does (src/core/i18n/message_format.cpp):
// first each plural construct "{count, plural, one {# item} other {# items}}" whose value is given
// becomes the branch that the language's plural rules pick ("other" when that branch is missing), with
// "#" replaced by the value; then each "{name}" whose value is given becomes the value's text.
// Constructs and placeholders without a value stay as written; there is no escape for braces.

export type MessageValue = string | number | boolean;
export type MessageValues = Record<string, MessageValue | null | undefined>;

const rulesCache = new Map<string, Intl.PluralRules>();

export function pluralCategory(locale: string, value: number): string {
  if (Number.isNaN(value)) return 'other';
  let rules = rulesCache.get(locale);
  if (!rules) {
    try {
      rules = new Intl.PluralRules(locale);
    } catch {
      rules = new Intl.PluralRules('en');
    }
    rulesCache.set(locale, rules);
  }
  return rules.select(value);
}

function lookup(values: MessageValues, name: string): MessageValue | undefined {
  if (!Object.prototype.hasOwnProperty.call(values, name)) return undefined;
  const v = values[name];
  return typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean' ? v : undefined;
}

function numericValue(value: MessageValue): number {
  if (typeof value === 'number') return value;
  if (typeof value === 'boolean') return value ? 1 : 0;
  return value.trim() === '' ? Number.NaN : Number(value);
}

const isNameChar = (c: string) => /[A-Za-z0-9_]/.test(c);
const isSpace = (c: string) => c === ' ' || c === '\t' || c === '\n' || c === '\r';

interface PluralConstruct {
  name: string;
  branches: Array<[string, string]>;
  end: number;
}

// Reads "{name, plural, one {...} other {...}}" at text[pos] === '{'.
function readPlural(text: string, pos: number): PluralConstruct | null {
  let i = pos + 1;
  const skipSpace = () => {
    while (i < text.length && isSpace(text[i])) i++;
  };
  const readWord = () => {
    const start = i;
    while (i < text.length && isNameChar(text[i])) i++;
    return text.slice(start, i);
  };
  skipSpace();
  const name = readWord();
  if (!name) return null;
  skipSpace();
  if (text[i] !== ',') return null;
  i++;
  skipSpace();
  if (readWord() !== 'plural') return null;
  skipSpace();
  if (text[i] !== ',') return null;
  i++;
  const branches: Array<[string, string]> = [];
  for (;;) {
    skipSpace();
    if (i >= text.length) return null;
    if (text[i] === '}') {
      return branches.length > 0 ? { name, branches, end: i + 1 } : null;
    }
    const branch = readWord();
    if (!branch) return null;
    skipSpace();
    if (text[i] !== '{') return null;
    const bodyStart = ++i;
    let depth = 1;
    while (i < text.length && depth > 0) {
      if (text[i] === '{') depth++;
      else if (text[i] === '}') depth--;
      i++;
    }
    if (depth !== 0) return null;
    branches.push([branch, text.slice(bodyStart, i - 1)]);
  }
}

function resolvePlurals(text: string, values: MessageValues, locale: string): string {
  let out = '';
  let i = 0;
  while (i < text.length) {
    if (text[i] === '{') {
      const pc = readPlural(text, i);
      if (pc) {
        const value = lookup(values, pc.name);
        if (value !== undefined) {
          const category = pluralCategory(locale, numericValue(value));
          const body =
            pc.branches.find(([b]) => b === category)?.[1] ?? pc.branches.find(([b]) => b === 'other')?.[1];
          if (body !== undefined) {
            out += body.split('#').join(String(value));
            i = pc.end;
            continue;
          }
        }
        out += text.slice(i, pc.end);
        i = pc.end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

export function formatMessage(text: string, values: MessageValues | null | undefined, locale: string): string {
  if (!values || typeof values !== 'object' || Array.isArray(values)) return text;
  const withPlurals = resolvePlurals(text, values, locale);
  return withPlurals.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const value = lookup(values, name);
    return value === undefined ? whole : String(value);
  });
}
