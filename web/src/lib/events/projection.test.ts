import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import eventTypeTable from '../../../../src/core/events/testdata/event_payloads.json';
import recorded from './testdata/recorded_sequences.json';
import { connectVaultEventSource, createVaultEventBus, type VaultEventBus } from './bus';
import type { Schedule } from './coalesce';
import type { VaultEventEnvelope } from './envelope';
import {
  UNPROJECTED_EVENT_TYPES,
  createVaultEventProjection,
  type ProjectionTargets,
} from './projection';

// The sequences were recorded from the engine's emitters (src/core/events/ui_event_recording_test.cpp).
const sequences = recorded.sequences as unknown as Record<string, VaultEventEnvelope[]>;

const HOOKS: Array<keyof ProjectionTargets> = [
  'onAssetItemCreated', 'onAssetItemUpdated', 'onAssetItemDeleted', 'onAssetItemArchived',
  'onAssetItemUnarchived', 'loadAssetListFirstPage', 'refreshCategoryCounts', 'refreshQuickAccess',
  'refreshExpiriesAndReminders', 'upsertContactInListState', 'resetAndLoadContactList',
  'removeContactFromListState', 'upsertInboxMessageInState', 'patchInboxMessageListRowInState',
  'removeInboxMessageFromState', 'refreshInboxPendingCount', 'reloadInboxMessagesIfActive',
  'refreshVaultProfiles', 'refreshTravelModeState', 'refreshTravelFilteredViews',
  'reloadCategoryTemplates', 'refreshTagStore', 'reloadTagHubIfOpen', 'sessionEnded',
];

// Records each reaction as [hook, ...args]; records are summed up by their id and key fields.
function summarise(arg: unknown): unknown {
  if (arg && typeof arg === 'object' && !Array.isArray(arg)) {
    const r = arg as Record<string, unknown>;
    if ('payloadCekWrapIv' in r) return `item ${r.id} wrap=${r.payloadCekWrapCiphertext}/${r.payloadCekWrapIv}`;
    if ('id' in r) return `record ${r.id}`;
  }
  return arg;
}

function recordingTargets(log: unknown[][]): Partial<ProjectionTargets> {
  const targets: Partial<Record<keyof ProjectionTargets, (...args: unknown[]) => void>> = {};
  for (const hook of HOOKS) targets[hook] = (...args) => void log.push([hook, ...args.map(summarise)]);
  return targets as Partial<ProjectionTargets>;
}

interface Harness {
  bus: VaultEventBus;
  projection: ReturnType<typeof createVaultEventProjection>;
  log: unknown[][];
  reads: Array<{ vaultId: string; resolve: (v: number | null) => void }>;
  // Delivers values the way the bridge does: as the payload of the "obx-vault-event" host event.
  deliver: (values: unknown[]) => void;
  counters: () => [number, number, number];
}

// Runs a turn of reloads at once, so that a sequence's reactions read in their order.
const atOnce: Schedule = (fn) => {
  fn();
  return () => undefined;
};

