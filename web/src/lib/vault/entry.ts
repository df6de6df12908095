// Presentation rules of the entry screens: picker order and selection, what the unlock screen shows,
// and the post-unlock return path.

import { pendingFileRouteIn } from '$lib/intents/routes';
import type { VaultProfile } from './engine';
import { microAppRoutePath, readMicroAppInstallHintFromQuery, stashMicroAppInstallHint } from '$lib/settings/micro-app-hint';

export type EntryMode = 'unlock' | 'create' | 'replica';

export const ENTRY_ROUTES: Record<EntryMode, string> = { unlock: '/unlock', create: '/create', replica: '/link' };

export const LAST_VAULT_KEY = 'obx:lastVaultId';
export const POST_UNLOCK_RETURN_KEY = 'obx:postUnlockReturn';
export const REPROVISION_FORCE_DASHBOARD_KEY = 'obx:reprovisionForceDashboard';

// Paths that never become the post-unlock return.
const NO_RETURN_PATHS = new Set(['/unlock', '/create', '/link', '/restore/replica', '/restore/backup', '/receive']);

export interface SessionStorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The last-unlocked vault first, then the others oldest first.
export function orderVaultList(profiles: readonly VaultProfile[], lastVaultId: string | null): VaultProfile[] {
  const rest = profiles
    .map((profile, index) => ({ profile, index }))
    .filter(({ profile }) => profile.id !== lastVaultId)
    .sort((a, b) => a.profile.createdAt - b.profile.createdAt || a.index - b.index)
    .map(({ profile }) => profile);
  const last = lastVaultId ? profiles.find((p) => p.id === lastVaultId) : undefined;
  return last ? [last, ...rest] : rest;
}

// The selection survives a list change while its vault is still listed.
export function keepSelection(list: readonly VaultProfile[], selectedId: string | null): string | null {
  if (selectedId && list.some((p) => p.id === selectedId)) return selectedId;
  return list[0]?.id ?? null;
}

export interface UnlockView {
  passwordless: boolean;
  biometricRequired: boolean;
  openWithoutPassword: boolean;
  passwordFieldShown: boolean;
}

// A vault without a kind is a password vault. Biometric protection needs a platform authenticator,
// which this program does not offer. Linking asks for nothing: the engine cannot link a device yet.
export function unlockView(mode: EntryMode, vaults: readonly VaultProfile[], selected: VaultProfile | null): UnlockView {
  const passwordless = mode === 'unlock' && selected?.vaultKind === 'default';
  const biometricRequired = passwordless && selected?.defaultVaultBiometricEnabled === true;
  return {
    passwordless,
    biometricRequired,
    openWithoutPassword: passwordless && !biometricRequired,
    passwordFieldShown: mode === 'create' || mode === 'replica' || (mode === 'unlock' && vaults.length > 0 && !passwordless),
  };
}

export function isDefaultVaultProvisionExcludedPath(path: string): boolean {
  return path === '/create' || path === '/link' || path === '/recover' || path.startsWith('/restore/');
}

export function stashPostUnlockReturn(storage: SessionStorageLike, path: string, search: string): void {
  if (NO_RETURN_PATHS.has(path)) return;
  try {
    storage.setItem(POST_UNLOCK_RETURN_KEY, path + search);
  } catch {
    // Without session storage the user lands on the dashboard.
  }
}

export function consumePostUnlockReturn(storage: SessionStorageLike): string | null {
  try {
    const value = storage.getItem(POST_UNLOCK_RETURN_KEY);
    storage.removeItem(POST_UNLOCK_RETURN_KEY);
    return value && value.startsWith('/') && !value.startsWith('//') ? value : null;
  } catch {
    return null;
  }
}

// Where to go once a vault is unlocked: a file opened from the desktop waits for its page first (its
// page takes the stash, so later unlocks go on as usual); then a reminder's route; a re-created default
// vault goes to the dashboard (dropping a stored return), else the stored return, else the dashboard.
export function postUnlockRoute(storage: SessionStorageLike, takeNotificationRoute: () => string | null = () => null): string {
  const fileRoute = pendingFileRouteIn(storage);
  if (fileRoute) return fileRoute;
  const reminderRoute = takeNotificationRoute();
  if (reminderRoute) return reminderRoute;
  try {
    if (storage.getItem(REPROVISION_FORCE_DASHBOARD_KEY) === '1') {
      storage.removeItem(REPROVISION_FORCE_DASHBOARD_KEY);
      storage.removeItem(POST_UNLOCK_RETURN_KEY);
      return '/dashboard';
    }
  } catch {
    return '/dashboard';
  }
  const back = consumePostUnlockReturn(storage);
  if (!back) return '/dashboard';
  // A micro-app install link: its hint waits in session storage for the vault layout's installer,
  // and the app's own route opens.
  const query = back.indexOf('?');
  const hint = query < 0 ? null : readMicroAppInstallHintFromQuery(new URLSearchParams(back.slice(query + 1)));
  if (!hint) return back;
  stashMicroAppInstallHint(hint, storage);
  return microAppRoutePath(hint.requiredMicroAppId, hint.sessionRef);
}

// How a failure reads lives in one place for the whole page.
export { errorCodeOf, errorKeyOf, errorMessageOf, failureTextOf, isIncorrectPassword } from '$lib/errors';
