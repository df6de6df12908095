import { describe, expect, it, vi } from 'vitest';

vi.mock('$lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { microAppEntryUrl, mountMicroAppFrame, normalisedEntryPath, type MicroAppFrameDeps } from './frame';

// The few DOM members mounting uses.
class FakeElement {
  attributes = new Map<string, string>();
  children: FakeElement[] = [];
  parent: FakeElement | null = null;
  title = '';
  src = '';
  style = { cssText: '' };
  constructor(
    readonly tagName: string,
    readonly ownerDocument: { createElement(tag: string): FakeElement },
  ) {}
  setAttribute(name: string, value: string) {
    this.attributes.set(name, value);
  }
  getAttribute(name: string) {
    return this.attributes.get(name) ?? null;
  }
  replaceChildren(...nodes: FakeElement[]) {
    this.children.forEach((c) => (c.parent = null));
    this.children = nodes;
    nodes.forEach((n) => (n.parent = this));
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
}
const fakeDocument = { createElement: (tag: string): FakeElement => new FakeElement(tag, fakeDocument) };
const newContainer = () => {
  const container = fakeDocument.createElement('div');
  container.replaceChildren(fakeDocument.createElement('span'));
  return container;
};

function deps(overrides: Partial<MicroAppFrameDeps> = {}, bound: Promise<void> = Promise.resolve()) {
  const calls: string[] = [];
  const base: MicroAppFrameDeps = {
    activeVaultId: () => 'v1',
    installed: () => [{ appId: 'demo', manifestVersion: '1', installedAt: 1, grantedPermissions: [] }],
    readInstalledManifest: async () => ({ entry: { path: '/index.html' } }),
    entryBase: () => 'asset://localhost/',
    register: (vaultId, frame, appId) => {
      calls.push(`register ${vaultId} ${appId} src=${(frame as unknown as FakeElement).src}`);
      return Object.assign(() => void calls.push('unbind'), { bound });
    },
    teardownHost: () => calls.push('teardown host'),
  };
  return { deps: { ...base, ...overrides }, calls };
}

describe('entry addresses', () => {
  const cases: [string, string | null][] = [
    ['index.html', 'asset://localhost/v1/demo/index.html'],
    ['/index.html', 'asset://localhost/v1/demo/index.html'],
    ['\\pages\\main page.html', 'asset://localhost/v1/demo/pages/main%20page.html'],
    ['../index.html', null],
    ['a/./b.html', null],
    ['', null],
  ];
  it.each(cases)('%s', (path, expected) => {
    if (expected) expect(microAppEntryUrl('asset://localhost/', 'v1', 'demo', path)).toBe(expected);
    else expect(() => normalisedEntryPath(path)).toThrow('Invalid relative path.');
  });
});

describe('mountMicroAppFrame', () => {
  it('mounts one sandboxed frame bound before its page runs and tears down in order', async () => {
    const container = newContainer();
    const { deps: d, calls } = deps();
    const app = await mountMicroAppFrame(container as unknown as HTMLElement, 'demo', d);
    expect(container.children.map((c) => c.tagName)).toEqual(['iframe']);
    expect(app.iframe.getAttribute('sandbox')).toBe('allow-scripts');
    expect(app.iframe.title).toBe('demo');
    expect(app.iframe.src).toBe('asset://localhost/v1/demo/index.html');
    // Bound before its page has a source: the host serves the bound app's files alone.
    expect(calls).toEqual(['register v1 demo src=']);
    app.teardown();
    app.teardown();
    expect(calls).toEqual(['register v1 demo src=', 'unbind', 'teardown host']);
    expect(container.children).toHaveLength(0);
  });

  it('loads nothing when the host refuses the binding', async () => {
    const container = newContainer();
    const { deps: d, calls } = deps({}, Promise.reject(new Error('Micro-app is not installed.')));
    await expect(mountMicroAppFrame(container as unknown as HTMLElement, 'demo', d)).rejects.toThrow('Micro-app is not installed.');
    expect(container.children.some((c) => c.tagName === 'iframe')).toBe(false);
    expect(calls).toEqual(['register v1 demo src=', 'unbind']);
  });

  const failures: [string, Partial<MicroAppFrameDeps>, string][] = [
    ['locked', { activeVaultId: () => null }, 'Vault is not unlocked.'],
    ['not installed', { installed: () => [] }, 'Micro-app is not installed.'],
    ['bundle missing', { readInstalledManifest: async () => null }, 'Micro-app bundle is missing.'],
  ];
  it.each(failures)('%s', async (_name, override, message) => {
    const container = newContainer();
    const { deps: d, calls } = deps(override);
    await expect(mountMicroAppFrame(container as unknown as HTMLElement, 'demo', d)).rejects.toThrow(message);
    expect(container.children.some((c) => c.tagName === 'iframe')).toBe(false);
    expect(calls).toEqual([]);
  });
});
