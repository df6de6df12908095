import { describe, expect, it } from 'vitest';
import {
  DEFAULT_SETTINGS_PATH,
  SETTINGS_SECTIONS,
  firstPageSectionPath,
  firstVisibleSettingsPath,
  isKnownSettingsSectionId,
  isSettingsCategory,
  isSettingsPath,
  isSettingsSectionPagePath,
  isSingleSectionCategory,
  parseSettingsSectionPath,
  parseTemplateEditorPath,
  resolveSettingsRoute,
  settingsCategoriesFor,
  settingsCategoryFromPath,
  settingsSectionKind,
  visibleSettingsCategories,
  type SettingsVisibilityContext,
} from './registry';
import {
  legacySettingsRedirect,
  resolveSettingsCategory,
  resolveSettingsRoot,
  resolveSettingsSection,
  resolveTemplateEditor,
  type SettingsRouteOutcome,
} from './routes';
import { MICRO_APP_HINT_STORAGE_KEY, microAppRoutePath, readMicroAppInstallHintFromQuery, stashMicroAppInstallHint } from './micro-app-hint';

interface ContextOptions {
  host?: boolean;
  mobile?: boolean;
  threshold?: boolean;
  on?: string[];
  preview?: boolean;
  optional?: string[];
  previewIds?: string[];
}

function context(o: ContextOptions = {}): SettingsVisibilityContext {
  return {
    isHost: o.host ?? true,
    isHostMobile: o.mobile ?? false,
    isThresholdVault: o.threshold ?? false,
    features: {
      enabled: Object.fromEntries((o.on ?? []).map((id) => [id, true])),
      previewBuild: o.preview ?? false,
      optionalFeatureIds: o.optional ?? ['tags', 'csvImport', 'activityLog'],
      previewFeatureIds: o.previewIds ?? ['microApps', 'travelMode'],
    },
  };
}

const section = (category: string, sectionId: string): SettingsRouteOutcome => ({
  kind: 'section',
  section: { category: category as never, sectionId },
});
const to = (path: string): SettingsRouteOutcome => ({ kind: 'redirect', to: path });
const notFound: SettingsRouteOutcome = { kind: 'notFound' };

// One load per address: the root, a category, a section, or a template editor below a section.
function load(path: string, ctx: SettingsVisibilityContext): SettingsRouteOutcome {
  const url = new URL(path, 'http://127.0.0.1');
  const legacy = legacySettingsRedirect(url.pathname);
  if (legacy) return to(legacy);
  const trimmed = url.pathname.replace(/\/$/, '');
  const segments = trimmed.split('/').slice(2);
  if (segments.length === 0) return resolveSettingsRoot(ctx);
  if (segments.length === 1) return resolveSettingsCategory(segments[0], url.searchParams, ctx);
  if (segments.length === 2) return resolveSettingsSection(segments[0], segments[1], ctx);
  return resolveTemplateEditor(segments[0], segments[1], ctx);
}

