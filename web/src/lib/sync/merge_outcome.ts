// What the screens do when the engine says a merge noticed something ("obx-merge-notices"): take the
// vault's active notices (the list's badges, the editor's banner and the panel read them), then show
// the import summary (a backup import) or the toast that opens the notices panel (a sync merge).

import { writable } from 'svelte/store';
import { listen, type Unlisten } from '$lib/bridge';
import { pushToast, type ToastInput } from '$lib/feedback/toasts';
import { mergeNotices, type MergeNotice } from '$lib/items/editor/merge_notices';

export const MERGE_NOTICES_EVENT = 'obx-merge-notices';
export const SYNC_TOAST_MS = 6000;

export interface MergeSummaryCounts {
  updated: number;
  deleted: number;
  archived: number;
  importUpdated: number;
}

// The notices panel's open flag (a toast's "View" sets it).
export const mergeNoticesPanelOpen = writable(false);
// The import summary shown by the vault layout until confirmed; null when none.
export const mergeSummary = writable<MergeSummaryCounts | null>(null);

export function openMergeNoticesPanel(): void {
  mergeNoticesPanelOpen.set(true);
}
export function closeMergeNoticesPanel(): void {
  mergeNoticesPanelOpen.set(false);
}
export function dismissMergeSummary(): void {
  mergeSummary.set(null);
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function readNotice(value: unknown): MergeNotice | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.itemId !== 'string' || typeof v.kind !== 'string') return null;
  return {
    itemId: v.itemId,
    kind: v.kind,
    remoteUpdatedAt: count(v.remoteUpdatedAt),
    noticedAt: count(v.noticedAt),
    title: typeof v.title === 'string' ? v.title : '',
    category: typeof v.category === 'string' ? v.category : '',
  };
}

export interface MergeOutcomeSinks {
  setNotices: (notices: MergeNotice[]) => void;
  showSummary: (counts: MergeSummaryCounts) => void;
  toast: (input: ToastInput) => void;
}

// One pushed outcome into the sinks; a payload without a notices list is not a merge outcome.
export function takeMergeOutcome(payload: unknown, sinks: MergeOutcomeSinks): void {
  if (!payload || typeof payload !== 'object') return;
  const p = payload as Record<string, unknown>;
  if (!Array.isArray(p.notices)) return;
  sinks.setNotices(p.notices.map(readNotice).filter((n): n is MergeNotice => n !== null));
  if (p.importSummary && typeof p.importSummary === 'object') {
    const s = p.importSummary as Record<string, unknown>;
    sinks.showSummary({
      updated: count(s.updated),
      deleted: count(s.deleted),
      archived: count(s.archived),
      importUpdated: count(s.importUpdated),
    });
  }
  if (p.syncToast && typeof p.syncToast === 'object') {
    sinks.toast({
      messageKey: 'sync.mergeNotice.syncToast',
      messageParams: { count: count((p.syncToast as Record<string, unknown>).count) },
      tone: 'info',
      dedupeKey: 'sync-merge-notices',
      durationMs: SYNC_TOAST_MS,
      action: 'view-merge-notices',
    });
  }
}

// Follows the engine's merge outcomes until the returned function is called.
export function followMergeOutcomes(subscribe: typeof listen = listen): () => void {
  let stopped = false;
  let stop: Unlisten | null = null;
  const sinks: MergeOutcomeSinks = {
    setNotices: (notices) => mergeNotices.set(notices),
    showSummary: (counts) => mergeSummary.set(counts),
    toast: (input) => void pushToast(input),
  };
  subscribe(MERGE_NOTICES_EVENT, (payload) => takeMergeOutcome(payload, sinks))
    .then((unlisten) => (stopped ? unlisten() : (stop = unlisten)))
    .catch(() => undefined);
  return () => {
    stopped = true;
    stop?.();
  };
}

// The kind's badge text key (the list's rows and the panel's rows).
export function mergeNoticeBadgeKey(kind: string): string {
  switch (kind) {
    case 'remote_deleted':
      return 'sync.mergeNotice.listBadgeDeleted';
    case 'remote_archived':
      return 'sync.mergeNotice.listBadgeArchived';
    case 'import_updated':
      return 'sync.mergeNotice.listBadgeImport';
    default:
      return 'sync.mergeNotice.listBadge';
  }
}
