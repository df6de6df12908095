import { describe, expect, it } from 'vitest';
import type { VaultProfile } from './engine';
import {
  consumePostUnlockReturn,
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
    ['link asks for the master password', ['replica', [vault('d', 1, { vaultKind: 'default' })], vault('d', 1, { vaultKind: 'default' })], { passwordless: false, passwordFieldShown: true }],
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

  it('a micro-app install link stashes its hint and opens the app route with its session reference', () => {
    const storage = memoryStorage({ [POST_UNLOCK_RETURN_KEY]: '/dashboard?microAppInstall=notes-app&s=abc' });
    expect(postUnlockRoute(storage)).toBe('/apps/notes-app?s=abc');
    expect(JSON.parse(storage.data.get('obx:pendingMicroAppInstallHint') ?? 'null')).toEqual({
      requiredMicroAppId: 'notes-app',
      sessionRef: 'abc',
    });
    const plain = memoryStorage({ [POST_UNLOCK_RETURN_KEY]: '/dashboard?microAppInstall=notes-app&catalogUrl=http%3A%2F%2Fx' });
    expect(postUnlockRoute(plain)).toBe('/dashboard?microAppInstall=notes-app&catalogUrl=http%3A%2F%2Fx');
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
