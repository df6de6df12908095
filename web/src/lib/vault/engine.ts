// The engine commands the entry screens and the shell use, in one place. Every call goes through the
// bridge; the engine owns the vaults, the keys and the session.

import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';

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
  autoLockWarningVisible?: boolean;
  autoLockWarningSeconds?: number;
  // A vault was just created (or its password changed) and its recovery kit waits to be saved.
  recoveryKitPending?: boolean;
}

// What every command that opens a session answers: the vault and the new session state.
export interface SessionOpened {
  vaultId: string;
  displayName: string;
  session: SessionState;
}

export interface ProvisionedVault {
  vaultId: string;
  displayName: string;
  keyDid?: string;
}

export interface OpenedVault extends SessionOpened {
  keyDid?: string;
}

export interface CreatedVault extends SessionOpened {
  deviceBindingMethod?: string;
  deviceBindingStrength?: 'secure' | 'degraded';
}

export interface RecoveryKitFile {
  vaultId: string;
  fileName: string;
  kitB64: string;
  // The kit of a new split after a password change: the earlier kit no longer works.
  replacesEarlierKit?: boolean;
}

export interface BindingMethod {
  method: string;
  strength: 'secure' | 'degraded';
}

// Every name the page sends is listed once in bridge-calls.json, which the program's grant test reads.
export const COMMANDS = BRIDGE_CALLS.engine;

export const getVaultProfiles = () => invoke<VaultProfile[]>(COMMANDS.getVaultProfiles);
export const renameLocalVaultDisplayName = (vaultId: string, name: string) =>
  invoke<string>(COMMANDS.renameLocalVaultDisplayName, { vaultId, name });
// The created (and opened) default vault, or null when a vault already exists or the page never provisions.
export const ensureDefaultVaultProvision = (url: string) =>
  invoke<OpenedVault | null>(COMMANDS.ensureDefaultVaultProvision, { url });
// "blocked": another window holds the vault; the caller locks again.
export const openDefaultVault = (vaultId: string) =>
  invoke<OpenedVault & { result: 'ok' | 'blocked' }>(COMMANDS.openDefaultVault, { vaultId });
export const deleteLocalVault = (vaultId: string) =>
  invoke<{ wasActive: boolean; reprovisioned: ProvisionedVault | null }>(COMMANDS.deleteLocalVault, { vaultId });
export const getLocalDeleteWarningFlags = (vaultId: string) =>
  invoke<DeleteWarningFlags>(COMMANDS.getLocalDeleteWarningFlags, { vaultId });
export const clearLocalVaultInstallStorage = () => invoke<unknown>(COMMANDS.clearLocalVaultInstallStorage);
export const getSessionState = () => invoke<SessionState>(COMMANDS.sessionState);
export const unlockWithPassword = (vaultId: string, masterPassword: string) =>
  invoke<SessionOpened>(COMMANDS.unlockWithPassword, { vaultId, masterPassword });
export const createVaultWithPassword = (displayName: string, masterPassword: string) =>
  invoke<CreatedVault>(COMMANDS.createVaultWithPassword, { displayName, masterPassword });
export const resolveShareDevBindingMethod = () => invoke<BindingMethod>(COMMANDS.resolveShareDevBindingMethod);
export const buildRecoveryKitBytes = () => invoke<RecoveryKitFile>(COMMANDS.buildRecoveryKitBytes);
export const acknowledgeRecoveryKit = () => invoke<SessionState>(COMMANDS.acknowledgeRecoveryKit);
// The lock a user asks for; the engine records the reason "user".
export const lockVault = () => invoke<SessionState>(COMMANDS.lock);
export const touchActivity = () => invoke<unknown>(COMMANDS.touchActivity);
// The page going away: secrets cleared at once, then locked (reason "unload"). The host also locks
// when the window's page goes, in case this message never leaves the page.
export const lockOnPageHide = () => invoke<unknown>(COMMANDS.lockOnPageHide);

// Linking this device to a vault of another device, and resetting a forgotten password.
export interface ReplicaEnrolled extends SessionOpened {
  isNewReplica: boolean;
}
export interface RecoveryKitSummary {
  displayName: string;
  keyDid: string | null;
  polynomialVersion: number;
}
export const inspectRecoveryKit = (kitB64: string) => invoke<RecoveryKitSummary>(COMMANDS.inspectRecoveryKit, { kitB64 });
export const enrollFromRecoveryKit = (kitB64: string, masterPassword: string, displayName: string) =>
  invoke<ReplicaEnrolled>(COMMANDS.enrollFromRecoveryKit, { kitB64, masterPassword, displayName });
export const enrollFromSetupLink = (link: string, masterPassword: string, displayName: string) =>
  invoke<ReplicaEnrolled>(COMMANDS.enrollFromSetupLink, { link, masterPassword, displayName });
export const enrollFromSetupCode = (cbfBoxBytesB64: string, expiresAt: number | null, masterPassword: string, displayName: string) =>
  invoke<ReplicaEnrolled>(COMMANDS.enrollFromSetupCode, {
    cbfBoxBytesB64,
    ...(expiresAt === null ? {} : { expiresAt }),
    masterPassword,
    displayName,
  });
export interface ReplicaHandoffOpened extends SessionOpened {
  existingVault: boolean;
}
// An older password vault from its hand-off link: the link's fields, the name given here, the password.
export const unlockFromReplicaHandoff = (args: {
  keyDid: string;
  saltHex: string;
  displayName: string;
  syncEnabled: boolean;
  masterPassword: string;
  expiresAt: number | null;
}) => {
  const { expiresAt, ...rest } = args;
  return invoke<ReplicaHandoffOpened>(COMMANDS.unlockFromReplicaHandoff, expiresAt === null ? rest : { ...rest, expiresAt });
};
// The enrolment sheet: the unlocked vault's enrolment link, rebuilt from its master password.
export const buildReplicaEnrollLink = (masterPassword: string, origin?: string) =>
  invoke<{ link: string }>(COMMANDS.buildReplicaEnrollLink, origin ? { masterPassword, origin } : { masterPassword });
// Opens the vault with this device's share and the kit, sets the new password and keeps the new kit
// for the kit sheet.
export const resetPasswordWithKit = (vaultId: string, kitB64: string, newPassword: string) =>
  invoke<SessionOpened & { recoveryKitPending: boolean }>(COMMANDS.resetPasswordWithKit, { vaultId, kitB64, newPassword });
