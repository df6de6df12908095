// Runs the projection while the session says a vault is unlocked: started for that vault, restarted
// when the unlocked vault changes, stopped when it locks. The session view is whatever store the shell
// keeps of the engine's session. When the projection ended the session itself (the engine reported
// the lock first), the next unlocked view of the session starts it again.

import { get, type Readable } from 'svelte/store';
import { projection as pageProjection, type VaultEventProjection } from './projection';

export interface SessionLike {
  unlocked: boolean;
  vaultId: string | null;
}

type Controls = Pick<VaultEventProjection, 'startVaultEventBridge' | 'stopVaultEventBridge' | 'activeVaultId'>;

export function followUnlockedVault(session: Readable<SessionLike>, projection: Controls = pageProjection): () => void {
  const unsubscribe = session.subscribe((view) => {
    const next = view.unlocked && view.vaultId ? view.vaultId : null;
    // Compared with the projection's own state, which changes synchronously (store notifications
    // inside a subscriber are queued).
    if (next === get(projection.activeVaultId)) return;
    if (next) projection.startVaultEventBridge(next);
    else projection.stopVaultEventBridge();
  });
  return () => {
    unsubscribe();
    projection.stopVaultEventBridge();
  };
}