async function harness(schedule: Schedule = atOnce): Promise<Harness> {
  const bus = createVaultEventBus((error) => {
    throw error;
  });
  let hostListener: ((payload: unknown) => void) | null = null;
  await connectVaultEventSource(bus, async (name, fn) => {
    expect(name).toBe('obx-vault-event');
    hostListener = fn;
    return () => undefined;
  });
  const projection = createVaultEventProjection(bus, schedule);
  const log: unknown[][] = [];
  const reads: Harness['reads'] = [];
  projection.registerProjectionTargets(recordingTargets(log));
  projection.setLastSyncReader(
    (vaultId) =>
      new Promise((resolve) => {
        log.push(['readLastSyncAt', vaultId]);
        reads.push({ vaultId, resolve });
      }),
  );
  return {
    bus,
    projection,
    log,
    reads,
    deliver: (values) => values.forEach((v) => hostListener!(structuredClone(v))),
    counters: () => [
      projection.getReplicaDevicesRevision(),
      projection.getShareOutboxRevision(),
      projection.getContactProfileRevision(),
    ],
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('vault event projection', () => {
  it('has a decision for every event type of the engine', () => {
    const projection = createVaultEventProjection(createVaultEventBus(() => undefined));
    const decided = new Set([...projection.projectedEventTypes, ...UNPROJECTED_EVENT_TYPES]);
    const engineTypes = Object.keys(eventTypeTable);
    expect(engineTypes.length).toBe(104);
    expect(engineTypes.filter((t) => !decided.has(t))).toEqual([]);
    expect([...decided].filter((t) => !engineTypes.includes(t))).toEqual([]);
  });

  it('follows an unlocked session from its first edit to its lock', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-a');
    h.log.length = 0;
    h.deliver(sequences.unlockEditLock);
    const item1 = 'item item-1 wrap=/';
    expect(h.log).toEqual([
      ['onAssetItemCreated', item1],
      ['refreshExpiriesAndReminders', 'vault-a'],
      ['onAssetItemUpdated', 'item item-1 wrap=d3JhcHBlZA==/d3JhcGl2'],
      ['refreshQuickAccess', 'vault-a'],
      ['refreshExpiriesAndReminders', 'vault-a'],
      ['refreshQuickAccess', 'vault-a'],
      ['refreshQuickAccess', 'vault-a'],
      ['refreshTagStore', 'vault-a'],
      ['reloadTagHubIfOpen', null],
      ['refreshTagStore', 'vault-a'],
      ['reloadTagHubIfOpen', 'tag-1'],
      ['refreshTagStore', 'vault-a'],
      ['reloadTagHubIfOpen', 'tag-1'],
      ['refreshExpiriesAndReminders', 'vault-a'],
      ['onAssetItemArchived', 'item-1', 'bank-account', 1765870011000],
      ['refreshQuickAccess', 'vault-a'],
      ['onAssetItemUnarchived', item1],
      ['onAssetItemDeleted', 'item-1', 'bank-account'],
      ['refreshQuickAccess', 'vault-a'],
      ['upsertContactInListState', 'record contact-1'],
      ['resetAndLoadContactList', 'vault-a'],
      ['removeContactFromListState', 'contact-1'],
      ['upsertInboxMessageInState', 'record msg-1'],
      ['refreshInboxPendingCount', 'vault-a'],
      ['patchInboxMessageListRowInState', 'msg-1', { status: 'accepted' }],
      ['refreshInboxPendingCount', 'vault-a'],
      ['patchInboxMessageListRowInState', 'msg-1', { status: 'opened' }],
      ['refreshInboxPendingCount', 'vault-a'],
      ['removeInboxMessageFromState', 'msg-1'],
      ['removeInboxMessageFromState', 'msg-2'],
      ['refreshInboxPendingCount', 'vault-a'],
      ['refreshTravelModeState', 'vault-a'],
      ['readLastSyncAt', 'vault-a'],
      ['refreshVaultProfiles'],
      ['sessionEnded', 'vault-a', 'user'],
    ]);
    expect(h.counters()).toEqual([0, 2, 1]);
    expect(get(h.projection.activeVaultId)).toBeNull();
    expect(h.projection.getLastSyncAt()).toBeNull();

    // Locked: a reload that was still running and later events change nothing.
    h.reads.forEach((r) => r.resolve(1765869000000));
    await flush();
    h.log.length = 0;
    h.deliver(sequences.syncMerge.map((e) => ({ ...e, eventId: `${e.eventId}-after-lock` })));
    expect(h.log).toEqual([]);
    expect(h.counters()).toEqual([0, 2, 1]);
    expect(h.projection.getLastSyncAt()).toBeNull();
  });

  it('applies a sync merge once, even when it arrives twice', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-a');
    h.log.length = 0;
    h.deliver(sequences.syncMerge);
    const afterFirst = [...h.log];
    expect(afterFirst).toEqual([
      ['refreshTravelModeState', 'vault-a'],
      ['refreshTravelFilteredViews', 'vault-a'],
      ['readLastSyncAt', 'vault-a'],
      ['loadAssetListFirstPage', 'vault-a'],
      ['refreshCategoryCounts', 'vault-a'],
      ['refreshQuickAccess', 'vault-a'],
      ['refreshExpiriesAndReminders', 'vault-a'],
      ['refreshTravelModeState', 'vault-a'],
      ['readLastSyncAt', 'vault-a'],
      ['refreshTravelModeState', 'vault-a'],
      ['refreshTravelFilteredViews', 'vault-a'],
      ['refreshVaultProfiles'],
      ['readLastSyncAt', 'vault-a'],
      ['refreshTagStore', 'vault-a'],
      ['reloadTagHubIfOpen', null],
      ['resetAndLoadContactList', 'vault-a'],
      ['refreshInboxPendingCount', 'vault-a'],
      ['reloadInboxMessagesIfActive', 'vault-a'],
      ['reloadCategoryTemplates', 'vault-a'],
    ]);
    expect(h.counters()).toEqual([2, 2, 0]);
    // The cursor of vault-a counts; the one of vault-b does not.
    expect(h.projection.getLastSyncAt()).toBe(1765870100000);

    h.deliver(sequences.syncMerge);
    expect(h.log).toEqual(afterFirst);
    expect(h.counters()).toEqual([2, 2, 0]);

    // Metadata reads started before the cursor advanced finish late with the older time: the newer
    // cursor stays.
    h.reads.forEach((r) => r.resolve(1765869000000));
    await flush();
    expect(h.projection.getLastSyncAt()).toBe(1765870100000);
  });

  it('keeps the result of the reload started last when reloads overlap', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-a');
    const [enable, cursor, disable] = sequences.syncSwitch;
    h.reads.length = 0;
    h.deliver([enable]);
    h.deliver([cursor]);
    expect(h.projection.getLastSyncAt()).toBe(1765870401000);
    h.deliver([disable]);
    expect(h.reads.map((r) => r.vaultId)).toEqual(['vault-a', 'vault-a']);
    h.reads[1].resolve(null);
    h.reads[0].resolve(1765870400000);
    await flush();
    expect(h.projection.getLastSyncAt()).toBeNull();
  });

  it('leaves the active vault alone on events of another vault, but follows the vault list', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-a');
    h.log.length = 0;
    h.deliver(sequences.otherVault);
    expect(h.log).toEqual([['refreshVaultProfiles']]);
    expect(get(h.projection.activeVaultId)).toBe('vault-a');
  });

  it('ends the session when the active vault is deleted', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-b');
    h.log.length = 0;
    const deleted = sequences.otherVault.find((e) => e.payload.type === 'VaultDeleted')!;
    h.deliver([deleted]);
    expect(h.log).toEqual([['sessionEnded', 'vault-b', 'deleted']]);
    expect(get(h.projection.activeVaultId)).toBeNull();
  });

  it('counts the tag changes of the active vault, so that tag lists follow them', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-a');
    const tagEvents = sequences.unlockEditLock.filter((e) => e.payload.type.startsWith('VaultTag'));
    expect(tagEvents.map((e) => e.payload.type)).toEqual(['VaultTagCreated', 'VaultTagAssigned', 'VaultTagRenamed']);
    const before = get(h.projection.tagsRevision);
    h.deliver(tagEvents);
    expect(get(h.projection.tagsRevision)).toBe(before + 3);
    h.projection.startVaultEventBridge('vault-b');
    h.deliver([{ ...tagEvents[0], eventId: '00000000-0000-4000-8000-0000000000ff' }]);
    expect(get(h.projection.tagsRevision)).toBe(before + 3);
  });

  it('ends the session without an event when the program is gone', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-a');
    h.log.length = 0;
    h.projection.endPageSession('program_stopped');
    expect(h.log).toEqual([['sessionEnded', 'vault-a', 'program_stopped']]);
    expect(get(h.projection.activeVaultId)).toBeNull();
    h.projection.endPageSession('program_stopped');
    expect(h.log).toHaveLength(1);
  });

  it('registers once when started twice, and a stale stop leaves the newer start running', async () => {
    const h = await harness();
    const stopFirst = h.projection.startVaultEventBridge('vault-a');
    h.projection.startVaultEventBridge('vault-a');
    stopFirst();
    const pinned = sequences.unlockEditLock.find((e) => e.payload.type === 'AssetPinned')!;
    h.log.length = 0;
    h.deliver([pinned]);
    expect(h.log).toEqual([['refreshQuickAccess', 'vault-a']]);

    h.projection.stopVaultEventBridge();
    h.deliver([{ ...pinned, eventId: 'another-id' }]);
    expect(h.log).toEqual([['refreshQuickAccess', 'vault-a']]);
  });

  it('drops values without an envelope shape and goes on with the next', async () => {
    const h = await harness();
    h.projection.startVaultEventBridge('vault-a');
    const replica = sequences.syncMerge.find((e) => e.payload.type === 'ReplicaDeviceUpserted')!;
    const broken: unknown[] = [
      null,
      'text',
      [replica],
      { ...replica, schemaVersion: 2 },
      { ...replica, eventId: '' },
      { ...replica, category: 'other' },
      { ...replica, metadata: {} },
      { ...replica, payload: { vaultId: 'vault-a' } },
      { ...replica, occurredAt: 'now' },
    ];
    h.deliver(broken.map((v, i) => (v && typeof v === 'object' && !Array.isArray(v) ? { ...v, eventId: (v as { eventId: string }).eventId && `bad-${i}` } : v)));
    expect(h.counters()).toEqual([0, 0, 0]);
    h.deliver([replica]);
    expect(h.counters()).toEqual([1, 0, 0]);
  });

  it('keeps the other stores following when one reaction throws', async () => {
    const h = await harness();
    h.projection.registerProjectionTargets({
      refreshQuickAccess: () => {
        throw new Error('broken store');
      },
      refreshExpiriesAndReminders: () => Promise.reject(new Error('reload failed')),
    });
    h.projection.startVaultEventBridge('vault-a');
    h.log.length = 0;
    const updated = sequences.unlockEditLock.find((e) => e.payload.type === 'AssetItemUpdated')!;
    const original = console.error;
    console.error = () => undefined;
    try {
      h.deliver([updated]);
    } finally {
      console.error = original;
    }
    expect(h.log.map((entry) => entry[0])).toEqual([
      'onAssetItemUpdated',
      'refreshQuickAccess',
      'refreshExpiriesAndReminders',
    ]);
    await flush();
  });
});

