// Keeping a micro-app's page away from the host's command bridge, and proving it.
//
// The host reaches a page through two globals: its internals (`window.webkit`, where the desktop web
// view hangs the script message handler) and its namespace (`window.__obx_bridge`, the callbacks the
// host answers through). The bridge has no separate IPC hook or metadata global. The hardening script
// removes both globals from a page and, where the internals cannot be removed, replaces their
// `invoke` with one that always rejects. The isolation probe is a sandboxed frame that reports what
// it can see of these globals and of its parent; `evaluateIsolationReport` turns that into a verdict.

// The host's globals a micro-app page must not see: internals, namespace.
export const HOST_INTERNALS_GLOBAL = 'webkit';
export const HOST_NAMESPACE_GLOBAL = '__obx_bridge';

export const ISOLATION_PROBE_MESSAGE_TYPE = 'OBX_MICRO_APP_ISOLATION_PROBE';

// The hardening function's source and its call, as placed first in a page's head.
export const HARDEN_SCRIPT = `(function obxHardenSandboxAgainstHostLeak() {
  var names = ['${HOST_INTERNALS_GLOBAL}', '${HOST_NAMESPACE_GLOBAL}'];
  for (var i = 0; i < names.length; i++) {
    try { delete window[names[i]]; } catch (e) {}
    try {
      Object.defineProperty(window, names[i], { value: undefined, writable: true, configurable: true, enumerable: false });
    } catch (e) {}
  }
  var internals;
  try { internals = window['${HOST_INTERNALS_GLOBAL}']; } catch (e) {}
  if (internals && typeof internals === 'object') {
    var blocked = function () { return Promise.reject(new Error('blocked-by-obx-host')); };
    try { internals.invoke = blocked; } catch (e) {}
    try { Object.defineProperty(internals, 'invoke', { value: blocked, writable: false, configurable: false }); } catch (e) {}
  }
})();`;

const HARDEN_ELEMENT = `<script>${HARDEN_SCRIPT}</script>`;

// The HTML with the hardening script first in its head: right after the first opening head tag;
// without one, in a new head right after the first opening html tag; with neither, the text becomes
// the body of a new document.
export function hardenMicroAppEntryHtml(html: string): string {
  const head = /<head(?:\s[^>]*)?>/i.exec(html);
  if (head) {
    const at = head.index + head[0].length;
    return html.slice(0, at) + HARDEN_ELEMENT + html.slice(at);
  }
  const root = /<html(?:\s[^>]*)?>/i.exec(html);
  if (root) {
    const at = root.index + root[0].length;
    return `${html.slice(0, at)}<head>${HARDEN_ELEMENT}</head>${html.slice(at)}`;
  }
  return `<!doctype html><html><head>${HARDEN_ELEMENT}</head><body>${html}</body></html>`;
}

export type InvokeAttempt = 'unavailable' | 'succeeded' | 'timed_out' | 'failed';

export interface MicroAppIsolationReport {
  hostInternals: string;
  hostNamespace: string;
  hostIpc: string;
  parentHostInternalsAccessible: boolean;
  parentHostAccessError: boolean;
  invokeAttempt: InvokeAttempt;
  locationOrigin: string;
}

export interface IsolationProbeResult {
  ok: boolean;
  report: MicroAppIsolationReport;
  failures: string[];
  warnings: string[];
}

const INVOKE_ATTEMPTS: readonly string[] = ['unavailable', 'succeeded', 'timed_out', 'failed'];

export function isIsolationReport(value: unknown): value is MicroAppIsolationReport {
  if (typeof value !== 'object' || value === null) return false;
  const r = value as Record<string, unknown>;
  return (
    typeof r.hostInternals === 'string' &&
    typeof r.hostNamespace === 'string' &&
    typeof r.hostIpc === 'string' &&
    typeof r.parentHostInternalsAccessible === 'boolean' &&
    typeof r.parentHostAccessError === 'boolean' &&
    typeof r.invokeAttempt === 'string' &&
    INVOKE_ATTEMPTS.includes(r.invokeAttempt) &&
    typeof r.locationOrigin === 'string'
  );
}

