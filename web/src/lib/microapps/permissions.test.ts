import { describe, expect, it } from 'vitest';
import { permissionLabel } from './permissions';

const texts: Record<string, string> = {
  'settings.microApps.permissions.itemsListNote': 'List your notes',
  'settings.microApps.permissions.vaultStatus': 'See whether the vault is unlocked',
  'settings.microApps.permissions.unknown': 'Unknown permission',
};
const t = (key: string) => texts[key] ?? key;

describe('permission labels', () => {
  // A slug without its own text names itself, so the consent never hides what it grants.
  const cases: [string, string][] = [
    ['items:list:note', 'List your notes'],
    ['vault:status', 'See whether the vault is unlocked'],
    ['items:read:crypto', 'Unknown permission: items:read:crypto'],
    ['feed:publish', 'Unknown permission: feed:publish'],
    ['items:update:a:b', 'Unknown permission: items:update:a:b'],
  ];
  it.each(cases)('%s', (slug, label) => {
    expect(permissionLabel(slug, t)).toBe(label);
  });
});
