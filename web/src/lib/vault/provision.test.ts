import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: string[] = [];
let answer: (value: unknown) => void = () => undefined;

vi.mock('./engine', () => ({
  ensureDefaultVaultProvision: (url: string) => {
    calls.push(url);
    return new Promise((resolve) => (answer = resolve));
  },
}));

const { ensureDefaultVault } = await import('./provision');

describe('default vault provisioning from the page', () => {
  beforeEach(() => {
    calls.length = 0;
  });

  it('asks the engine once for concurrent callers, and again after the answer', async () => {
    const first = ensureDefaultVault(new URL('obx://localhost/'));
    const second = ensureDefaultVault(new URL('obx://localhost/unlock?x=1'));
    expect(calls).toEqual(['obx://localhost/']);
    answer({ vaultId: 'v1abc', displayName: 'Default' });
    expect(await first).toEqual({ vaultId: 'v1abc', displayName: 'Default' });
    expect(await second).toEqual({ vaultId: 'v1abc', displayName: 'Default' });
    const third = ensureDefaultVault(new URL('obx://localhost/'));
    expect(calls).toHaveLength(2);
    answer(null);
    expect(await third).toBeNull();
  });

  it('never asks on the pages that create, link, recover or restore a vault', async () => {
    for (const path of ['/create', '/link', '/recover', '/restore/backup']) {
      expect(await ensureDefaultVault(new URL(`obx://localhost${path}`))).toBeNull();
    }
    expect(calls).toEqual([]);
  });
});
