// Merge notices of the unlocked vault, by item: the records edited on this device that a sync merge
// or a backup import overwrote, until the user dismisses them. The engine keeps them; this copy is
// what the list's badges and the editor's banner read, loaded after an unlock or a merge.

import { writable } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';

export interface MergeNotice {
  itemId: string;
  kind: string;
  remoteUpdatedAt: number;
  noticedAt?: number;
  title?: string;
  category?: string;
}

export const mergeNotices = writable<MergeNotice[]>([]);

// Active notices, newest first, from the engine.
export async function loadMergeNotices(): Promise<void> {
  mergeNotices.set(await invoke<MergeNotice[]>(COMMANDS.listMergeNotices));
}

export function clearMergeNotices(): void {
  mergeNotices.set([]);
}

// Hidden at once; the engine records the dismissal.
export async function dismissMergeNotice(itemId: string): Promise<void> {
  mergeNotices.update((list) => list.filter((notice) => notice.itemId !== itemId));
  await invoke<boolean>(COMMANDS.dismissMergeNotice, { itemId });
}

export function mergeNoticeKey(kind: string): string {
  switch (kind) {
    case 'remote_deleted':
      return 'sync.mergeNotice.detailBannerDeleted';
    case 'remote_archived':
      return 'sync.mergeNotice.detailBannerArchived';
    case 'import_updated':
      return 'sync.mergeNotice.detailBannerImport';
    default:
      return 'sync.mergeNotice.detailBannerUpdated';
  }
}
