import { describe, expect, it } from 'vitest';
import {
  MICRO_APP_HINT_STORAGE_KEY,
  createHintOnce,
  microAppRoutePath,
  parseMicroAppInstallHint,
  readCheckedHintFromQuery,
  stashMicroAppInstallHint,
  stripMicroAppInstallQuery,
  takeMicroAppInstallHint,
} from './hints';

class MemoryStorage {
  items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key() {
    return null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

describe('parseMicroAppInstallHint', () => {
  const long = 'x'.repeat(257);
  const cases: [string, unknown, string | null][] = [
    ['minimal', { requiredMicroAppId: 'notes-app' }, null],
    ['nulls are absent', { requiredMicroAppId: 'notes-app', catalogUrl: null, sessionRef: null }, null],
    ['not an object', [], 'hint: must be an object'],
    ['null', null, 'hint: must be an object'],
    ['bad id', { requiredMicroAppId: 'Notes' }, 'requiredMicroAppId: must match [a-z0-9-]'],
    ['http catalogue', { requiredMicroAppId: 'a', catalogUrl: 'http://cat.example/c.json' }, 'catalogUrl: must use https'],
    ['catalogue not a URL', { requiredMicroAppId: 'a', catalogUrl: 'cat' }, 'catalogUrl: must be a valid URL'],
    ['catalogue not text', { requiredMicroAppId: 'a', catalogUrl: 5 }, 'catalogUrl: must be a string'],
    ['blank session', { requiredMicroAppId: 'a', sessionRef: '  ' }, 'sessionRef: non-empty string required'],
    ['257-character session', { requiredMicroAppId: 'a', sessionRef: long }, 'sessionRef: session ref must be at most 256 characters'],
    ['256-character session', { requiredMicroAppId: 'a', sessionRef: long.slice(1) }, null],
  ];
  it.each(cases)('%s', (_name, value, error) => {
    if (error) expect(() => parseMicroAppInstallHint(value)).toThrow(error);
    else expect(parseMicroAppInstallHint(value).requiredMicroAppId).toBeTruthy();
  });
});

describe('hints in an address', () => {
  it('opens the app route with the session and strips only the install parameters', () => {
    const query = new URLSearchParams('microAppInstall=notes-app&s=abc&catalogUrl=https%3A%2F%2Fc.example%2Fc.json&tab=2');
    const hint = readCheckedHintFromQuery(query)!;
    expect(microAppRoutePath(hint.requiredMicroAppId, hint.sessionRef)).toBe('/apps/notes-app?s=abc');
    expect(stripMicroAppInstallQuery('/assets', `?${query}`)).toBe('/assets?s=abc&tab=2');
    expect(stripMicroAppInstallQuery('/assets', '?microAppInstall=a')).toBe('/assets');
    expect(stripMicroAppInstallQuery('/assets', '?tab=2')).toBe('/assets?tab=2');
    expect(readCheckedHintFromQuery(new URLSearchParams('microAppInstall=a&catalogUrl=http%3A%2F%2Fc.example'))).toBeNull();
    expect(readCheckedHintFromQuery(new URLSearchParams('microAppInstall=A_B'))).toBeNull();
  });

  it('takes a stashed hint once and refuses what is not a hint', () => {
    const storage = new MemoryStorage() as unknown as Storage;
    stashMicroAppInstallHint({ requiredMicroAppId: 'a', sessionRef: 's1' }, storage);
    expect(takeMicroAppInstallHint(storage)).toEqual({ requiredMicroAppId: 'a', sessionRef: 's1' });
    expect(takeMicroAppInstallHint(storage)).toBeNull();
    for (const stored of ['{"requiredMicroAppId":5}', '[1]', 'not json', '{"requiredMicroAppId":"a","catalogUrl":"http://x"}']) {
      storage.setItem(MICRO_APP_HINT_STORAGE_KEY, stored);
      expect(takeMicroAppInstallHint(storage)).toBeNull();
      expect(storage.getItem(MICRO_APP_HINT_STORAGE_KEY)).toBeNull();
    }
    expect(takeMicroAppInstallHint(null)).toBeNull();
  });

  it('resolves the same hint twice in a row once', () => {
    const once = createHintOnce();
    expect(once({ requiredMicroAppId: 'a', sessionRef: 's' })).toBe(true);
    expect(once({ requiredMicroAppId: 'a', sessionRef: 's' })).toBe(false);
    expect(once({ requiredMicroAppId: 'a', sessionRef: 't' })).toBe(true);
    expect(once({ requiredMicroAppId: 'a', sessionRef: 's' })).toBe(true);
  });
});
