// Sheets of vault sync that live in the vault layout, so they survive navigation: the LAN and
// peer-to-peer host sheets (while hosting), the merge notices panel and the merge summary dialog (the panel also hears every
// merge's outcome).

import { plugVaultLayoutSheet, vaultLayoutSheets } from '$lib/shell/plugs';

export function plugLanSyncHostSheet() {
  vaultLayoutSheets.update((sheets) =>
    'lanSyncHost' in sheets ? sheets : { ...sheets, lanSyncHost: () => import('./LanHostSheet.svelte') },
  );
}

export function plugP2pSyncHostSheet() {
  vaultLayoutSheets.update((sheets) =>
    'p2pSyncHost' in sheets ? sheets : { ...sheets, p2pSyncHost: () => import('./P2pHostSheet.svelte') },
  );
}

export function plugMergeNoticeSheets(): () => void {
  const unplugPanel = plugVaultLayoutSheet('sync-merge-notices', () => import('./MergeNoticesPanel.svelte'));
  const unplugSummary = plugVaultLayoutSheet('sync-merge-summary', () => import('./MergeSummaryDialog.svelte'));
  return () => {
    unplugPanel();
    unplugSummary();
  };
}
