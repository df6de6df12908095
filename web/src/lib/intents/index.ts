// Files and links the desktop program was asked to open (at launch, by a second launch, through the
// "obx" link scheme). The host queues them; this module drains the queue, decides the in-app route of
// a link or file, hands a file's path (and bytes, when they fit) to the page that consumes it through
// the tab's session storage, and navigates there once the vault storage has booted.

import { HOST_COMMANDS, invoke, listen, type Unlisten } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import { isHostDesktop } from '$lib/host';
import { t } from '$lib/i18n';
import {
  KIND_ROUTES,
  PENDING_FILE_ROUTE_KEY,
  PENDING_NOTICE_KEY,
  VAULT_FILE_KINDS,
  bytesKey,
  pathKey,
  pendingFileRouteIn,
  vaultFileKindForName,
  type VaultFileKind,
} from './routes';

export * from './routes';

export const OPEN_INTENTS_READY_EVENT = 'obx-open-intents-ready';
export const OPEN_URL_EVENT = 'obx-open-url';
export const OPEN_FILES_EVENT = 'obx-open-files';
export const DEEP_LINK_OPENED_EVENT = 'deep-link://new-url';

export interface IntentFile {
  path: string;
  contentsBase64?: string | null;
}

export interface DrainedIntents {
  urls: string[];
  files: IntentFile[];
}

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

// The origins whose https links belong to this program; the local development server also counts.
export interface LinkOrigins {
  shareHost: string | null;
  appHost: string | null;
}
export const DEV_SERVER_ORIGIN = 'http://localhost:5173';

// Everything the module reaches outside itself, so tests give their own.
export interface IntentEnvironment {
  storage: () => StorageLike | null;
  navigate: (route: string) => void | Promise<void>;
  readFile: (path: string) => Promise<string | null>;
  drain: () => Promise<DrainedIntents>;
  translate: (key: string, values: { count: number }) => string;
  origins: LinkOrigins;
  // Asked once per distinct `m` of the links being routed; a failure counts as no offer.
  isSoundSessionOffer: (m: string) => boolean | Promise<boolean>;
  now: () => number;
  // Where a stashed file's route is opened (the layout sends a locked vault to its entry screen
  // first); `navigate` when not given.
  navigateFile?: (route: string) => void | Promise<void>;
}

const REPEAT_WINDOW_MS = 2000;

function sessionStorageOrNull(): StorageLike | null {
  try {
    const storage = (globalThis as { sessionStorage?: StorageLike }).sessionStorage;
    return storage ?? null;
  } catch {
    return null;
  }
}

// --- links ------------------------------------------------------------------------------------

function mParameter(search: string): string | null {
  try {
    return new URLSearchParams(search).get('m');
  } catch {
    return null;
  }
}

// The `m` parameter a link carries, read where `routeForUrl` reads it.
export function linkMParameter(url: string): string | null {
  if (url.startsWith('obx:')) {
    const question = url.indexOf('?');
    return question >= 0 ? mParameter(url.slice(question)) : null;
  }
  try {
    return new URL(url).searchParams.get('m');
  } catch {
    return null;
  }
}

// The in-app route a link opens, or null (a file link, a foreign host, a sound-session offer, or a
// text that is no URL).
export function routeForUrl(url: string, origins: LinkOrigins, isSoundSessionOffer: (m: string) => boolean): string | null {
  if (url.startsWith('obx:')) {
    const question = url.indexOf('?');
    if (question >= 0) {
      const query = url.slice(question);
      const m = mParameter(query);
      if (m !== null) {
        if (isSoundSessionOffer(m)) return null;
        const between = url.slice(0, question).replace(/^obx:(\/\/)?/, '');
        if (between === '' || between === '/') return `/${query}`;
      }
    }
    let parsed: URL;
    try {
      parsed = new URL(`https:${url.slice('obx:'.length)}`);
    } catch {
      return null;
    }
    const rest = parsed.pathname + parsed.search + parsed.hash;
    return parsed.host ? `/${parsed.host}${rest}` : rest;
  }
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol === 'file:') return null;
  const dev = new URL(DEV_SERVER_ORIGIN);
  const onDev = parsed.host === dev.host;
  if (parsed.protocol === 'https:') {
    if (!onDev && parsed.host !== origins.shareHost && parsed.host !== origins.appHost) return null;
  } else if (parsed.protocol === 'http:') {
    if (!onDev) return null;
  } else {
    return null;
  }
  const m = parsed.searchParams.get('m');
  if (m !== null && isSoundSessionOffer(m)) return null;
  return parsed.pathname + parsed.search + parsed.hash;
}

