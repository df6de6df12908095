// The UI's only way to the host: named commands (`invoke`), host events (`listen`) and page events
// (`emit`). Two backends carry them:
// - desktop: the web view exposes the script message handler `obx`; the page posts JSON messages to it,
//   each with the per-launch key the host hands the top frame alone (`window.__obx_bridge_key`), and
//   the host answers by calling `window.__obx_bridge.resolve(id, ok, value)` and delivers events
//   with `window.__obx_bridge.event(name, payload)`;
// - browser mode: the host serves the page on loopback and hands out a per-launch token in the address
//   fragment (`#token=...`); commands go to POST /ipc/invoke and events arrive over WebSocket
//   /ipc/events, all with the token.
// A refused or failed command rejects with one shape, {code, message} (`EngineError`): the host's error
// value as sent when it is one, a bare text (the bridge's refusals and argument errors, transport
// failures) with code null.

import { toEngineError } from './errors';

import BRIDGE_CALLS from './bridge-calls.json';

// The host's own commands and services the page calls (the page's grants are exactly the names of
// bridge-calls.json).
export const HOST_COMMANDS = BRIDGE_CALLS.host;

export type Unlisten = () => void;
export type EventCallback<T = unknown> = (payload: T) => void;

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, fn: EventCallback<T>): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  // Calls `fn` once the program behind the page is gone: in browser mode, when the event socket
  // dropped and did not come back. The desktop web view lives inside the program and never hears it.
  onHostGone(fn: () => void): Unlisten;
}

// What the host calls back into on the desktop backend.
export interface HostCallbacks {
  resolve(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
}

interface ScriptMessageHandler {
  postMessage(message: string): void;
}

interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

interface WebSocketLike {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
}

// The parts of the page's global scope the bridge uses; tests pass their own.
export interface BridgeEnvironment {
  location: { protocol: string; host: string; pathname: string; search: string; hash: string };
  history: { state: unknown; replaceState(state: unknown, unused: string, url: string): void };
  sessionStorage: StorageLike;
  fetch: (input: string, init: RequestInit) => Promise<Response>;
  WebSocket: new (url: string, protocols?: string | string[]) => WebSocketLike;
  setTimeout: (fn: () => void, ms: number) => unknown;
  webkit?: { messageHandlers?: { obx?: ScriptMessageHandler } };
  __obx_bridge?: HostCallbacks;
  // The desktop host's per-launch key, handed to the top frame only and readable once.
  __obx_bridge_key?: string;
}

export const TOKEN_STORAGE_KEY = 'obx:ipc-token';
export const EVENTS_RECONNECT_DELAY_MS = 1000;
// Reconnections of a dropped event socket that fail in a row before the program counts as gone.
export const HOST_GONE_AFTER_FAILED_RECONNECTS = 3;
// How much of an answer that is not the bridge's JSON goes into the error text.
const MAX_ERROR_BODY = 300;

// Takes the token out of the address fragment (so it is neither bookmarked nor shown) and keeps it for
// this tab's session; reloads find it in session storage.
export function takeToken(env: BridgeEnvironment): string | null {
  const fragment = env.location.hash.startsWith('#') ? env.location.hash.slice(1) : env.location.hash;
  const params = new URLSearchParams(fragment);
  const fromFragment = params.get('token');
  if (fromFragment) {
    env.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromFragment);
    params.delete('token');
    const rest = params.toString();
    const url = env.location.pathname + env.location.search + (rest ? `#${rest}` : '');
    // Keep the router's own history state.
    env.history.replaceState(env.history.state, '', url);
    return fromFragment;
  }
  return env.sessionStorage.getItem(TOKEN_STORAGE_KEY);
}

type Listeners = Map<string, Set<EventCallback>>;

function dispatch(listeners: Listeners, name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(payload);
    } catch (err) {
      console.error(`listener of ${name} failed`, err);
    }
  }
}

function addListener(listeners: Listeners, name: string, fn: EventCallback): Unlisten {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(fn);
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(fn);
    if (current.size === 0) listeners.delete(name);
  };
}

function createDesktopBridge(env: BridgeEnvironment, handler: ScriptMessageHandler): Bridge {
  // Every message carries the key; the host drops messages without it (a sub-frame's).
  const key = env.__obx_bridge_key ?? '';
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners: Listeners = new Map();
  let nextId = 1;

  env.__obx_bridge = {
    resolve(id, ok, value) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (ok) entry.resolve(value);
      else entry.reject(toEngineError(value));
    },
    event(name, payload) {
      dispatch(listeners, name, payload);
    },
  };

  return {
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        try {
          handler.postMessage(JSON.stringify({ kind: 'invoke', id, cmd, args, key }));
        } catch (err) {
          pending.delete(id);
          reject(toEngineError(err instanceof Error ? err.message : String(err)));
        }
      });
    },
    async listen<T>(event: string, fn: EventCallback<T>): Promise<Unlisten> {
      return addListener(listeners, event, fn as EventCallback);
    },
    async emit(event: string, payload: unknown = null): Promise<void> {
      handler.postMessage(JSON.stringify({ kind: 'emit', event, payload, key }));
    },
    onHostGone: () => () => {},
  };
}

