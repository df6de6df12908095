// The pending inbox count of the unlocked vault, for the chrome's inbox badge (`pendingInboxCount`) and
// the launcher's badge. The engine counts: it answers "inbox.refreshInboxPendingCount" (which expires
// stale messages first) and pushes "obx-inbox-pending-count" after every inbox change. A lock clears both.

import { invoke, listen } from '$lib/bridge';
import { clearAppBadge, updateAppBadge, type BadgeSettings } from '$lib/desktop/badge';
import { readInboxAppBadgeEnabled } from '$lib/desktop/prefs';
import { isFeatureEnabled } from '$lib/features';
import { pendingInboxCount } from '$lib/shell/plugs';
import { COMMANDS } from '$lib/vault/engine';

export const INBOX_PENDING_COUNT_EVENT = 'obx-inbox-pending-count';

interface PendingCount {
  vaultId: string;
  count: number;
}

export interface PendingCountDeps {
  refresh: () => Promise<PendingCount>;
  subscribe: (fn: (payload: unknown) => void) => Promise<() => void>;
  setCount: (count: number | null) => void;
  badge: (count: number | null) => Promise<void>;
}

const isPendingCount = (value: unknown): value is PendingCount =>
  !!value && typeof value === 'object' && typeof (value as PendingCount).count === 'number' && typeof (value as PendingCount).vaultId === 'string';

function badgeSettings(): BadgeSettings {
  return { inboxEnabled: isFeatureEnabled('inbox'), badgeEnabled: readInboxAppBadgeEnabled() };
}

const pageDeps: PendingCountDeps = {
  refresh: () => invoke<PendingCount>(COMMANDS.refreshInboxPendingCount),
  subscribe: (fn) => listen(INBOX_PENDING_COUNT_EVENT, fn),
  setCount: (count) => pendingInboxCount.set(count),
  badge: async (count) => (count === null ? clearAppBadge() : updateAppBadge(count, badgeSettings())),
};

// Follows the count of `vaultId` (null: locked, which clears it); returns the stop.
export function followPendingInboxCount(vaultId: string | null, deps: PendingCountDeps = pageDeps): () => void {
  let live = true;
  let unlisten: (() => void) | null = null;
  const take = (value: PendingCount) => {
    if (!live || value.vaultId !== vaultId) return;
    deps.setCount(value.count);
    void deps.badge(value.count).catch(() => undefined);
  };
  if (!vaultId) {
    deps.setCount(null);
    void deps.badge(null).catch(() => undefined);
    return () => {};
  }
  void deps
    .subscribe((payload) => {
      if (isPendingCount(payload)) take(payload);
    })
    .then((stop) => {
      if (live) unlisten = stop;
      else stop();
    });
  void deps.refresh().then(take, () => undefined);
  return () => {
    live = false;
    unlisten?.();
  };
}
