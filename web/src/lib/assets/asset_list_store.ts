// The page's copy of the engine's active-vault list: the rows of the window, the total, the flags and
// the per-category counts. The engine owns the list; every command answers its whole state and every
// change arrives as "obx-active-vault-state", so the page only ever takes the newest state it was given.
// Answers and pushes come over two channels, so an answer written before a change can arrive after the
// push of that change: each state carries the engine's `revision`, and an older one than the page holds
// is dropped. Pushed states of a burst (an import, a sync) are taken once per frame: only the newest of
// them reaches the page, and a newer command's answer replaces one still waiting.

import { writable, type Readable } from 'svelte/store';
import { invoke, listen } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import { nextFrame, type Schedule } from '$lib/events/coalesce';

export const ACTIVE_VAULT_STATE_EVENT = 'obx-active-vault-state';

export interface AssetListRow {
  id: string;
  category: string;
  title: string;
  updatedAt: number;
  listPreview?: string | null;
  trashedAt?: number;
  archivedAt?: number;
}

export interface AssetListState {
  activeVaultId: string | null;
  dbReady: boolean;
  rows: AssetListRow[];
  totalCount: number;
  windowStart: number;
  loadedCount: number;
  loading: boolean;
  loadingMore: boolean;
  hasMore: boolean;
  hydrated: boolean;
  categoryCounts: Record<string, number>;
  // Grows with every state the engine writes out; absent in states made here.
  revision?: number;
}

export const emptyAssetListState = (): AssetListState => ({
  activeVaultId: null,
  dbReady: false,
  rows: [],
  totalCount: 0,
  windowStart: 0,
  loadedCount: 0,
  loading: false,
  loadingMore: false,
  hasMore: false,
  hydrated: false,
  categoryCounts: {},
});

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, fn: (payload: unknown) => void) => Promise<() => void>;
const COMMANDS = BRIDGE_CALLS.engine;

export interface AssetListStore extends Readable<AssetListState> {
  // Starts following the engine's pushed state; returns the stop.
  follow(): () => void;
  openActiveVault(vaultId: string): Promise<void>;
  syncAssetListToFilters(filters: Record<string, unknown>): Promise<void>;
  resetAndLoadAssetList(filters: Record<string, unknown>): Promise<void>;
  loadAssetListNextPage(): Promise<void>;
  // Moves the window to the rows around `offset` (the list jumped there).
  loadAssetListWindowAt(offset: number): Promise<void>;
  refreshCategoryCounts(): Promise<void>;
}

function isState(value: unknown): value is AssetListState {
  return !!value && typeof value === 'object' && Array.isArray((value as AssetListState).rows);
}

export function createAssetListStore(
  call: Invoke = invoke,
  subscribe: Listen = listen,
  schedule: Schedule = nextFrame,
): AssetListStore {
  const state = writable<AssetListState>(emptyAssetListState());
  let waiting: AssetListState | null = null;
  let cancelWaiting: (() => void) | null = null;
  const dropWaiting = () => {
    cancelWaiting?.();
    cancelWaiting = null;
    waiting = null;
  };
  // The revision of the newest state taken or waiting; a state without one is always taken.
  let newestRevision = 0;
  const isOlder = (value: AssetListState) => typeof value.revision === 'number' && value.revision < newestRevision;
  const noteRevision = (value: AssetListState) => {
    if (typeof value.revision === 'number') newestRevision = Math.max(newestRevision, value.revision);
  };
  const take = (value: unknown) => {
    if (!isState(value) || isOlder(value)) return;
    noteRevision(value);
    dropWaiting();
    state.set({ ...emptyAssetListState(), ...value });
  };
  const takePushed = (value: unknown) => {
    if (!isState(value) || isOlder(value)) return;
    noteRevision(value);
    const first = waiting === null;
    waiting = value;
    if (!first) return;
    cancelWaiting = schedule(() => {
      const newest = waiting;
      cancelWaiting = null;
      waiting = null;
      if (newest) state.set({ ...emptyAssetListState(), ...newest });
    });
  };
  const run = async (cmd: string, args?: Record<string, unknown>) => take(await call<unknown>(cmd, args));

  return {
    subscribe: state.subscribe,
    follow() {
      let stopped = false;
      let stop: (() => void) | null = null;
      subscribe(ACTIVE_VAULT_STATE_EVENT, takePushed)
        .then((unlisten) => (stopped ? unlisten() : (stop = unlisten)))
        .catch(() => undefined);
      return () => {
        stopped = true;
        stop?.();
        dropWaiting();
      };
    },
    openActiveVault: (vaultId) => run(COMMANDS.openActiveVault, { vaultId }),
    syncAssetListToFilters: (filters) => run(COMMANDS.syncAssetListToFilters, { filters }),
    resetAndLoadAssetList: (filters) => run(COMMANDS.resetAndLoadAssetList, { filters }),
    loadAssetListNextPage: () => run(COMMANDS.loadAssetListNextPage),
    loadAssetListWindowAt: (offset) => run(COMMANDS.loadAssetListWindowAt, { offset: Math.max(0, Math.floor(offset)) }),
    async refreshCategoryCounts() {
      const counts = await call<Record<string, number>>(COMMANDS.refreshCategoryCounts);
      if (counts && typeof counts === 'object') state.update((s) => ({ ...s, categoryCounts: counts }));
    },
  };
}
