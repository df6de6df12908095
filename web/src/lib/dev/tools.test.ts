import { describe, expect, it, vi } from 'vitest';

import { benchAssetSearch, devToolsRedirect, previewFixtureExists, runningLabel, runSeed, SEED_PANELS } from './tools';

const panel = (kind: string) => SEED_PANELS.find((p) => p.kind === kind)!;

describe('developer tools routes', () => {
  it.each([
    // environment → "/dev/tools" redirect, preview fixture exists
    ['production', '/assets', false],
    ['Prod', '/assets', false],
    ['staging', null, true],
    ['qa', null, true],
    ['', null, true],
  ])('%j build', (environment, redirect, fixture) => {
    expect(devToolsRedirect({ environment })).toBe(redirect);
    expect(previewFixtureExists({ environment })).toBe(fixture);
  });
});

describe('seeders', () => {
  it('has the kinds, defaults, maxima and prefixes of the hub', () => {
    expect(SEED_PANELS.map(({ kind, defaultCount, max, command, prefix }) => [kind, defaultCount, max, command, prefix])).toEqual([
      ['assets', 1000, 100000, 'dev.seedManyAssets', undefined],
      ['contacts', 100, 10000, 'dev.seedManyContacts', 'Dev-Contact'],
      ['inbox', 100, 10000, 'dev.seedManyInboxMessages', 'Dev-Inbox'],
    ]);
  });

  it('refuses without an unlocked vault and sends nothing', async () => {
    const call = vi.fn();
    await expect(
      runSeed(panel('contacts'), 5, { call, unlocked: () => false, unlockRequiredText: 'Unlock a vault first.' }),
    ).rejects.toThrow('Unlock a vault first.');
    expect(call).not.toHaveBeenCalled();
  });

  it('passes the prefix, follows the assets progress and stops following at the end', async () => {
    let listener: ((payload: unknown) => void) | null = null;
    const unlisten = vi.fn();
    const subscribe = vi.fn(async (_event: string, fn: (payload: unknown) => void) => {
      listener = fn;
      return unlisten;
    });
    const seen: unknown[] = [];
    const call = vi.fn(async (_cmd: string, args?: Record<string, unknown>) => {
      listener?.({ kind: 'assets', done: 50, total: 100 });
      listener?.({ kind: 'contacts', done: 1, total: 2 });
      return { count: args?.count as number };
    });
    const deps = { call: call as never, subscribe, unlocked: () => true, unlockRequiredText: '' };
    await expect(runSeed(panel('assets'), 100, deps, (p) => seen.push(p))).resolves.toBe(100);
    expect(call).toHaveBeenCalledWith('dev.seedManyAssets', { count: 100 });
    expect(seen).toEqual([{ done: 50, total: 100 }]);
    expect(subscribe).toHaveBeenCalledWith('dev-seed-progress', expect.any(Function));
    expect(unlisten).toHaveBeenCalled();

    await runSeed(panel('inbox'), 3, deps);
    expect(call).toHaveBeenLastCalledWith('dev.seedManyInboxMessages', { count: 3, prefix: 'Dev-Inbox' });
    expect(subscribe).toHaveBeenCalledTimes(1);
  });

  it.each([
    [null, 'Running…'],
    [{ done: 50, total: 1000 }, 'Running… (50/1000)'],
  ])('running label with %j', (progress, want) => {
    expect(runningLabel('Running…', progress)).toBe(want);
  });
});

describe('search benchmark', () => {
  it('times the trimmed query and writes [benchAssetSearch]', async () => {
    const result = { textQuery: 'seed', countMs: 1.5, listMs: 2.5, totalCount: 1000, pageSize: 50 };
    const call = vi.fn().mockResolvedValue(result);
    const log = vi.fn();
    await expect(benchAssetSearch('  seed ', { call, log })).resolves.toEqual(result);
    expect(call).toHaveBeenCalledWith('dev.benchAssetSearch', { textQuery: 'seed' });
    expect(log).toHaveBeenCalledWith('[benchAssetSearch]', result);
  });
});
