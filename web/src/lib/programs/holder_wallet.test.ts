import { afterEach, describe, expect, it, vi } from 'vitest';
import { publishVaultEvent } from '$lib/events';
import type { VaultEventEnvelope } from '$lib/events/envelope';
import {
  findHolderRecordForItem,
  getHolderRecordForItem,
  holderRecords,
  holderWalletDisplayTitle,
  loadHolderProgramRecords,
  onHolderIssuanceReceived,
  onHolderRecordsReloaded,
  setHolderRecordAlias,
  useHolderWalletCalls,
  type HolderWalletCalls,
  type HolderWalletEntry,
} from './holder_wallet';

const entry = (over: Partial<HolderWalletEntry> = {}): HolderWalletEntry => ({
  issuanceId: 'i1',
  programKind: 'membership',
  externalRef: 'MEM-000001',
  status: 'active',
  lastUpdatedAt: 1,
  walletLastSyncedAt: 1,
  assetItemId: 'a1',
  contactId: 'c1',
  bindingId: 'b1',
  holderDisplayAlias: null,
  holderFields: [],
  comment: null,
  stale: false,
  ...over,
});

function fakeCalls(entries: HolderWalletEntry[]): HolderWalletCalls & { aliases: string[] } {
  const aliases: string[] = [];
  return {
    aliases,
    list: vi.fn(async () => entries),
    forItem: vi.fn(async (id: string) => entries.find((e) => e.assetItemId === id) ?? null),
    forIssuance: vi.fn(async (id: string) => entries.find((e) => e.issuanceId === id) ?? null),
    setAlias: vi.fn(async (bindingId: string, alias: string) => {
      aliases.push(`${bindingId}:${alias}`);
    }),
    saveComment: vi.fn(async () => {}),
    deleteComment: vi.fn(async () => {}),
  };
}

afterEach(() => {
  useHolderWalletCalls(null);
  holderRecords.entries = [];
  holderRecords.error = null;
});

describe('holder wallet reads', () => {
  it.each([
    [{ holderDisplayAlias: '  Gym  ', externalRef: 'R-1', programKind: 'points' }, 'Gym'],
    [{ holderDisplayAlias: '   ', externalRef: ' R-1 ', programKind: 'points' }, 'R-1'],
    [{ holderDisplayAlias: null, externalRef: null, programKind: 'redemption' }, 'Redemption'],
  ])('titles %o as %s', (e, title) => expect(holderWalletDisplayTitle(e)).toBe(title));

  it('answers from the engine and titles the loaded records', async () => {
    useHolderWalletCalls(fakeCalls([entry({ holderDisplayAlias: 'My gym' })]));
    expect(await getHolderRecordForItem('a1')).toMatchObject({ issuanceId: 'i1' });
    expect(findHolderRecordForItem('a1')).toBeNull();
    await loadHolderProgramRecords();
    expect(findHolderRecordForItem('a1')).toBe('My gym');
    expect(findHolderRecordForItem('other')).toBeNull();
  });

  it('empties the list and keeps the message when loading fails', async () => {
    holderRecords.entries = [entry()];
    useHolderWalletCalls({ ...fakeCalls([]), list: async () => Promise.reject({ code: 'vault_locked', message: 'Vault is locked.' }) });
    await loadHolderProgramRecords();
    expect(holderRecords).toMatchObject({ entries: [], loading: false, error: 'Vault is locked.' });
    useHolderWalletCalls({ ...fakeCalls([]), list: async () => Promise.reject(new Error('')) });
    await loadHolderProgramRecords();
    expect(holderRecords.error).toBe('Could not load program records.');
  });

  it('renames through the record binding and refuses an unknown record', async () => {
    const calls = fakeCalls([entry()]);
    useHolderWalletCalls(calls);
    await loadHolderProgramRecords();
    await setHolderRecordAlias('i1', 'Pool');
    expect(calls.aliases).toEqual(['b1:Pool']);
    expect(calls.list).toHaveBeenCalledTimes(2);
    await expect(setHolderRecordAlias('nope', 'x')).rejects.toThrow('Program record not found.');
  });

  it('tells its listeners after each reload, so a renamed record retitles its row', async () => {
    const entries = [entry()];
    const calls = fakeCalls(entries);
    calls.setAlias = vi.fn(async (_binding: string, alias: string) => {
      entries[0] = { ...entries[0], holderDisplayAlias: alias };
    });
    useHolderWalletCalls(calls);
    const seen: (string | null)[] = [];
    const stop = onHolderRecordsReloaded(() => seen.push(findHolderRecordForItem('a1')));
    await loadHolderProgramRecords();
    await setHolderRecordAlias('i1', 'Pool');
    stop();
    await loadHolderProgramRecords();
    expect(seen).toEqual(['MEM-000001', 'Pool']);
  });

  it('reloads and calls back on each received issuance only', async () => {
    const calls = fakeCalls([entry()]);
    useHolderWalletCalls(calls);
    const received = vi.fn();
    const stop = onHolderIssuanceReceived(received);
    const envelope = (type: string) =>
      ({
        schemaVersion: 1,
        eventId: type,
        streamId: 's',
        vaultId: 'v',
        aggregateType: 'program-issuance',
        aggregateId: 'i1',
        category: 'domain',
        occurredAt: 1,
        metadata: { origin: 'local' },
        payload: { type, vaultId: 'v' },
      }) as unknown as VaultEventEnvelope;
    publishVaultEvent(envelope('IssuanceUpdated'));
    publishVaultEvent(envelope('IssuanceReceived'));
    await vi.waitFor(() => expect(received).toHaveBeenCalledTimes(1));
    expect(holderRecords.entries).toHaveLength(1);
    stop();
    publishVaultEvent(envelope('IssuanceReceived'));
    await Promise.resolve();
    expect(received).toHaveBeenCalledTimes(1);
  });
});
