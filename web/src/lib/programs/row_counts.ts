// The plug the chrome's program entries read: how many issuer-registry and verifier-slice rows the
// unlocked vault holds. Loaded after each unlock and again after any pass or slice event; a lock
// clears it.

import { invoke } from '$lib/bridge';
import { subscribeVaultEvents } from '$lib/events';
import { programRowCounts } from '$lib/shell/plugs';
import type { ProgramRowCounts } from '$lib/shell/nav';
import { COMMANDS } from '$lib/vault/engine';

export interface RowCountDeps {
  load(): Promise<ProgramRowCounts>;
  set(counts: ProgramRowCounts | null): void;
  subscribe(fn: (type: string) => void): () => void;
}

const pageDeps: RowCountDeps = {
  load: () => invoke<ProgramRowCounts>(COMMANDS.getProgramRowCounts),
  set: (counts) => programRowCounts.set(counts),
  subscribe: (fn) => subscribeVaultEvents((envelope) => fn(envelope.payload.type)),
};

const countsFollowEvent = (type: string) => type.startsWith('Issuance') || type.startsWith('Program');

// Follows the counts of the unlocked vault (null: locked); returns the stop. A load that answers after
// the vault changed, or a failed one, leaves the plug as it is.
export function followProgramRowCounts(vaultId: string | null, deps: RowCountDeps = pageDeps): () => void {
  if (!vaultId) {
    deps.set(null);
    return () => {};
  }
  let live = true;
  let generation = 0;
  const reload = () => {
    const mine = ++generation;
    void deps.load().then(
      (counts) => {
        if (live && mine === generation) deps.set(counts);
      },
      () => undefined,
    );
  };
  const stop = deps.subscribe((type) => {
    if (countsFollowEvent(type)) reload();
  });
  reload();
  return () => {
    live = false;
    stop();
  };
}
