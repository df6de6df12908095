// The page's side of the running micro-app's bridge. One window message listener takes messages
// whose source is the bound frame's window and that pass the envelope check; each becomes one engine
// command ("microapps.sdkRequest" with the binding id), and the engine's answer is posted back into
// that frame (target origin "*": the sandboxed frame has an opaque origin). The app's grants live in
// the engine, read from its installed record: the page neither holds nor sends them. The binding's
// pushes arrive as its own named event and reach the frame only after the answer to its first PING.
import { invoke, listen, type Unlisten } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';

const COMMANDS = BRIDGE_CALLS.engine;

export const SDK_PROTOCOL_VERSION = 1;

export type SdkReply =
  | { protocolVersion: 1; id: string; type: 'OK'; payload: unknown }
  | { protocolVersion: 1; id: string; type: 'ERR'; code: string; message: string };

type Members = Record<string, unknown>;

const isObject = (value: unknown): value is Members =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const nonEmptyText = (value: unknown): boolean => typeof value === 'string' && value.length > 0;
const optional = (check: (value: unknown) => boolean) => (value: unknown) => value === undefined || check(value);
const isText = (value: unknown): boolean => typeof value === 'string';
const isBool = (value: unknown): boolean => typeof value === 'boolean';
const finiteNumber = (value: unknown): boolean => typeof value === 'number' && Number.isFinite(value);
const textArray =
  (nonEmpty: boolean) =>
  (value: unknown): boolean =>
    Array.isArray(value) && (!nonEmpty || value.length > 0) && value.every(nonEmptyText);
const base64UrlText = (value: unknown): boolean => typeof value === 'string' && /^[A-Za-z0-9_-]+$/.test(value);
const audience = (value: unknown): boolean => {
  if (!isObject(value)) return false;
  if (value.mode === 'all_verified') return true;
  return value.mode === 'tagged' && textArray(true)(value.audienceTags);
};
const eventFilter = (value: unknown): boolean =>
  isObject(value) &&
  (value.category === undefined || value.category === 'domain' || value.category === 'sync') &&
  optional(textArray(false))(value.aggregateTypes);
const publishHints = (value: unknown): boolean => isObject(value) && optional(isText)(value.contentType);

// Every request type with the checks of its own members.
const REQUEST_MEMBERS: Record<string, Record<string, (value: unknown) => boolean>> = {
  PING: {},
  GET_STATUS: {},
  ITEMS_LIST: { category: nonEmptyText, cursor: optional(isText), pageSize: optional(finiteNumber) },
  ITEMS_READ: { itemId: nonEmptyText, category: nonEmptyText },
  ITEMS_CREATE: { category: nonEmptyText, payload: isObject },
  ITEMS_UPDATE: { itemId: nonEmptyText, category: nonEmptyText, payload: isObject },
  PLATFORM_SHARE_TEXT: { text: nonEmptyText },
  SUBSCRIBE_EVENTS: { filter: optional(eventFilter) },
  UNSUBSCRIBE_EVENTS: {},
  FEEDS_LIST: { role: optional((v) => v === 'publisher' || v === 'subscriber') },
  FEED_ENTRIES_LIST: {
    feedId: nonEmptyText,
    cursor: optional(isText),
    pageSize: optional(finiteNumber),
    unreadOnly: optional(isBool),
    pinnedOnly: optional(isBool),
  },
  FEED_ENTRY_READ: { feedId: nonEmptyText, entryId: nonEmptyText },
  FEED_ENTRY_MARK_READ: { feedId: nonEmptyText, entryId: nonEmptyText, read: isBool },
  FEED_ENTRY_PIN: { feedId: nonEmptyText, entryId: nonEmptyText, pinned: isBool },
  FEED_ENTRY_PUBLISH: { feedId: nonEmptyText, applicationPayload: base64UrlText, hints: optional(publishHints) },
  SUBSCRIBE_FEED_ENTRIES: { feedIds: optional(textArray(false)) },
  UNSUBSCRIBE_FEED_ENTRIES: {},
  FEED_CREATE: { title: nonEmptyText, description: optional(isText), audience },
  FEED_ARCHIVE: { feedId: nonEmptyText },
  CONTACT_PROFILE_GET: { contactId: nonEmptyText },
};

export function isSdkBridgeRequest(data: unknown): data is Members & { protocolVersion: 1; id: string; type: string } {
  if (!isObject(data)) return false;
  if (data.protocolVersion !== SDK_PROTOCOL_VERSION || !nonEmptyText(data.id) || typeof data.type !== 'string') return false;
  const members = Object.prototype.hasOwnProperty.call(REQUEST_MEMBERS, data.type) ? REQUEST_MEMBERS[data.type] : undefined;
  if (!members) return false;
  return Object.entries(members).every(([key, check]) => check(data[key]));
}

export function sdkErrorReply(code: string, message: string, id = ''): SdkReply {
  return { protocolVersion: 1, id, type: 'ERR', code, message };
}

