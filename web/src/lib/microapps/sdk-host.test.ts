import { describe, expect, it, vi } from 'vitest';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { createSdkHost, isSdkBridgeRequest, requiredPermissionForSdkRequest, type SdkHostEnvironment } from './sdk-host';

const request = (type: string, members: Record<string, unknown> = {}) => ({ protocolVersion: 1, id: 'r1', type, ...members });

describe('isSdkBridgeRequest', () => {
  const cases: [string, unknown, boolean][] = [
    ['ping', request('PING'), true],
    ['protocol version 2', { ...request('PING'), protocolVersion: 2 }, false],
    ['unknown type', request('NOPE'), false],
    ['inherited type name', request('toString'), false],
    ['empty id', { ...request('PING'), id: '' }, false],
    ['not an object', 'PING', false],
    ['array', [request('PING')], false],
    ['list with cursor text', request('ITEMS_LIST', { category: 'note', cursor: '50', pageSize: 20 }), true],
    ['list with numeric cursor', request('ITEMS_LIST', { category: 'note', cursor: 50 }), false],
    ['list with NaN page size', request('ITEMS_LIST', { category: 'note', pageSize: Number.NaN }), false],
    ['create without payload object', request('ITEMS_CREATE', { category: 'note', payload: [] }), false],
    ['publish unpadded', request('FEED_ENTRY_PUBLISH', { feedId: 'f', applicationPayload: 'YWJj' }), true],
    ['publish padded', request('FEED_ENTRY_PUBLISH', { feedId: 'f', applicationPayload: 'YWI=' }), false],
    ['publish with hints', request('FEED_ENTRY_PUBLISH', { feedId: 'f', applicationPayload: 'YQ', hints: { contentType: 1 } }), false],
    ['tagged audience without tags', request('FEED_CREATE', { title: 't', audience: { mode: 'tagged', audienceTags: [] } }), false],
    ['tagged audience', request('FEED_CREATE', { title: 't', audience: { mode: 'tagged', audienceTags: ['a'] } }), true],
    ['event filter category', request('SUBSCRIBE_EVENTS', { filter: { category: 'session' } }), false],
    ['event filter types', request('SUBSCRIBE_EVENTS', { filter: { aggregateTypes: ['vault'] } }), true],
    ['mark read needs a boolean', request('FEED_ENTRY_MARK_READ', { feedId: 'f', entryId: 'e', read: 'yes' }), false],
  ];
  it.each(cases)('%s', (_name, data, expected) => {
    expect(isSdkBridgeRequest(data)).toBe(expected);
  });

  it('names the slug of each item request by its category', () => {
    expect(requiredPermissionForSdkRequest('ITEMS_READ', 'crypto')).toBe('items:read:crypto');
    expect(requiredPermissionForSdkRequest('FEED_ENTRY_PUBLISH')).toBe('feed:publish');
    expect(requiredPermissionForSdkRequest('PING')).toBeNull();
  });
});

function harness(answers: (req: Record<string, unknown>) => unknown = (req) => ({ protocolVersion: 1, id: req.id, type: 'OK', payload: null })) {
  const listeners = new Set<(event: { source: unknown; data: unknown }) => void>();
  const pushListeners = new Map<string, (payload: unknown) => void>();
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  let bindings = 0;
  const env: SdkHostEnvironment = {
    async bind(vaultId, appId) {
      calls.push({ cmd: 'bind', args: { vaultId, appId } });
      bindings += 1;
      return { bindingId: `b${bindings}`, event: `obx-microapp-sdk:b${bindings}` };
    },
    async request(bindingId, req) {
      calls.push({ cmd: 'request', args: { bindingId, request: req } });
      return answers(req as Record<string, unknown>) as never;
    },
    async unbind(bindingId) {
      calls.push({ cmd: 'unbind', args: { bindingId } });
    },
    async listen<T>(event: string, fn: (payload: T) => void) {
      pushListeners.set(event, fn as (payload: unknown) => void);
      return () => pushListeners.delete(event);
    },
    addMessageListener: (fn) => listeners.add(fn),
    removeMessageListener: (fn) => listeners.delete(fn),
    reportError: () => {},
  };
  const frame = () => {
    const posted: [unknown, string][] = [];
    const contentWindow = { postMessage: (message: unknown, origin: string) => posted.push([message, origin]) };
    return { frame: { contentWindow }, posted };
  };
  const dispatch = (source: unknown, data: unknown) => listeners.forEach((fn) => fn({ source, data }));
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { env, calls, frame, dispatch, settle, listeners, pushListeners };
}

