// The settings tree: a fixed list of categories, each holding sections. The registry is constant data;
// every query below is pure over it and the visibility context, so route loads and the navigation agree.

export const SETTINGS_CATEGORIES = [
  'general',
  'preferences',
  'vault',
  'security',
  'recovery',
  'sharing',
  'advanced',
  'support',
  'platform',
] as const;

export type SettingsCategory = (typeof SETTINGS_CATEGORIES)[number];

export const DEFAULT_SETTINGS_PATH = '/settings/general/display';
export const FEATURE_CONTROLS_PATH = '/settings/preferences/featureControls';
export const PREVIEW_FEATURES_PATH = '/settings/preferences/previewFeatures';
export const MICRO_APPS_SETTINGS_PATH = '/settings/preferences/microApps';
export const templateEditPath = (slug: string) => `/settings/general/templates/${slug}`;

// What the page knows about the feature switches when it decides what is visible.
export interface SettingsFeatureGates {
  enabled: Readonly<Record<string, boolean>>;
  previewBuild: boolean;
  optionalFeatureIds: readonly string[];
  previewFeatureIds: readonly string[];
}

export interface SettingsVisibilityContext {
  isHost: boolean;
  isHostMobile: boolean;
  isThresholdVault: boolean;
  features: SettingsFeatureGates;
}

export type SettingsSectionKind = 'page' | 'action' | 'external';

export interface SettingsSection {
  id: string;
  category: SettingsCategory;
  kind?: SettingsSectionKind;
  actionId?: 'bugReport' | 'aboutVault';
  // Site path of an external section; the address is localized for the reader's language.
  externalPath?: string;
  // The feature that switches the section on and off.
  featureId?: string;
  isVisible: (context: SettingsVisibilityContext) => boolean;
}

const always = () => true;
const host = (c: SettingsVisibilityContext) => c.isHost;
const desktopApp = (c: SettingsVisibilityContext) => c.isHost && !c.isHostMobile;
const mobileApp = (c: SettingsVisibilityContext) => c.isHost && c.isHostMobile;
const browserOnly = (c: SettingsVisibilityContext) => !c.isHost;
const thresholdVaults = (c: SettingsVisibilityContext) => c.isThresholdVault;
const optionalFeaturesExist = (c: SettingsVisibilityContext) => c.features.optionalFeatureIds.length > 0;
const previewBuild = (c: SettingsVisibilityContext) => c.features.previewBuild;

// A section shown while its feature is on.
function gated(id: string, category: SettingsCategory, featureId: string): SettingsSection {
  return { id, category, featureId, isVisible: (c) => c.features.enabled[featureId] === true };
}

export const SETTINGS_SECTIONS: readonly SettingsSection[] = [
  { id: 'display', category: 'general', isVisible: always },
  { id: 'gettingStarted', category: 'general', isVisible: always },
  gated('tags', 'general', 'tags'),
  { id: 'templates', category: 'general', isVisible: always },
  { id: 'pwa', category: 'general', isVisible: browserOnly },
  { id: 'permissions', category: 'general', isVisible: always },
  { id: 'sync', category: 'vault', isVisible: always },
  { id: 'deviceSync', category: 'vault', isVisible: always },
  { id: 'enrolledDevices', category: 'vault', isVisible: thresholdVaults },
  gated('import', 'vault', 'csvImport'),
  { id: 'trash', category: 'vault', isVisible: always },
  gated('health', 'vault', 'vaultHealth'),
  { id: 'storage', category: 'vault', isVisible: always },
  gated('quickAccess', 'preferences', 'quickAccess'),
  gated('tagSuggestions', 'preferences', 'tagSuggestions'),
  { id: 'featureControls', category: 'preferences', isVisible: optionalFeaturesExist },
  { id: 'previewFeatures', category: 'preferences', isVisible: previewBuild },
  gated('microApps', 'preferences', 'microApps'),
  gated('expiryReminders', 'preferences', 'expiryReminders'),
  gated('duplicateWarnings', 'preferences', 'duplicateWarnings'),
  { id: 'identity', category: 'security', isVisible: always },
  { id: 'lock', category: 'security', isVisible: always },
  { id: 'biometric', category: 'security', isVisible: always },
  gated('travelMode', 'security', 'travelMode'),
  gated('duressPin', 'security', 'duressPin'),
  { id: 'screenCapture', category: 'security', isVisible: host },
  { id: 'backgroundLock', category: 'security', isVisible: mobileApp },
  { id: 'masterPassword', category: 'recovery', isVisible: thresholdVaults },
  { id: 'recoveryKit', category: 'recovery', isVisible: thresholdVaults },
  { id: 'backup', category: 'recovery', isVisible: always },
  gated('sharingOutbox', 'sharing', 'sharingOutbox'),
  gated('profile', 'sharing', 'contactProfile'),
  gated('legacyEmergency', 'sharing', 'legacyEmergency'),
  gated('activityLog', 'advanced', 'activityLog'),
  { id: 'deleteVault', category: 'advanced', isVisible: always },
  { id: 'shortcuts', category: 'platform', isVisible: always },
  { id: 'desktopUpdate', category: 'platform', isVisible: desktopApp },
  { id: 'nativeMenu', category: 'platform', isVisible: always },
  { id: 'platformEnhancements', category: 'platform', isVisible: host },
  { id: 'helpFaq', category: 'support', kind: 'external', externalPath: '/help', isVisible: always },
  { id: 'reportBug', category: 'support', kind: 'action', actionId: 'bugReport', isVisible: always },
  { id: 'aboutVault', category: 'support', kind: 'action', actionId: 'aboutVault', isVisible: always },
  { id: 'contactUs', category: 'support', kind: 'external', externalPath: '/contact', isVisible: always },
];

