// Mounting an installed micro-app: a frame with the single sandbox token "allow-scripts" (an opaque
// origin: no access to this page, its storage or its bridge), its entry page loaded from the app's
// folder of the unlocked vault through the host's file service ("asset://localhost/…" in the window,
// "/micro-app-assets/…" in browser mode), and the message bridge bound to it before its page loads:
// the host serves the files of the bound app alone, so the source is set once the binding is made.
// The teardown unbinds the bridge and removes the frame.
import { invoke } from '$lib/bridge';
import BRIDGE_CALLS from '$lib/bridge-calls.json';
import { isHostWindow } from '$lib/host';
import type { InstalledMicroApp } from './engine';
import { registerSdkHost, teardownSdkHost, type SdkFrame, type SdkHostUnbind } from './sdk-host';

const COMMANDS = BRIDGE_CALLS.engine;

export interface MountedMicroApp {
  iframe: HTMLIFrameElement;
  teardown(): void;
}

export interface MicroAppFrameDeps {
  activeVaultId(): string | null;
  installed(): readonly InstalledMicroApp[];
  readInstalledManifest(vaultId: string, appId: string): Promise<{ entry: { path: string } } | null>;
  entryBase(): string;
  register(vaultId: string, frame: SdkFrame, appId: string): SdkHostUnbind;
  teardownHost(): void;
}

// The entry path as installed: backslashes made slashes, leading slashes dropped, then checked to
// name a file inside the app's folder.
export function normalisedEntryPath(path: string): string {
  const normalised = path.replace(/\\/g, '/').replace(/^\/+/, '');
  const segments = normalised.split('/');
  if (normalised === '' || segments.some((s) => s === '' || s === '.' || s === '..')) throw new Error('Invalid relative path.');
  return normalised;
}

export function microAppEntryUrl(base: string, vaultId: string, appId: string, entryPath: string): string {
  const path = normalisedEntryPath(entryPath).split('/').map(encodeURIComponent).join('/');
  return `${base}${encodeURIComponent(vaultId)}/${encodeURIComponent(appId)}/${path}`;
}

export function createMicroAppFrame(container: HTMLElement, appId: string): HTMLIFrameElement {
  const frame = container.ownerDocument.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.title = appId;
  frame.setAttribute('data-testid', 'micro-app-frame');
  frame.style.cssText = 'width:100%;height:100%;border:0;display:block;background:var(--color-base-100, transparent)';
  container.replaceChildren(frame);
  return frame;
}

export async function mountMicroAppFrame(container: HTMLElement, appId: string, deps: MicroAppFrameDeps): Promise<MountedMicroApp> {
  const vaultId = deps.activeVaultId();
  if (!vaultId) throw new Error('Vault is not unlocked.');
  if (!deps.installed().some((app) => app.appId === appId)) throw new Error('Micro-app is not installed.');
  const iframe = createMicroAppFrame(container, appId);
  let manifest: { entry: { path: string } } | null;
  try {
    manifest = await deps.readInstalledManifest(vaultId, appId);
  } catch (error) {
    iframe.remove();
    throw error;
  }
  if (!manifest) {
    iframe.remove();
    throw new Error('Micro-app bundle is missing.');
  }
  const src = microAppEntryUrl(deps.entryBase(), vaultId, appId, manifest.entry.path);
  // Bound before the page loads: its files are served to the bound app only, and its first script
  // finds the bridge answering.
  const unbind = deps.register(vaultId, iframe, appId);
  try {
    await unbind.bound;
  } catch (error) {
    unbind();
    iframe.remove();
    throw error;
  }
  iframe.src = src;
  let done = false;
  return {
    iframe,
    teardown() {
      if (done) return;
      done = true;
      unbind();
      deps.teardownHost();
      iframe.remove();
    },
  };
}

export function pageMicroAppFrameDeps(activeVaultId: () => string | null, installed: () => readonly InstalledMicroApp[]): MicroAppFrameDeps {
  return {
    activeVaultId,
    installed,
    readInstalledManifest: (vaultId, appId) => invoke(COMMANDS.microAppsReadInstalledManifest, { vaultId, appId }),
    entryBase: () => (isHostWindow() ? 'asset://localhost/' : '/micro-app-assets/'),
    register: registerSdkHost,
    teardownHost: teardownSdkHost,
  };
}
