import { describe, expect, it } from 'vitest';
import {
  createIntentRouter,
  fileBaseName,
  pendingOpenFileRoute,
  readOpenIntentBytes,
  routeForUrl,
  takeOpenIntentNotice,
  takeOpenIntentPath,
  vaultFileKindForName,
  withoutTrailingSlash,
  type IntentEnvironment,
} from './index';
import { postUnlockRoute } from '$lib/vault/entry';

class MemoryStorage {
  items = new Map<string, string>();
  quota = Infinity;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (value.length > this.quota) throw new DOMException('full', 'QuotaExceededError');
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const ORIGINS = { shareHost: 'vault.obx-vault.example', appHost: 'localhost' };
const SOUND_OFFER = 'sound-offer';

function environment(overrides: Partial<IntentEnvironment> = {}) {
  const storage = new MemoryStorage();
  const visited: string[] = [];
  const files = new Map<string, string>();
  let now = 0;
  const env: IntentEnvironment = {
    storage: () => storage,
    navigate: (route) => void visited.push(route),
    readFile: async (path) => files.get(path) ?? null,
    drain: async () => ({ urls: [], files: [] }),
    translate: (key, values) => `${key}:${values.count}`,
    origins: ORIGINS,
    isSoundSessionOffer: (m) => m === SOUND_OFFER,
    now: () => now,
    ...overrides,
  };
  return { env, storage, visited, files, tick: (ms: number) => (now += ms) };
}

describe('links to routes', () => {
  const cases: [string, string | null][] = [
    ['obx://receive/link/?m=abc', '/receive/link/?m=abc'],
    ['obx://?m=abc', '/?m=abc'],
    ['obx:///?m=abc', '/?m=abc'],
    ['obx://dashboard', '/dashboard/'],
    ['obx://assets/x?y=1#z', '/assets/x?y=1#z'],
    [`obx://?m=${SOUND_OFFER}`, null],
    [`obx://receive/link?m=${SOUND_OFFER}`, null],
    ['https://vault.obx-vault.example/receive/link?m=abc', '/receive/link?m=abc'],
    ['https://localhost/dashboard', '/dashboard'],
    ['https://evil.example/receive/link?m=abc', null],
    ['http://vault.obx-vault.example/dashboard', null],
    ['http://localhost:5173/assets?x=1', '/assets?x=1'],
    ['https://localhost:5173/assets', '/assets'],
    [`https://vault.obx-vault.example/?m=${SOUND_OFFER}`, null],
    ['file:///home/me/a.obxbackup', null],
    ['mailto:me@example.com', null],
    ['not a url', null],
  ];
  it.each(cases)('%s', (url, route) => {
    expect(routeForUrl(url, ORIGINS, (m) => m === SOUND_OFFER)).toBe(route);
  });

  it.each([
    ['/receive/link/?m=abc', '/receive/link?m=abc'],
    ['/', '/'],
    ['//', '/'],
    ['/?m=1', '/?m=1'],
    ['/a/#x', '/a#x'],
  ])('trailing slash of %s', (route, expected) => expect(withoutTrailingSlash(route)).toBe(expected));

  it('routes the first link that maps and ignores a foreign one before it', async () => {
    const { env, visited } = environment();
    const router = createIntentRouter(env);
    await router.handleOpenUrls(['https://evil.example/x', 'obx://receive/link/?q=1', 'obx://dashboard']);
    expect(visited).toEqual(['/receive/link?q=1']);
  });

  it('does not navigate twice for the same links arriving as an event and in the queue', async () => {
    const { env, visited, tick } = environment();
    const router = createIntentRouter(env);
    await router.handleOpenUrls(['obx://dashboard']);
    await router.handleOpenUrls(['obx://dashboard']);
    tick(5000);
    await router.handleOpenUrls(['obx://dashboard']);
    expect(visited).toEqual(['/dashboard', '/dashboard']);
  });

  it('asks the engine once per offer text and lets an offer link open nothing', async () => {
    const asked: string[] = [];
    const { env, visited } = environment({
      isSoundSessionOffer: async (m) => {
        asked.push(m);
        if (m === 'broken') throw new Error('engine gone');
        return m === SOUND_OFFER;
      },
    });
    const router = createIntentRouter(env);
    await router.handleOpenUrls([`obx://?m=${SOUND_OFFER}`, `https://vault.obx-vault.example/?m=${SOUND_OFFER}`]);
    expect(visited).toEqual([]);
    expect(asked).toEqual([SOUND_OFFER]);
    // An answer that fails leaves the link routing as any other.
    await router.handleOpenUrls(['obx://receive/link?m=broken']);
    expect(visited).toEqual(['/receive/link?m=broken']);
  });

  it('hands file links over as files when no link maps', async () => {
    const { env, storage } = environment();
    await createIntentRouter(env).handleOpenUrls(['https://evil.example/', 'file:///home/me/My%20Vault.obxbackup']);
    expect(storage.getItem('obx:pendingOpenObxbackupPath')).toBe('/home/me/My Vault.obxbackup');
  });
});

describe('file kinds', () => {
  it.each([
    ['C:\\x\\A.OBXBACKUP', 'obxbackup'],
    ['/home/me/b.obxshare', 'obxshare'],
    ['kit.ObxRecovery', 'obxrecovery'],
    ['x/y.obxlegacy', 'obxlegacy'],
    ['notes.txt', null],
    ['C:\\obxbackup\\plain', null],
    ['.obxbackup.txt', null],
  ])('%s is %s', (name, kind) => expect(vaultFileKindForName(name)).toBe(kind));

  it('names a file by the last segment of either separator', () => {
    expect(fileBaseName('C:\\x\\A.OBXBACKUP')).toBe('A.OBXBACKUP');
    expect(fileBaseName('/a/b/c.obxshare')).toBe('c.obxshare');
  });
});

describe('file intents', () => {
  it('stashes the first supported file, counts the other supported ones in the notice and routes once routing is on', async () => {
    const { env, storage, visited } = environment();
    const router = createIntentRouter(env);
    await router.handleOpenFiles([
      { path: 'C:\\x\\A.OBXBACKUP', contentsBase64: 'AAEC' },
      '/home/me/notes.txt',
      '/home/me/b.obxshare',
    ]);
    expect(storage.getItem('obx:pendingOpenObxbackupPath')).toBe('C:\\x\\A.OBXBACKUP');
    expect(storage.getItem('obx:pendingOpenObxbackupBytes')).toBe('AAEC');
    expect(storage.getItem('obx:pendingOpenObxsharePath')).toBeNull();
    expect(storage.getItem('obx:pendingOpenIntentNotice')).toBe('entry.openIntent.multipleFilesOne:1');
    expect(visited).toEqual([]);
    router.enableOpenIntentRouting();
    expect(visited).toEqual(['/restore/backup']);
    expect(takeOpenIntentNotice(env)).toBe('entry.openIntent.multipleFilesOne:1');
    expect(takeOpenIntentNotice(env)).toBeNull();
  });

  it.each([
    [2, 'entry.openIntent.multipleFilesMany:2'],
    [3, 'entry.openIntent.multipleFilesMany:3'],
  ])('%i other files give the plural notice', async (others, notice) => {
    const { env, storage } = environment();
    const files = ['/a.obxshare', ...Array.from({ length: others }, (_, i) => `/b${i}.obxbackup`)];
    await createIntentRouter(env).handleOpenFiles(files);
    expect(storage.getItem('obx:pendingOpenIntentNotice')).toBe(notice);
  });

  it('drops unsupported files silently', async () => {
    const { env, storage, visited } = environment();
    const router = createIntentRouter(env);
    router.enableOpenIntentRouting();
    await router.handleOpenFiles(['/a.txt', '/b.pdf']);
    expect(storage.items.size).toBe(0);
    expect(visited).toEqual([]);
  });

  it('an 8 MiB backup over the storage quota keeps its path and route; the consumer reads the bytes from the host', async () => {
    const { env, storage, visited, files } = environment();
    storage.quota = 5 * 1024 * 1024;
    const big = 'A'.repeat(Math.ceil((8 * 1024 * 1024 * 4) / 3));
    files.set('/home/me/big.obxbackup', big);
    const router = createIntentRouter(env);
    router.enableOpenIntentRouting();
    await router.handleOpenFiles(['/home/me/big.obxbackup']);
    expect(storage.getItem('obx:pendingOpenObxbackupPath')).toBe('/home/me/big.obxbackup');
    expect(storage.getItem('obx:pendingOpenObxbackupBytes')).toBeNull();
    expect(visited).toEqual(['/restore/backup']);
    const bytes = await readOpenIntentBytes(env, 'obxbackup');
    expect(bytes?.length).toBe(Math.floor((big.length * 3) / 4));
  });

  it('drains the queue: links first, then the queue files, then file links', async () => {
    const { env, storage, visited } = environment({
      drain: async () => ({ urls: ['obx://dashboard', 'file:///tmp/k.obxrecovery'], files: [{ path: '/tmp/s.obxshare' }] }),
    });
    const router = createIntentRouter(env);
    router.enableOpenIntentRouting();
    await router.drainPendingOpenIntents();
    expect(visited).toEqual(['/dashboard', '/receive/file']);
    expect(storage.getItem('obx:pendingOpenObxsharePath')).toBe('/tmp/s.obxshare');
    expect(storage.getItem('obx:pendingOpenIntentNotice')).toBe('entry.openIntent.multipleFilesOne:1');
  });

  it('a failed drain changes nothing', async () => {
    const { env, visited } = environment({ drain: () => Promise.reject(new Error('gone')) });
    await createIntentRouter(env).drainPendingOpenIntents();
    expect(visited).toEqual([]);
  });
});

describe('the pending route and taking the stash', () => {
  const cases: [Record<string, string>, string | null][] = [
    [{}, null],
    [{ 'obx:pendingOpenFileRoute': '/receive/file', 'obx:pendingOpenObxbackupPath': '/a' }, '/receive/file'],
    [{ 'obx:pendingOpenObxlegacyPath': '/l', 'obx:pendingOpenObxsharePath': '/s' }, '/receive/file'],
    [{ 'obx:pendingOpenObxrecoveryBytes': 'AA', 'obx:pendingOpenObxlegacyPath': '/l' }, '/link'],
    [{ 'obx:pendingOpenObxlegacyPath': '/l' }, '/legacy/import'],
    [{ 'obx:pendingOpenObxbackupBytes': 'AA', 'obx:pendingOpenObxsharePath': '/s' }, '/restore/backup'],
  ];
  it.each(cases)('%o routes to %s', (stored, route) => {
    const { env, storage } = environment();
    for (const [key, value] of Object.entries(stored)) storage.setItem(key, value);
    expect(pendingOpenFileRoute(env)).toBe(route);
  });

  it('taking a kind removes its path, its bytes and the route only when it points at that kind', () => {
    const { env, storage } = environment();
    storage.setItem('obx:pendingOpenObxbackupPath', '/a.obxbackup');
    storage.setItem('obx:pendingOpenObxbackupBytes', 'AA');
    storage.setItem('obx:pendingOpenObxsharePath', '/b.obxshare');
    storage.setItem('obx:pendingOpenFileRoute', '/receive/file');
    expect(takeOpenIntentPath(env, 'obxbackup')).toBe('/a.obxbackup');
    expect(storage.getItem('obx:pendingOpenFileRoute')).toBe('/receive/file');
    expect(takeOpenIntentPath(env, 'obxshare')).toBe('/b.obxshare');
    expect([...storage.items.keys()]).toEqual([]);
  });

  it('without session storage nothing is stored and reads give nothing', async () => {
    const { env, visited } = environment({
      storage: () => {
        throw new Error('denied');
      },
    });
    const router = createIntentRouter(env);
    router.enableOpenIntentRouting();
    await router.handleOpenFiles(['/a.obxbackup']);
    expect(pendingOpenFileRoute(env)).toBeNull();
    expect(visited).toEqual([]);
  });

  it('a file opened while locked: the file page comes first after unlock, once; a legacy stash taken on arrival does not return', () => {
    const { storage } = environment();
    storage.setItem('obx:pendingOpenObxlegacyPath', '/x.obxlegacy');
    storage.setItem('obx:pendingOpenFileRoute', '/legacy/import');
    storage.setItem('obx:postUnlockReturn', '/inbox');
    expect(postUnlockRoute(storage)).toBe('/legacy/import');
    takeOpenIntentPath({ storage: () => storage, readFile: async () => null }, 'obxlegacy');
    expect(postUnlockRoute(storage)).toBe('/inbox');
    expect(postUnlockRoute(storage)).toBe('/dashboard');
  });

  it('a reminder route comes after a file and before the stored return', () => {
    const { storage } = environment();
    storage.setItem('obx:postUnlockReturn', '/inbox');
    expect(postUnlockRoute(storage, () => '/assets?selected=a')).toBe('/assets?selected=a');
    storage.setItem('obx:pendingOpenObxsharePath', '/s.obxshare');
    expect(postUnlockRoute(storage, () => '/assets?selected=a')).toBe('/receive/file');
  });
});
