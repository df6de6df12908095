// The unlocked vault's category templates as the detail pane reads them: loaded once per vault and
// template revision from the engine, then looked up by slug. An enabled template is preferred; a
// disabled one still describes the records already stored under its slug.

import { invoke } from '$lib/bridge';
import { COMMANDS } from '$lib/vault/engine';
import type { CategoryTemplate } from '$lib/assets/cards/display';

interface TemplatesAnswer {
  revision: number;
  loaded: boolean;
  templates: CategoryTemplate[];
  enabledSlugs: string[];
}

interface Cache {
  vaultId: string;
  bySlug: Map<string, CategoryTemplate>;
  enabled: Set<string>;
}

let cache: Cache | null = null;
let pending: { vaultId: string; promise: Promise<Cache> } | null = null;

export function isCategoryTemplateCacheLoaded(vaultId: string): boolean {
  return cache?.vaultId === vaultId;
}

export function invalidateCategoryTemplates(): void {
  cache = null;
  pending = null;
}

export async function ensureCategoryTemplatesLoaded(vaultId: string): Promise<void> {
  if (cache?.vaultId === vaultId) return;
  if (!pending || pending.vaultId !== vaultId) {
    const promise = invoke<TemplatesAnswer>(COMMANDS.getCategoryTemplates).then((answer) => ({
      vaultId,
      bySlug: new Map(answer.templates.map((t) => [t.slug, t])),
      enabled: new Set(answer.enabledSlugs),
    }));
    pending = { vaultId, promise };
    promise.catch(() => {
      if (pending?.promise === promise) pending = null;
    });
  }
  const asked = pending.promise;
  const loaded = await asked;
  if (pending?.promise === asked) {
    cache = loaded;
    pending = null;
  }
}

export function resolveEnabledCategoryTemplate(slug: string): CategoryTemplate | null {
  return cache?.bySlug.get(slug) ?? null;
}

// The template's label, else the slug itself.
export function categoryLabel(slug: string): string {
  return cache?.bySlug.get(slug)?.label ?? slug;
}
