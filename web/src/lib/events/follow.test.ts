import { get, writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import recorded from './testdata/recorded_sequences.json';
import { createVaultEventBus } from './bus';
import type { VaultEventEnvelope } from './envelope';
import { followUnlockedVault, type SessionLike } from './follow';
import { createVaultEventProjection } from './projection';

const sequences = recorded.sequences as unknown as Record<string, VaultEventEnvelope[]>;

describe('projection following the session', () => {
  it('starts on unlock, switches with the vault, stops on lock and when released', () => {
    const bus = createVaultEventBus(() => undefined);
    const projection = createVaultEventProjection(bus);
    const session = writable<SessionLike>({ unlocked: false, vaultId: null });
    const release = followUnlockedVault(session, projection);
    const active = () => get(projection.activeVaultId);
    const replica = sequences.syncMerge.find((e) => e.payload.type === 'ReplicaDeviceUpserted')!;
    let n = 0;
    const publish = (vaultId: string) => bus.publish({ ...replica, vaultId, eventId: `e-${n++}` });

    publish('vault-a');
    expect(projection.getReplicaDevicesRevision()).toBe(0);

    session.set({ unlocked: true, vaultId: 'vault-a' });
    expect(active()).toBe('vault-a');
    publish('vault-a');
    expect(projection.getReplicaDevicesRevision()).toBe(1);

    // The same session seen again keeps the running projection (no restart, nothing reset).
    session.set({ unlocked: true, vaultId: 'vault-a' });
    publish('vault-a');
    expect(projection.getReplicaDevicesRevision()).toBe(2);

    session.set({ unlocked: true, vaultId: 'vault-b' });
    expect(active()).toBe('vault-b');
    publish('vault-a');
    publish('vault-b');
    expect(projection.getReplicaDevicesRevision()).toBe(3);

    session.set({ unlocked: false, vaultId: 'vault-b' });
    expect(active()).toBeNull();
    publish('vault-b');
    expect(projection.getReplicaDevicesRevision()).toBe(3);

    // The engine's lock reaches the projection before the session view changes; the next unlocked
    // view of the same vault starts it again.
    session.set({ unlocked: true, vaultId: 'vault-a' });
    const locked = sequences.unlockEditLock.find((e) => e.payload.type === 'VaultLocked')!;
    bus.publish(locked);
    expect(active()).toBeNull();
    session.set({ unlocked: true, vaultId: 'vault-a' });
    expect(active()).toBe('vault-a');

    release();
    expect(active()).toBeNull();
    session.set({ unlocked: true, vaultId: 'vault-b' });
    expect(active()).toBeNull();
  });
});
