// The sections this page draws itself, by section id; hosted sections come from hosted_sections.ts.
import type { Component } from 'svelte';
import DesktopUpdateSection from './DesktopUpdateSection.svelte';
import DisplaySection from './DisplaySection.svelte';
import FeatureControlsSection from './FeatureControlsSection.svelte';
import NativeMenuSection from './NativeMenuSection.svelte';
import PermissionsSection from './PermissionsSection.svelte';
import PlatformEnhancementsSection from './PlatformEnhancementsSection.svelte';
import PreviewFeaturesSection from './PreviewFeaturesSection.svelte';
import ShortcutsSection from './ShortcutsSection.svelte';
import TemplatesSection from './TemplatesSection.svelte';

export const OWN_SETTINGS_SECTIONS: Readonly<Record<string, Component<{ vaultCanWrite: boolean }>>> = {
  display: DisplaySection,
  templates: TemplatesSection,
  permissions: PermissionsSection,
  featureControls: FeatureControlsSection,
  previewFeatures: PreviewFeaturesSection,
  shortcuts: ShortcutsSection,
  desktopUpdate: DesktopUpdateSection,
  nativeMenu: NativeMenuSection,
  platformEnhancements: PlatformEnhancementsSection,
};
