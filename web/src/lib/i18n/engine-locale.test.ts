import { describe, expect, it } from 'vitest';
import { followUiLocaleInEngine } from './engine-locale';
import { createI18n } from './runtime';

describe('engine language', () => {
  it('tells the engine the language at start and after each switch, in order, past refusals', async () => {
    const runtime = createI18n({
      english: { a: 'A' },
      loadModule: async (code) => ({ default: { a: `A-${code}` } }),
    });
    await runtime.startUiLocale(['de']);
    const sent: unknown[] = [];
    const pending: Array<() => void> = [];
    const stop = followUiLocaleInEngine(runtime, (cmd, args) => {
      sent.push([cmd, args.locale]);
      // The first call answers late and fails; the next must still wait for it.
      if (sent.length === 1) return new Promise((_, reject) => pending.push(() => reject('busy')));
      return Promise.resolve(true);
    });
    await runtime.setUiLocale('ja');
    await runtime.setUiLocale('fr');
    await Promise.resolve();
    expect(sent).toEqual([['i18n.setUiLocale', 'de']]);
    pending[0]();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent).toEqual([
      ['i18n.setUiLocale', 'de'],
      ['i18n.setUiLocale', 'ja'],
      ['i18n.setUiLocale', 'fr'],
    ]);
    stop();
    await runtime.setUiLocale('es');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent).toHaveLength(3);
  });
});
