// Document title of the vault routes: the first matching rule names the catalogue key.

const SETTINGS_CATEGORY = /^\/settings\/([^/]+)$/;
const SETTINGS_SECTION = /^\/settings\/([^/]+)\/([^/]+)$/;

const under = (path: string, root: string) => path === root || path.startsWith(`${root}/`);

export function vaultPageTitleKey(rawPath: string): string {
  const path = rawPath.replace(/\/+$/, '') || '/';
  if (path === '/dashboard') return 'pageTitle.dashboard';
  if (/^\/assets\/program\/[^/]+\/present$/.test(path)) return 'pageTitle.presentProgramQr';
  if (under(path, '/assets')) return 'pageTitle.assets';
  if (under(path, '/contacts')) return 'pageTitle.contacts';
  if (under(path, '/issuances')) return 'pageTitle.issuances';
  if (under(path, '/inbox')) return 'pageTitle.inbox';
  if (path === '/dev/tools') return 'pageTitle.devTools';
  if (path === '/import/csv') return 'pageTitle.importCsv';
  // The older addresses of the tags and templates screens (they lead on to their settings sections).
  if (path === '/settings/tags') return 'pageTitle.settingsTags';
  if (under(path, '/settings/templates')) return 'pageTitle.settingsTemplates';
  const section = SETTINGS_SECTION.exec(path);
  if (section) return `pageTitle.settingsSections.${section[2]}`;
  const category = SETTINGS_CATEGORY.exec(path);
  if (category) return `pageTitle.settings.${category[1]}`;
  if (path === '/settings') return 'pageTitle.settingsSections.display';
  return 'common.brand.name';
}
