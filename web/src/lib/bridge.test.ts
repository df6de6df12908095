import { describe, expect, it, vi } from 'vitest';
import {
  createBridge,
  EVENTS_RECONNECT_DELAY_MS,
  HOST_GONE_AFTER_FAILED_RECONNECTS,
  TOKEN_STORAGE_KEY,
  type BridgeEnvironment,
} from './bridge';

class FakeSocket {
  static instances: FakeSocket[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  closed = false;
  constructor(public url: string) {
    FakeSocket.instances.push(this);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.({});
  }
  drop() {
    this.onerror?.({});
    this.onclose?.({});
  }
  send(data: unknown) {
    this.onmessage?.({ data });
  }
}

interface FakeOptions {
  hash?: string;
  stored?: string;
  respond?: (url: string, body: unknown) => { status: number; body: string };
  desktop?: boolean;
}

function fakeEnvironment(options: FakeOptions = {}) {
  const storage = new Map<string, string>();
  if (options.stored) storage.set(TOKEN_STORAGE_KEY, options.stored);
  const requests: { url: string; init: RequestInit }[] = [];
  const posted: unknown[] = [];
  const timers: (() => void)[] = [];
  const location = {
    protocol: 'http:',
    host: '127.0.0.1:4711',
    pathname: '/settings/general',
    search: '?tab=1',
    hash: options.hash ?? '',
  };
  const historyState = { 'sveltekit:history': 3 };
  const history = {
    state: historyState as unknown,
    replaceState: vi.fn((state: unknown, _unused: string, url: string) => {
      history.state = state;
      const hashAt = url.indexOf('#');
      location.hash = hashAt >= 0 ? url.slice(hashAt) : '';
    }),
  };
  FakeSocket.instances = [];
  const env: BridgeEnvironment = {
    location,
    history,
    sessionStorage: {
      getItem: (k) => storage.get(k) ?? null,
      setItem: (k, v) => void storage.set(k, v),
    },
    fetch: async (url, init) => {
      requests.push({ url, init });
      const answer = options.respond?.(url, JSON.parse(String(init.body))) ?? {
        status: 200,
        body: '{"ok":true,"result":null}',
      };
      return new Response(answer.body, { status: answer.status });
    },
    WebSocket: FakeSocket as unknown as BridgeEnvironment['WebSocket'],
    setTimeout: (fn) => {
      timers.push(fn);
      return timers.length;
    },
  };
  if (options.desktop) {
    env.webkit = { messageHandlers: { obx: { postMessage: (m: string) => void posted.push(JSON.parse(m)) } } };
    env.__obx_bridge_key = 'k1';
  }
  return { env, storage, requests, posted, timers, history, historyState };
}

describe('browser mode token', () => {
  it('moves the token from the fragment to session storage and clears the address bar', () => {
    const { env, storage, history, historyState } = fakeEnvironment({ hash: '#token=abc123' });
    createBridge(env);
    expect(storage.get(TOKEN_STORAGE_KEY)).toBe('abc123');
    expect(history.replaceState).toHaveBeenCalledWith(historyState, '', '/settings/general?tab=1');
    expect(env.location.hash).toBe('');
  });

  it('keeps other fragment parameters', () => {
    const { env, history } = fakeEnvironment({ hash: '#token=abc&x=1' });
    createBridge(env);
    expect(history.replaceState).toHaveBeenCalledWith(expect.anything(), '', '/settings/general?tab=1#x=1');
  });

  it('uses the stored token after a reload', async () => {
    const { env, requests, history } = fakeEnvironment({ stored: 'kept' });
    await createBridge(env).invoke('ping');
    expect(history.replaceState).not.toHaveBeenCalled();
    expect((requests[0].init.headers as Record<string, string>).Authorization).toBe('Bearer kept');
  });

  it('refuses to call without a token', async () => {
    const { env, requests } = fakeEnvironment();
    await expect(createBridge(env).invoke('ping')).rejects.toMatchObject({ code: null, message: expect.stringMatching(/No access token/) });
    expect(requests).toHaveLength(0);
  });
});

describe('browser mode invoke and emit', () => {
  it('posts the command and resolves with the result', async () => {
    const { env, requests } = fakeEnvironment({
      hash: '#token=t0k',
      respond: () => ({ status: 200, body: '{"ok":true,"result":{"n":[1,2]}}' }),
    });
    const result = await createBridge(env).invoke('app_info', { verbose: true });
    expect(result).toEqual({ n: [1, 2] });
    expect(requests[0].url).toBe('/ipc/invoke');
    expect(requests[0].init.method).toBe('POST');
    expect(JSON.parse(String(requests[0].init.body))).toEqual({ cmd: 'app_info', args: { verbose: true } });
    expect((requests[0].init.headers as Record<string, string>).Authorization).toBe('Bearer t0k');
  });

  it('sends empty arguments as an object', async () => {
    const { env, requests } = fakeEnvironment({ hash: '#token=t' });
    await createBridge(env).invoke('ping');
    expect(JSON.parse(String(requests[0].init.body))).toEqual({ cmd: 'ping', args: {} });
  });

  // Every rejection has one shape; a bare text keeps its exact wording and has no code.
  it.each([
    ['host error text', { status: 200, body: '{"ok":false,"error":"Command share_export_file not allowed by ACL"}' },
      { code: null, message: 'Command share_export_file not allowed by ACL' }],
    ['structured core error', { status: 200, body: '{"ok":false,"error":{"code":"x","message":"m"}}' }, { code: 'x', message: 'm' }],
    ['coded host error', { status: 200, body: '{"ok":false,"error":{"code":"database_locked","message":"database is locked"}}' },
      { code: 'database_locked', message: 'database is locked' }],
    ['error value without a code', { status: 200, body: '{"ok":false,"error":{"code":null,"message":"m"}}' }, { code: null, message: 'm' }],
    ['error answer with a failure status', { status: 403, body: '{"ok":false,"error":"denied"}' }, { code: null, message: 'denied' }],
    ['status without an answer', { status: 401, body: 'unauthorized' }, { code: null, message: '/ipc/invoke answered 401: unauthorized' }],
  ])('rejects with the %s as {code, message}', async (_name, response, expected) => {
    const { env } = fakeEnvironment({ hash: '#token=t', respond: () => response });
    await expect(createBridge(env).invoke('x')).rejects.toEqual(expected);
  });

  it('emits page events to the host', async () => {
    const { env, requests } = fakeEnvironment({ hash: '#token=t' });
    await createBridge(env).emit('obx-vault-unlocked-changed', { unlocked: true });
    expect(requests[0].url).toBe('/ipc/emit');
    expect(JSON.parse(String(requests[0].init.body))).toEqual({
      event: 'obx-vault-unlocked-changed',
      payload: { unlocked: true },
    });
  });
});

describe('browser mode events', () => {
  it('connects with the token and delivers events to the listeners of that name', async () => {
    const { env } = fakeEnvironment({ hash: '#token=a b' });
    const bridge = createBridge(env);
    const got: unknown[] = [];
    const other: unknown[] = [];
    const listening = bridge.listen('obx-tray-action', (p) => got.push(p));
    const socket = FakeSocket.instances[0];
    expect(socket.url).toBe('ws://127.0.0.1:4711/ipc/events?token=a%20b');
    socket.open();
    const unlisten = await listening;
    await bridge.listen('obx-window-focus', (p) => other.push(p));
    expect(FakeSocket.instances).toHaveLength(1);

    socket.send(JSON.stringify({ event: 'obx-tray-action', payload: { action: 'lock' } }));
    socket.send('not json');
    socket.send(JSON.stringify({ event: 'obx-window-focus' }));
    expect(got).toEqual([{ action: 'lock' }]);
    expect(other).toEqual([null]);

    unlisten();
    socket.send(JSON.stringify({ event: 'obx-tray-action', payload: 2 }));
    expect(got).toHaveLength(1);
  });

  it('closes the socket when the last listener leaves', async () => {
    const { env } = fakeEnvironment({ hash: '#token=t' });
    const bridge = createBridge(env);
    const listening = bridge.listen('e', () => {});
    FakeSocket.instances[0].open();
    (await listening)();
    expect(FakeSocket.instances[0].closed).toBe(true);
  });

  it('rejects listen when the connection cannot be opened', async () => {
    const { env } = fakeEnvironment({ hash: '#token=t' });
    const bridge = createBridge(env);
    const listening = bridge.listen('e', () => {});
    FakeSocket.instances[0].drop();
    await expect(listening).rejects.toMatchObject({ code: null, message: expect.stringMatching(/could not be opened/) });
  });

  it('reconnects after a drop while someone listens', async () => {
    const { env, timers } = fakeEnvironment({ hash: '#token=t' });
    const bridge = createBridge(env);
    const got: unknown[] = [];
    const listening = bridge.listen('e', (p) => got.push(p));
    FakeSocket.instances[0].open();
    await listening;
    FakeSocket.instances[0].drop();
    expect(timers).toHaveLength(1);
    expect(EVENTS_RECONNECT_DELAY_MS).toBeGreaterThan(0);
    timers[0]();
    expect(FakeSocket.instances).toHaveLength(2);
    FakeSocket.instances[1].open();
    FakeSocket.instances[1].send(JSON.stringify({ event: 'e', payload: 7 }));
    expect(got).toEqual([7]);
  });
});

describe('the program going away', () => {
  async function droppedAfterOpen() {
    const fake = fakeEnvironment({ hash: '#token=t' });
    const bridge = createBridge(fake.env);
    const gone = vi.fn();
    bridge.onHostGone(gone);
    const listening = bridge.listen('e', () => {});
    FakeSocket.instances[0].open();
    await listening;
    FakeSocket.instances[0].drop();
    return { ...fake, bridge, gone };
  }
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('is told once the dropped socket fails to come back, time after time', async () => {
    const { timers, gone } = await droppedAfterOpen();
    for (let attempt = 1; attempt <= HOST_GONE_AFTER_FAILED_RECONNECTS; attempt++) {
      expect(gone).not.toHaveBeenCalled();
      expect(timers).toHaveLength(attempt);
      timers[attempt - 1]();
      FakeSocket.instances[attempt].drop(); // refused: never opened
      await settle();
    }
    expect(gone).toHaveBeenCalledTimes(1);
    // Nothing more is tried.
    expect(timers).toHaveLength(HOST_GONE_AFTER_FAILED_RECONNECTS);
  });

  it('is not told when the socket comes back, and the count starts again', async () => {
    const { timers, gone } = await droppedAfterOpen();
    timers[0]();
    FakeSocket.instances[1].drop();
    await settle();
    timers[1]();
    FakeSocket.instances[2].open();
    await settle();
    FakeSocket.instances[2].drop();
    for (let attempt = 0; attempt < HOST_GONE_AFTER_FAILED_RECONNECTS - 1; attempt++) {
      timers[2 + attempt]();
      FakeSocket.instances[3 + attempt].drop();
      await settle();
    }
    expect(gone).not.toHaveBeenCalled();
  });

  it('is never told on the desktop backend', () => {
    const { env } = fakeEnvironment({ desktop: true });
    const gone = vi.fn();
    createBridge(env).onHostGone(gone)();
    expect(gone).not.toHaveBeenCalled();
  });
});

describe('desktop backend', () => {
  it('posts invokes to the message handler and settles them by id', async () => {
    const { env, posted, requests } = fakeEnvironment({ desktop: true, hash: '#token=ignored' });
    const bridge = createBridge(env);
    const first = bridge.invoke('a', { k: 1 });
    const second = bridge.invoke('b');
    expect(posted).toEqual([
      { kind: 'invoke', id: 1, cmd: 'a', args: { k: 1 }, key: 'k1' },
      { kind: 'invoke', id: 2, cmd: 'b', args: {}, key: 'k1' },
    ]);
    env.__obx_bridge!.resolve(2, false, 'Command b not found');
    const third = bridge.invoke('c');
    env.__obx_bridge!.resolve(3, false, { code: 'incorrect_password', message: 'Falsches Passwort.' });
    env.__obx_bridge!.resolve(1, true, { done: true });
    env.__obx_bridge!.resolve(1, true, 'settled twice is ignored');
    await expect(first).resolves.toEqual({ done: true });
    await expect(second).rejects.toEqual({ code: null, message: 'Command b not found' });
    await expect(third).rejects.toEqual({ code: 'incorrect_password', message: 'Falsches Passwort.' });
    expect(requests).toHaveLength(0);
  });

  it('delivers host events and posts page events', async () => {
    const { env, posted } = fakeEnvironment({ desktop: true });
    const bridge = createBridge(env);
    const got: unknown[] = [];
    const unlisten = await bridge.listen('obx-window-blur', (p) => got.push(p));
    env.__obx_bridge!.event('obx-window-blur', { at: 1 });
    env.__obx_bridge!.event('obx-window-focus', { at: 2 });
    unlisten();
    env.__obx_bridge!.event('obx-window-blur', { at: 3 });
    expect(got).toEqual([{ at: 1 }]);

    await bridge.emit('obx-global-shortcut-prefs', { lock: 'Ctrl+L' });
    expect(posted).toEqual([{ kind: 'emit', event: 'obx-global-shortcut-prefs', payload: { lock: 'Ctrl+L' }, key: 'k1' }]);
  });

  it('keeps delivering when one listener throws', async () => {
    const { env } = fakeEnvironment({ desktop: true });
    const bridge = createBridge(env);
    const got: unknown[] = [];
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    await bridge.listen('e', () => {
      throw new Error('boom');
    });
    await bridge.listen('e', (p) => got.push(p));
    env.__obx_bridge!.event('e', 1);
    expect(got).toEqual([1]);
    quiet.mockRestore();
  });
});
