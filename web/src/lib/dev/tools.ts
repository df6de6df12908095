// The developer tools hub of non-production builds: the seeder panels, the search benchmark and the
// route guards of the "/dev" pages. The engine does the work ("dev.*" commands) and refuses it in a
// production build whatever the page shows.

import { invoke, listen } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import { isNonProductionBuild, isPreviewBuild, type BuildSettings } from '$lib/build';

export type SeedKind = 'assets' | 'contacts' | 'inbox';

export interface SeedPanel {
  kind: SeedKind;
  defaultCount: number;
  max: number;
  command: string;
  prefix?: string;
}

export const SEED_PANELS: readonly SeedPanel[] = [
  { kind: 'assets', defaultCount: 1000, max: 100_000, command: BRIDGE_CALLS.engine.devSeedManyAssets },
  { kind: 'contacts', defaultCount: 100, max: 10_000, command: BRIDGE_CALLS.engine.devSeedManyContacts, prefix: 'Dev-Contact' },
  { kind: 'inbox', defaultCount: 100, max: 10_000, command: BRIDGE_CALLS.engine.devSeedManyInboxMessages, prefix: 'Dev-Inbox' },
];

export const SEED_PROGRESS_EVENT = 'dev-seed-progress';
export const PXP_HARNESS_PATH = '/dev/pxp-audio';

// Where "/dev/tools" sends a production build; null: the hub may show.
export function devToolsRedirect(build: Pick<BuildSettings, 'environment'>): string | null {
  return isNonProductionBuild(build) ? null : '/assets';
}

// Whether "/dev/preview-fixture" exists in this build (else "Not found").
export function previewFixtureExists(build: Pick<BuildSettings, 'environment'>): boolean {
  return isPreviewBuild(build);
}

export interface SeedProgress {
  done: number;
  total: number;
}

// The run button's text: "Running…", with "(done/total)" once progress is known.
export function runningLabel(running: string, progress: SeedProgress | null): string {
  return progress ? `${running} (${progress.done}/${progress.total})` : running;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, fn: (payload: unknown) => void) => Promise<() => void>;

export interface SeedDeps {
  call?: Invoke;
  subscribe?: Listen;
  // Whether a vault is unlocked (its id and key are the engine's).
  unlocked: () => boolean;
  unlockRequiredText: string;
}

// Runs one seeder; progress (assets only) reaches `onProgress`. Answers how many were made.
export async function runSeed(
  panel: SeedPanel,
  count: number,
  deps: SeedDeps,
  onProgress: (progress: SeedProgress) => void = () => undefined,
): Promise<number> {
  if (!deps.unlocked()) throw new Error(deps.unlockRequiredText);
  const call = deps.call ?? invoke;
  const subscribe = deps.subscribe ?? listen;
  let stop: (() => void) | null = null;
  if (panel.kind === 'assets') {
    stop = await subscribe(SEED_PROGRESS_EVENT, (payload) => {
      const p = payload as { kind?: string; done?: number; total?: number } | null;
      if (p?.kind === 'assets' && typeof p.done === 'number' && typeof p.total === 'number') onProgress({ done: p.done, total: p.total });
    }).catch(() => null);
  }
  try {
    const args: Record<string, unknown> = { count };
    if (panel.prefix) args.prefix = panel.prefix;
    const answer = await call<{ count: number }>(panel.command, args);
    return answer.count;
  } finally {
    stop?.();
  }
}

export interface BenchResult {
  textQuery: string;
  countMs: number;
  listMs: number;
  totalCount: number;
  pageSize: number;
}

export interface BenchDeps {
  call?: Invoke;
  log?: (label: string, result: BenchResult) => void;
}

// Times the record list's count and first page for the trimmed query and logs "[benchAssetSearch]".
export async function benchAssetSearch(query: string, deps: BenchDeps = {}): Promise<BenchResult> {
  const call = deps.call ?? invoke;
  const result = await call<BenchResult>(BRIDGE_CALLS.engine.devBenchAssetSearch, { textQuery: query.trim() });
  (deps.log ?? ((label, value) => console.info(label, value)))('[benchAssetSearch]', result);
  return result;
}