describe('settings route loads', () => {
  const cases: [string, ContextOptions, SettingsRouteOutcome][] = [
    ['/settings', {}, to(DEFAULT_SETTINGS_PATH)],
    ['/settings/', {}, to(DEFAULT_SETTINGS_PATH)],
    ['/settings', { host: false }, to(DEFAULT_SETTINGS_PATH)],
    ['/settings/general/display', {}, section('general', 'display')],
    ['/settings/general/display/', {}, section('general', 'display')],
    ['/settings/nowhere', {}, notFound],
    ['/settings/nowhere/display', {}, notFound],
    ['/settings/general/nowhere', {}, notFound],
    // Action sections have no page; a section lives in its own category only.
    ['/settings/support/reportBug', {}, notFound],
    ['/settings/support/helpFaq', {}, notFound],
    ['/settings/preferences/tags', { on: ['tags'] }, notFound],
    ['/settings/support', {}, notFound],
    // Legacy addresses.
    ['/settings/tags', {}, to('/settings/general/tags')],
    ['/settings/templates', {}, to('/settings/general/templates')],
    ['/settings/templates/new', {}, to('/settings/general/templates/new')],
    ['/settings/templates/bank-card', {}, to('/settings/general/templates/bank-card')],
    // Threshold vaults.
    ['/settings/recovery', {}, to('/settings/recovery/backup')],
    ['/settings/recovery', { threshold: true }, to('/settings/recovery/masterPassword')],
    ['/settings/recovery/masterPassword', {}, notFound],
    ['/settings/recovery/recoveryKit', {}, notFound],
    ['/settings/vault/enrolledDevices', {}, notFound],
    ['/settings/vault/enrolledDevices', { threshold: true }, section('vault', 'enrolledDevices')],
    // Host and platform.
    ['/settings/platform', {}, to('/settings/platform/shortcuts')],
    ['/settings/platform', { host: false }, notFound],
    ['/settings/platform/shortcuts', { host: false }, notFound],
    ['/settings/platform/desktopUpdate', {}, section('platform', 'desktopUpdate')],
    ['/settings/platform/desktopUpdate', { mobile: true }, notFound],
    ['/settings/security/backgroundLock', {}, notFound],
    ['/settings/security/backgroundLock', { mobile: true }, section('security', 'backgroundLock')],
    ['/settings/general/pwa', {}, notFound],
    ['/settings/general/pwa', { host: false }, section('general', 'pwa')],
    ['/settings/security/screenCapture', { host: false }, notFound],
    // Feature gates: optional features lead to the controls, preview features to the preview page.
    ['/settings/general/tags', {}, to('/settings/preferences/featureControls')],
    ['/settings/general/tags', { on: ['tags'] }, section('general', 'tags')],
    ['/settings/vault/import', {}, to('/settings/preferences/featureControls')],
    ['/settings/vault/import', { on: ['csvImport'] }, section('vault', 'import')],
    ['/settings/sharing/profile', { on: ['contactProfile'] }, section('sharing', 'profile')],
    ['/settings/preferences/microApps', {}, to('/settings/preferences/previewFeatures')],
    ['/settings/security/travelMode', {}, to('/settings/preferences/previewFeatures')],
    ['/settings/security/duressPin', {}, to('/settings/preferences/featureControls')],
    ['/settings/preferences/featureControls', {}, section('preferences', 'featureControls')],
    ['/settings/preferences/featureControls', { optional: [] }, notFound],
    ['/settings/preferences/previewFeatures', {}, notFound],
    ['/settings/preferences/previewFeatures', { preview: true }, section('preferences', 'previewFeatures')],
    ['/settings/preferences', { optional: [] }, notFound],
    ['/settings/preferences', {}, to('/settings/preferences/featureControls')],
    ['/settings/preferences', { on: ['quickAccess'] }, to('/settings/preferences/quickAccess')],
    // Template editors belong to the templates section.
    ['/settings/general/templates/new', {}, section('general', 'templates')],
    ['/settings/general/templates/bank-card', {}, section('general', 'templates')],
    ['/settings/general/display/new', {}, notFound],
    ['/settings/vault/templates/new', {}, notFound],
  ];
  it.each(cases)('%s %j', (path, options, expected) => {
    expect(load(path, context(options))).toEqual(expected);
  });

  const hints: [string, string, SettingsRouteOutcome][] = [
    ['?microAppInstall=notes-app', 'sharing', { kind: 'microApp', hint: { requiredMicroAppId: 'notes-app' }, to: '/apps/notes-app' }],
    [
      '?microAppInstall=notes-app&s=abc&catalogUrl=https%3A%2F%2Fapps.example%2Fc.json',
      'sharing',
      {
        kind: 'microApp',
        hint: { requiredMicroAppId: 'notes-app', sessionRef: 'abc', catalogUrl: 'https://apps.example/c.json' },
        to: '/apps/notes-app?s=abc',
      },
    ],
    // The id is one path segment, encoded as the navigation encodes it.
    ['?microAppInstall=a%2Fb%20c&s=x%20y', 'general', { kind: 'microApp', hint: { requiredMicroAppId: 'a/b c', sessionRef: 'x y' }, to: '/apps/a%2Fb%20c?s=x+y' }],
    // The hint leaves before the platform check; an unknown category is still "Not found".
    ['?microAppInstall=notes-app', 'platform', { kind: 'microApp', hint: { requiredMicroAppId: 'notes-app' }, to: '/apps/notes-app' }],
    ['?microAppInstall=notes-app', 'nowhere', notFound],
    // Empty or unusable hints are no hints.
    ['?microAppInstall=', 'sharing', notFound],
    ['?microAppInstall=notes-app&catalogUrl=http%3A%2F%2Fapps.example', 'recovery', to('/settings/recovery/backup')],
    [`?microAppInstall=notes-app&s=${'x'.repeat(257)}`, 'recovery', to('/settings/recovery/backup')],
  ];
  it.each(hints)('micro-app hint %s on %s', (query, category, expected) => {
    expect(resolveSettingsCategory(category, new URLSearchParams(query), context({ host: false }))).toEqual(expected);
  });

  it('stashes the hint in session storage under its key', () => {
    const stored = new Map<string, string>();
    const storage = { setItem: (k: string, v: string) => stored.set(k, v) } as unknown as Storage;
    const hint = readMicroAppInstallHintFromQuery(new URLSearchParams('microAppInstall=notes-app&s=abc'));
    stashMicroAppInstallHint(hint!, storage);
    expect(JSON.parse(stored.get(MICRO_APP_HINT_STORAGE_KEY)!)).toEqual({ requiredMicroAppId: 'notes-app', sessionRef: 'abc' });
    expect(microAppRoutePath('notes-app')).toBe('/apps/notes-app');
  });
});

