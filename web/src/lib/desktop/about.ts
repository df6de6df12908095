// What the about dialog shows for a build: its badges, version, revision and build time.
import { formatBuildTimestamp, getBuildInfo, normalizeMaturity, type BuildSettings } from '$lib/build';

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

export function aboutModel(
  build: Pick<BuildSettings, 'environment' | 'maturity' | 'version' | 'revision' | 'buildTime'>,
  // The interface language's tag ("zh-Hant" for zh-TW), for the build time.
  localeTag: string,
): AboutModel {
  const info = getBuildInfo(build);
  return {
    environmentBadgeKey: info.environment === 'production' ? null : `about.environment.${info.environment}`,
    earlyAccess: normalizeMaturity(build.maturity) === 'early_access',
    version: `v${info.version}`,
    revision: info.gitRevision.trim(),
    revisionShort: info.gitRevisionShort,
    canCopyRevision: info.gitRevisionShort !== 'unknown',
    builtAt: info.buildTimestamp === null ? null : formatBuildTimestamp(info.buildTimestamp, localeTag),
  };
}