describe('reloads of a burst', () => {
  // A turn that runs only when the test says so, as a frame would.
  function manualTurns() {
    const turns: Array<() => void> = [];
    const schedule: Schedule = (fn) => {
      turns.push(fn);
      return () => turns.splice(turns.indexOf(fn), 1);
    };
    const runTurns = () => turns.splice(0).forEach((fn) => fn());
    return { turns, schedule, runTurns };
  }
  const of = (type: string) => sequences.unlockEditLock.find((e) => e.payload.type === type)!;
  const burst = (types: string[]) => types.map((type, i) => ({ ...of(type), eventId: `burst-${i}` }));

  it('reads quick access and the expiries once for a burst of record events, after the burst', async () => {
    const { turns, schedule, runTurns } = manualTurns();
    const h = await harness(schedule);
    h.projection.startVaultEventBridge('vault-a');
    h.log.length = 0;
    const types = ['AssetItemCreated', 'AssetItemUpdated', 'AssetItemUpdated', 'AssetItemArchived', 'AssetPinned'];
    h.deliver(burst(types));
    // The records themselves are patched at once; the reloads wait for the turn.
    expect(h.log.map((entry) => entry[0])).toEqual([
      'onAssetItemCreated',
      'onAssetItemUpdated',
      'onAssetItemUpdated',
      'onAssetItemArchived',
    ]);
    expect(turns).toHaveLength(1);
    h.log.length = 0;
    runTurns();
    expect(h.log).toEqual([
      ['refreshExpiriesAndReminders', 'vault-a'],
      ['refreshQuickAccess', 'vault-a'],
    ]);

    // The next burst gets a turn of its own.
    h.log.length = 0;
    h.deliver(burst(['AssetItemUpdated']).map((e) => ({ ...e, eventId: 'later' })));
    runTurns();
    expect(h.log).toEqual([
      ['onAssetItemUpdated', 'item item-1 wrap=d3JhcHBlZA==/d3JhcGl2'],
      ['refreshQuickAccess', 'vault-a'],
      ['refreshExpiriesAndReminders', 'vault-a'],
    ]);
  });

  it('reads nothing for a burst that a lock or a switch of vault overtook', async () => {
    const { turns, schedule, runTurns } = manualTurns();
    const h = await harness(schedule);
    h.projection.startVaultEventBridge('vault-a');
    h.deliver(burst(['AssetItemUpdated', 'AssetPinned']));
    h.projection.stopVaultEventBridge();
    expect(turns).toHaveLength(0);
    h.log.length = 0;
    runTurns();
    expect(h.log).toEqual([]);

    h.projection.startVaultEventBridge('vault-a');
    h.deliver(burst(['AssetPinned']).map((e) => ({ ...e, eventId: 'pinned-again' })));
    h.projection.startVaultEventBridge('vault-b');
    h.log.length = 0;
    runTurns();
    expect(h.log.filter((entry) => entry[0] === 'refreshQuickAccess')).toEqual([]);
  });
});

