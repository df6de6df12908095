// When the privacy blur must not follow a focus loss: while a system prompt (biometric check, camera,
// file dialog) or a LAN-sync hosting session holds the window, and once after a native dialog or file
// input is about to open. Kept in memory for the page load; the window-focus listeners ask
// `shouldSkip()` before they blur.

export const PRIVACY_BLUR_CLASS = 'vault-privacy-blur';

export interface BlurTarget {
  classList: { remove(name: string): void };
}

export interface PrivacyBlurGuard {
  beginPrompt(): void;
  endPrompt(): void;
  beginHosting(): void;
  endHosting(): void;
  skipOnce(): void;
  // Drops a skip-once flag that no focus loss took (the dialog it was set for never opened).
  cancelSkipOnce(): void;
  removeBlur(): void;
  shouldSkip(): boolean;
}

function documentRoot(): BlurTarget | null {
  const doc = (globalThis as { document?: { documentElement?: BlurTarget } }).document;
  return doc?.documentElement ?? null;
}

export function createPrivacyBlurGuard(target: () => BlurTarget | null = documentRoot): PrivacyBlurGuard {
  let prompts = 0;
  let hosting = 0;
  let skipNext = false;

  const removeBlur = (): void => {
    target()?.classList.remove(PRIVACY_BLUR_CLASS);
  };

  return {
    beginPrompt() {
      prompts += 1;
    },
    endPrompt() {
      prompts = Math.max(0, prompts - 1);
      removeBlur();
    },
    beginHosting() {
      hosting += 1;
    },
    endHosting() {
      hosting = Math.max(0, hosting - 1);
    },
    skipOnce() {
      skipNext = true;
    },
    cancelSkipOnce() {
      skipNext = false;
    },
    removeBlur,
    shouldSkip() {
      if (prompts > 0 || hosting > 0) return true;
      if (skipNext) {
        skipNext = false;
        return true;
      }
      return false;
    },
  };
}

export const privacyBlurGuard: PrivacyBlurGuard = createPrivacyBlurGuard();
