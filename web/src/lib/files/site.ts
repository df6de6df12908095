// Addresses on the product's marketing site.

import { BUILD, normalizeEnvironment, type BuildSettings } from '$lib/build';

type SiteSettings = Pick<
  BuildSettings,
  'PUBLIC_MARKETING_SITE_URL' | 'PUBLIC_API_URL' | 'environment' | 'productionSiteUrl' | 'stagingApiHost' | 'stagingSiteHost'
>;

const DEVELOPMENT_SITE = 'http://localhost:5175';

function withoutTrailingSlash(text: string): string {
  return text.replace(/\/+$/, '');
}

// The staging site beside the staging API: the API address with its host swapped; null when the API
// address is not the staging API's.
function stagingSiteFromApi(settings: SiteSettings): string | null {
  let api: URL;
  try {
    api = new URL(settings.PUBLIC_API_URL.trim());
  } catch {
    return null;
  }
  if (api.hostname.toLowerCase() !== settings.stagingApiHost.toLowerCase()) return null;
  api.hostname = settings.stagingSiteHost;
  return withoutTrailingSlash(api.origin);
}

export function siteBaseUrl(settings: SiteSettings = BUILD): string {
  const configured = settings.PUBLIC_MARKETING_SITE_URL.trim();
  if (configured) return withoutTrailingSlash(configured);
  switch (normalizeEnvironment(settings.environment)) {
    case 'production':
      return withoutTrailingSlash(settings.productionSiteUrl);
    case 'development':
      return DEVELOPMENT_SITE;
    case 'staging': {
      const derived = stagingSiteFromApi(settings);
      if (derived) return derived;
      throw new Error(
        'The marketing site address of this staging build is unknown: set PUBLIC_MARKETING_SITE_URL, or PUBLIC_API_URL ' +
          `to the staging API (https://${settings.stagingApiHost}).`,
      );
    }
  }
}

export function siteHost(settings: SiteSettings = BUILD): string {
  return new URL(siteBaseUrl(settings)).host;
}

export function siteUrl(path: string, settings: SiteSettings = BUILD): string {
  return siteBaseUrl(settings) + (path.startsWith('/') ? path : `/${path}`);
}

// The site has its own pages only for Traditional Chinese; every other language reads the default ones.
export function localizedSiteUrl(path: string, language: string, settings: SiteSettings = BUILD): string {
  const prefix = language === 'zh-TW' ? '/zh-TW' : '';
  return siteUrl(prefix + (path.startsWith('/') ? path : `/${path}`), settings);
}
