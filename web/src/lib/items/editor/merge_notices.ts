// Merge notices left by a sync merge or a backup import, by item. Nothing produces them yet, so
// every look-up answers none; the banner and its texts are ready for them.

export interface MergeNotice {
  itemId: string;
  kind: string;
  remoteUpdatedAt: number;
}

const notices = new Map<string, MergeNotice>();

export const getMergeNoticeForItem = (itemId: string): MergeNotice | null => notices.get(itemId) ?? null;

export function dismissMergeNotice(itemId: string): void {
  notices.delete(itemId);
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
