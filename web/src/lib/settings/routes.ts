// What a settings address leads to: a section, a redirect, or "Not found". Pure, so that every outcome
// is decided in one place and tested as a table; the route loads only carry it out.
import {
  FEATURE_CONTROLS_PATH,
  PREVIEW_FEATURES_PATH,
  findSettingsSection,
  firstPageSectionPath,
  firstVisibleSettingsPath,
  isSectionFeatureDisabled,
  isSettingsCategory,
  isSettingsSectionReachable,
  normalizeSettingsPath,
  settingsSectionFeatureId,
  settingsSectionKind,
  type SettingsSectionRef,
  type SettingsVisibilityContext,
} from './registry';
import { microAppRoutePath, readMicroAppInstallHintFromQuery, type MicroAppInstallHint } from './micro-app-hint';

export type SettingsRouteOutcome =
  | { kind: 'section'; section: SettingsSectionRef }
  | { kind: 'redirect'; to: string }
  | { kind: 'microApp'; hint: MicroAppInstallHint; to: string }
  | { kind: 'notFound' };

const notFound: SettingsRouteOutcome = { kind: 'notFound' };
const redirect = (to: string): SettingsRouteOutcome => ({ kind: 'redirect', to });

// Addresses from before the templates and tags moved under "general".
export function legacySettingsRedirect(rawPath: string): string | null {
  const path = normalizeSettingsPath(rawPath);
  if (path === '/settings/tags') return '/settings/general/tags';
  const templates = /^\/settings\/templates(\/[^/]+)?$/.exec(path);
  return templates ? `/settings/general/templates${templates[1] ?? ''}` : null;
}

export function resolveSettingsRoot(context: SettingsVisibilityContext): SettingsRouteOutcome {
  return redirect(firstVisibleSettingsPath(context));
}

export function resolveSettingsCategory(
  category: string,
  query: URLSearchParams,
  context: SettingsVisibilityContext,
): SettingsRouteOutcome {
  if (!isSettingsCategory(category)) return notFound;
  const hint = readMicroAppInstallHintFromQuery(query);
  if (hint) return { kind: 'microApp', hint, to: microAppRoutePath(hint.requiredMicroAppId, hint.sessionRef) };
  if (category === 'platform' && !context.isHost) return notFound;
  const first = firstPageSectionPath(category, context);
  return first ? redirect(first) : notFound;
}

export function resolveSettingsSection(
  category: string,
  sectionId: string,
  context: SettingsVisibilityContext,
): SettingsRouteOutcome {
  if (!isSettingsCategory(category)) return notFound;
  if (category === 'platform' && !context.isHost) return notFound;
  const section = findSettingsSection(category, sectionId);
  if (!section || settingsSectionKind(section) !== 'page') return notFound;
  if (isSectionFeatureDisabled(sectionId, context.features)) {
    const featureId = settingsSectionFeatureId(sectionId) ?? '';
    return redirect(context.features.previewFeatureIds.includes(featureId) ? PREVIEW_FEATURES_PATH : FEATURE_CONTROLS_PATH);
  }
  if (!isSettingsSectionReachable(category, sectionId, context)) return notFound;
  return { kind: 'section', section: { category, sectionId } };
}

// The template editor belongs to the templates section: reachable exactly when that section is.
export function resolveTemplateEditor(
  category: string,
  sectionId: string,
  context: SettingsVisibilityContext,
): SettingsRouteOutcome {
  if (category !== 'general' || sectionId !== 'templates') return notFound;
  return resolveSettingsSection(category, sectionId, context);
}
