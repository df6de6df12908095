import { vaultLayoutSheets } from '$lib/shell/plugs';

// The LAN host sheet lives in the vault layout, so it survives navigation while hosting.
export function plugLanSyncHostSheet() {
  vaultLayoutSheets.update((sheets) =>
    'lanSyncHost' in sheets ? sheets : { ...sheets, lanSyncHost: () => import('./LanHostSheet.svelte') },
  );
}
