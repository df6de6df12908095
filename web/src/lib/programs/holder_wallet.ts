// The holder wallet as the screens read it: the passes this vault holds, each an asset item bound to
// an issuance. The engine opens them ("programs.*"); the page keeps the loaded list for titles, and
// reloads it when a pass arrives. The vault and its key stay in the engine: a call while the vault
// is locked answers the engine's "vault_locked" error.

import { invoke } from '$lib/bridge';
import { subscribeVaultEvents } from '$lib/events';
import { COMMANDS } from '$lib/vault/engine';

export interface HolderField {
  fieldTypeId: string;
  label: string;
  value: string;
}

export interface HolderWalletEntry {
  issuanceId: string;
  programKind: string;
  externalRef: string | null;
  status: string;
  lastUpdatedAt: number;
  walletLastSyncedAt: number | null;
  assetItemId: string;
  contactId: string;
  bindingId: string;
  holderDisplayAlias: string | null;
  holderFields: HolderField[];
  comment: { id: string; text: string } | null;
  stale: boolean;
}

// The engine calls, replaceable in tests.
export interface HolderWalletCalls {
  list(): Promise<HolderWalletEntry[]>;
  forItem(assetItemId: string): Promise<HolderWalletEntry | null>;
  forIssuance(issuanceId: string): Promise<HolderWalletEntry | null>;
  setAlias(bindingId: string, alias: string): Promise<void>;
  saveComment(assetItemId: string, text: string): Promise<void>;
  deleteComment(annotationId: string): Promise<void>;
}

const engineCalls: HolderWalletCalls = {
  list: () => invoke<HolderWalletEntry[]>(COMMANDS.listHolderWalletEntries),
  forItem: (assetItemId) => invoke<HolderWalletEntry | null>(COMMANDS.getHolderWalletEntryForItem, { assetItemId }),
  forIssuance: (issuanceId) =>
    invoke<HolderWalletEntry | null>(COMMANDS.getHolderWalletEntryForIssuance, { issuanceId }),
  setAlias: (bindingId, alias) => invoke<void>(COMMANDS.setHolderDisplayAlias, { bindingId, alias }),
  saveComment: (assetItemId, text) => invoke<void>(COMMANDS.saveHolderComment, { assetItemId, text }),
  deleteComment: (annotationId) => invoke<void>(COMMANDS.deleteHolderComment, { annotationId }),
};

let calls: HolderWalletCalls = engineCalls;

export function useHolderWalletCalls(replacement: HolderWalletCalls | null): void {
  calls = replacement ?? engineCalls;
}

// The wallet records of the page: the list, a loading flag and an error text.
export const holderRecords: { entries: HolderWalletEntry[]; loading: boolean; error: string | null } = {
  entries: [],
  loading: false,
  error: null,
};

function messageOf(thrown: unknown): string | null {
  if (thrown && typeof thrown === 'object' && 'message' in thrown) {
    const message = (thrown as { message: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return typeof thrown === 'string' && thrown ? thrown : null;
}

const reloadListeners = new Set<() => void>();

// Called after every load of the records (an alias or note saved anywhere reloads them), so that
// titles drawn from them follow.
export function onHolderRecordsReloaded(listener: () => void): () => void {
  reloadListeners.add(listener);
  return () => {
    reloadListeners.delete(listener);
  };
}

export async function loadHolderProgramRecords(): Promise<void> {
  holderRecords.loading = true;
  holderRecords.error = null;
  try {
    holderRecords.entries = await calls.list();
  } catch (thrown) {
    holderRecords.entries = [];
    holderRecords.error = messageOf(thrown) ?? 'Could not load program records.';
  } finally {
    holderRecords.loading = false;
  }
  for (const listener of [...reloadListeners]) listener();
}

export function getHolderRecordForItem(assetItemId: string): Promise<HolderWalletEntry | null> {
  return calls.forItem(assetItemId);
}

export function getHolderRecordForIssuance(issuanceId: string): Promise<HolderWalletEntry | null> {
  return calls.forIssuance(issuanceId);
}

// The display title of the loaded record of that item, or null.
export function findHolderRecordForItem(assetItemId: string): string | null {
  const entry = holderRecords.entries.find((e) => e.assetItemId === assetItemId);
  return entry ? holderWalletDisplayTitle(entry) : null;
}

export const holderRecordTitle = (entry: HolderWalletEntry): string => holderWalletDisplayTitle(entry);

export async function setHolderRecordAlias(issuanceId: string, alias: string): Promise<void> {
  const entry = holderRecords.entries.find((e) => e.issuanceId === issuanceId) ?? (await calls.forIssuance(issuanceId));
  if (!entry) throw new Error('Program record not found.');
  await calls.setAlias(entry.bindingId, alias);
  await loadHolderProgramRecords();
}

export async function saveHolderRecordComment(assetItemId: string, text: string): Promise<void> {
  await calls.saveComment(assetItemId, text);
  await loadHolderProgramRecords();
}

export async function deleteHolderRecordComment(annotationId: string): Promise<void> {
  await calls.deleteComment(annotationId);
  await loadHolderProgramRecords();
}

let receivedSubscription: (() => void) | null = null;

// Reloads the records and calls back on each "IssuanceReceived"; replaces an earlier subscription.
export function onHolderIssuanceReceived(callback: () => void): () => void {
  receivedSubscription?.();
  const stop = subscribeVaultEvents((envelope) => {
    if (envelope.payload.type !== 'IssuanceReceived') return;
    void loadHolderProgramRecords().then(callback);
  });
  receivedSubscription = stop;
  return () => {
    stop();
    if (receivedSubscription === stop) receivedSubscription = null;
  };
}

// The trimmed alias, else the trimmed external reference, else the kind with a capital first letter.
export function holderWalletDisplayTitle(entry: Pick<HolderWalletEntry, 'holderDisplayAlias' | 'externalRef' | 'programKind'>): string {
  const alias = entry.holderDisplayAlias?.trim();
  if (alias) return alias;
  const ref = entry.externalRef?.trim();
  if (ref) return ref;
  return entry.programKind.charAt(0).toUpperCase() + entry.programKind.slice(1);
}
