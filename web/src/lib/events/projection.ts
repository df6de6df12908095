// The projection: the one app-wide listener that keeps the page's stores in step with the engine's
// vault events while a vault is unlocked, so a change made by any service or merged by sync shows on
// every screen without each screen reloading everything.
//
// It owns four stores: the replica-devices, share-outbox and contact-profile revision counters (only
// their changes matter; they are never reset) and the last sync time of the active vault (null while
// no vault is active). The other stores (item list, quick access, contacts, inbox, tags, templates,
// vault list, travel mode, the session) belong to their own modules, which register the reactions they
// implement with `registerProjectionTargets`; a reaction nobody registered does nothing.
//
// Only events of the active vault touch vault-scoped stores: every window of the one engine receives
// the events of every vault. Reloads run on their own and are not awaited; when several overlap, the
// one started last decides the last sync time.

import { get, writable, type Readable } from 'svelte/store';
import { vaultEventBus, type VaultEventBus } from './bus';
import { createCoalescer, nextFrame, type Schedule } from './coalesce';
import type { VaultEventEnvelope, VaultEventPayload } from './envelope';

type Row = Record<string, unknown>;
type Maybe<T> = T | Promise<T>;

export interface AssetItemRow extends Row {
  id: string;
  category: string;
  payloadCekWrapCiphertext: string;
  payloadCekWrapIv: string;
}

export interface ProjectionTargets {
  onAssetItemCreated(item: AssetItemRow): Maybe<void>;
  onAssetItemUpdated(item: AssetItemRow): Maybe<void>;
  onAssetItemDeleted(itemId: string, category: string): Maybe<void>;
  onAssetItemArchived(itemId: string, category: string, archivedAt: number): Maybe<void>;
  onAssetItemUnarchived(item: AssetItemRow): Maybe<void>;
  loadAssetListFirstPage(vaultId: string): Maybe<void>;
  refreshCategoryCounts(vaultId: string): Maybe<void>;
  refreshQuickAccess(vaultId: string): Maybe<void>;
  refreshExpiriesAndReminders(vaultId: string): Maybe<void>;
  upsertContactInListState(contact: Row): Maybe<void>;
  resetAndLoadContactList(vaultId: string): Maybe<void>;
  removeContactFromListState(contactId: string): Maybe<void>;
  upsertInboxMessageInState(message: Row): Maybe<void>;
  patchInboxMessageListRowInState(messageId: string, patch: { status: string }): Maybe<void>;
  removeInboxMessageFromState(messageId: string): Maybe<void>;
  refreshInboxPendingCount(vaultId: string): Maybe<void>;
  reloadInboxMessagesIfActive(vaultId: string): Maybe<void>;
  // The local vault list (names, kinds, key DIDs of every vault on the device).
  refreshVaultProfiles(): Maybe<void>;
  refreshTravelModeState(vaultId: string): Maybe<void>;
  refreshTravelFilteredViews(vaultId: string): Maybe<void>;
  reloadCategoryTemplates(vaultId: string): Maybe<void>;
  refreshTagStore(vaultId: string): Maybe<void>;
  // `tagId` null: whichever tag the hub shows.
  reloadTagHubIfOpen(tagId: string | null): Maybe<void>;
  // The engine locked the active vault (a lock reason) or deleted it ("deleted"); the projection has
  // already stopped. The shell shows the unlock screen.
  sessionEnded(vaultId: string, reason: string): Maybe<void>;
}

// Reads the vault's last sync time from its metadata (null when it never synced).
export type LastSyncReader = (vaultId: string) => Promise<number | null | undefined>;

export interface VaultEventProjection {
  // The event types that change a store of the page.
  projectedEventTypes: readonly string[];
  replicaDevicesRevision: Readable<number>;
  shareOutboxRevision: Readable<number>;
  contactProfileRevision: Readable<number>;
  // Bumped by every change of the vault's tags (created, renamed, deleted, assigned, pinned, merged).
  tagsRevision: Readable<number>;
  lastSyncAt: Readable<number | null>;
  activeVaultId: Readable<string | null>;
  getReplicaDevicesRevision(): number;
  getShareOutboxRevision(): number;
  getContactProfileRevision(): number;
  getLastSyncAt(): number | null;
  invalidateContactProfileState(): void;
  applyVaultEventToStores(envelope: VaultEventEnvelope): void;
  startVaultEventBridge(vaultId: string): () => void;
  stopVaultEventBridge(): void;
  // Ends the page's session without an event from the engine (the program is gone): the stores of
  // the unlocked vault are emptied as at a lock, and the bridge stops.
  endPageSession(reason: string): void;
  registerProjectionTargets(targets: Partial<ProjectionTargets>): () => void;
  setLastSyncReader(reader: LastSyncReader | null): void;
}

