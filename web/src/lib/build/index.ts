// The settings fixed when the page was built (vite.config.ts fills them from the build's environment).

export interface BuildSettings {
  // The cloud API's base address; empty: cloud sync is not configured.
  PUBLIC_API_URL: string;
  // The marketing site's base address; empty: derived (see siteBaseUrl in src/lib/files/).
  PUBLIC_MARKETING_SITE_URL: string;
  // As configured; read it through normalizeEnvironment.
  environment: string;
  maturity: string;
  version: string;
  // 40 hex digits, or empty / "unknown".
  revision: string;
  // ISO 8601 UTC, or empty for a development server.
  buildTime: string;
  productionSiteUrl: string;
  stagingApiHost: string;
  stagingSiteHost: string;
}

declare const __OBX_BUILD_SETTINGS__: BuildSettings | undefined;

const FALLBACK: BuildSettings = {
  PUBLIC_API_URL: '',
  PUBLIC_MARKETING_SITE_URL: '',
  environment: 'development',
  maturity: 'ga',
  version: '0.0.0',
  revision: 'unknown',
  buildTime: '',
  productionSiteUrl: 'https://www.obx-vault.example',
  stagingApiHost: 'api.staging.obx-vault.example',
  stagingSiteHost: 'www.staging.obx-vault.example',
};

export const BUILD: Readonly<BuildSettings> = Object.freeze(
  typeof __OBX_BUILD_SETTINGS__ === 'undefined' ? FALLBACK : { ...FALLBACK, ...__OBX_BUILD_SETTINGS__ },
);

export const PUBLIC_API_URL = BUILD.PUBLIC_API_URL;
export const PUBLIC_MARKETING_SITE_URL = BUILD.PUBLIC_MARKETING_SITE_URL;
export const BUILD_ENVIRONMENT = BUILD.environment;
export const BUILD_MATURITY = BUILD.maturity;
export const BUILD_VERSION = BUILD.version;
export const BUILD_REVISION = BUILD.revision;
export const BUILD_TIME = BUILD.buildTime;

export type Environment = 'development' | 'staging' | 'production';

export function normalizeEnvironment(text: string): Environment {
  const value = text.trim().toLowerCase();
  if (value === 'staging') return 'staging';
  if (value === 'production' || value === 'prod') return 'production';
  return 'development';
}

export type Maturity = 'early_access' | 'ga';

export function normalizeMaturity(text: string): Maturity {
  return text.trim() === 'early_access' ? 'early_access' : 'ga';
}

export interface BuildInfo {
  version: string;
  gitRevision: string;
  // "unknown" when the revision is empty or "unknown", else its first 7 characters.
  gitRevisionShort: string;
  // The trimmed build time, or null for a build without one.
  buildTimestamp: string | null;
  environment: Environment;
}

type BuildFacts = Pick<BuildSettings, 'version' | 'revision' | 'buildTime' | 'environment'>;

export function getBuildInfo(build: BuildFacts = BUILD): BuildInfo {
  const revision = build.revision.trim();
  const unknown = revision === '' || revision === 'unknown';
  const builtAt = build.buildTime.trim();
  return {
    version: build.version,
    gitRevision: build.revision,
    gitRevisionShort: unknown ? 'unknown' : revision.slice(0, 7),
    buildTimestamp: builtAt === '' ? null : builtAt,
    environment: normalizeEnvironment(build.environment),
  };
}

// The text itself when it is no date, else the date in the locale's medium style with a short time.
export function formatBuildTimestamp(text: string, locale: string): string {
  const moment = new Date(text);
  if (Number.isNaN(moment.getTime())) return text;
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(moment);
}

// Every build but a production one offers the developer tools.
export function isNonProductionBuild(build: Pick<BuildSettings, 'environment'> = BUILD): boolean {
  return normalizeEnvironment(build.environment) !== 'production';
}

// The raw setting, as configured.
export function isStagingBuild(build: Pick<BuildSettings, 'environment'> = BUILD): boolean {
  return build.environment === 'staging';
}

// The staging banner shows in a browser, never in the desktop host.
export function showStagingBanner(context: { desktopHost: boolean }, build: Pick<BuildSettings, 'environment'> = BUILD): boolean {
  return isStagingBuild(build) && !context.desktopHost;
}

// Preview features are gated on development and staging builds.
export function isPreviewBuild(build: Pick<BuildSettings, 'environment'> = BUILD): boolean {
  const environment = normalizeEnvironment(build.environment);
  return environment === 'development' || environment === 'staging';
}
