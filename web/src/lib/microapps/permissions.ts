// The text a consent sheet shows for a permission slug; slugs without their own text show the slug.
const LABEL_KEYS: Record<string, string> = {
  'vault:status': 'settings.microApps.permissions.vaultStatus',
  'platform:share-text': 'settings.microApps.permissions.platformShareText',
  'items:list:note': 'settings.microApps.permissions.itemsListNote',
  'items:read:note': 'settings.microApps.permissions.itemsReadNote',
  'items:create:note': 'settings.microApps.permissions.itemsCreateNote',
  'items:update:note': 'settings.microApps.permissions.itemsUpdateNote',
};

export function permissionLabel(slug: string, t: (key: string) => string): string {
  const key = LABEL_KEYS[slug];
  return key ? t(key) : `${t('settings.microApps.permissions.unknown')}: ${slug}`;
}
