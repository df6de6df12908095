// Install hints: a link's query, a nearby payload or the app route's own query may say which
// micro-app an interaction needs. A hint is parsed strictly, stashed in session storage until the
// vault layout's installer takes it (once), stripped from the address it came in, and resolved once
// even when the same hint reaches the layout twice in a row.
import {
  MICRO_APP_HINT_STORAGE_KEY,
  readMicroAppInstallHintFromQuery,
  type MicroAppInstallHint,
} from '$lib/settings/micro-app-hint';

export { MICRO_APP_HINT_STORAGE_KEY, readMicroAppInstallHintFromQuery, stashMicroAppInstallHint, microAppRoutePath } from '$lib/settings/micro-app-hint';
export type { MicroAppInstallHint } from '$lib/settings/micro-app-hint';

export class MicroAppHintParseError extends Error {
  constructor(
    readonly field: string,
    readonly reason: string,
  ) {
    super(`${field}: ${reason}`);
  }
}

const MAX_APP_ID = 64;
const MAX_SESSION_REF = 256;

function parseAppId(value: unknown): string {
  if (typeof value !== 'string') throw new MicroAppHintParseError('requiredMicroAppId', 'must be a string');
  if (value.length === 0 || value.length > MAX_APP_ID)
    throw new MicroAppHintParseError('requiredMicroAppId', `must be 1 to ${MAX_APP_ID} characters`);
  if (!/^[a-z0-9-]+$/.test(value)) throw new MicroAppHintParseError('requiredMicroAppId', 'must match [a-z0-9-]');
  return value;
}

// A hint from outside (a nearby payload, a stashed value): an object with a valid app id, an
// optional HTTPS catalogue address (kept as given) and an optional session reference.
export function parseMicroAppInstallHint(value: unknown): MicroAppInstallHint {
  if (typeof value !== 'object' || value === null || Array.isArray(value))
    throw new MicroAppHintParseError('hint', 'must be an object');
  const input = value as Record<string, unknown>;
  const hint: MicroAppInstallHint = { requiredMicroAppId: parseAppId(input.requiredMicroAppId) };
  if (input.catalogUrl !== undefined && input.catalogUrl !== null) {
    if (typeof input.catalogUrl !== 'string') throw new MicroAppHintParseError('catalogUrl', 'must be a string');
    let url: URL;
    try {
      url = new URL(input.catalogUrl);
    } catch {
      throw new MicroAppHintParseError('catalogUrl', 'must be a valid URL');
    }
    if (url.protocol !== 'https:') throw new MicroAppHintParseError('catalogUrl', 'must use https');
    hint.catalogUrl = input.catalogUrl;
  }
  if (input.sessionRef !== undefined && input.sessionRef !== null) {
    if (typeof input.sessionRef !== 'string' || input.sessionRef.trim() === '')
      throw new MicroAppHintParseError('sessionRef', 'non-empty string required');
    if (input.sessionRef.length > MAX_SESSION_REF)
      throw new MicroAppHintParseError('sessionRef', `session ref must be at most ${MAX_SESSION_REF} characters`);
    hint.sessionRef = input.sessionRef;
  }
  return hint;
}

// The hint of a query, checked like any other hint; null when there is none or it does not parse.
export function readCheckedHintFromQuery(query: URLSearchParams): MicroAppInstallHint | null {
  const hint = readMicroAppInstallHintFromQuery(query);
  if (!hint) return null;
  try {
    return parseMicroAppInstallHint(hint);
  } catch {
    return null;
  }
}

// The address without `microAppInstall` and `catalogUrl` (other parameters kept, `s` among them);
// unchanged when it holds no `microAppInstall`.
export function stripMicroAppInstallQuery(path: string, search: string): string {
  const query = new URLSearchParams(search);
  if (!query.has('microAppInstall')) return search ? `${path}${search.startsWith('?') ? '' : '?'}${search}` : path;
  query.delete('microAppInstall');
  query.delete('catalogUrl');
  const rest = query.toString();
  return rest ? `${path}?${rest}` : path;
}

function sessionStore(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

// The stashed hint, removed from storage; null when there is none or it is not a hint.
export function takeMicroAppInstallHint(storage: Storage | null = sessionStore()): MicroAppInstallHint | null {
  let text: string | null = null;
  try {
    text = storage?.getItem(MICRO_APP_HINT_STORAGE_KEY) ?? null;
    storage?.removeItem(MICRO_APP_HINT_STORAGE_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as unknown;
    if (typeof value !== 'object' || value === null || typeof (value as Record<string, unknown>).requiredMicroAppId !== 'string')
      return null;
    return parseMicroAppInstallHint(value);
  } catch {
    return null;
  }
}

const hintKey = (hint: MicroAppInstallHint) =>
  JSON.stringify([hint.requiredMicroAppId, hint.catalogUrl ?? null, hint.sessionRef ?? null]);

// Passes a hint on unless it equals the one passed just before.
export function createHintOnce() {
  let last: string | null = null;
  return (hint: MicroAppInstallHint): boolean => {
    const key = hintKey(hint);
    if (key === last) return false;
    last = key;
    return true;
  };
}
