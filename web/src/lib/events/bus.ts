// The page's vault event bus: every envelope the engine sends reaches the listeners once, in arrival
// order, synchronously. The engine already drops duplicates on its side; the page keeps its own window
// of the last 500 event ids so that an envelope delivered twice (a reconnecting event socket, two
// connections of one page) is applied once. A listener that throws is reported and skipped: the other
// stores still follow the event.

import { listen as bridgeListen, type Unlisten } from '$lib/bridge';
import { VAULT_EVENT_UI_NAME, readVaultEventEnvelope, type VaultEventEnvelope } from './envelope';

export const VAULT_EVENT_DEDUPE_WINDOW = 500;

export type VaultEventListener = (envelope: VaultEventEnvelope) => void;

export interface VaultEventBus {
  // False when the id was among the last 500 published (nothing delivered).
  publish(envelope: VaultEventEnvelope): boolean;
  // Registering the same function twice registers it once; the returned function removes it.
  subscribe(listener: VaultEventListener): () => void;
}

export function createVaultEventBus(reportFailure: (error: unknown, envelope: VaultEventEnvelope) => void): VaultEventBus {
  const listeners = new Set<VaultEventListener>();
  const order: string[] = [];
  const seen = new Set<string>();
  let oldest = 0;

  const remember = (id: string) => {
    order.push(id);
    seen.add(id);
    if (order.length - oldest > VAULT_EVENT_DEDUPE_WINDOW) {
      seen.delete(order[oldest]);
      oldest++;
      // Compact now and then instead of shifting on every event.
      if (oldest >= VAULT_EVENT_DEDUPE_WINDOW) {
        order.splice(0, oldest);
        oldest = 0;
      }
    }
  };

  return {
    publish(envelope) {
      if (seen.has(envelope.eventId)) return false;
      remember(envelope.eventId);
      // A listener added or removed during the delivery takes effect from the next envelope.
      for (const listener of [...listeners]) {
        if (!listeners.has(listener)) continue;
        try {
          listener(envelope);
        } catch (error) {
          reportFailure(error, envelope);
        }
      }
      return true;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export const vaultEventBus: VaultEventBus = createVaultEventBus((error, envelope) => {
  console.error(`vault event listener failed on ${envelope.payload.type}`, error);
});

export const publishVaultEvent = (envelope: VaultEventEnvelope): boolean => vaultEventBus.publish(envelope);
export const subscribeVaultEvents = (listener: VaultEventListener): (() => void) =>
  vaultEventBus.subscribe(listener);

type Listen = (event: string, fn: (payload: unknown) => void) => Promise<Unlisten>;

// Feeds `bus` from the engine's "obx-vault-event" host event; values without an envelope's shape are
// dropped. Returns the function that disconnects again.
export function connectVaultEventSource(bus: VaultEventBus, listen: Listen): Promise<Unlisten> {
  return listen(VAULT_EVENT_UI_NAME, (payload) => {
    const envelope = readVaultEventEnvelope(payload);
    if (envelope) bus.publish(envelope);
  });
}

let pageConnection: Promise<Unlisten> | null = null;

// Connects the page's bus to the engine once per page load; later calls share the first connection
// (a failed attempt is forgotten so the next call tries again).
export function connectVaultEvents(): Promise<void> {
  if (!pageConnection) {
    pageConnection = connectVaultEventSource(vaultEventBus, bridgeListen);
    pageConnection.catch(() => {
      pageConnection = null;
    });
  }
  return pageConnection.then(() => undefined);
}
