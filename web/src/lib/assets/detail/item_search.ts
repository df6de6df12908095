// The record search of the link panels: 300 ms after the last keystroke a non-blank query reads the
// first 20 matching records (the panel shows it searching from the keystroke on); a blank query
// clears the results at once. Only the newest query's
// answer is kept, so a slow earlier answer never replaces a later one.

export const LINK_SEARCH_DEBOUNCE_MS = 300;

export interface LinkSearchState<Row> {
  results: Row[];
  searching: boolean;
}

export interface LinkSearchClock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface LinkSearch {
  // Called on every change of the query text.
  input(query: string): void;
  clear(): void;
  dispose(): void;
}

export function createLinkSearch<Row>(
  search: (trimmedQuery: string) => Promise<Row[]>,
  onState: (state: LinkSearchState<Row>) => void,
  clock: LinkSearchClock = globalThis,
): LinkSearch {
  let timer: unknown = null;
  let generation = 0;

  const cancel = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };

  return {
    input(query) {
      cancel();
      const asked = ++generation;
      const trimmed = query.trim();
      if (trimmed === '') {
        onState({ results: [], searching: false });
        return;
      }
      // Waiting for the pause counts as searching: until the answer comes, nothing has been found
      // missing, so "no results" must not show yet.
      onState({ results: [], searching: true });
      timer = clock.setTimeout(() => {
        timer = null;
        search(trimmed).then(
          (rows) => {
            if (asked === generation) onState({ results: rows, searching: false });
          },
          () => {
            if (asked === generation) onState({ results: [], searching: false });
          },
        );
      }, LINK_SEARCH_DEBOUNCE_MS);
    },
    clear() {
      cancel();
      generation++;
      onState({ results: [], searching: false });
    },
    dispose() {
      cancel();
      generation++;
    },
  };
}