// The slug a request type needs (item types with the request's category), or null. The engine makes
// the same check with the installed record's grants; the page uses this for display only.
export function requiredPermissionForSdkRequest(type: string, category = ''): string | null {
  switch (type) {
    case 'GET_STATUS':
      return 'vault:status';
    case 'ITEMS_LIST':
      return `items:list:${category}`;
    case 'ITEMS_READ':
      return `items:read:${category}`;
    case 'ITEMS_CREATE':
      return `items:create:${category}`;
    case 'ITEMS_UPDATE':
      return `items:update:${category}`;
    case 'PLATFORM_SHARE_TEXT':
      return 'platform:share-text';
    case 'FEEDS_LIST':
    case 'FEED_ENTRIES_LIST':
    case 'FEED_ENTRY_READ':
    case 'FEED_ENTRY_MARK_READ':
    case 'FEED_ENTRY_PIN':
    case 'SUBSCRIBE_FEED_ENTRIES':
      return 'feed:read';
    case 'FEED_ENTRY_PUBLISH':
      return 'feed:publish';
    case 'FEED_CREATE':
    case 'FEED_ARCHIVE':
      return 'feed:manage';
    case 'CONTACT_PROFILE_GET':
      return 'contactProfile:read';
    default:
      return null;
  }
}

export type SdkHostUnbind = (() => void) & { bound: Promise<void> };

export interface SdkFrame {
  readonly contentWindow: { postMessage(message: unknown, targetOrigin: string): void } | null;
}

interface MessageLike {
  source: unknown;
  data: unknown;
}

// What the host needs of the page; tests pass their own.
export interface SdkHostEnvironment {
  bind(vaultId: string, appId: string): Promise<{ bindingId: string; event: string }>;
  request(bindingId: string, request: unknown): Promise<SdkReply | null>;
  unbind(bindingId: string): Promise<void>;
  listen<T>(event: string, fn: (payload: T) => void): Promise<Unlisten>;
  addMessageListener(fn: (event: MessageLike) => void): void;
  removeMessageListener(fn: (event: MessageLike) => void): void;
  reportError(error: unknown): void;
}

interface Binding {
  frame: SdkFrame;
  bindingId: Promise<string | null>;
  onMessage: (event: MessageLike) => void;
  unlisten: Promise<Unlisten | null>;
  handshakeAnswered: boolean;
  heldPushes: unknown[];
  ended: boolean;
}

export function createSdkHost(env: SdkHostEnvironment) {
  let current: Binding | null = null;

  function post(binding: Binding, message: unknown) {
    if (binding.ended || current !== binding) return;
    binding.frame.contentWindow?.postMessage(message, '*');
  }

  async function serve(binding: Binding, request: Members & { type: string }) {
    const bindingId = await binding.bindingId;
    if (!bindingId || binding.ended) return;
    let answer: SdkReply | null;
    try {
      answer = await env.request(bindingId, request);
    } catch (error) {
      env.reportError(error);
      return;
    }
    if (!answer) return;
    post(binding, answer);
    if (request.type === 'PING' && !binding.handshakeAnswered) {
      binding.handshakeAnswered = true;
      for (const push of binding.heldPushes.splice(0)) post(binding, push);
    }
  }

  function teardownSdkHost() {
    const binding = current;
    if (!binding) return;
    current = null;
    binding.ended = true;
    env.removeMessageListener(binding.onMessage);
    void binding.unlisten.then((unlisten) => unlisten?.());
    void binding.bindingId.then((bindingId) => {
      if (bindingId) env.unbind(bindingId).catch(env.reportError);
    });
  }

  // Binds the frame to the installed app (ending any other binding); answers the unbind function,
  // which ends the binding only while it is still this frame's, with `bound`, which settles once the
  // host has made the binding (rejecting with the host's refusal).
  function registerSdkHost(vaultId: string, frame: SdkFrame, appId: string): SdkHostUnbind {
    teardownSdkHost();
    const binding: Binding = {
      frame,
      bindingId: Promise.resolve(null),
      onMessage: () => {},
      unlisten: Promise.resolve(null),
      handshakeAnswered: false,
      heldPushes: [],
      ended: false,
    };
    const made = env.bind(vaultId, appId);
    const ready = made.then(() => undefined);
    ready.catch(() => undefined);
    const bound = made.catch((error) => {
      env.reportError(error);
      return null;
    });
    binding.bindingId = bound.then((answer) => answer?.bindingId ?? null);
    binding.unlisten = bound.then((answer) => {
      if (!answer || binding.ended) return null;
      return env.listen<unknown>(answer.event, (push) => {
        if (binding.handshakeAnswered) post(binding, push);
        else binding.heldPushes.push(push);
      });
    });
    binding.onMessage = (event) => {
      if (binding.ended || event.source !== frame.contentWindow || event.source == null) return;
      if (!isSdkBridgeRequest(event.data)) return;
      void serve(binding, event.data);
    };
    env.addMessageListener(binding.onMessage);
    current = binding;
    return Object.assign(
      () => {
        if (current === binding) teardownSdkHost();
      },
      { bound: ready },
    );
  }

  return { registerSdkHost, teardownSdkHost };
}

const pageHost = createSdkHost({
  bind: (vaultId, appId) => invoke(COMMANDS.microAppsBindSdkHost, { vaultId, appId }),
  request: (bindingId, request) => invoke(COMMANDS.microAppsSdkRequest, { bindingId, request }),
  unbind: (bindingId) => invoke(COMMANDS.microAppsUnbindSdkHost, { bindingId }),
  listen,
  addMessageListener: (fn) => window.addEventListener('message', fn),
  removeMessageListener: (fn) => window.removeEventListener('message', fn),
  reportError: (error) => console.error('micro-app bridge:', error),
});

export const registerSdkHost = pageHost.registerSdkHost;
export const teardownSdkHost = pageHost.teardownSdkHost;