type Apply = (payload: VaultEventPayload, envelope: VaultEventEnvelope) => void;

// Event types whose only followers are screens of their own (item screen, feeds, settings...).
const CONTACT_PROFILE_TYPES = [
  'DuplicateHintDismissed', 'VaultHealthScanCompleted', 'AssetItemLinkCreated', 'AssetItemLinkRemoved',
  'AssetItemDraftPublished', 'AssetItemDraftDiscarded', 'AssetItemDraftSaved', 'AssetItemOriginUpserted',
  'AssetItemOriginRemoved', 'PeerConnectionCreated', 'PeerConnectionUpdated', 'PeerConnectionRemoved',
  'IssuanceCreated', 'IssuanceUpdated', 'IssuanceReceived', 'IssuanceSliceSynced', 'IssuanceRedeemed',
  'IssuanceRedeemedAckApplied', 'FeedCreated', 'FeedEntryPublished', 'FeedSubscriptionActivated',
  'FeedEntryProjected', 'FeedEntryRevoked', 'ContactProfileGrantCreated', 'ContactProfileGrantRevoked',
  'ContactProfileViewAccepted', 'ContactProfileViewUpdated', 'ContactProfileViewRevoked',
] as const;

// Types the stores of this page do not follow.
export const UNPROJECTED_EVENT_TYPES: readonly string[] = [
  'VaultCreated', 'VaultImported', 'VaultUnlocked', 'VaultDisplayNameChanged', 'VaultPasswordVerifierSet',
  'VaultKeyDidMaterialUpdated', 'DefaultVaultMasterPasswordEnabled', 'VaultWebAuthnUnlockEnabled',
  'VaultWebAuthnUnlockDisabled', 'VaultNativeBiometricUnlockEnabled', 'VaultNativeBiometricUnlockDisabled',
  'CategoryTemplateDisabled', 'WriterLockAcquired', 'WriterLockReleased', 'WriterLockTransferred',
  'AssetAttachmentCreated', 'AssetAttachmentUpdated', 'AssetAttachmentDeleted',
  'AssetAttachmentsForItemDeleted', 'AssetAttachmentBlobStored', 'SyncAttachmentBatchMerged',
  'SyncPeerConnectionsMerged', 'SyncItemLinksMerged', 'SyncItemDraftsMerged', 'SyncItemOriginsMerged',
];

// Events about the device's vault list rather than one vault's records: followed for every vault.
const DEVICE_WIDE_TYPES = new Set([
  'LocalVaultIndexEntryCreated',
  'LocalVaultIndexEntryUpdated',
  'LocalVaultIndexEntryRemoved',
]);

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const textList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
const record = (value: unknown): Row =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Row) : {};
const finiteOrNull = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) ? value : null;

// The item as the list stores expect it: the wrapped content key fields are texts, empty when absent.
function itemRow(value: unknown): AssetItemRow {
  const item = { ...record(value) };
  if (typeof item.payloadCekWrapCiphertext !== 'string') item.payloadCekWrapCiphertext = '';
  if (typeof item.payloadCekWrapIv !== 'string') item.payloadCekWrapIv = '';
  return item as AssetItemRow;
}

