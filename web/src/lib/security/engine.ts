// The engine commands of the security and recovery settings. The engine answers what the sections
// show of a vault (identity, kind, flags, counters); keys and ciphertexts never reach the page.

import { get } from 'svelte/store';
import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import { session } from '$lib/vault/session';

export interface SecurityOverview {
  vaultId: string;
  hasMetadata: boolean;
  keyDid: string | null;
  displayName: string | null;
  vaultKind: 'default' | 'password' | null;
  isThresholdVault: boolean;
  canUnlockWithoutPassword: boolean;
  deviceBindingMethod: 'webauthn-prf' | 'native-biometric' | 'software-local' | null;
  defaultVaultBiometricEnabled: boolean;
  polynomialVersion: number;
  fastUnlock: { supported: boolean; enabled: boolean; usable: boolean; renewalAt: number | null; days: number };
  canWrite: boolean;
}

export interface DuressView {
  enabled: boolean;
  configured: boolean;
  decoyVaultId: string | null;
  decoyDisplayName: string | null;
}

export type TravelFilterMode = 'hide_categories' | 'hide_tags' | 'decoy_list';

export interface TravelSettings {
  enabled: boolean;
  filterMode: TravelFilterMode;
  hiddenCategories: string[];
  hiddenTagIds: string[];
  decoyItemIds: string[];
  geofenceAutoEnable: boolean;
  geofenceCenterLat?: number;
  geofenceCenterLng?: number;
  geofenceRadiusMeters?: number;
}

export const activeVaultId = (): string | null => get(session).vaultId;

export const readSecurityOverview = (vaultId: string) =>
  invoke<SecurityOverview>(COMMANDS.getSecurityOverview, { vaultId });
export const enableDefaultVaultMasterPassword = (vaultId: string, masterPassword: string, confirmPassword: string) =>
  invoke<{ recoveryKitPending: boolean }>(COMMANDS.enableDefaultVaultMasterPassword, {
    vaultId,
    masterPassword,
    confirmPassword,
  });
export const changeMasterPassword = (vaultId: string, currentPassword: string, newPassword: string) =>
  invoke<{ hadBiometricFastUnlock: boolean; legacyPlanNeedsReview: boolean; recoveryKitPending: boolean }>(
    COMMANDS.changeMasterPassword,
    { vaultId, currentPassword, newPassword },
  );
export const isWeakPassword = (password: string) => invoke<boolean>(COMMANDS.isWeakPassword, { password });
export const exportRecoveryKit = (vaultId: string, masterPassword: string) =>
  invoke<{ fileName: string; kitB64: string }>(COMMANDS.exportRecoveryKit, { vaultId, masterPassword });
export const revokeFastUnlockEverywhere = (vaultId: string, masterPassword: string) =>
  invoke<{ revocationEpoch: number }>(COMMANDS.revokeFastUnlockEverywhere, { vaultId, masterPassword });
export const readDuressView = (vaultId: string) => invoke<DuressView>(COMMANDS.getDuressPinSettings, { vaultId });
export const setUpDuressPin = (args: {
  vaultId: string;
  masterPassword: string;
  duressPin: string;
  confirmDuressPin: string;
  createDecoy: boolean;
  decoyDisplayName: string;
}) => invoke<DuressView>(COMMANDS.setUpDuressPin, args);
export const changeDuressPin = (args: {
  vaultId: string;
  masterPassword: string;
  oldDuressPin: string;
  newDuressPin: string;
  confirmDuressPin: string;
}) => invoke<DuressView>(COMMANDS.changeDuressPin, args);
export const disableDuressPin = (vaultId: string, masterPassword: string) =>
  invoke<DuressView>(COMMANDS.disableDuressPin, { vaultId, masterPassword });
export const readTravelSettings = () => invoke<TravelSettings | null>(COMMANDS.getTravelModeSettings);
export const updateTravelPrefs = (patch: Record<string, unknown>) =>
  invoke<TravelSettings | null>(COMMANDS.updateTravelPrefs, { patch });

// What the decoy picker shows of a record; title and category are null for a chosen record that is
// no longer listed.
export interface DecoyPickerRow {
  id: string;
  title: string | null;
  category: string | null;
}
export const readTravelDecoyItems = () => invoke<DecoyPickerRow[] | null>(COMMANDS.getTravelDecoyItems);
export const searchTravelDecoyCandidates = (query: string) =>
  invoke<DecoyPickerRow[] | null>(COMMANDS.searchTravelDecoyCandidates, { query });

export interface NotificationPrefs {
  expiryNotificationsEnabled: boolean;
  backupNotificationsEnabled: boolean;
  expiryNotificationsPermissionState: string;
}
export const readNotificationPrefs = () => invoke<NotificationPrefs>(COMMANDS.readExpiryNotificationPrefs);
export const setBackupNotificationsEnabled = (enabled: boolean) =>
  invoke<NotificationPrefs>(COMMANDS.setBackupNotificationsEnabled, { enabled });
