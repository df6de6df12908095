// Which program the page runs in. The only program is the desktop one: its window (WebKitGTK, with the
// script message handler `obx`) or its browser mode (`--serve`, the page in an ordinary browser). Both
// count as the desktop program; only the window has the host's native dialogs and opener, so browser
// mode opens, saves and follows links the browser's way. No mobile shell exists for this host.

export interface HostEnvironment {
  webkit?: { messageHandlers?: { obx?: unknown } };
}

function pageEnvironment(): HostEnvironment {
  return globalThis as unknown as HostEnvironment;
}

// The page runs inside a host shell (desktop or mobile).
export function isHost(env: HostEnvironment = pageEnvironment()): boolean {
  return isHostDesktop(env) || isHostMobile(env);
}

// The desktop program, in its window or in browser mode.
export function isHostDesktop(_env: HostEnvironment = pageEnvironment()): boolean {
  return true;
}

export function isHostMobile(_env: HostEnvironment = pageEnvironment()): boolean {
  return false;
}

// The desktop window: the host's native file dialogs, save command and opener are there.
export function isHostWindow(env: HostEnvironment = pageEnvironment()): boolean {
  return Boolean(env.webkit?.messageHandlers?.obx);
}

// Browser mode: the desktop program serving the page to a browser (no native dialogs, no opener).
export function isBrowserMode(env: HostEnvironment = pageEnvironment()): boolean {
  return isHostDesktop(env) && !isHostWindow(env);
}

export { privacyBlurGuard, createPrivacyBlurGuard, PRIVACY_BLUR_CLASS } from './blur-guard';
export type { PrivacyBlurGuard, BlurTarget } from './blur-guard';
