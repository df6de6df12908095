// The global search's state: the open flag, what was typed, the scope, the sections found and the
// active hit. Typing waits 300 ms before searching; each run owns one counter value and an abort
// controller, so a newer run cancels the older one and an older run never writes its results.

import { get, writable, type Readable } from 'svelte/store';
import { moveSelectionIndex, parseGlobalSearchQuery, type SearchEntity, type SearchScope } from './query';

export const SEARCH_DEBOUNCE_MS = 300;
export const ENTITY_ORDER: SearchEntity[] = ['asset', 'contact', 'inbox'];

export interface GlobalSearchHit {
  entity: SearchEntity;
  id: string;
  title: string;
  subtitle?: string;
  updatedAt: number;
  highlightTerms: string[];
  category?: string;
  isPinned?: boolean;
}

export interface GlobalSearchSection {
  entity: SearchEntity;
  hits: GlobalSearchHit[];
  totalCount: number;
}

export interface EntitySearchInput {
  textQuery: string;
  tagIds: string[];
}

export type EntitySearch = (input: EntitySearchInput, signal: AbortSignal) => Promise<GlobalSearchSection>;

export interface GlobalSearchState {
  open: boolean;
  query: string;
  scope: SearchScope;
  sections: GlobalSearchSection[];
  activeIndex: number;
  loading: Record<SearchEntity, boolean>;
  searching: boolean;
  resultCount: number | null;
}

export interface GlobalSearchDeps {
  activeVault: () => string | null;
  // Only the kinds that can be searched; a kind missing here gets no section and no tab.
  searches: Partial<Record<SearchEntity, EntitySearch>>;
  // The tag's id for a normalized name, or null when no tag has it.
  resolveTag: (normalizedName: string) => Promise<string | null>;
  refreshQuickAccess?: () => void;
  root?: () => { classList: DOMTokenList } | null;
}

export interface GlobalSearchStore extends Readable<GlobalSearchState> {
  openGlobalSearch(focusAfter?: HTMLElement | null): boolean;
  closeGlobalSearch(): void;
  resetGlobalSearch(): void;
  setGlobalSearchQuery(text: string): void;
  setGlobalSearchScope(scope: SearchScope): void;
  moveGlobalSearchSelection(delta: 1 | -1): void;
  activeGlobalSearchHit(): GlobalSearchHit | null;
  flattenedHits(): GlobalSearchHit[];
  setModalOpenClass(on: boolean): void;
}

const noLoading = (): Record<SearchEntity, boolean> => ({ asset: false, contact: false, inbox: false });

const initial = (): GlobalSearchState => ({
  open: false,
  query: '',
  scope: 'all',
  sections: [],
  activeIndex: -1,
  loading: noLoading(),
  searching: false,
  resultCount: null,
});

export const flattenHits = (sections: GlobalSearchSection[]) => sections.flatMap((s) => s.hits);

export function isAbortError(error: unknown): boolean {
  return error instanceof Error && error.name === 'AbortError';
}

export function throwIfAborted(signal: AbortSignal): void {
  if (signal.aborted) {
    const error = new Error('Aborted');
    error.name = 'AbortError';
    throw error;
  }
}

