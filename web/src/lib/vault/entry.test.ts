import { describe, expect, it } from 'vitest';
import type { VaultProfile } from './engine';
import {
  consumePostUnlockReturn,
  errorKeyOf,
  errorMessageOf,
  failureTextOf,
  isDefaultVaultProvisionExcludedPath,
  keepSelection,
  orderVaultList,
  POST_UNLOCK_RETURN_KEY,
  postUnlockRoute,
  REPROVISION_FORCE_DASHBOARD_KEY,
  stashPostUnlockReturn,
  unlockView,
} from './entry';

const vault = (id: string, createdAt: number, extra: Partial<VaultProfile> = {}): VaultProfile => ({
  id,
  displayName: id,
  createdAt,
  ...extra,
});

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

describe('vault picker', () => {
  const oldest = vault('oldest', 100);
  const middle = vault('middle', 200);
  const newest = vault('newest', 300);

  it('lists the last-unlocked vault first, then the others oldest first', () => {
    const ids = (list: VaultProfile[]) => list.map((v) => v.id);
    expect(ids(orderVaultList([newest, oldest, middle], 'newest'))).toEqual(['newest', 'oldest', 'middle']);
    expect(ids(orderVaultList([newest, oldest, middle], null))).toEqual(['oldest', 'middle', 'newest']);
    expect(ids(orderVaultList([newest, oldest], 'gone'))).toEqual(['oldest', 'newest']);
    // Equal creation times keep the index order.
    expect(ids(orderVaultList([vault('b', 5), vault('a', 5)], null))).toEqual(['b', 'a']);
  });

  it('keeps the selection while its vault is listed, else takes the first', () => {
    const list = [oldest, middle];
    expect(keepSelection(list, 'middle')).toBe('middle');
    expect(keepSelection(list, 'removed')).toBe('oldest');
    expect(keepSelection(list, null)).toBe('oldest');
    expect(keepSelection([], 'middle')).toBeNull();
  });
});

describe('unlock view', () => {
  const cases: [string, Parameters<typeof unlockView>, Partial<ReturnType<typeof unlockView>>][] = [
    ['default vault opens without a password', ['unlock', [vault('d', 1, { vaultKind: 'default' })], vault('d', 1, { vaultKind: 'default' })], { openWithoutPassword: true, passwordFieldShown: false }],
    ['biometric default vault needs the authenticator', ['unlock', [vault('d', 1)], vault('d', 1, { vaultKind: 'default', defaultVaultBiometricEnabled: true })], { biometricRequired: true, openWithoutPassword: false, passwordFieldShown: false }],
    ['password vault asks for the password', ['unlock', [vault('p', 1, { vaultKind: 'password' })], vault('p', 1, { vaultKind: 'password' })], { passwordless: false, passwordFieldShown: true }],
    ['a vault without a kind is a password vault', ['unlock', [vault('p', 1)], vault('p', 1)], { passwordFieldShown: true }],
    ['no vaults: no password field', ['unlock', [], null], { passwordFieldShown: false }],
    ['create always asks', ['create', [], null], { passwordFieldShown: true }],
    ['link asks nothing while linking is not available', ['replica', [vault('d', 1, { vaultKind: 'default' })], vault('d', 1, { vaultKind: 'default' })], { passwordless: false, passwordFieldShown: false }],
  ];
  it.each(cases)('%s', (_name, args, expected) => {
    expect(unlockView(...args)).toMatchObject(expected);
  });
});

describe('post-unlock return', () => {
  it('stores vault paths with their query, never the entry paths', () => {
    const storage = memoryStorage();
    for (const path of ['/unlock', '/create', '/link', '/restore/replica', '/restore/backup', '/receive']) {
      stashPostUnlockReturn(storage, path, '?x=1');
      expect(storage.data.has(POST_UNLOCK_RETURN_KEY)).toBe(false);
    }
    stashPostUnlockReturn(storage, '/dashboard', '?tab=2');
    expect(consumePostUnlockReturn(storage)).toBe('/dashboard?tab=2');
    expect(consumePostUnlockReturn(storage)).toBeNull();
  });

  it('refuses stored values that are not a path of this origin', () => {
    for (const value of ['https://evil.example/', '//evil.example/x', 'dashboard']) {
      expect(consumePostUnlockReturn(memoryStorage({ [POST_UNLOCK_RETURN_KEY]: value }))).toBeNull();
    }
  });

  it('goes to the dashboard after a re-created default vault, dropping the stored return', () => {
    const storage = memoryStorage({ [POST_UNLOCK_RETURN_KEY]: '/contacts', [REPROVISION_FORCE_DASHBOARD_KEY]: '1' });
    expect(postUnlockRoute(storage)).toBe('/dashboard');
    expect(storage.data.size).toBe(0);
    expect(postUnlockRoute(memoryStorage({ [POST_UNLOCK_RETURN_KEY]: '/contacts' }))).toBe('/contacts');
    expect(postUnlockRoute(memoryStorage())).toBe('/dashboard');
  });
});

describe('errors', () => {
  it('turns any thrown value into one line', () => {
    expect(errorMessageOf(new Error('boom'))).toBe('boom');
    expect(errorMessageOf('Command x not found')).toBe('Command x not found');
    expect(errorMessageOf({ code: 'c', message: 'engine text' })).toBe('engine text');
    expect(errorMessageOf({ code: 'c', message: '  ' })).toBe('{"code":"c","message":"  "}');
    expect(errorMessageOf(undefined)).toBe('Something went wrong.');
    expect(errorMessageOf('')).toBe('Something went wrong.');
  });

  it('maps a wrong password, disk errors and anything that is not an engine error to catalogue keys', () => {
    expect(errorKeyOf({ code: 'incorrect_password', message: 'Falsches Passwort.' })).toBe('common.auth.incorrectPassword');
    expect(errorKeyOf({ message: 'Incorrect master password.' })).toBe('common.auth.incorrectPassword');
    expect(errorKeyOf('SQLite: disk I/O error')).toBe('home.provision.diskIoError');
    expect(errorKeyOf({ message: 'A vault with this name already exists on this device.' })).toBeNull();
    // The bridge's own texts never reach a screen.
    for (const raw of [
      'Command vaults.enrollThresholdReplicaFromRecoveryKit not allowed by ACL',
      'Command x not found',
      'invalid args `vaultId` for command `vaults.deleteLocalVault`: command vaults.deleteLocalVault missing required key vaultId',
      '/ipc/invoke answered 502',
      new TypeError('Failed to fetch'),
      undefined,
    ]) {
      expect(errorKeyOf(raw)).toBe('common.error.generic');
      expect(failureTextOf(raw, (key) => `<${key}>`)).toBe('<common.error.generic>');
    }
    expect(failureTextOf({ code: 'vault_name_invalid', message: 'Name zu lang.' }, (key) => key)).toBe('Name zu lang.');
  });
});

it('never provisions on the create, link, recover and restore pages', () => {
  for (const [path, excluded] of [
    ['/create', true],
    ['/link', true],
    ['/recover', true],
    ['/restore/backup', true],
    ['/restore/', true],
    ['/', false],
    ['/unlock', false],
    ['/created', false],
  ] as const) {
    expect(isDefaultVaultProvisionExcludedPath(path)).toBe(excluded);
  }
});
