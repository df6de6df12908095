// What the about dialog shows for a build: its badges, version, revision and build time.
import { normalizeEnvironment, normalizeMaturity, type BuildSettings } from '$lib/build';

export interface AboutModel {
  environmentBadgeKey: string | null;
  earlyAccess: boolean;
  version: string;
  revision: string;
  revisionShort: string;
  // The full revision can be copied unless it is unknown.
  canCopyRevision: boolean;
  // The build time as text, or null for a build without one (a development build).
  builtAt: string | null;
}

export const ABOUT_SITE_LINKS = [
  { key: 'about.legalTerms', path: '/terms' },
  { key: 'about.legalPrivacy', path: '/privacy' },
  { key: 'about.legalOpenSource', path: '/open-source' },
] as const;

// The text itself when it is no date, else the date in the reader's medium style with a short time.
export function formatBuildTimestamp(text: string, format: (moment: Date) => string): string {
  const moment = new Date(text);
  return Number.isNaN(moment.getTime()) ? text : format(moment);
}

export function aboutModel(
  build: Pick<BuildSettings, 'environment' | 'maturity' | 'version' | 'revision' | 'buildTime'>,
  format: (moment: Date) => string,
): AboutModel {
  const environment = normalizeEnvironment(build.environment);
  const revision = build.revision.trim();
  const unknown = revision === '' || revision === 'unknown';
  const builtAt = build.buildTime.trim();
  return {
    environmentBadgeKey: environment === 'production' ? null : `about.environment.${environment}`,
    earlyAccess: normalizeMaturity(build.maturity) === 'early_access',
    version: `v${build.version}`,
    revision,
    revisionShort: unknown ? 'unknown' : revision.slice(0, 7),
    canCopyRevision: !unknown,
    builtAt: builtAt === '' ? null : formatBuildTimestamp(builtAt, format),
  };
}
