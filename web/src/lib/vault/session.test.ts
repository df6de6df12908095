import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: string[] = [];
const hostListeners = new Map<string, (payload: unknown) => void>();
let vaultListener: (envelope: { payload: { type: string } }) => void = () => undefined;
let answerProfiles: Array<(list: unknown) => void> = [];

vi.mock('./engine', () => ({
  getSessionState: async () => {
    calls.push('session.getSessionState');
    return { unlocked: false, vaultId: null, displayName: null };
  },
  getVaultProfiles: () => {
    calls.push('vaults.getVaultProfiles');
    return new Promise((resolve) => answerProfiles.push(resolve));
  },
  lockVault: async () => {
    calls.push('session.lock');
    return { unlocked: false, vaultId: null, displayName: null };
  },
  touchActivity: async () => null,
}));
vi.mock('$lib/bridge', () => ({
  listen: async (name: string, fn: (payload: unknown) => void) => {
    hostListeners.set(name, fn);
    return () => hostListeners.delete(name);
  },
}));
vi.mock('$lib/events', () => ({
  vaultEventBus: {},
  connectVaultEventSource: async () => () => undefined,
  subscribeVaultEvents: (fn: typeof vaultListener) => {
    vaultListener = fn;
    return () => undefined;
  },
}));

const { LIST_EVENT_BURST_MS, SESSION_STATE_EVENT, followVaultEvents, holdProfileReads, lockSession, profiles, refreshProfiles, session, takeSessionState } =
  await import('./session');

const unlocked = { unlocked: true, vaultId: 'v1work', displayName: 'Work', recoveryKitPending: false };
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the page view of the session and the vault list', () => {
  beforeEach(() => {
    calls.length = 0;
    answerProfiles = [];
  });

  it('follows the pushed session state and asks nothing when a vault unlocks or locks', async () => {
    const stop = await followVaultEvents();
    for (const type of ['VaultUnlocked', 'WriterLockAcquired', 'VaultLocked', 'WriterLockReleased']) {
      vaultListener({ payload: { type } });
    }
    hostListeners.get(SESSION_STATE_EVENT)?.(unlocked);
    await settle();
    expect(calls).toEqual([]);
    expect(get(session)).toMatchObject({ unlocked: true, vaultId: 'v1work', displayName: 'Work', known: true });
    stop();
  });

  it('takes the state a session-opening command answered with, and the lock answer', async () => {
    expect(takeSessionState({ session: unlocked }).vaultId).toBe('v1work');
    // An answer without a state (no vault provisioned) leaves the view as it is.
    expect(takeSessionState(null).vaultId).toBe('v1work');
    await lockSession();
    expect(calls).toEqual(['session.lock']);
    expect(get(session).unlocked).toBe(false);
  });

  it('reads the list once for a burst of list events, and once more after a running read', async () => {
    const stop = await followVaultEvents();
    for (const type of ['VaultCreated', 'LocalVaultIndexEntryCreated', 'LocalVaultIndexEntryUpdated']) {
      vaultListener({ payload: { type } });
    }
    expect(calls).toEqual([]);
    await new Promise((resolve) => setTimeout(resolve, LIST_EVENT_BURST_MS + 20));
    expect(calls).toEqual(['vaults.getVaultProfiles']);
    // A change while that read runs may have come after it: one more read, shared by every caller.
    const again = [refreshProfiles(), refreshProfiles()];
    expect(calls).toHaveLength(1);
    answerProfiles[0]([]);
    await settle();
    expect(calls).toHaveLength(2);
    answerProfiles[1]([{ id: 'v1home', displayName: 'Home', createdAt: 1 }]);
    await Promise.all(again);
    expect(get(profiles)).toEqual({ ready: true, list: [{ id: 'v1home', displayName: 'Home', createdAt: 1 }], error: null });
    stop();
  });

  it('reads the list once after a provisioning command, whatever its events', async () => {
    const stop = await followVaultEvents();
    let answer: (value: unknown) => void = () => undefined;
    const held = holdProfileReads(new Promise((resolve) => (answer = resolve)));
    for (const type of ['VaultCreated', 'LocalVaultIndexEntryCreated']) vaultListener({ payload: { type } });
    await new Promise((resolve) => setTimeout(resolve, LIST_EVENT_BURST_MS + 20));
    vaultListener({ payload: { type: 'LocalVaultIndexEntryUpdated' } });
    await new Promise((resolve) => setTimeout(resolve, LIST_EVENT_BURST_MS + 20));
    expect(calls).toEqual([]);
    answer({ vaultId: 'v1def' });
    await held;
    expect(calls).toEqual(['vaults.getVaultProfiles']);
    answerProfiles[0]([]);
    await settle();
    stop();
  });
});