describe('the page side of the bridge', () => {
  it('serves only the bound frame and posts each answer to it with target origin "*"', async () => {
    const h = harness();
    const host = createSdkHost(h.env);
    const app = h.frame();
    const other = h.frame();
    host.registerSdkHost('v1', app.frame, 'demo');
    await h.settle();
    h.dispatch(other.frame.contentWindow, request('PING'));
    h.dispatch(null, request('PING'));
    h.dispatch(app.frame.contentWindow, { ...request('PING'), protocolVersion: 2 });
    h.dispatch(app.frame.contentWindow, request('PING'));
    await h.settle();
    const forwarded = h.calls.filter((c) => c.cmd === 'request');
    expect(forwarded).toEqual([{ cmd: 'request', args: { bindingId: 'b1', request: request('PING') } }]);
    expect(h.calls[0]).toEqual({ cmd: 'bind', args: { vaultId: 'v1', appId: 'demo' } });
    expect(app.posted).toEqual([[{ protocolVersion: 1, id: 'r1', type: 'OK', payload: null }, '*']]);
    expect(other.posted).toEqual([]);
  });

  it('posts nothing when the engine gives no answer', async () => {
    const h = harness(() => null);
    const host = createSdkHost(h.env);
    const app = h.frame();
    host.registerSdkHost('v1', app.frame, 'demo');
    h.dispatch(app.frame.contentWindow, request('GET_STATUS'));
    await h.settle();
    expect(app.posted).toEqual([]);
  });

  it('holds pushes until the answer to the first PING is posted', async () => {
    const h = harness();
    const host = createSdkHost(h.env);
    const app = h.frame();
    host.registerSdkHost('v1', app.frame, 'demo');
    await h.settle();
    const push = h.pushListeners.get('obx-microapp-sdk:b1')!;
    push({ type: 'EVENT_NOTIFY', n: 1 });
    expect(app.posted).toEqual([]);
    h.dispatch(app.frame.contentWindow, request('PING'));
    await h.settle();
    push({ type: 'EVENT_NOTIFY', n: 2 });
    expect(app.posted.map(([message]) => (message as { type: string }).type)).toEqual(['OK', 'EVENT_NOTIFY', 'EVENT_NOTIFY']);
  });

  it('an old frame cannot end a newer binding; teardown unbinds in the engine', async () => {
    const h = harness();
    const host = createSdkHost(h.env);
    const first = h.frame();
    const second = h.frame();
    const unbindFirst = host.registerSdkHost('v1', first.frame, 'a');
    const unbindSecond = host.registerSdkHost('v1', second.frame, 'b');
    await h.settle();
    unbindFirst();
    expect(h.listeners.size).toBe(1);
    h.dispatch(first.frame.contentWindow, request('PING'));
    h.dispatch(second.frame.contentWindow, request('PING'));
    await h.settle();
    expect(first.posted).toEqual([]);
    expect(second.posted).toHaveLength(1);
    unbindSecond();
    await h.settle();
    expect(h.listeners.size).toBe(0);
    expect(h.pushListeners.size).toBe(0);
    expect(h.calls.filter((c) => c.cmd === 'unbind').map((c) => c.args)).toEqual([{ bindingId: 'b1' }, { bindingId: 'b2' }]);
  });

  it('says when the host has made the binding, or why it refused', async () => {
    const h = harness();
    const reported: unknown[] = [];
    const host = createSdkHost(h.env);
    await expect(host.registerSdkHost('v1', h.frame().frame, 'a').bound).resolves.toBeUndefined();
    const refusal = { code: 'app_not_installed', message: 'Micro-app is not installed.' };
    const refusing = createSdkHost({ ...h.env, bind: async () => Promise.reject(refusal), reportError: (e) => void reported.push(e) });
    const app = h.frame();
    const unbind = refusing.registerSdkHost('v1', app.frame, 'gone');
    await expect(unbind.bound).rejects.toBe(refusal);
    expect(reported).toEqual([refusal]);
    // Nothing is served to a frame whose binding was refused.
    h.dispatch(app.frame.contentWindow, request('PING'));
    await h.settle();
    expect(app.posted).toEqual([]);
  });
});
