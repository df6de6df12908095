// The vault event envelope as the engine sends it to the page: every change to a vault's records, its
// local index entry and the unlocked session arrives as one envelope inside the named host event
// "obx-vault-event". The payload's `type` names the event; its fields are those the engine's emitter
// published (whole records included).

export const VAULT_EVENT_UI_NAME = 'obx-vault-event';

export type VaultEventCategory = 'domain' | 'session' | 'sync';

export interface VaultEventOrigin {
  kind: string;
  commandId?: string;
  tabId?: string;
  serverTime?: number;
  backupFormatVersion?: number;
  migrationId?: string;
  reason?: string;
}

export interface VaultEventPayload {
  type: string;
  vaultId?: string;
  [field: string]: unknown;
}

export interface VaultEventEnvelope<P extends VaultEventPayload = VaultEventPayload> {
  schemaVersion: number;
  eventId: string;
  streamId: string;
  vaultId: string;
  aggregateType: string;
  aggregateId: string;
  category: VaultEventCategory;
  occurredAt: number;
  sequence?: number;
  metadata: { origin: VaultEventOrigin; causationId?: string; correlationId?: string };
  payload: P;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === 'string' && value.length > 0;

// The envelope when `value` has the shape every listener relies on (ids, vault, category, origin and a
// typed payload), else null. Payload fields are the listeners' to read.
export function readVaultEventEnvelope(value: unknown): VaultEventEnvelope | null {
  if (!isRecord(value)) return null;
  const { metadata, payload } = value;
  if (value.schemaVersion !== 1) return null;
  if (!isText(value.eventId) || !isText(value.vaultId) || !isText(value.aggregateId)) return null;
  if (!isText(value.streamId) || !isText(value.aggregateType)) return null;
  if (value.category !== 'domain' && value.category !== 'session' && value.category !== 'sync') return null;
  if (typeof value.occurredAt !== 'number' || !Number.isFinite(value.occurredAt)) return null;
  if (!isRecord(metadata) || !isRecord(metadata.origin) || !isText(metadata.origin.kind)) return null;
  if (!isRecord(payload) || !isText(payload.type)) return null;
  return value as unknown as VaultEventEnvelope;
}

export function eventType(envelope: VaultEventEnvelope): string {
  return envelope.payload.type;
}
