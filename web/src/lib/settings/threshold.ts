// The reactive threshold flag the navigation draws from: read for the active vault and read again when
// one of the vault's events may have changed it (a master password set, its verifier written, the
// metadata updated, the vault created or imported).
import { writable, type Readable } from 'svelte/store';
import type { VaultEventEnvelope } from '$lib/events';

export const THRESHOLD_FLAG_EVENT_TYPES: ReadonlySet<string> = new Set([
  'DefaultVaultMasterPasswordEnabled',
  'VaultPasswordVerifierSet',
  'VaultMetaUpdated',
  'VaultCreated',
  'VaultImported',
]);

export interface ThresholdFlagDeps {
  activeVaultId(): string | null;
  readFlag(vaultId: string): Promise<boolean>;
  subscribe(listener: (envelope: VaultEventEnvelope) => void): () => void;
}

export interface ThresholdFlag extends Readable<boolean> {
  refresh(): Promise<void>;
}

export function createThresholdFlag(deps: ThresholdFlagDeps): ThresholdFlag {
  const flag = writable(false);
  let subscribed = false;
  let generation = 0;

  async function refresh(): Promise<void> {
    const vaultId = deps.activeVaultId();
    const mine = ++generation;
    if (!vaultId) {
      flag.set(false);
      return;
    }
    try {
      const value = await deps.readFlag(vaultId);
      // A later refresh (another vault, a newer event) wins.
      if (mine === generation) flag.set(value);
    } catch {
      // The flag keeps its previous value.
    }
  }

  return {
    subscribe(run) {
      if (!subscribed) {
        subscribed = true;
        deps.subscribe((envelope) => {
          const active = deps.activeVaultId();
          if (active && envelope.vaultId === active && THRESHOLD_FLAG_EVENT_TYPES.has(envelope.payload.type)) {
            void refresh();
          }
        });
      }
      return flag.subscribe(run);
    },
    refresh,
  };
}
