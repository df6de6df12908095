// Whether the detail pane shows a record as its card or as its form, kept for the browser session.

export type DetailViewMode = 'card' | 'form';
export const DETAIL_VIEW_MODE_KEY = 'obx-detail-view-mode';

interface SessionLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function storage(given?: SessionLike | null): SessionLike | null {
  if (given !== undefined) return given;
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

// Only "form" reads as the form; anything else, or no storage, is the card.
export function readDetailViewMode(given?: SessionLike | null): DetailViewMode {
  try {
    return storage(given)?.getItem(DETAIL_VIEW_MODE_KEY) === 'form' ? 'form' : 'card';
  } catch {
    return 'card';
  }
}

export function writeDetailViewMode(mode: DetailViewMode, given?: SessionLike | null): void {
  try {
    storage(given)?.setItem(DETAIL_VIEW_MODE_KEY, mode);
  } catch {
    // A storage that refuses writes keeps the choice for this page only.
  }
}
