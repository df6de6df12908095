// Where the pages drawn in `PageShellBack` (local network and peer-to-peer sync, restoring a backup,
// receiving and sending) go when they are closed: back into the vault when it is unlocked, to the unlock
// screen when a vault is chosen but locked, else to the start.

export interface PageShellSession {
  unlocked: boolean;
  vaultId: string | null;
}

export function pageShellCloseTarget(state: PageShellSession): '/dashboard' | '/unlock' | '/' {
  if (state.unlocked) return '/dashboard';
  if (state.vaultId) return '/unlock';
  return '/';
}
