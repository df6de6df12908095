// The page's one threshold flag, over the page's event bus and the engine's flags command.
import { get } from 'svelte/store';
import { subscribeVaultEvents } from '$lib/events';
import { session } from '$lib/vault/session';
import { readThresholdFlag } from './context';
import { createThresholdFlag } from './threshold';

export const thresholdFlag = createThresholdFlag({
  activeVaultId: () => get(session).vaultId,
  readFlag: (vaultId) => readThresholdFlag(vaultId),
  // The root layout connects the bus to the engine's events.
  subscribe: (listener) => subscribeVaultEvents(listener),
});
