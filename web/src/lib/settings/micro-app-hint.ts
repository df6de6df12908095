// A link may ask for a micro-app to be installed (`microAppInstall`, optional `catalogUrl` and `s`). The
// settings category route hands such a hint over to the app's route instead of opening the category.

export interface MicroAppInstallHint {
  requiredMicroAppId: string;
  catalogUrl?: string;
  sessionRef?: string;
}

export const MICRO_APP_HINT_STORAGE_KEY = 'obx:pendingMicroAppInstallHint';
const MAX_SESSION_REF = 256;

function isHttpsUrl(text: string): boolean {
  try {
    return new URL(text).protocol === 'https:';
  } catch {
    return false;
  }
}

// Empty parameters count as absent; a hint that does not hold together is no hint.
export function readMicroAppInstallHintFromQuery(query: URLSearchParams): MicroAppInstallHint | null {
  const appId = query.get('microAppInstall')?.trim();
  if (!appId) return null;
  const hint: MicroAppInstallHint = { requiredMicroAppId: appId };
  const catalogUrl = query.get('catalogUrl');
  if (catalogUrl) {
    if (!isHttpsUrl(catalogUrl)) return null;
    hint.catalogUrl = catalogUrl;
  }
  const sessionRef = query.get('s');
  if (sessionRef) {
    if (sessionRef.trim() === '' || sessionRef.length > MAX_SESSION_REF) return null;
    hint.sessionRef = sessionRef;
  }
  return hint;
}

// The app id is one path segment, encoded as the navigation encodes it.
export function microAppRoutePath(appId: string, sessionRef?: string): string {
  const path = `/apps/${encodeURIComponent(appId)}`;
  return sessionRef ? `${path}?${new URLSearchParams({ s: sessionRef })}` : path;
}

export function stashMicroAppInstallHint(hint: MicroAppInstallHint, storage: Pick<Storage, 'setItem'> | null = sessionStore()): void {
  try {
    storage?.setItem(MICRO_APP_HINT_STORAGE_KEY, JSON.stringify(hint));
  } catch {
    // Without session storage the app's own route still shows the install choice.
  }
}

function sessionStore(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}
