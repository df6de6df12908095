// Sections drawn by feature modules, loaded on demand by section id. One line per section: a missing
// entry (or a module that fails to load) leaves the section's place empty.
import type { Component } from 'svelte';

type SectionModule = { default: Component<Record<string, never>> };

export const HOSTED_SETTINGS_SECTIONS: Readonly<Record<string, () => Promise<SectionModule>>> = {
  tags: () => import('$lib/tags/TagsSettingsSection.svelte') as Promise<SectionModule>,
  tagSuggestions: () => import('$lib/tags/TagSuggestionsSettingsSection.svelte') as Promise<SectionModule>,
  quickAccess: () => import('$lib/quick_access/QuickAccessSettingsSection.svelte') as Promise<SectionModule>,
  identity: () => import('$lib/security/IdentitySection.svelte') as Promise<SectionModule>,
  lock: () => import('$lib/security/LockSection.svelte') as Promise<SectionModule>,
  biometric: () => import('$lib/security/BiometricSection.svelte') as Promise<SectionModule>,
  screenCapture: () => import('$lib/security/ScreenCaptureSection.svelte') as Promise<SectionModule>,
  travelMode: () => import('$lib/security/TravelModeSettingsSection.svelte') as Promise<SectionModule>,
  duressPin: () => import('$lib/security/DuressPinSettingsSection.svelte') as Promise<SectionModule>,
  masterPassword: () => import('$lib/security/MasterPasswordSection.svelte') as Promise<SectionModule>,
  recoveryKit: () => import('$lib/security/RecoveryKitSection.svelte') as Promise<SectionModule>,
  backup: () => import('$lib/security/BackupSection.svelte') as Promise<SectionModule>,
  enrolledDevices: () => import('$lib/replica/EnrolledDevicesSection.svelte') as Promise<SectionModule>,
  health: () => import('$lib/tools/VaultHealthSettingsSection.svelte') as Promise<SectionModule>,
  duplicateWarnings: () => import('$lib/tools/DuplicateWarningsSettingsSection.svelte') as Promise<SectionModule>,
  expiryReminders: () => import('$lib/tools/ExpiryRemindersSettingsSection.svelte') as Promise<SectionModule>,
  import: () => import('$lib/imports/CsvImportSettingsSection.svelte') as Promise<SectionModule>,
  microApps: () => import('$lib/microapps/MicroAppsSettingsSection.svelte') as Promise<SectionModule>,
  legacyEmergency: () => import('$lib/legacy/LegacyEmergencySection.svelte') as Promise<SectionModule>,
  sharingOutbox: () => import('$lib/sharing/ShareOutboxDashboard.svelte') as Promise<SectionModule>,
  profile: () => import('$lib/profile/ContactProfileSettingsSection.svelte') as Promise<SectionModule>,
};

export async function loadHostedSettingsSection(id: string): Promise<SectionModule['default'] | null> {
  const load = HOSTED_SETTINGS_SECTIONS[id];
  if (!load) return null;
  try {
    return (await load()).default;
  } catch {
    return null;
  }
}
