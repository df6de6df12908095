// The vault chrome's navigation: which items show, which one is active, and what the profile sheet's
// menu holds. Pure functions of the path and of flags the chrome gathers, so every rule is testable.

export interface NavItem {
  id: string;
  href: string;
  labelKey: string;
  ariaLabelKey: string;
  testId: string;
  // The ARIA key-shortcut text; the keyboard handler finds items by it.
  keyShortcut?: string;
  // A label that is not a catalogue key (a micro-app's own route label).
  label?: string;
}

// Feature switches as the engine resolved them for the unlocked vault (absent ids read as off).
export type FeatureFlags = Readonly<Record<string, boolean>>;

export const isOn = (features: FeatureFlags, id: string) => features[id] === true;

export const SETTINGS_HOME = '/settings/general/display';

// The first five rows in table order: issuances sits before inbox although its shortcut is 5.
export const PRIMARY_NAV_ITEMS: readonly NavItem[] = [
  { id: 'dashboard', href: '/dashboard', labelKey: 'nav.dashboard.label', ariaLabelKey: 'nav.dashboard.label', testId: 'obx-nav-dashboard', keyShortcut: 'Control+1' },
  { id: 'assets', href: '/assets', labelKey: 'nav.assets.label', ariaLabelKey: 'nav.assets.label', testId: 'obx-nav-assets', keyShortcut: 'Control+2' },
  { id: 'contacts', href: '/contacts', labelKey: 'nav.contacts.label', ariaLabelKey: 'nav.contacts.label', testId: 'obx-nav-contacts', keyShortcut: 'Control+3' },
  { id: 'issuances', href: '/issuances', labelKey: 'nav.issuances.label', ariaLabelKey: 'nav.issuances.aria', testId: 'obx-nav-issuances', keyShortcut: 'Control+5' },
  { id: 'inbox', href: '/inbox', labelKey: 'nav.inbox.label', ariaLabelKey: 'nav.inbox.aria', testId: 'obx-nav-inbox', keyShortcut: 'Control+4' },
];

export const SETTINGS_NAV_ITEM: NavItem = {
  id: 'settings',
  href: SETTINGS_HOME,
  labelKey: 'shell.appBar.settings',
  ariaLabelKey: 'shell.appBar.settings',
  testId: 'obx-nav-settings',
  keyShortcut: 'Control+Comma',
};

export const DEV_TOOLS_NAV_ITEM: NavItem = {
  id: 'devTools',
  href: '/dev/tools',
  labelKey: 'dev.hub.navLabel',
  ariaLabelKey: 'dev.hub.navLabel',
  testId: 'obx-nav-dev-tools',
};

// What decides visibility besides the feature switches.
export interface NavContext {
  features: FeatureFlags;
  // Program navigation (issuance or verification) is allowed.
  programNavAllowed: boolean;
}

export function visibleNavItems(ctx: NavContext): NavItem[] {
  return PRIMARY_NAV_ITEMS.filter((item) =>
    item.id === 'issuances' ? ctx.programNavAllowed : isOn(ctx.features, item.id),
  );
}

export function bottomBarItems(ctx: NavContext): NavItem[] {
  return visibleNavItems(ctx).filter((item) => item.id !== 'dashboard' && item.id !== 'issuances');
}

// Row counts of the vault's programs; null until their owner loads them.
export interface ProgramRowCounts {
  issuerRegistry: number;
  verifierSlices: number;
}

export function programIssuanceNavAllowed(features: FeatureFlags, counts: ProgramRowCounts | null): boolean {
  return isOn(features, 'programIssuance') || (counts?.issuerRegistry ?? 0) > 0;
}

export function programVerificationNavAllowed(features: FeatureFlags, counts: ProgramRowCounts | null): boolean {
  return isOn(features, 'programVerification') || (counts?.verifierSlices ?? 0) > 0;
}

export function programNavAllowed(features: FeatureFlags, counts: ProgramRowCounts | null): boolean {
  return programIssuanceNavAllowed(features, counts) || programVerificationNavAllowed(features, counts);
}

// The path without a trailing slash ("/" when empty).
export function normalizePath(path: string): string {
  return path.replace(/\/+$/, '') || '/';
}

export const isAtOrBelow = (path: string, root: string) => path === root || path.startsWith(`${root}/`);

export function isNavItemActive(item: Pick<NavItem, 'id' | 'href'>, rawPath: string): boolean {
  const path = normalizePath(rawPath);
  switch (item.id) {
    case 'settings':
      return isAtOrBelow(path, '/settings');
    case 'devTools':
      return isAtOrBelow(path, '/dev/tools');
    case 'dashboard':
      return path === item.href;
    default:
      return isAtOrBelow(path, item.href);
  }
}

