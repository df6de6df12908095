// The sections this page draws itself, by section id; hosted sections come from hosted_sections.ts.
import type { Component } from 'svelte';
import DeleteVaultSection from './DeleteVaultSection.svelte';
import DesktopUpdateSection from './DesktopUpdateSection.svelte';
import DeviceSyncSection from './DeviceSyncSection.svelte';
import DisplaySection from './DisplaySection.svelte';
import FeatureControlsSection from './FeatureControlsSection.svelte';
import GettingStartedSection from './GettingStartedSection.svelte';
import NativeMenuSection from './NativeMenuSection.svelte';
import PermissionsSection from './PermissionsSection.svelte';
import PlatformEnhancementsSection from './PlatformEnhancementsSection.svelte';
import PreviewFeaturesSection from './PreviewFeaturesSection.svelte';
import SecurityActivityLogSection from './SecurityActivityLogSection.svelte';
import ShortcutsSection from './ShortcutsSection.svelte';
import StorageSection from './StorageSection.svelte';
import SyncSection from './SyncSection.svelte';
import TemplatesSection from './TemplatesSection.svelte';
import TrashSection from './TrashSection.svelte';

export const OWN_SETTINGS_SECTIONS: Readonly<Record<string, Component<{ vaultCanWrite: boolean }>>> = {
  display: DisplaySection,
  gettingStarted: GettingStartedSection,
  templates: TemplatesSection,
  permissions: PermissionsSection,
  featureControls: FeatureControlsSection,
  previewFeatures: PreviewFeaturesSection,
  shortcuts: ShortcutsSection,
  desktopUpdate: DesktopUpdateSection,
  nativeMenu: NativeMenuSection,
  platformEnhancements: PlatformEnhancementsSection,
  sync: SyncSection,
  deviceSync: DeviceSyncSection,
  trash: TrashSection,
  storage: StorageSection,
  activityLog: SecurityActivityLogSection,
  deleteVault: DeleteVaultSection,
};
