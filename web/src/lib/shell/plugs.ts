// Where the parts of the vault chrome that other modules own plug in. Each is absent (null or empty)
// until its owner sets it, and the chrome then simply leaves that part out.

import type { Component } from 'svelte';
import { writable } from 'svelte/store';
import type { MicroAppRoute, ProgramRowCounts } from './nav';

type Loader = () => Promise<{ default: Component<Record<string, never>> }>;

// The travel-mode banner, loaded on demand while the feature travelMode is on.
export const travelModeBannerLoader = writable<Loader | null>(null);

export interface GlobalSearchPlug {
  // The overlay, loaded on demand; it gets the open flag, its closing and the chrome's lock.
  loadOverlay: () => Promise<{ default: Component<{ open: boolean; onClose: () => void; onLock: () => void }> }>;
  // The app bar's inline trigger.
  Trigger: Component<{ onOpen: () => void }>;
}
export const globalSearchPlug = writable<GlobalSearchPlug | null>(null);

// The pending inbox count of the unlocked vault; null while nobody counts.
export const pendingInboxCount = writable<number | null>(null);

export interface CloudSyncPlug {
  // Whether cloud sync is on for the vault; re-read on every path change and sync switch event.
  readEnabled: (vaultId: string) => Promise<boolean>;
}
export const cloudSyncPlug = writable<CloudSyncPlug | null>(null);
// A cloud sync pass is in progress.
export const cloudSyncRunning = writable(false);

// Routes of the installed micro-apps (development and staging builds only).
export const microAppRoutes = writable<MicroAppRoute[]>([]);

// The issuer-registry and verifier-slice counts of the unlocked vault; null until loaded.
export const programRowCounts = writable<ProgramRowCounts | null>(null);

// Sheets that belong to no single page because several places open them (the LAN and peer-to-peer
// sync host sheets, the merge notices panel and summary, the micro-app install consent). Their owners
// add a loader under their own key; the vault layout keeps each mounted while the vault is unlocked,
// so an open sheet survives navigation.
export const vaultLayoutSheets = writable<Readonly<Record<string, Loader>>>({});

export type VaultLayoutSheetLoader = Loader;

// Plugs one sheet into the vault layout under `key` (plugging the same key again replaces its loader).
// The sheet takes no props: it reads and closes its own open state. The returned function unplugs it,
// and only while it is still the loader under that key, so a later owner's sheet stays.
export function plugVaultLayoutSheet(key: string, loader: VaultLayoutSheetLoader): () => void {
  vaultLayoutSheets.update((sheets) => ({ ...sheets, [key]: loader }));
  return () =>
    vaultLayoutSheets.update((sheets) => {
      if (sheets[key] !== loader) return sheets;
      const { [key]: _unplugged, ...rest } = sheets;
      return rest;
    });
}