export function isProfileActive(rawPath: string, sheetOpen: boolean): boolean {
  if (sheetOpen) return true;
  const path = normalizePath(rawPath);
  if (path.startsWith('/assets/program/')) return false;
  return isAtOrBelow(path, '/settings') || isAtOrBelow(path, '/issuances');
}

export const isSettingsPath = (rawPath: string) => isAtOrBelow(normalizePath(rawPath), '/settings');

// List pages own Escape, Mod+F (and, for assets, Mod+N).
export const isListPagePath = (rawPath: string) => {
  const path = normalizePath(rawPath);
  return ['/assets', '/contacts', '/inbox'].some((root) => path.startsWith(root));
};

// A micro-app's navigation entry: one per route of an installed micro-app.
export interface MicroAppRoute {
  appId: string;
  path: string;
  label: string;
}

export function microAppNavItems(routes: readonly MicroAppRoute[]): NavItem[] {
  return routes.map((route) => {
    const path = route.path.startsWith('/') ? route.path : `/${route.path}`;
    return {
      id: `microApp:${route.appId}${path}`,
      href: `/apps/${encodeURIComponent(route.appId)}${path}`,
      labelKey: '',
      ariaLabelKey: '',
      testId: `obx-nav-micro-app-${route.appId}`,
      label: route.label,
    };
  });
}

export type ShellVariant = 'vault' | 'settings';

export interface MenuEntry {
  id: string;
  // Element id of the entry.
  elementId: string;
  labelKey: string;
  // Links navigate; the search entry is an action.
  href?: string;
  action?: 'globalSearch';
}

export interface MenuContext {
  features: FeatureFlags;
  nonProductionBuild: boolean;
  // Global search exists and is not shown inline in the app bar.
  globalSearchInMenu: boolean;
}

const more = (id: string, labelKey: string, href?: string, elementSuffix = id): MenuEntry => ({
  id,
  elementId: `obx-appbar-more-${elementSuffix}`,
  labelKey,
  ...(href ? { href } : { action: 'globalSearch' as const }),
});

export function moreMenuEntries(variant: ShellVariant, ctx: MenuContext): MenuEntry[] {
  const entries: MenuEntry[] = [];
  if (variant === 'vault') {
    entries.push(more('settings', 'shell.appBar.moreMenu.settings', SETTINGS_HOME));
    entries.push(more('gettingStarted', 'shell.appBar.moreMenu.gettingStarted', '/settings/general/gettingStarted', 'getting-started'));
    entries.push(more('backup', 'shell.appBar.moreMenu.backup', '/settings/recovery/backup'));
    if (isOn(ctx.features, 'receiveHub')) entries.push(more('receive', 'shell.appBar.moreMenu.receive', '/receive'));
    if (isOn(ctx.features, 'sendHub')) entries.push(more('send', 'shell.appBar.moreMenu.send', '/send'));
  }
  entries.push(more('cloudSync', 'shell.appBar.moreMenu.cloudSync', '/settings/vault/sync', 'sync'));
  if (ctx.globalSearchInMenu) entries.push(more('globalSearch', 'shell.appBar.moreMenu.search', undefined, 'search'));
  if (variant === 'vault' && ctx.nonProductionBuild) {
    entries.push(more('devTools', DEV_TOOLS_NAV_ITEM.labelKey, DEV_TOOLS_NAV_ITEM.href, 'dev-tools'));
  }
  return entries;
}

export interface ProfileSheetContext extends MenuContext {
  programIssuanceNavAllowed: boolean;
  programVerificationNavAllowed: boolean;
}

// The more-menu as the profile sheet shows it: the program entries go right after settings (first when
// there is none); cloud sync is left out, and settings too while already in settings.
export function profileSheetEntries(variant: ShellVariant, ctx: ProfileSheetContext): MenuEntry[] {
  const entries = moreMenuEntries(variant, ctx).filter(
    (entry) => entry.id !== 'cloudSync' && !(variant === 'settings' && entry.id === 'settings'),
  );
  const programs: MenuEntry[] = [];
  if (ctx.programIssuanceNavAllowed) {
    programs.push({ id: 'programs', elementId: 'obx-profile-programs', labelKey: 'nav.issuances.manage', href: '/issuances' });
  }
  if (ctx.programVerificationNavAllowed) {
    programs.push({
      id: 'programVerify',
      elementId: 'obx-profile-program-verify',
      labelKey: 'nav.issuances.verifyTools',
      href: '/issuances?view=verify',
    });
  }
  const at = entries.findIndex((entry) => entry.id === 'settings') + 1;
  entries.splice(at, 0, ...programs);
  return entries;
}

// The inbox badge's text, or null for no badge (no count known, or nothing pending).
export const INBOX_BADGE_MAX = 99;
export function inboxBadgeText(count: number | null | undefined, translate: (key: string) => string): string | null {
  if (count == null || !(count > 0)) return null;
  return count > INBOX_BADGE_MAX ? translate('nav.inbox.badgeOverflow') : String(count);
}