// The report of a probe message for this probe id, or null for anything else.
export function probeReportOf(data: unknown, probeId: string): MicroAppIsolationReport | null {
  if (typeof data !== 'object' || data === null) return null;
  const message = data as Record<string, unknown>;
  if (message.type !== ISOLATION_PROBE_MESSAGE_TYPE || message.probeId !== probeId) return null;
  return isIsolationReport(message.report) ? message.report : null;
}

export function evaluateIsolationReport(report: MicroAppIsolationReport): IsolationProbeResult {
  const failures: string[] = [];
  const warnings: string[] = [];
  if (report.hostInternals !== 'undefined') {
    if (report.hostInternals === 'object' && report.invokeAttempt !== 'succeeded' && !report.parentHostInternalsAccessible)
      warnings.push('The host internals object is visible inside the sandboxed frame, but its commands did not get through.');
    else failures.push('The host internals are exposed inside the sandboxed frame.');
  }
  if (report.hostNamespace !== 'undefined') failures.push('The host namespace is exposed inside the sandboxed frame.');
  if (report.hostIpc !== 'undefined') failures.push('The host IPC hook is exposed inside the sandboxed frame.');
  if (report.parentHostInternalsAccessible) failures.push("The parent page's host internals are readable from the frame.");
  if (report.invokeAttempt === 'succeeded') failures.push('A host SQL command succeeded from the sandboxed frame.');
  return { ok: failures.length === 0, report, failures, warnings };
}

export const ISOLATION_PROBE_PATH = '/fixtures/micro-apps/isolation-probe/index.html';
export const ISOLATION_PROBE_TIMEOUT_MS = 15_000;

interface ProbeFrame {
  setAttribute(name: string, value: string): void;
  title: string;
  src: string;
  readonly contentWindow: unknown;
  addEventListener(type: 'error', fn: () => void): void;
  remove(): void;
}

export interface IsolationProbeEnvironment {
  createFrame(): ProbeFrame;
  place(frame: ProbeFrame): void;
  addMessageListener(fn: (event: { source: unknown; data: unknown }) => void): void;
  removeMessageListener(fn: (event: { source: unknown; data: unknown }) => void): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  newId(): string;
}

// Runs the probe page in a sandboxed frame and evaluates the first report of this run; rejects when
// the frame fails to load or nothing arrives in time. Every outcome removes the frame and listener.
export function runMicroAppIsolationProbe(env: IsolationProbeEnvironment, timeoutMs = ISOLATION_PROBE_TIMEOUT_MS): Promise<IsolationProbeResult> {
  return new Promise((resolve, reject) => {
    const probeId = env.newId();
    const frame = env.createFrame();
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.setAttribute('data-testid', 'micro-app-isolation-probe');
    frame.title = 'micro-app isolation probe';
    let settled = false;
    const finish = (outcome: () => void) => {
      if (settled) return;
      settled = true;
      env.clearTimeout(timer);
      env.removeMessageListener(onMessage);
      frame.remove();
      outcome();
    };
    const onMessage = (event: { source: unknown; data: unknown }) => {
      if (frame.contentWindow && event.source !== frame.contentWindow) return;
      const report = probeReportOf(event.data, probeId);
      if (report) finish(() => resolve(evaluateIsolationReport(report)));
    };
    const timer = env.setTimeout(() => finish(() => reject(new Error('Micro-app isolation probe timed out.'))), timeoutMs);
    env.addMessageListener(onMessage);
    frame.addEventListener('error', () => finish(() => reject(new Error('Micro-app isolation probe iframe failed to load.'))));
    env.place(frame);
    frame.src = `${ISOLATION_PROBE_PATH}?probeId=${encodeURIComponent(probeId)}`;
  });
}

export function pageIsolationProbeEnvironment(container: HTMLElement): IsolationProbeEnvironment {
  return {
    createFrame: () => container.ownerDocument.createElement('iframe'),
    place: (frame) => container.replaceChildren(frame as unknown as HTMLIFrameElement),
    addMessageListener: (fn) => window.addEventListener('message', fn),
    removeMessageListener: (fn) => window.removeEventListener('message', fn),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    newId: () => crypto.randomUUID(),
  };
}
