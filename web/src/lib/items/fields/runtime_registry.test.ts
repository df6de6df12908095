import { describe, expect, it } from 'vitest';
import { RuntimeFieldEditorRegistry, type FieldEditorRuntimePack, type RuntimeFieldEditor } from './runtime_registry';

function registryWith(editors: FieldEditorRuntimePack['editors']) {
  return new RuntimeFieldEditorRegistry({ 'core-runtime': () => ({ packId: 'core-runtime', editors }) });
}

const component = (name: string) => ({ name }) as unknown as RuntimeFieldEditor;

describe('the runtime field editor registry', () => {
  it('knows only its own pack and registers it once', async () => {
    let loads = 0;
    const registry = registryWith([{ editorKind: 'blob', load: async () => (loads++, { default: component('photo') }) }]);
    expect(() => registry.registerPack('other')).toThrow('Unknown field runtime pack: other');
    expect(() => registry.registerPack('toString')).toThrow('Unknown field runtime pack: toString');
    expect(registry.has('documentPhotoFront', { editor: 'blob' })).toBe(false);
    registry.registerPack('core-runtime');
    registry.registerPack('core-runtime');
    expect(registry.has('documentPhotoFront', { editor: 'blob' })).toBe(true);
    await registry.load('documentPhotoFront', { editor: 'blob' });
    expect(loads).toBe(1);
  });

  it('looks up by type id first, then by editor kind', async () => {
    const registry = registryWith([
      { editorKind: 'secret', load: async () => ({ default: component('by-kind') }) },
      { fieldTypeId: 'mnemonic', load: async () => ({ default: component('by-id') }) },
    ]);
    registry.registerPack('core-runtime');
    expect(await registry.load('mnemonic', { editor: 'secret' })).toEqual({ name: 'by-id' });
    expect(await registry.load('pin', { editor: 'secret' })).toEqual({ name: 'by-kind' });
    expect(await registry.load('notes', { editor: 'textarea' })).toBeNull();
    expect(registry.has('notes', undefined)).toBe(false);
  });

  it('shares one load between concurrent requests and caches it per key', async () => {
    let loads = 0;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const registry = registryWith([
      {
        editorKind: 'secret',
        load: async () => {
          loads++;
          await gate;
          return { default: component('secret') };
        },
      },
    ]);
    registry.registerPack('core-runtime');
    const both = Promise.all([registry.load('pin', { editor: 'secret' }), registry.load('cvv', { editor: 'secret' })]);
    release();
    const [a, b] = await both;
    expect(a).toBe(b);
    expect(await registry.load('apiKey', { editor: 'secret' })).toBe(a);
    expect(loads).toBe(1);
  });

  it('lets a failed load be tried again', async () => {
    let attempts = 0;
    const registry = registryWith([
      {
        fieldTypeId: 'mnemonic',
        load: async () => {
          attempts++;
          if (attempts === 1) throw new Error('offline');
          return { default: component('mnemonic') };
        },
      },
    ]);
    registry.registerPack('core-runtime');
    await expect(registry.load('mnemonic', undefined)).rejects.toThrow('offline');
    expect(await registry.load('mnemonic', undefined)).toEqual({ name: 'mnemonic' });
  });
});
