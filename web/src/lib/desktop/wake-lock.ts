// Keeping the screen on while a feature needs it. The web view's screen wake lock is used when it
// offers one; otherwise the host's keep-awake service holds the screen.

import { HOST_COMMANDS, invoke } from '$lib/bridge';
import { isHost } from '$lib/host';

export type WakeLockReason = 'qr-scanner' | 'pxp-audio' | 'issuance-ttl-qr';
export type WakeLockAnswer = 'granted' | 'denied' | 'unsupported';

interface SentinelLike {
  released: boolean;
  release(): Promise<void>;
  addEventListener(name: 'release', fn: () => void): void;
}

export interface WakeLockEnvironment {
  webLock: (() => Promise<SentinelLike>) | null;
  hostShell: boolean;
  hidden(): boolean;
  onVisibilityChange(fn: () => void): void;
  startKeepAwake(): Promise<void>;
  stopKeepAwake(): Promise<void>;
}

export interface ScreenWakeLock {
  acquire(reason: WakeLockReason): Promise<WakeLockAnswer>;
  release(reason: WakeLockReason): Promise<void>;
  releaseAll(): Promise<void>;
  holders(): WakeLockReason[];
}

export function createScreenWakeLock(env: WakeLockEnvironment): ScreenWakeLock {
  const holders = new Set<WakeLockReason>();
  let handle: SentinelLike | null = null;
  let nativeActive = false;
  let listening = false;

  const stopNative = async () => {
    if (!nativeActive) return;
    nativeActive = false;
    await env.stopKeepAwake().catch(() => undefined);
  };

  const reconcile = async (): Promise<void> => {
    if (holders.size === 0 || env.hidden()) {
      const held = handle;
      handle = null;
      await held?.release().catch(() => undefined);
      await stopNative();
      return;
    }
    if ((!handle || handle.released) && env.webLock) {
      try {
        const sentinel = await env.webLock();
        handle = sentinel;
        sentinel.addEventListener('release', () => {
          if (handle === sentinel) handle = null;
          if (holders.size > 0 && !env.hidden()) void reconcile();
        });
      } catch {
        handle = null;
      }
    }
    if (handle && !handle.released) {
      await stopNative();
      return;
    }
    if (env.hostShell && !nativeActive) {
      try {
        await env.startKeepAwake();
        nativeActive = true;
      } catch {
        nativeActive = false;
      }
    }
  };

  return {
    async acquire(reason) {
      if (!env.webLock && !env.hostShell) return 'unsupported';
      if (!listening) {
        listening = true;
        env.onVisibilityChange(() => void reconcile());
      }
      const isNew = !holders.has(reason);
      const nothingHeld = !(handle && !handle.released) && !nativeActive;
      holders.add(reason);
      if (isNew || nothingHeld) await reconcile();
      return (handle && !handle.released) || nativeActive ? 'granted' : 'denied';
    },
    async release(reason) {
      if (!holders.delete(reason)) return;
      await reconcile();
    },
    async releaseAll() {
      if (holders.size === 0) return;
      holders.clear();
      await reconcile();
    },
    holders: () => [...holders],
  };
}

function pageWakeLockEnvironment(): WakeLockEnvironment {
  const nav = globalThis.navigator as unknown as { wakeLock?: { request(type: 'screen'): Promise<SentinelLike> } } | undefined;
  const doc = globalThis.document as Document | undefined;
  return {
    webLock: nav?.wakeLock ? () => nav.wakeLock!.request('screen') : null,
    hostShell: isHost(),
    hidden: () => doc?.visibilityState === 'hidden',
    onVisibilityChange: (fn) => doc?.addEventListener('visibilitychange', fn),
    startKeepAwake: () => invoke(HOST_COMMANDS.keepAwakeStart, { reason: 'Obx Vault keeps the screen on' }).then(() => undefined),
    stopKeepAwake: () => invoke(HOST_COMMANDS.keepAwakeStop).then(() => undefined),
  };
}

export const screenWakeLock = createScreenWakeLock(pageWakeLockEnvironment());
export const acquireScreenWakeLock = (reason: WakeLockReason) => screenWakeLock.acquire(reason);
export const releaseScreenWakeLock = (reason: WakeLockReason) => screenWakeLock.release(reason);
export const releaseAllScreenWakeLocks = () => screenWakeLock.releaseAll();
