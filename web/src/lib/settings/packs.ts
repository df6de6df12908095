// The templates section's blocks: core templates, installed official ones and the optional packs with
// their Enable/Disable state, derived from the vault's templates and the packs the program provides.

export interface StoredTemplate {
  slug: string;
  label?: string;
  source?: string;
  enabled?: boolean | number;
  packId?: string;
}

export interface ProvidedPack {
  packId: string;
  displayName: string;
  version: string;
  recommended?: boolean;
  settingsSection?: string | null;
  slugs: string[];
}

export const PACK_GROUPS = ['infrastructure', 'financial', 'medical', 'automotive', 'retail'] as const;
export type PackGroup = (typeof PACK_GROUPS)[number];

export interface PackCategoryRow {
  slug: string;
  label: string;
  enabled: boolean;
}

export interface PackRow {
  packId: string;
  displayName: string;
  version: string;
  recommendedBadge: boolean;
  categories: PackCategoryRow[];
  fullyEnabled: boolean;
  // "disable" turns off the template of the pack's first category.
  action: { kind: 'enable' } | { kind: 'disable'; slug: string };
}

const isOn = (t: StoredTemplate) => t.enabled === true || t.enabled === 1;

export function packRow(
  pack: ProvidedPack,
  templates: readonly StoredTemplate[],
  labelOf: (packId: string, slug: string) => string,
  inOptionalBlock: boolean,
): PackRow {
  const enabledSlugs = new Set(templates.filter(isOn).map((t) => t.slug));
  const officialSlugs = new Set(templates.filter((t) => isOn(t) && t.source === 'official').map((t) => t.slug));
  const fullyEnabled = pack.slugs.length > 0 && pack.slugs.every((slug) => officialSlugs.has(slug));
  return {
    packId: pack.packId,
    displayName: pack.displayName,
    version: pack.version,
    recommendedBadge: inOptionalBlock && pack.recommended === true && !fullyEnabled,
    categories: pack.slugs.map((slug) => ({ slug, label: labelOf(pack.packId, slug), enabled: enabledSlugs.has(slug) })),
    fullyEnabled,
    action: fullyEnabled ? { kind: 'disable', slug: pack.slugs[0] } : { kind: 'enable' },
  };
}

export interface PackBlocks {
  optional: PackRow[];
  groups: { group: PackGroup; rows: PackRow[] }[];
}

// Packs of no named group form the optional block; each named group with packs is a block of its own.
export function packBlocks(
  packs: readonly ProvidedPack[],
  templates: readonly StoredTemplate[],
  labelOf: (packId: string, slug: string) => string,
): PackBlocks {
  const grouped = (g: string | null | undefined): g is PackGroup => (PACK_GROUPS as readonly string[]).includes(g ?? '');
  return {
    optional: packs.filter((p) => !grouped(p.settingsSection)).map((p) => packRow(p, templates, labelOf, true)),
    groups: PACK_GROUPS.map((group) => ({
      group,
      rows: packs.filter((p) => p.settingsSection === group).map((p) => packRow(p, templates, labelOf, false)),
    })).filter((block) => block.rows.length > 0),
  };
}

export const coreTemplates = (templates: readonly StoredTemplate[]) =>
  templates.filter((t) => t.source === 'builtin' && isOn(t));
export const userTemplates = (templates: readonly StoredTemplate[]) => templates.filter((t) => t.source === 'user');
export const installedOfficialTemplates = (templates: readonly StoredTemplate[]) =>
  templates.filter((t) => t.source === 'official' && isOn(t));

export type ImportKind = 'categoryTemplate' | 'displayProfilePreset' | 'bundle' | string;

export function importSuccessKey(kind: ImportKind): string {
  if (kind === 'displayProfilePreset') return 'settings.templates.importPresetSuccess';
  if (kind === 'bundle') return 'settings.templates.importBundleSuccess';
  return 'settings.templates.importSuccess';
}
