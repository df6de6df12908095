// The field editors heavier than a plain input (authenticator secret, recovery phrase, photo,
// date range) are loaded on first use, not with the form. A pack names each editor by field type
// id or by editor kind; a lookup takes the first entry with the type id, else the first with the
// type's editor kind. Each editor loads once per page: concurrent requests share the one load and
// the component is cached under "id:<type>" or "kind:<editor kind>".

import type { Component } from 'svelte';
import type { FieldTypeDefinition } from '$lib/templates/catalog';

export const CORE_FIELD_RUNTIME_PACK = 'core-runtime';

// Editors take the field's context as their one input.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type RuntimeFieldEditor = Component<any>;
export type RuntimeEditorLoader = () => Promise<{ default: RuntimeFieldEditor }>;

export interface FieldEditorRuntimeEntry {
  fieldTypeId?: string;
  editorKind?: string;
  load: RuntimeEditorLoader;
}

export interface FieldEditorRuntimePack {
  packId: string;
  editors: FieldEditorRuntimeEntry[];
}

type TypeRef = Pick<FieldTypeDefinition, 'editor'> | undefined;

export class RuntimeFieldEditorRegistry {
  private readonly entries: FieldEditorRuntimeEntry[] = [];
  private readonly packs = new Set<string>();
  private readonly loaded = new Map<string, RuntimeFieldEditor>();
  private readonly loading = new Map<string, Promise<RuntimeFieldEditor>>();

  constructor(private readonly knownPacks: Readonly<Record<string, () => FieldEditorRuntimePack>>) {}

  registerPack(packId: string): void {
    const pack = this.knownPacks[packId];
    if (!Object.hasOwn(this.knownPacks, packId) || !pack) throw new Error(`Unknown field runtime pack: ${packId}`);
    if (this.packs.has(packId)) return;
    this.packs.add(packId);
    this.entries.push(...pack().editors);
  }

  private lookup(typeId: string, typeDef: TypeRef): { key: string; entry: FieldEditorRuntimeEntry } | null {
    const byId = this.entries.find((entry) => entry.fieldTypeId === typeId);
    if (byId) return { key: `id:${typeId}`, entry: byId };
    const kind = typeDef?.editor;
    const byKind = kind ? this.entries.find((entry) => entry.editorKind === kind) : undefined;
    return byKind ? { key: `kind:${kind}`, entry: byKind } : null;
  }

  has(typeId: string, typeDef: TypeRef): boolean {
    return this.lookup(typeId, typeDef) !== null;
  }

  async load(typeId: string, typeDef: TypeRef): Promise<RuntimeFieldEditor | null> {
    const found = this.lookup(typeId, typeDef);
    if (!found) return null;
    const cached = this.loaded.get(found.key);
    if (cached) return cached;
    let pending = this.loading.get(found.key);
    if (!pending) {
      pending = found.entry
        .load()
        .then((module) => {
          this.loaded.set(found.key, module.default);
          return module.default;
        })
        .finally(() => this.loading.delete(found.key));
      this.loading.set(found.key, pending);
    }
    return pending;
  }
}

function coreRuntimePack(): FieldEditorRuntimePack {
  return {
    packId: CORE_FIELD_RUNTIME_PACK,
    editors: [
      { editorKind: 'totpSecret', load: () => import('./editors/TotpSecretFieldEditor.svelte') },
      { fieldTypeId: 'mnemonic', load: () => import('./editors/MnemonicFieldEditor.svelte') },
      { editorKind: 'blob', load: () => import('./editors/PhotoFieldEditor.svelte') },
      { editorKind: 'dateRange', load: () => import('./editors/ObjectFieldEditor.svelte') },
    ],
  };
}

const pageRegistry = new RuntimeFieldEditorRegistry({ [CORE_FIELD_RUNTIME_PACK]: coreRuntimePack });

export const registerCoreFieldRuntime = () => pageRegistry.registerPack(CORE_FIELD_RUNTIME_PACK);
export const hasRuntimeFieldEditor = (typeId: string, typeDef: TypeRef) => pageRegistry.has(typeId, typeDef);
export const loadRuntimeFieldEditor = (typeId: string, typeDef: TypeRef) => pageRegistry.load(typeId, typeDef);
