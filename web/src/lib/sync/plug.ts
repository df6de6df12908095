// Puts the merge notices panel and the merge summary dialog into the vault layout, which keeps them
// mounted while the vault is unlocked (the panel also hears every merge's outcome).

import { plugVaultLayoutSheet } from '$lib/shell/plugs';

export function plugMergeNoticeSheets(): () => void {
  const unplugPanel = plugVaultLayoutSheet('sync-merge-notices', () => import('./MergeNoticesPanel.svelte'));
  const unplugSummary = plugVaultLayoutSheet('sync-merge-summary', () => import('./MergeSummaryDialog.svelte'));
  return () => {
    unplugPanel();
    unplugSummary();
  };
}
