import { describe, expect, it, vi } from 'vitest';
import { followPendingInboxCount, type PendingCountDeps } from './pending_count';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(), HOST_COMMANDS: {} }));

function fakes(first: { vaultId: string; count: number }) {
  let push: ((payload: unknown) => void) | null = null;
  const counts: (number | null)[] = [];
  const badges: (number | null)[] = [];
  const stop = vi.fn();
  const deps: PendingCountDeps = {
    refresh: async () => first,
    subscribe: async (fn) => {
      push = fn;
      return stop;
    },
    setCount: (c) => counts.push(c),
    badge: async (c) => void badges.push(c),
  };
  return { deps, counts, badges, stop, push: (p: unknown) => push?.(p) };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the pending inbox count', () => {
  it('reaches the chrome and the launcher, from the answer and from each push of its own vault', async () => {
    const f = fakes({ vaultId: 'v1', count: 2 });
    const stopFollowing = followPendingInboxCount('v1', f.deps);
    await flush();
    f.push({ vaultId: 'v1', count: 3 });
    f.push({ vaultId: 'other', count: 9 });
    f.push('nonsense');
    expect(f.counts).toEqual([2, 3]);
    expect(f.badges).toEqual([2, 3]);
    stopFollowing();
    expect(f.stop).toHaveBeenCalled();
    f.push({ vaultId: 'v1', count: 4 });
    expect(f.counts).toEqual([2, 3]);
  });

  it('is cleared while locked', () => {
    const f = fakes({ vaultId: 'v1', count: 2 });
    followPendingInboxCount(null, f.deps);
    expect(f.counts).toEqual([null]);
    expect(f.badges).toEqual([null]);
  });
});
