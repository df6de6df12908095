// The engine commands the entry screens and the shell use, in one place. Every call goes through the
// bridge; the engine owns the vaults, the keys and the session.

import { invoke } from '$lib/bridge';

export type VaultKind = 'default' | 'password';

export interface VaultProfile {
  id: string;
  displayName: string;
  createdAt: number;
  keyDid?: string;
  vaultKind?: VaultKind;
  defaultVaultBiometricEnabled?: boolean;
}

export interface DeleteWarningFlags {
  syncEnabled?: boolean;
  cloudRegistered?: boolean;
  willReprovisionDefault?: boolean;
}

export interface SessionState {
  unlocked: boolean;
  vaultId: string | null;
  displayName: string | null;
}

// What creating a vault hands back; the recovery kit is shown once, right after creation.
export interface CreatedVault {
  vaultId: string;
  displayName?: string;
  recoveryKit?: { fileName?: string; text?: string; contentsBase64?: string } | null;
}

export const COMMANDS = {
  getVaultProfiles: 'vaults.getVaultProfiles',
  healLocalVaultIndex: 'vaults.healLocalVaultIndexFromHostVaultFiles',
  pruneUnreadableLocalVaultIndexEntries: 'vaults.pruneUnreadableLocalVaultIndexEntries',
  initVaultRegistry: 'vaults.initVaultRegistry',
  markVaultStorageBootDone: 'vaults.markVaultStorageBootDone',
  renameLocalVaultDisplayName: 'vaults.renameLocalVaultDisplayName',
  ensureDefaultVaultProvision: 'vaults.ensureDefaultVaultProvision',
  openDefaultVault: 'vaults.openDefaultVault',
  deleteLocalVault: 'vaults.deleteLocalVault',
  getLocalDeleteWarningFlags: 'vaults.getLocalDeleteWarningFlags',
  clearLocalVaultInstallStorage: 'vaults.clearLocalVaultInstallStorage',
  enrollReplicaFromRecoveryKit: 'vaults.enrollThresholdReplicaFromRecoveryKit',
  sessionState: 'session.getState',
  unlockWithPassword: 'session.unlockWithPassword',
  createVaultWithPassword: 'session.createVaultWithPassword',
  lock: 'session.lock',
  touchActivity: 'session.touchActivity',
} as const;

export const getVaultProfiles = () => invoke<VaultProfile[]>(COMMANDS.getVaultProfiles);
export const healLocalVaultIndex = () => invoke<unknown>(COMMANDS.healLocalVaultIndex);
export const pruneUnreadableLocalVaultIndexEntries = () => invoke<number>(COMMANDS.pruneUnreadableLocalVaultIndexEntries);
export const initVaultRegistry = () => invoke<unknown>(COMMANDS.initVaultRegistry);
export const markVaultStorageBootDone = () => invoke<unknown>(COMMANDS.markVaultStorageBootDone);
export const renameLocalVaultDisplayName = (vaultId: string, name: string) =>
  invoke<string>(COMMANDS.renameLocalVaultDisplayName, { vaultId, name });
export const ensureDefaultVaultProvision = (url: string) =>
  invoke<unknown>(COMMANDS.ensureDefaultVaultProvision, { url });
export const openDefaultVault = (vaultId: string) => invoke<unknown>(COMMANDS.openDefaultVault, { vaultId });
export const deleteLocalVault = (vaultId: string) => invoke<unknown>(COMMANDS.deleteLocalVault, { vaultId });
export const getLocalDeleteWarningFlags = (vaultId: string) =>
  invoke<DeleteWarningFlags>(COMMANDS.getLocalDeleteWarningFlags, { vaultId });
export const clearLocalVaultInstallStorage = () => invoke<unknown>(COMMANDS.clearLocalVaultInstallStorage);
export const enrollReplicaFromRecoveryKit = (kitText: string, password: string) =>
  invoke<{ vaultId: string }>(COMMANDS.enrollReplicaFromRecoveryKit, { kit: kitText, password });
export const getSessionState = () => invoke<SessionState>(COMMANDS.sessionState);
export const unlockWithPassword = (vaultId: string, password: string) =>
  invoke<unknown>(COMMANDS.unlockWithPassword, { vaultId, password });
export const createVaultWithPassword = (displayName: string, password: string) =>
  invoke<CreatedVault>(COMMANDS.createVaultWithPassword, { displayName, password });
export const lockVault = (reason: 'user' | 'idle' | 'unload' = 'user') => invoke<unknown>(COMMANDS.lock, { reason });
export const touchActivity = () => invoke<unknown>(COMMANDS.touchActivity);
