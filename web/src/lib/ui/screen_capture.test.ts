import { describe, expect, it } from 'vitest';
import { ScreenCaptureProtection, type ScreenCaptureHost } from './screen_capture';

// A host that records each command and answers it only when the test says so.
function recordingHost(options: { preference?: boolean; refuse?: boolean } = {}) {
  const sent: boolean[] = [];
  const pending: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  let preference = options.preference ?? true;
  const host: ScreenCaptureHost = {
    available: () => true,
    preferenceEnabled: () => preference,
    setProtection: (enabled) => {
      sent.push(enabled);
      return new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
    },
  };
  const settle = async () => {
    while (pending.length > 0) {
      const next = pending.shift()!;
      if (options.refuse) next.reject({ code: 'screen_capture_unsupported', message: 'not supported' });
      else next.resolve();
      await new Promise((r) => setTimeout(r, 0));
    }
  };
  return { host, sent, settle, setPreference: (on: boolean) => (preference = on), inFlight: () => pending.length };
}

describe('screen-capture protection', () => {
  it('holds a key once: beginning it twice and ending it once turns protection off', async () => {
    const r = recordingHost();
    const p = new ScreenCaptureProtection(r.host);
    p.beginSecretReveal('asset-detail');
    p.beginSecretReveal('asset-detail');
    await r.settle();
    p.endSecretReveal('asset-detail');
    await r.settle();
    expect(r.sent).toEqual([true, false]);
  });

  it('keeps protection on while another key is held', async () => {
    const r = recordingHost();
    const p = new ScreenCaptureProtection(r.host);
    p.beginSecretReveal('totp-panel');
    p.beginSecretReveal('asset-detail');
    await r.settle();
    p.endSecretReveal('totp-panel');
    await r.settle();
    expect(r.sent).toEqual([true]);
    p.endSecretReveal('asset-detail');
    await r.settle();
    expect(r.sent).toEqual([true, false]);
  });

  it('re-applies a change made while a command is in flight, one command at a time', async () => {
    const r = recordingHost();
    const p = new ScreenCaptureProtection(r.host);
    p.beginSecretReveal('a');
    expect(r.inFlight()).toBe(1);
    // Ending the reveal and starting another before the host answered: nothing more is sent yet.
    p.endSecretReveal('a');
    p.beginSecretReveal('b');
    p.endSecretReveal('b');
    expect(r.sent).toEqual([true]);
    await r.settle();
    // When the first command ended, the wish was off: one more command makes the host agree.
    expect(r.sent).toEqual([true, false]);
    p.beginSecretReveal('c');
    await r.settle();
    expect(r.sent).toEqual([true, false, true]);
    expect(p.wanted()).toBe(true);
  });

  it('ends with protection on when a reveal ends and another starts during the command', async () => {
    const r = recordingHost();
    const p = new ScreenCaptureProtection(r.host);
    p.beginSecretReveal('a');
    await r.settle();
    p.endSecretReveal('a');
    p.beginSecretReveal('b');
    await r.settle();
    expect(r.sent).toEqual([true, false, true]);
  });

  it('a refused command restores the applied state, so the next change asks again', async () => {
    const r = recordingHost({ refuse: true });
    const p = new ScreenCaptureProtection(r.host);
    p.beginSecretReveal('a');
    await r.settle();
    expect(r.sent).toEqual([true]);
    // Still counted as unprotected: another key asks again rather than assuming it is on.
    p.beginSecretReveal('b');
    await r.settle();
    expect(r.sent).toEqual([true, true]);
    // Each change retries while a key is held; once none is, the wish matches the restored off state.
    p.endSecretReveal('a');
    await r.settle();
    expect(r.sent).toEqual([true, true, true]);
    p.endSecretReveal('b');
    await r.settle();
    expect(r.sent).toEqual([true, true, true]);
  });

  it('sends nothing while the preference is off, and sends at once when it is turned on', async () => {
    const r = recordingHost({ preference: false });
    const p = new ScreenCaptureProtection(r.host);
    p.beginSecretReveal('asset-detail');
    p.endSecretReveal('asset-detail');
    p.beginSecretReveal('totp-panel');
    await r.settle();
    expect(r.sent).toEqual([]);
    r.setPreference(true);
    const done = p.applyScreenCaptureProtection();
    await r.settle();
    await done;
    expect(r.sent).toEqual([true]);
  });

  it('re-applying always sends the current wish once', async () => {
    const r = recordingHost();
    const p = new ScreenCaptureProtection(r.host);
    const done = p.applyScreenCaptureProtection();
    await r.settle();
    await done;
    expect(r.sent).toEqual([false]);
  });

  it('does nothing without a command bridge', async () => {
    const r = recordingHost();
    const p = new ScreenCaptureProtection({ ...r.host, available: () => false });
    p.beginSecretReveal('a');
    await p.applyScreenCaptureProtection();
    expect(r.sent).toEqual([]);
  });
});
