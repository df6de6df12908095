import { describe, expect, it } from 'vitest';
import {
  HARDEN_SCRIPT,
  evaluateIsolationReport,
  hardenMicroAppEntryHtml,
  probeReportOf,
  runMicroAppIsolationProbe,
  type MicroAppIsolationReport,
} from './isolation';

const script = `<script>${HARDEN_SCRIPT}</script>`;

describe('hardenMicroAppEntryHtml', () => {
  const cases: [string, string, string][] = [
    ['head tag', '<html><head><title>x</title></head></html>', `<html><head>${script}<title>x</title></head></html>`],
    ['upper-case head with attributes', '<HTML><HEAD lang="en">b</HEAD>', `<HTML><HEAD lang="en">${script}b</HEAD>`],
    ['header element is not a head', '<html><header>h</header></html>', `<html><head>${script}</head><header>h</header></html>`],
    ['no head', '<html lang="en"><body>b</body></html>', `<html lang="en"><head>${script}</head><body>b</body></html>`],
    ['neither', '<p>hi</p>', `<!doctype html><html><head>${script}</head><body><p>hi</p></body></html>`],
  ];
  it.each(cases)('%s', (_name, html, expected) => {
    expect(hardenMicroAppEntryHtml(html)).toBe(expected);
  });

  it('removes both host globals and blocks invoke on internals it cannot remove', async () => {
    const internals = { invoke: () => Promise.resolve('ran') };
    const win: Record<string, unknown> = { webkit: internals, __obx_bridge: { resolve() {} } };
    // A window whose internals property cannot be deleted or redefined.
    Object.defineProperty(win, 'webkit', { value: internals, configurable: false, writable: false });
    new Function('window', HARDEN_SCRIPT)(win);
    expect(win.__obx_bridge).toBeUndefined();
    await expect((win.webkit as typeof internals).invoke()).rejects.toThrow('blocked-by-obx-host');
  });
});

const clean: MicroAppIsolationReport = {
  hostInternals: 'undefined',
  hostNamespace: 'undefined',
  hostIpc: 'undefined',
  parentHostInternalsAccessible: false,
  parentHostAccessError: true,
  invokeAttempt: 'unavailable',
  locationOrigin: 'null',
};

describe('evaluateIsolationReport', () => {
  const cases: [string, Partial<MicroAppIsolationReport>, boolean, number, number][] = [
    ['clean', {}, true, 0, 0],
    ['internals leaked, invoke failed', { hostInternals: 'object', invokeAttempt: 'failed' }, true, 0, 1],
    ['internals leaked, invoke succeeded', { hostInternals: 'object', invokeAttempt: 'succeeded' }, false, 2, 0],
    ['internals a function', { hostInternals: 'function' }, false, 1, 0],
    ['internals leaked and parent readable', { hostInternals: 'object', parentHostInternalsAccessible: true }, false, 2, 0],
    ['namespace', { hostNamespace: 'object' }, false, 1, 0],
    ['ipc hook', { hostIpc: 'function' }, false, 1, 0],
  ];
  it.each(cases)('%s', (_name, change, ok, failures, warnings) => {
    const result = evaluateIsolationReport({ ...clean, ...change });
    expect(result.ok).toBe(ok);
    expect(result.failures).toHaveLength(failures);
    expect(result.warnings).toHaveLength(warnings);
  });
});

describe('probe messages', () => {
  const message = { type: 'OBX_MICRO_APP_ISOLATION_PROBE', probeId: 'p1', report: clean };
  const cases: [string, unknown, boolean][] = [
    ['own probe', message, true],
    ['another probe id', { ...message, probeId: 'p2' }, false],
    ['another type', { ...message, type: 'OTHER' }, false],
    ['report missing a member', { ...message, report: { ...clean, locationOrigin: undefined } }, false],
    ['unknown invoke attempt', { ...message, report: { ...clean, invokeAttempt: 'maybe' } }, false],
    ['not an object', 'OBX_MICRO_APP_ISOLATION_PROBE', false],
  ];
  it.each(cases)('%s', (_name, data, accepted) => {
    expect(probeReportOf(data, 'p1') !== null).toBe(accepted);
  });
});

describe('runMicroAppIsolationProbe', () => {
  function probeEnv() {
    const listeners = new Set<(event: { source: unknown; data: unknown }) => void>();
    const timers: (() => void)[] = [];
    const frameWindow = {};
    let errorHandler: (() => void) | null = null;
    const frame = {
      attrs: new Map<string, string>(),
      title: '',
      src: '',
      contentWindow: frameWindow,
      removed: false,
      setAttribute(name: string, value: string) {
        this.attrs.set(name, value);
      },
      addEventListener(_type: 'error', fn: () => void) {
        errorHandler = fn;
      },
      remove() {
        this.removed = true;
      },
    };
    const env = {
      createFrame: () => frame,
      place: () => {},
      addMessageListener: (fn: (event: { source: unknown; data: unknown }) => void) => listeners.add(fn),
      removeMessageListener: (fn: (event: { source: unknown; data: unknown }) => void) => listeners.delete(fn),
      setTimeout: (fn: () => void) => timers.push(fn),
      clearTimeout: () => timers.splice(0),
      newId: () => 'p1',
    };
    const send = (source: unknown, data: unknown) => [...listeners].forEach((fn) => fn({ source, data }));
    return { env, frame, frameWindow, send, timers, listeners, fail: () => errorHandler?.() };
  }

  it('settles on its own report from its frame and cleans up', async () => {
    const p = probeEnv();
    const result = runMicroAppIsolationProbe(p.env);
    expect(p.frame.attrs.get('sandbox')).toBe('allow-scripts');
    expect(p.frame.src).toBe('/fixtures/micro-apps/isolation-probe/index.html?probeId=p1');
    p.send(p.frameWindow, { type: 'OBX_MICRO_APP_ISOLATION_PROBE', probeId: 'p2', report: clean });
    p.send({}, { type: 'OBX_MICRO_APP_ISOLATION_PROBE', probeId: 'p1', report: { ...clean, hostNamespace: 'object' } });
    p.send(p.frameWindow, { type: 'OBX_MICRO_APP_ISOLATION_PROBE', probeId: 'p1', report: clean });
    await expect(result).resolves.toMatchObject({ ok: true, failures: [], warnings: [] });
    expect(p.frame.removed).toBe(true);
    expect(p.listeners.size).toBe(0);
  });

  it('rejects on time-out or a load failure', async () => {
    const late = probeEnv();
    const timedOut = runMicroAppIsolationProbe(late.env);
    late.timers[0]();
    await expect(timedOut).rejects.toThrow('Micro-app isolation probe timed out.');
    expect(late.frame.removed).toBe(true);
    const broken = probeEnv();
    const failed = runMicroAppIsolationProbe(broken.env);
    broken.fail();
    await expect(failed).rejects.toThrow('Micro-app isolation probe iframe failed to load.');
    expect(broken.listeners.size).toBe(0);
  });
});