describe('settings registry', () => {
  it('keeps section ids unique across categories', () => {
    const ids = SETTINGS_SECTIONS.map((s) => s.id);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it.each([
    [true, ['general', 'preferences', 'vault', 'security', 'recovery', 'sharing', 'advanced', 'support', 'platform']],
    [false, ['general', 'preferences', 'vault', 'security', 'recovery', 'sharing', 'advanced', 'support']],
  ])('categories with host %s', (host, expected) => {
    expect(settingsCategoriesFor(host)).toEqual(expected);
  });

  it.each([
    ['general', true],
    ['platform', true],
    ['display', false],
  ])('isSettingsCategory %s', (id, expected) => expect(isSettingsCategory(id)).toBe(expected));

  it.each([
    ['display', true],
    ['contactUs', true],
    ['general', false],
  ])('isKnownSettingsSectionId %s', (id, expected) => expect(isKnownSettingsSectionId(id)).toBe(expected));

  it.each([
    ['display', 'page'],
    ['reportBug', 'action'],
    ['helpFaq', 'external'],
  ])('kind of %s', (id, kind) => expect(settingsSectionKind(SETTINGS_SECTIONS.find((s) => s.id === id)!)).toBe(kind));

  const groups = (o: ContextOptions) =>
    visibleSettingsCategories(context(o)).map((g) => [g.category, g.sections.map((s) => s.id), isSingleSectionCategory(g)]);

  it('draws the navigation groups of a browser build without features or threshold vault', () => {
    expect(groups({ host: false, optional: [] })).toEqual([
      ['general', ['display', 'gettingStarted', 'templates', 'pwa', 'permissions'], false],
      ['vault', ['sync', 'deviceSync', 'trash', 'storage'], false],
      ['security', ['identity', 'lock', 'biometric'], false],
      ['recovery', ['backup'], true],
      // "advanced" stays a group with one section left.
      ['advanced', ['deleteVault'], false],
      ['support', ['helpFaq', 'reportBug', 'aboutVault', 'contactUs'], false],
    ]);
  });

  it('draws the desktop program with a threshold vault and features on', () => {
    expect(groups({ threshold: true, on: ['activityLog', 'contactProfile'], preview: true })).toEqual([
      ['general', ['display', 'gettingStarted', 'templates', 'permissions'], false],
      ['preferences', ['featureControls', 'previewFeatures'], false],
      ['vault', ['sync', 'deviceSync', 'enrolledDevices', 'trash', 'storage'], false],
      ['security', ['identity', 'lock', 'biometric', 'screenCapture'], false],
      ['recovery', ['masterPassword', 'recoveryKit', 'backup'], false],
      ['sharing', ['profile'], true],
      ['advanced', ['activityLog', 'deleteVault'], false],
      ['support', ['helpFaq', 'reportBug', 'aboutVault', 'contactUs'], false],
      ['platform', ['shortcuts', 'desktopUpdate', 'nativeMenu', 'platformEnhancements'], false],
    ]);
  });

  it.each([
    ['general', {}, '/settings/general/display'],
    ['support', {}, null],
    ['platform', { host: false }, null],
    ['nowhere', {}, null],
    ['sharing', {}, null],
  ] as [string, ContextOptions, string | null][])('first page of %s', (category, o, expected) => {
    expect(firstPageSectionPath(category, context(o))).toBe(expected);
  });

  it('falls back to the default path', () => {
    expect(firstVisibleSettingsPath(context())).toBe(DEFAULT_SETTINGS_PATH);
  });

  it.each([
    ['/settings', true, null, null, null],
    ['/settings/', true, null, null, null],
    ['/settingsx', false, null, null, null],
    ['/settings/vault', true, 'vault', null, null],
    ['/settings/vault/trash', true, 'vault', { category: 'vault', sectionId: 'trash' }, null],
    ['/settings/vault/trash/', true, 'vault', { category: 'vault', sectionId: 'trash' }, null],
    ['/settings/vault/general', true, 'vault', null, null],
    ['/settings/support/aboutVault', true, 'support', null, null],
    ['/settings/general/templates/new', true, null, null, { category: 'general', sectionId: 'templates' }],
    ['/settings/vault/templates/new', true, null, null, null],
    ['/settings/nowhere/trash', true, null, null, null],
  ])('paths: %s', (path, settings, category, parsed, editor) => {
    expect(isSettingsPath(path)).toBe(settings);
    expect(settingsCategoryFromPath(path)).toBe(category);
    expect(parseSettingsSectionPath(path)).toEqual(parsed);
    expect(parseTemplateEditorPath(path)).toEqual(editor);
    expect(isSettingsSectionPagePath(path)).toBe(parsed !== null || editor !== null);
  });

  it.each([
    ['/settings/general/templates/new', {}, { category: 'general', sectionId: 'templates' }],
    ['/settings/recovery/masterPassword', {}, null],
    ['/settings/recovery/masterPassword', { threshold: true }, { category: 'recovery', sectionId: 'masterPassword' }],
    ['/settings/general/tags', {}, null],
  ] as [string, ContextOptions, unknown][])('resolveSettingsRoute %s', (path, o, expected) => {
    expect(resolveSettingsRoute(path, context(o))).toEqual(expected);
  });
});
