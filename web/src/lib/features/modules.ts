// The page's side of the feature modules: each optional feature's module is loaded on first need,
// makes its context once per vault, and may hook the unlock. The engine owns which features are on
// and which module each needs; the page runs the hooks that act on its own stores (quick access, the
// tag store) after every unlock.

export interface FeatureModuleContext {
  vaultId: string;
  onUnlock?: () => Promise<void> | void;
  onEnable?: () => Promise<void> | void;
}

export interface FeatureModule {
  createFeatureModuleContext(vaultId: string): FeatureModuleContext;
}

export interface FeatureListing {
  id: string;
  module: string;
}

export const FEATURE_MODULE_IDS = [
  'programs',
  'csvImport',
  'vaultHealth',
  'expiryReminders',
  'sharingOutbox',
  'legacyEmergency',
  'activityLog',
  'travelMode',
  'duressPin',
  'customTemplates',
  'soundHandoff',
  'nearbyShare',
  'duplicateWarnings',
  'examplePreview',
  'globalSearch',
  'tags',
  'quickAccess',
] as const;

// The context of a module that carries only screens: its vault.
export const sharedFeatureModule: FeatureModule = { createFeatureModuleContext: (vaultId) => ({ vaultId }) };

// The modules that have more than the shared context; every other known id gets the shared one.
const PAGE_MODULES: Partial<Record<string, () => Promise<FeatureModule>>> = {
  quickAccess: () => import('$lib/quick_access/feature_module'),
  tags: () => import('$lib/tags/index'),
};

export interface FeatureModuleRegistryDeps {
  activeVault: () => string | null;
  isFeatureEnabled: (featureId: string) => boolean;
  // The switchable features (optional, and preview in a preview build) with their modules.
  listSwitchableFeatures: () => Promise<FeatureListing[]>;
  loaders?: Partial<Record<string, () => Promise<FeatureModule>>>;
}

export interface FeatureModuleRegistry {
  loadFeatureModule(moduleId: string): Promise<FeatureModuleContext>;
  runFeatureModuleUnlockHooks(): Promise<void>;
}

// The distinct modules the features need, in first-seen order, without "kernel".
export function featureModulesFor(features: FeatureListing[]): string[] {
  return [...new Set(features.map((f) => f.module).filter((m) => m !== 'kernel'))];
}

export function createFeatureModuleRegistry(deps: FeatureModuleRegistryDeps): FeatureModuleRegistry {
  const loaders = deps.loaders ?? PAGE_MODULES;
  const contexts = new Map<string, FeatureModuleContext>();
  const loading = new Map<string, Promise<FeatureModuleContext>>();

  async function loadFeatureModule(moduleId: string): Promise<FeatureModuleContext> {
    const vaultId = deps.activeVault() ?? '';
    const key = `${moduleId}\u0000${vaultId}`;
    const known = contexts.get(key);
    if (known) return known;
    if (!(FEATURE_MODULE_IDS as readonly string[]).includes(moduleId)) {
      throw new Error(`Unknown or unavailable feature module: ${moduleId}`);
    }
    const running = loading.get(key);
    if (running) return running;
    const load = (async () => {
      const module = loaders[moduleId] ? await loaders[moduleId]() : sharedFeatureModule;
      const context = module.createFeatureModuleContext(vaultId);
      contexts.set(key, context);
      return context;
    })();
    loading.set(key, load);
    try {
      return await load;
    } finally {
      loading.delete(key);
    }
  }

  async function runFeatureModuleUnlockHooks(): Promise<void> {
    if (!deps.activeVault()) return;
    const enabled = (await deps.listSwitchableFeatures()).filter((f) => deps.isFeatureEnabled(f.id));
    await Promise.all(
      featureModulesFor(enabled).map(async (moduleId) => {
        const context = await loadFeatureModule(moduleId);
        await context.onUnlock?.();
      }),
    );
  }

  return { loadFeatureModule, runFeatureModuleUnlockHooks };
}