function createBrowserBridge(env: BridgeEnvironment): Bridge {
  const listeners: Listeners = new Map();
  // Taken at creation so the token leaves the address bar as soon as the page starts.
  const token = takeToken(env);
  let socket: WebSocketLike | null = null;
  let opened: Promise<void> | null = null;
  const goneListeners = new Set<() => void>();
  let gone = false;
  let failedReconnects = 0;

  const hostGone = () => {
    if (gone) return;
    gone = true;
    for (const fn of [...goneListeners]) {
      try {
        fn();
      } catch (err) {
        console.error('a listener of the program going away failed', err);
      }
    }
  };

  // The host may restart its socket (or the machine sleep): come back while anyone listens. A socket
  // that will not open again, time after time, means the program has stopped (its token dies with it).
  const reconnectLater = () => {
    env.setTimeout(() => {
      if (gone || listeners.size === 0 || opened) return;
      connect().then(
        () => {
          failedReconnects = 0;
        },
        () => {
          failedReconnects += 1;
          if (failedReconnects >= HOST_GONE_AFTER_FAILED_RECONNECTS) hostGone();
          else reconnectLater();
        },
      );
    }, EVENTS_RECONNECT_DELAY_MS);
  };

  const currentToken = (): string => {
    if (!token) {
      throw toEngineError('No access token: open the address that obx-vault --serve printed.');
    }
    return token;
  };

  const post = async (path: string, body: unknown): Promise<unknown> => {
    const response = await env.fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${currentToken()}` },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    let answer: { ok?: unknown; result?: unknown; error?: unknown } | null = null;
    try {
      answer = JSON.parse(text);
    } catch {
      answer = null;
    }
    if (answer && typeof answer === 'object' && typeof answer.ok === 'boolean') {
      if (answer.ok) return answer.result;
      throw toEngineError(answer.error);
    }
    const detail = text.length > MAX_ERROR_BODY ? `${text.slice(0, MAX_ERROR_BODY)}…` : text;
    throw toEngineError(`${path} answered ${response.status}${detail ? `: ${detail}` : ''}`);
  };

  const connect = (): Promise<void> => {
    if (opened) return opened;
    const scheme = env.location.protocol === 'https:' ? 'wss:' : 'ws:';
    const url = `${scheme}//${env.location.host}/ipc/events?token=${encodeURIComponent(currentToken())}`;
    opened = new Promise<void>((resolve, reject) => {
      const ws = new env.WebSocket(url);
      socket = ws;
      let isOpen = false;
      ws.onopen = () => {
        isOpen = true;
        resolve();
      };
      ws.onmessage = (ev) => {
        if (typeof ev.data !== 'string') return;
        let message: { event?: unknown; payload?: unknown };
        try {
          message = JSON.parse(ev.data);
        } catch {
          return;
        }
        if (message && typeof message.event === 'string') {
          dispatch(listeners, message.event, message.payload ?? null);
        }
      };
      ws.onerror = () => {};
      ws.onclose = () => {
        socket = null;
        opened = null;
        if (!isOpen) {
          reject(toEngineError('The event connection to the host could not be opened.'));
          return;
        }
        if (listeners.size > 0) reconnectLater();
      };
    });
    return opened;
  };

  return {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      return (await post('/ipc/invoke', { cmd, args })) as T;
    },
    async listen<T>(event: string, fn: EventCallback<T>): Promise<Unlisten> {
      const unlisten = addListener(listeners, event, fn as EventCallback);
      try {
        await connect();
      } catch (err) {
        unlisten();
        throw err;
      }
      return () => {
        unlisten();
        if (listeners.size === 0 && socket) {
          const ws = socket;
          socket = null;
          opened = null;
          ws.onclose = null;
          ws.close();
        }
      };
    },
    async emit(event: string, payload: unknown = null): Promise<void> {
      await post('/ipc/emit', { event, payload });
    },
    onHostGone(fn) {
      goneListeners.add(fn);
      return () => void goneListeners.delete(fn);
    },
  };
}

export function createBridge(env: BridgeEnvironment): Bridge {
  const handler = env.webkit?.messageHandlers?.obx;
  return handler ? createDesktopBridge(env, handler) : createBrowserBridge(env);
}

let pageBridge: Bridge | null = null;

function bridge(): Bridge {
  if (!pageBridge) pageBridge = createBridge(globalThis as unknown as BridgeEnvironment);
  return pageBridge;
}

// Called once at start so the token leaves the address bar before anything else runs.
export function initBridge(): void {
  bridge();
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, fn: EventCallback<T>): Promise<Unlisten> {
  return bridge().listen<T>(event, fn);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload);
}

export function onHostGone(fn: () => void): Unlisten {
  return bridge().onHostGone(fn);
}