const SECTION_BY_ID = new Map(SETTINGS_SECTIONS.map((section) => [section.id, section]));

// One trailing slash is ignored; nothing left is the root.
export function normalizeSettingsPath(path: string): string {
  const stripped = path.endsWith('/') ? path.slice(0, -1) : path;
  return stripped === '' ? '/' : stripped;
}

export function settingsCategoriesFor(isHost: boolean): SettingsCategory[] {
  return SETTINGS_CATEGORIES.filter((id) => isHost || id !== 'platform');
}

export const isSettingsCategory = (id: string): id is SettingsCategory =>
  (SETTINGS_CATEGORIES as readonly string[]).includes(id);

export const isKnownSettingsSectionId = (id: string) => SECTION_BY_ID.has(id);

export function findSettingsSection(category: string, id: string): SettingsSection | null {
  const section = SECTION_BY_ID.get(id);
  return section && section.category === category ? section : null;
}

export const settingsSectionKind = (section: SettingsSection): SettingsSectionKind => section.kind ?? 'page';

export const settingsSectionPath = (category: string, id: string) => `/settings/${category}/${id}`;

export const settingsSectionFeatureId = (id: string): string | null => SECTION_BY_ID.get(id)?.featureId ?? null;

export interface SettingsCategoryGroup {
  category: SettingsCategory;
  sections: SettingsSection[];
}

export function visibleSettingsCategories(context: SettingsVisibilityContext): SettingsCategoryGroup[] {
  return settingsCategoriesFor(context.isHost)
    .map((category) => ({
      category,
      sections: SETTINGS_SECTIONS.filter((s) => s.category === category && s.isVisible(context)),
    }))
    .filter((group) => group.sections.length > 0);
}

// "advanced" is drawn as a group even when one section is left in it.
export const isSingleSectionCategory = (group: SettingsCategoryGroup) =>
  group.sections.length === 1 && group.category !== 'advanced';

export function firstPageSectionPath(category: string, context: SettingsVisibilityContext): string | null {
  if (!settingsCategoriesFor(context.isHost).includes(category as SettingsCategory)) return null;
  const first = SETTINGS_SECTIONS.find(
    (s) => s.category === category && settingsSectionKind(s) === 'page' && s.isVisible(context),
  );
  return first ? settingsSectionPath(category, first.id) : null;
}

export function firstVisibleSettingsPath(context: SettingsVisibilityContext): string {
  for (const category of SETTINGS_CATEGORIES) {
    const path = firstPageSectionPath(category, context);
    if (path) return path;
  }
  return DEFAULT_SETTINGS_PATH;
}

export function isSettingsPath(rawPath: string): boolean {
  const path = normalizeSettingsPath(rawPath);
  return path === '/settings' || path.startsWith('/settings/');
}

function settingsSegments(rawPath: string): string[] | null {
  const path = normalizeSettingsPath(rawPath);
  if (!path.startsWith('/settings/')) return null;
  return path.slice('/settings/'.length).split('/');
}

export function settingsCategoryFromPath(rawPath: string): SettingsCategory | null {
  const segments = settingsSegments(rawPath);
  if (!segments || segments.length > 2 || segments.some((s) => s === '')) return null;
  return isSettingsCategory(segments[0]) ? segments[0] : null;
}

export function isSectionFeatureDisabled(id: string, gates: SettingsFeatureGates): boolean {
  const featureId = settingsSectionFeatureId(id);
  return featureId !== null && gates.enabled[featureId] !== true;
}

export function isSettingsSectionReachable(category: string, id: string, context: SettingsVisibilityContext): boolean {
  const section = findSettingsSection(category, id);
  return section !== null && section.isVisible(context) && settingsSectionKind(section) === 'page';
}

export interface SettingsSectionRef {
  category: SettingsCategory;
  sectionId: string;
}

export function parseSettingsSectionPath(rawPath: string): SettingsSectionRef | null {
  const segments = settingsSegments(rawPath);
  if (!segments || segments.length !== 2) return null;
  const [category, sectionId] = segments;
  if (!isSettingsCategory(category)) return null;
  const section = findSettingsSection(category, sectionId);
  if (!section || settingsSectionKind(section) !== 'page') return null;
  return { category, sectionId };
}

export function parseTemplateEditorPath(rawPath: string): SettingsSectionRef | null {
  const segments = settingsSegments(rawPath);
  if (!segments || segments.length !== 3 || segments[2] === '') return null;
  return segments[0] === 'general' && segments[1] === 'templates' ? { category: 'general', sectionId: 'templates' } : null;
}

export const isSettingsSectionPagePath = (path: string) =>
  parseSettingsSectionPath(path) !== null || parseTemplateEditorPath(path) !== null;

export function resolveSettingsRoute(path: string, context: SettingsVisibilityContext): SettingsSectionRef | null {
  const parsed = parseSettingsSectionPath(path);
  if (parsed && isSettingsSectionReachable(parsed.category, parsed.sectionId, context)) return parsed;
  if (parseTemplateEditorPath(path) && isSettingsSectionReachable('general', 'templates', context)) {
    return { category: 'general', sectionId: 'templates' };
  }
  return null;
}