describe('page event bus', () => {
  const envelope = (id: string) => ({ ...sequences.syncMerge[1], eventId: id }) as VaultEventEnvelope;

  it('forgets an id only after 500 newer ones', () => {
    const bus = createVaultEventBus(() => undefined);
    const seen: string[] = [];
    const listener = (e: VaultEventEnvelope) => void seen.push(e.eventId);
    bus.subscribe(listener);
    bus.subscribe(listener);
    expect(bus.publish(envelope('first'))).toBe(true);
    expect(bus.publish(envelope('first'))).toBe(false);
    for (let i = 0; i < 499; i++) bus.publish(envelope(`id-${i}`));
    expect(bus.publish(envelope('first'))).toBe(false);
    bus.publish(envelope('id-499'));
    expect(bus.publish(envelope('first'))).toBe(true);
    expect(seen.filter((id) => id === 'first')).toHaveLength(2);
    expect(seen).toHaveLength(502);
    // The window keeps working across its internal compaction.
    for (let i = 500; i < 1600; i++) bus.publish(envelope(`id-${i}`));
    expect(bus.publish(envelope('id-1599'))).toBe(false);
    expect(bus.publish(envelope('id-1099'))).toBe(true);
  });

  it('reports a throwing listener and still delivers to the others', () => {
    const failures: unknown[] = [];
    const bus = createVaultEventBus((error) => failures.push(error));
    const got: string[] = [];
    bus.subscribe(() => {
      throw new Error('boom');
    });
    const remove = bus.subscribe((e) => void got.push(e.eventId));
    bus.publish(envelope('a'));
    remove();
    remove();
    bus.publish(envelope('b'));
    expect(got).toEqual(['a']);
    expect(failures).toHaveLength(2);
  });
});