// `schedule` gives the turn on which the reloads a burst of events asked for run (the next frame).
export function createVaultEventProjection(bus: VaultEventBus, schedule: Schedule = nextFrame): VaultEventProjection {
  const replicaDevicesRevision = writable(0);
  const shareOutboxRevision = writable(0);
  const contactProfileRevision = writable(0);
  const lastSyncAt = writable<number | null>(null);
  const activeVaultId = writable<string | null>(null);

  const targets = new Set<Partial<ProjectionTargets>>();
  let lastSyncReader: LastSyncReader | null = null;
  let active: string | null = null;
  let unsubscribe: (() => void) | null = null;
  // Bumped by every change of the last sync time, so a reload that a newer change overtook is dropped.
  let lastSyncVersion = 0;

  function call<K extends keyof ProjectionTargets>(name: K, ...args: Parameters<ProjectionTargets[K]>): void {
    for (const target of [...targets]) {
      const hook = target[name] as ((...a: Parameters<ProjectionTargets[K]>) => Maybe<void>) | undefined;
      if (!hook) continue;
      try {
        const result = hook.apply(target, args);
        // A failed reload leaves its store as it was; its module reports it if it wants to.
        if (result && typeof (result as Promise<void>).then === 'function') {
          (result as Promise<void>).catch(() => undefined);
        }
      } catch (error) {
        console.error(`projection reaction ${name} failed`, error);
      }
    }
  }

  // A save, an import chunk or a merge sends an event per record; the lists they change (quick
  // access, expiries and reminders) are read again once for the burst, and only while the vault
  // that asked is still the active one.
  const soon = createCoalescer(schedule);
  const reloadSoon = (name: 'refreshQuickAccess' | 'refreshExpiriesAndReminders', vaultId: string) =>
    soon.request(`${name} ${vaultId}`, () => {
      if (vaultId === active) call(name, vaultId);
    });

  const setLastSyncAt = (value: number | null) => {
    lastSyncVersion++;
    lastSyncAt.set(value);
  };

  const reloadLastSyncAt = (vaultId: string) => {
    if (!lastSyncReader || vaultId !== active) return;
    const version = ++lastSyncVersion;
    let reading: Promise<number | null | undefined>;
    try {
      reading = lastSyncReader(vaultId);
    } catch {
      return;
    }
    Promise.resolve(reading).then(
      (value) => {
        if (version === lastSyncVersion && active === vaultId) lastSyncAt.set(finiteOrNull(value));
      },
      () => undefined,
    );
  };

  const tagsRevision = writable(0);
  const bump = (store: typeof replicaDevicesRevision) => store.update((n) => n + 1);
  const invalidateContactProfileState = () => bump(contactProfileRevision);

  const metadataChanged = (vaultId: string, keys: string[]) => {
    call('refreshTravelModeState', vaultId);
    if (keys.includes('prefs.travel')) call('refreshTravelFilteredViews', vaultId);
    if (keys.includes('identity')) call('refreshVaultProfiles');
    reloadLastSyncAt(vaultId);
  };

  const reloadAllItems = (vaultId: string) => {
    call('loadAssetListFirstPage', vaultId);
    call('refreshCategoryCounts', vaultId);
    reloadSoon('refreshQuickAccess', vaultId);
    reloadSoon('refreshExpiriesAndReminders', vaultId);
  };

  const tagChanged = (vaultId: string, tagId: string | null) => {
    bump(tagsRevision);
    call('refreshTagStore', vaultId);
    call('reloadTagHubIfOpen', tagId);
  };

  const sessionEnded = (vaultId: string, reason: string) => {
    stopVaultEventBridge();
    call('sessionEnded', vaultId, reason);
  };

  const reactions: Record<string, Apply> = {
    AssetItemCreated: (p, e) => {
      call('onAssetItemCreated', itemRow(p.item));
      reloadSoon('refreshExpiriesAndReminders', e.vaultId);
    },
    AssetItemUpdated: (p, e) => {
      call('onAssetItemUpdated', itemRow(p.item));
      reloadSoon('refreshQuickAccess', e.vaultId);
      reloadSoon('refreshExpiriesAndReminders', e.vaultId);
    },
    AssetItemDeleted: (p, e) => {
      call('onAssetItemDeleted', text(p.itemId), text(p.category));
      reloadSoon('refreshQuickAccess', e.vaultId);
    },
    AssetItemArchived: (p, e) => {
      call('onAssetItemArchived', text(p.itemId), text(p.category), Number(p.archivedAt));
      reloadSoon('refreshQuickAccess', e.vaultId);
    },
    AssetItemUnarchived: (p) => call('onAssetItemUnarchived', itemRow(p.item)),
    AssetItemsReplaced: (_p, e) => reloadAllItems(e.vaultId),
    SyncPullMerged: (_p, e) => reloadAllItems(e.vaultId),
    AssetPinned: (_p, e) => reloadSoon('refreshQuickAccess', e.vaultId),
    AssetUnpinned: (_p, e) => reloadSoon('refreshQuickAccess', e.vaultId),
    AssetRecentAccess: (_p, e) => reloadSoon('refreshQuickAccess', e.vaultId),
    SecureContactCreated: (p) => call('upsertContactInListState', { ...record(p.contact) }),
    SecureContactUpdated: (p) => call('upsertContactInListState', { ...record(p.contact) }),
    SecureContactTrustStateChanged: (_p, e) => call('resetAndLoadContactList', e.vaultId),
    SyncContactsMerged: (_p, e) => call('resetAndLoadContactList', e.vaultId),
    SecureContactDeleted: (p) => call('removeContactFromListState', text(p.contactId)),
    InboxMessageCreated: (p, e) => {
      call('upsertInboxMessageInState', { ...record(p.message) });
      call('refreshInboxPendingCount', e.vaultId);
    },
    InboxMessageStatusChanged: (p, e) => {
      call('patchInboxMessageListRowInState', text(p.messageId), { status: text(p.status) });
      call('refreshInboxPendingCount', e.vaultId);
    },
    InboxMessageOpened: (p, e) => {
      call('patchInboxMessageListRowInState', text(p.messageId), { status: 'opened' });
      call('refreshInboxPendingCount', e.vaultId);
    },
    InboxMessagesExpired: (p, e) => {
      for (const id of textList(p.messageIds)) call('removeInboxMessageFromState', id);
      call('refreshInboxPendingCount', e.vaultId);
    },
    SyncInboxMerged: (_p, e) => {
      call('refreshInboxPendingCount', e.vaultId);
      call('reloadInboxMessagesIfActive', e.vaultId);
    },
    LocalVaultIndexEntryCreated: () => call('refreshVaultProfiles'),
    LocalVaultIndexEntryUpdated: () => call('refreshVaultProfiles'),
    LocalVaultIndexEntryRemoved: () => call('refreshVaultProfiles'),
    VaultMetaUpdated: (p, e) => metadataChanged(e.vaultId, textList(p.changedFields)),
    VaultMetaSectionUpdated: (p, e) => metadataChanged(e.vaultId, [text(record(p.section).storeKey)]),
    SyncMetaSectionsMerged: (p, e) => metadataChanged(e.vaultId, textList(p.changedStoreKeys)),
    CategoryTemplateUpserted: (_p, e) => call('reloadCategoryTemplates', e.vaultId),
    SyncCategoryTemplatesMerged: (_p, e) => call('reloadCategoryTemplates', e.vaultId),
    TemplateDisplayPresetUpserted: (_p, e) => call('reloadCategoryTemplates', e.vaultId),
    SyncTemplateDisplayPresetsMerged: (_p, e) => call('reloadCategoryTemplates', e.vaultId),
    ReplicaDeviceUpserted: () => bump(replicaDevicesRevision),
    SyncReplicaDevicesMerged: () => bump(replicaDevicesRevision),
    ShareOutboxEntryCreated: () => bump(shareOutboxRevision),
    ShareOutboxEntryRevoked: () => bump(shareOutboxRevision),
    ShareOutboxEntryDispositionUpdated: () => bump(shareOutboxRevision),
    SyncShareOutboxMerged: () => bump(shareOutboxRevision),
    SyncCursorAdvanced: (p, e) => {
      if (e.vaultId === active) setLastSyncAt(finiteOrNull(p.lastSyncAt));
    },
    VaultSyncEnabled: (_p, e) => reloadLastSyncAt(e.vaultId),
    VaultSyncDisabled: (_p, e) => reloadLastSyncAt(e.vaultId),
    SyncTagsMerged: (_p, e) => tagChanged(e.vaultId, null),
    VaultTagCreated: (_p, e) => tagChanged(e.vaultId, null),
    VaultTagRenamed: (p, e) => tagChanged(e.vaultId, text(record(p.tag).id)),
    VaultTagDeleted: (p, e) => tagChanged(e.vaultId, text(p.tagId)),
    VaultTagAssigned: (p, e) => tagChanged(e.vaultId, text(p.tagId)),
    VaultTagUnassigned: (p, e) => tagChanged(e.vaultId, text(p.tagId)),
    VaultTagPinned: (p, e) => tagChanged(e.vaultId, text(p.tagId)),
    VaultTagUnpinned: (p, e) => tagChanged(e.vaultId, text(p.tagId)),
    ExpiryScheduleUpdated: (_p, e) => reloadSoon('refreshExpiriesAndReminders', e.vaultId),
    ExpiryScheduleDeleted: (_p, e) => reloadSoon('refreshExpiriesAndReminders', e.vaultId),
    // The engine holds the one session of every window: its lock is this page's lock.
    VaultLocked: (p, e) => sessionEnded(e.vaultId, text(p.reason) || 'lock'),
    VaultDeleted: (_p, e) => sessionEnded(e.vaultId, 'deleted'),
  };
  for (const type of CONTACT_PROFILE_TYPES) reactions[type] = invalidateContactProfileState;

  function applyVaultEventToStores(envelope: VaultEventEnvelope): void {
    const type = envelope.payload.type;
    const react = Object.prototype.hasOwnProperty.call(reactions, type) ? reactions[type] : undefined;
    if (!react) return;
    if (!DEVICE_WIDE_TYPES.has(type) && (active === null || envelope.vaultId !== active)) return;
    react(envelope.payload, envelope);
  }

  function stopVaultEventBridge(): void {
    unsubscribe?.();
    unsubscribe = null;
    soon.cancel();
    if (active !== null) {
      active = null;
      activeVaultId.set(null);
      setLastSyncAt(null);
    }
  }

  function startVaultEventBridge(vaultId: string): () => void {
    stopVaultEventBridge();
    active = vaultId;
    activeVaultId.set(vaultId);
    const remove = bus.subscribe(applyVaultEventToStores);
    unsubscribe = remove;
    reloadLastSyncAt(vaultId);
    return () => {
      // Undoes this start only: a later start owns the bridge now.
      if (unsubscribe === remove) stopVaultEventBridge();
    };
  }

  function endPageSession(reason: string): void {
    if (active !== null) sessionEnded(active, reason);
    else stopVaultEventBridge();
  }

  return {
    projectedEventTypes: Object.keys(reactions),
    tagsRevision: { subscribe: tagsRevision.subscribe },
    endPageSession,
    replicaDevicesRevision: { subscribe: replicaDevicesRevision.subscribe },
    shareOutboxRevision: { subscribe: shareOutboxRevision.subscribe },
    contactProfileRevision: { subscribe: contactProfileRevision.subscribe },
    lastSyncAt: { subscribe: lastSyncAt.subscribe },
    activeVaultId: { subscribe: activeVaultId.subscribe },
    getReplicaDevicesRevision: () => get(replicaDevicesRevision),
    getShareOutboxRevision: () => get(shareOutboxRevision),
    getContactProfileRevision: () => get(contactProfileRevision),
    getLastSyncAt: () => get(lastSyncAt),
    invalidateContactProfileState,
    applyVaultEventToStores,
    startVaultEventBridge,
    stopVaultEventBridge,
    registerProjectionTargets(target) {
      targets.add(target);
      return () => {
        targets.delete(target);
      };
    },
    setLastSyncReader(reader) {
      lastSyncReader = reader;
    },
  };
}

// The page's projection over the page's bus.
export const projection: VaultEventProjection = createVaultEventProjection(vaultEventBus);

export const {
  replicaDevicesRevision,
  shareOutboxRevision,
  contactProfileRevision,
  tagsRevision,
  endPageSession,
  lastSyncAt,
  activeVaultId,
  getReplicaDevicesRevision,
  getShareOutboxRevision,
  getContactProfileRevision,
  getLastSyncAt,
  invalidateContactProfileState,
  applyVaultEventToStores,
  startVaultEventBridge,
  stopVaultEventBridge,
  registerProjectionTargets,
  setLastSyncReader,
} = projection;