// A trailing slash of the path part is dropped ("/" when nothing is left); the query is kept.
export function withoutTrailingSlash(route: string): string {
  const cut = route.search(/[?#]/);
  const path = cut >= 0 ? route.slice(0, cut) : route;
  const rest = cut >= 0 ? route.slice(cut) : '';
  const trimmed = path.replace(/\/+$/, '');
  return (trimmed === '' ? '/' : trimmed) + rest;
}

// "file:" URLs become local paths (the URL's path, percent-decoded); other URLs stay links.
export function splitUrls(urls: readonly string[]): { webUrls: string[]; filePaths: string[] } {
  const webUrls: string[] = [];
  const filePaths: string[] = [];
  for (const url of urls) {
    if (/^file:/i.test(url)) {
      try {
        filePaths.push(decodeURIComponent(new URL(url).pathname));
      } catch {
        // Not a usable file link: dropped.
      }
    } else {
      webUrls.push(url);
    }
  }
  return { webUrls, filePaths };
}

// --- the stash --------------------------------------------------------------------------------

// The session stash alone, for the pages that consume it.
export type IntentStash = Pick<IntentEnvironment, 'storage' | 'readFile'>;
export const pageIntentStash = (): IntentStash => ({ storage: sessionStorageOrNull, readFile: readOpenIntentFile });

function read(env: IntentStash, key: string): string | null {
  try {
    return env.storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(env: IntentStash, key: string, value: string): boolean {
  try {
    const storage = env.storage();
    if (!storage) return false;
    storage.setItem(key, value);
    return true;
  } catch {
    // Over the storage quota (a large backup) or no storage: the consumer reads the file itself.
    return false;
  }
}

function remove(env: IntentStash, key: string): void {
  try {
    env.storage()?.removeItem(key);
  } catch {
    // Nothing stored then.
  }
}

export function pendingOpenFileRoute(env: IntentStash): string | null {
  try {
    return pendingFileRouteIn(env.storage());
  } catch {
    return null;
  }
}

export function peekOpenIntentPath(env: IntentStash, kind: VaultFileKind): string | null {
  return read(env, pathKey(kind));
}

// Taking the path ends the hand-off of that kind: its path, its bytes and the pending route when it
// points at the kind's page.
export function takeOpenIntentPath(env: IntentStash, kind: VaultFileKind): string | null {
  const path = read(env, pathKey(kind));
  remove(env, pathKey(kind));
  remove(env, bytesKey(kind));
  if (read(env, PENDING_FILE_ROUTE_KEY) === KIND_ROUTES[kind]) remove(env, PENDING_FILE_ROUTE_KEY);
  return path;
}

// An entry screen already showing when a notice is stored (the queue is drained after the storage
// boot, often after the screen appeared) hears of it here.
const noticeListeners = new Set<() => void>();
export function onOpenIntentNotice(listener: () => void): () => void {
  noticeListeners.add(listener);
  return () => noticeListeners.delete(listener);
}

export function takeOpenIntentNotice(env: IntentStash): string | null {
  const notice = read(env, PENDING_NOTICE_KEY);
  remove(env, PENDING_NOTICE_KEY);
  return notice;
}

export function decodeBase64(text: string): Uint8Array | null {
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

// The bytes of a kind: the stash, else the file read through the host; null when neither gives any.
export async function readOpenIntentBytes(env: IntentStash, kind: VaultFileKind): Promise<Uint8Array | null> {
  const stored = read(env, bytesKey(kind));
  if (stored) return decodeBase64(stored);
  const path = read(env, pathKey(kind));
  if (!path) return null;
  const fromHost = await env.readFile(path);
  return fromHost ? decodeBase64(fromHost) : null;
}

// --- routing ----------------------------------------------------------------------------------

export interface IntentRouter {
  handleOpenUrls(urls: readonly string[]): Promise<void>;
  handleOpenFiles(files: readonly (string | IntentFile)[]): Promise<void>;
  drainPendingOpenIntents(): Promise<void>;
  enableOpenIntentRouting(): void;
  routingEnabled(): boolean;
}

export function createIntentRouter(env: IntentEnvironment): IntentRouter {
  let routing = false;

  const go = async (): Promise<void> => {
    const route = pendingOpenFileRoute(env);
    if (route) await (env.navigateFile ?? env.navigate)(route);
  };

  const handleOpenFiles = async (files: readonly (string | IntentFile)[]): Promise<void> => {
    const known = files
      .map((file) => (typeof file === 'string' ? { path: file } : file))
      .filter((file) => file.path && vaultFileKindForName(file.path) !== null);
    if (known.length === 0) return;
    const first = known[0];
    const others = known.length - 1;
    if (others > 0) {
      const key = others === 1 ? 'entry.openIntent.multipleFilesOne' : 'entry.openIntent.multipleFilesMany';
      write(env, PENDING_NOTICE_KEY, env.translate(key, { count: others }));
      for (const listener of [...noticeListeners]) listener();
    }
    const kind = vaultFileKindForName(first.path) as VaultFileKind;
    write(env, pathKey(kind), first.path);
    write(env, PENDING_FILE_ROUTE_KEY, KIND_ROUTES[kind]);
    // Bytes of an earlier file of the same kind must not pass for this one's.
    remove(env, bytesKey(kind));
    const bytes = first.contentsBase64 ?? (await env.readFile(first.path));
    if (bytes) write(env, bytesKey(kind), bytes);
    if (routing) await go();
  };

  // A later launch's link arrives both as a link event and in the queue: the same links handled
  // twice in a row would navigate twice.
  let lastLinks = '';
  let lastLinksAt = -Infinity;
  const handleOpenUrls = async (urls: readonly string[]): Promise<void> => {
    const key = JSON.stringify(urls);
    const now = env.now();
    if (key === lastLinks && now - lastLinksAt < REPEAT_WINDOW_MS) return;
    lastLinks = key;
    lastLinksAt = now;
    const { webUrls, filePaths } = splitUrls(urls);
    const offers = new Set<string>();
    for (const m of new Set(webUrls.map(linkMParameter))) {
      if (m === null) continue;
      try {
        if (await env.isSoundSessionOffer(m)) offers.add(m);
      } catch {
        // Not known to be an offer: the link routes as any other.
      }
    }
    for (const url of webUrls) {
      const route = routeForUrl(url, env.origins, (m) => offers.has(m));
      if (route !== null) {
        await env.navigate(withoutTrailingSlash(route));
        return;
      }
    }
    if (filePaths.length > 0) await handleOpenFiles(filePaths);
  };

  return {
    handleOpenUrls,
    handleOpenFiles,
    async drainPendingOpenIntents() {
      try {
        const drained = await env.drain();
        const { webUrls, filePaths } = splitUrls(drained.urls ?? []);
        if (webUrls.length > 0) await handleOpenUrls(webUrls);
        const files: IntentFile[] = [...(drained.files ?? []), ...filePaths.map((path) => ({ path }))];
        if (files.length > 0) await handleOpenFiles(files);
      } catch {
        // A failed drain leaves the page as it is; its own file picker still works.
      }
    },
    enableOpenIntentRouting() {
      routing = true;
      void go();
    },
    routingEnabled: () => routing,
  };
}

// --- the program's own wiring -----------------------------------------------------------------

export async function readOpenIntentFile(path: string): Promise<string | null> {
  const trimmed = path.trim();
  if (!trimmed || !isHostDesktop()) return null;
  try {
    const text = await invoke<string>(HOST_COMMANDS.readOpenIntentFile, { path: trimmed });
    return typeof text === 'string' ? text : null;
  } catch {
    return null;
  }
}

export function drainOpenIntentQueue(): Promise<DrainedIntents> {
  return invoke<DrainedIntents>(HOST_COMMANDS.drainPendingOpenIntents);
}

// The engine reads the message frame an `m` parameter holds.
export function isSoundSessionOfferInEngine(m: string): Promise<boolean> {
  return invoke<boolean>(BRIDGE_CALLS.engine.isSoundSessionOffer, { m }).then((answer) => answer === true);
}

export function pageIntentEnvironment(
  navigate: (route: string) => void | Promise<void>,
  origins: LinkOrigins,
  isSoundSessionOffer: (m: string) => boolean | Promise<boolean> = isSoundSessionOfferInEngine,
): IntentEnvironment {
  return {
    storage: sessionStorageOrNull,
    navigate,
    readFile: readOpenIntentFile,
    drain: drainOpenIntentQueue,
    translate: (key, values) => t(key, values),
    origins,
    isSoundSessionOffer,
    now: () => Date.now(),
  };
}

// Subscribes the router to the host: one drain now, another at each "obx-open-intents-ready", links
// and files of the other events, and the links of a later launch. The answer stops everything,
// including subscriptions not yet made.
export function listenOpenIntents(router: IntentRouter, subscribe = listen): () => void {
  if (!isHostDesktop()) return () => undefined;
  let stopped = false;
  const unlisteners: Unlisten[] = [];
  const keep = (pending: Promise<Unlisten>) => {
    pending
      .then((unlisten) => (stopped ? unlisten() : unlisteners.push(unlisten)))
      .catch(() => undefined);
  };
  const onUrls = (urls: unknown) => {
    if (Array.isArray(urls)) void router.handleOpenUrls(urls.filter((u): u is string => typeof u === 'string'));
  };
  void (async () => {
    await router.drainPendingOpenIntents();
    if (stopped) return;
    keep(subscribe(OPEN_INTENTS_READY_EVENT, () => void router.drainPendingOpenIntents()));
    keep(subscribe(OPEN_URL_EVENT, onUrls));
    keep(
      subscribe(OPEN_FILES_EVENT, (paths: unknown) => {
        if (Array.isArray(paths)) void router.handleOpenFiles(paths.filter((p): p is string => typeof p === 'string'));
      }),
    );
    keep(subscribe(DEEP_LINK_OPENED_EVENT, onUrls));
  })();
  return () => {
    stopped = true;
    for (const unlisten of unlisteners.splice(0)) unlisten();
  };
}