export function createGlobalSearchStore(deps: GlobalSearchDeps): GlobalSearchStore {
  const state = writable<GlobalSearchState>(initial());
  let run = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let controller: AbortController | null = null;
  let focusAfter: HTMLElement | null = null;
  const root = deps.root ?? (() => (typeof document === 'undefined' ? null : document.documentElement));

  function cancelRun(): number {
    run += 1;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    controller?.abort();
    controller = null;
    return run;
  }

  function setModalOpenClass(on: boolean): void {
    root()?.classList.toggle('modal-open', on);
  }

  function schedule(): void {
    const mine = cancelRun();
    const current = get(state);
    const parsed = parseGlobalSearchQuery(current.query, current.scope);
    if (parsed.scope !== current.scope) state.update((s) => ({ ...s, scope: parsed.scope }));
    if (!parsed.textQuery && !parsed.tagName) {
      state.update((s) => ({ ...s, sections: [], loading: noLoading(), searching: false, resultCount: null, activeIndex: -1 }));
      return;
    }
    // Searching from the first key: the hits shown until the debounce ends are an older query's.
    state.update((s) => ({ ...s, searching: true }));
    timer = setTimeout(() => {
      timer = null;
      void execute(mine, parsed.scope, parsed.textQuery, parsed.tagName);
    }, SEARCH_DEBOUNCE_MS);
  }

  async function execute(mine: number, scope: SearchScope, textQuery: string, tagName: string | null) {
    if (mine !== run) return;
    if (!deps.activeVault()) {
      state.update((s) => ({ ...s, searching: false }));
      return;
    }
    const abort = new AbortController();
    controller = abort;
    const entities = ENTITY_ORDER.filter((e) => (scope === 'all' || scope === e) && deps.searches[e]);
    const loading = noLoading();
    for (const e of entities) loading[e] = true;
    state.update((s) => ({ ...s, searching: true, sections: [], loading, activeIndex: -1 }));
    let tagIds: string[] = [];
    if (tagName) {
      let tagId: string | null = null;
      try {
        tagId = await deps.resolveTag(tagName);
      } catch {
        tagId = null;
      }
      if (mine !== run) return;
      if (!tagId) {
        state.update((s) => ({ ...s, searching: false, sections: [], loading: noLoading(), resultCount: 0, activeIndex: -1 }));
        return;
      }
      tagIds = [tagId];
    }
    await Promise.all(
      entities.map(async (entity) => {
        let section: GlobalSearchSection | null = null;
        try {
          section = await deps.searches[entity]!({ textQuery, tagIds }, abort.signal);
        } catch {
          // An aborted or failed kind contributes nothing; the others still show.
        }
        if (mine !== run) return;
        state.update((s) => {
          const keep = section && (section.hits.length > 0 || scope === entity);
          const sections = keep
            ? [...s.sections.filter((x) => x.entity !== entity), section!].sort(
                (a, b) => ENTITY_ORDER.indexOf(a.entity) - ENTITY_ORDER.indexOf(b.entity),
              )
            : s.sections;
          // The first hits shown are selected at once; a selection moved since stays.
          const activeIndex = s.activeIndex < 0 && flattenHits(sections).length > 0 ? 0 : s.activeIndex;
          return { ...s, sections, loading: { ...s.loading, [entity]: false }, activeIndex };
        });
      }),
    );
    if (mine !== run) return;
    controller = null;
    state.update((s) => {
      const count = flattenHits(s.sections).length;
      // Keys may have moved the selection while slower kinds still searched: it stays where it is.
      const activeIndex = count === 0 ? -1 : s.activeIndex >= 0 && s.activeIndex < count ? s.activeIndex : 0;
      return { ...s, searching: false, loading: noLoading(), resultCount: count, activeIndex };
    });
  }

  function clearAll(): void {
    cancelRun();
    state.set(initial());
    setModalOpenClass(false);
  }

  return {
    subscribe: state.subscribe,
    setModalOpenClass,
    openGlobalSearch(focus) {
      if (!deps.activeVault()) return false;
      const s = get(state);
      if (!s.open && root()?.classList.contains('modal-open')) return false;
      focusAfter = focus ?? null;
      state.update((x) => ({ ...x, open: true, resultCount: null }));
      deps.refreshQuickAccess?.();
      return true;
    },
    closeGlobalSearch() {
      if (!get(state).open) return;
      clearAll();
      const target = focusAfter;
      focusAfter = null;
      target?.focus();
    },
    resetGlobalSearch() {
      clearAll();
      focusAfter = null;
    },
    setGlobalSearchQuery(text) {
      // The same text again (a paste over itself) keeps the hits and the selection it has.
      if (text === get(state).query) return;
      state.update((s) => ({ ...s, query: text }));
      schedule();
    },
    setGlobalSearchScope(scope) {
      state.update((s) => ({ ...s, scope }));
      schedule();
    },
    moveGlobalSearchSelection(delta) {
      state.update((s) => ({ ...s, activeIndex: moveSelectionIndex(s.activeIndex, delta, flattenHits(s.sections).length) }));
    },
    activeGlobalSearchHit() {
      const s = get(state);
      return flattenHits(s.sections)[s.activeIndex] ?? null;
    },
    flattenedHits: () => flattenHits(get(state).sections),
  };
}
