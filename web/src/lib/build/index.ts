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
