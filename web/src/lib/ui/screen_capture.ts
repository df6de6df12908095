// Screen-capture protection while secrets are on screen. Screens hold reveal keys ("totp-panel",
// "asset-detail", "presentation"); a key is held once however many screens use it. Protection is
// wanted while the device preference is on and some key is held, and the host is told of each change
// of that wish, one command at a time: when a command ends, the wish is compared again, so the state
// the host last heard always ends equal to the wish. A refused command (hosts that cannot protect
// the window answer "not supported") leaves the content visible, shows nothing, and counts as not
// applied, so the next change asks again. Nothing here ever tells the user the screen is protected.

import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import { SCREEN_CAPTURE_PROTECTION_KEY, readBooleanPref, writeBooleanPref } from '$lib/desktop/prefs';

export const SCREEN_CAPTURE_PROTECTION_PREF = SCREEN_CAPTURE_PROTECTION_KEY;

export interface ScreenCaptureHost {
  // Whether a command bridge exists at all; without one, reveals change nothing.
  available(): boolean;
  preferenceEnabled(): boolean;
  setProtection(enabled: boolean): Promise<unknown>;
}

export class ScreenCaptureProtection {
  private readonly keys = new Set<string>();
  private applied = false;
  private inFlight = false;

  constructor(private readonly host: ScreenCaptureHost) {}

  wanted(): boolean {
    return this.host.preferenceEnabled() && this.keys.size > 0;
  }

  beginSecretReveal(key: string): void {
    if (!this.host.available() || this.keys.has(key)) return;
    this.keys.add(key);
    void this.apply();
  }

  endSecretReveal(key: string): void {
    if (!this.host.available() || !this.keys.delete(key)) return;
    void this.apply();
  }

  // Sends the wish once more whatever was sent before (after the preference was written).
  applyScreenCaptureProtection(): Promise<void> {
    if (!this.host.available()) return Promise.resolve();
    this.applied = !this.wanted();
    return this.apply();
  }

  private async apply(): Promise<void> {
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      while (this.wanted() !== this.applied) {
        const previous = this.applied;
        const wanted = this.wanted();
        this.applied = wanted;
        try {
          await this.host.setProtection(wanted);
        } catch {
          this.applied = previous;
          return;
        }
      }
    } finally {
      this.inFlight = false;
    }
  }
}

const pageHost: ScreenCaptureHost = {
  available: () => typeof window !== 'undefined',
  preferenceEnabled: () => isScreenCaptureProtectionEnabled(),
  setProtection: (enabled) => invoke(BRIDGE_CALLS.host.setScreenCaptureProtection, { enabled }),
};

export const screenCaptureProtection = new ScreenCaptureProtection(pageHost);

export const beginSecretReveal = (key: string) => screenCaptureProtection.beginSecretReveal(key);
export const endSecretReveal = (key: string) => screenCaptureProtection.endSecretReveal(key);
export const applyScreenCaptureProtection = () => screenCaptureProtection.applyScreenCaptureProtection();

export const isScreenCaptureProtectionEnabled = () => readBooleanPref(SCREEN_CAPTURE_PROTECTION_PREF, true);
export const setScreenCaptureProtectionEnabled = (enabled: boolean) => writeBooleanPref(SCREEN_CAPTURE_PROTECTION_PREF, enabled);
