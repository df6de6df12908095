// Which addresses the application hands out of itself: any https address, and plain http only to this
// machine (a local development server). The host's opener applies its own scope on top.

export class ExternalUrlRejectedError extends Error {
  constructor(message = 'External URL is not allowed') {
    super(message);
    this.name = 'ExternalUrlRejectedError';
  }
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

// The address as the URL parser writes it; throws ExternalUrlRejectedError for anything else.
export function checkExternalUrl(text: string): string {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new ExternalUrlRejectedError();
  }
  if (url.protocol === 'https:') return url.href;
  if (url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname.toLowerCase())) return url.href;
  throw new ExternalUrlRejectedError();
}

// A local path worth asking the file manager about: not empty once trimmed, on one line, and absolute
// (a leading slash, a drive letter with a colon and a separator, or a network path).
export function isPlausibleLocalPath(path: string): boolean {
  const trimmed = path.trim();
  if (trimmed === '' || /[\0\n\r]/.test(trimmed)) return false;
  return trimmed.startsWith('/') || /^[A-Za-z]:[\\/]/.test(trimmed) || trimmed.startsWith('\\\\');
}
