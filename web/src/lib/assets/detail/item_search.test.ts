import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLinkSearch, type LinkSearchState } from './item_search';

describe('createLinkSearch', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks once, 300 ms after the last keystroke, with the trimmed text', async () => {
    const search = vi.fn(async (q: string) => [q]);
    const states: LinkSearchState<string>[] = [];
    const s = createLinkSearch(search, (st) => states.push(st));
    s.input('m');
    vi.advanceTimersByTime(200);
    s.input('ma ');
    vi.advanceTimersByTime(299);
    expect(search).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    await vi.runAllTimersAsync();
    expect(search.mock.calls).toEqual([['ma']]);
    expect(states.at(-1)).toEqual({ results: ['ma'], searching: false });
  });

  it('clears at once for a blank query and drops answers of older queries', async () => {
    let release: (rows: string[]) => void = () => undefined;
    const search = vi.fn(() => new Promise<string[]>((resolve) => (release = resolve)));
    const states: LinkSearchState<string>[] = [];
    const s = createLinkSearch(search, (st) => states.push(st));
    s.input('bank');
    vi.advanceTimersByTime(300);
    expect(states.at(-1)).toEqual({ results: [], searching: true });
    s.input('  ');
    expect(states.at(-1)).toEqual({ results: [], searching: false });
    release(['stale']);
    await Promise.resolve();
    expect(states.at(-1)).toEqual({ results: [], searching: false });
    expect(search).toHaveBeenCalledTimes(1);
  });

  it('reads as searching from the keystroke until the answer, never as found nothing before it', async () => {
    const search = vi.fn(async () => [] as string[]);
    const states: LinkSearchState<string>[] = [];
    const s = createLinkSearch(search, (st) => states.push(st));
    s.input('z');
    expect(states.at(-1)).toEqual({ results: [], searching: true });
    vi.advanceTimersByTime(150);
    s.input('zq');
    expect(states.at(-1)).toEqual({ results: [], searching: true });
    await vi.runAllTimersAsync();
    expect(search).toHaveBeenCalledTimes(1);
    expect(states.at(-1)).toEqual({ results: [], searching: false });
  });
});
