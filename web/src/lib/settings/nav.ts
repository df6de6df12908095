// The section navigation: its entries, which group is expanded, the drawer's open flag for the browsing
// session and the width class the layout draws it for.
import { writable, type Writable } from 'svelte/store';
import {
  isSingleSectionCategory,
  settingsSectionKind,
  settingsSectionPath,
  type SettingsCategory,
  type SettingsCategoryGroup,
  type SettingsSection,
} from './registry';

export const SETTINGS_NAV_OPEN_KEY = 'obx-settings-nav-open';

export type SettingsWidthClass = 'wide' | 'medium' | 'narrow';
export const WIDE_QUERY = '(min-width: 1024px)';
export const MEDIUM_QUERY = '(min-width: 768px) and (max-width: 1023.98px)';

export function settingsWidthClass(wide: boolean, medium: boolean): SettingsWidthClass {
  if (wide) return 'wide';
  return medium ? 'medium' : 'narrow';
}

export type SettingsNavTarget =
  | { kind: 'page'; href: string }
  | { kind: 'action'; actionId: 'bugReport' | 'aboutVault' }
  | { kind: 'external'; externalPath: string };

export function sectionTarget(section: SettingsSection): SettingsNavTarget {
  switch (settingsSectionKind(section)) {
    case 'action':
      return { kind: 'action', actionId: section.actionId ?? 'aboutVault' };
    case 'external':
      return { kind: 'external', externalPath: section.externalPath ?? '/' };
    default:
      return { kind: 'page', href: settingsSectionPath(section.category, section.id) };
  }
}

export type SettingsNavEntry =
  | { kind: 'single'; category: SettingsCategory; section: SettingsSection; target: SettingsNavTarget }
  | { kind: 'group'; category: SettingsCategory; sections: { section: SettingsSection; target: SettingsNavTarget }[] };

// A category with one visible section is one entry that behaves as that section; "advanced" and every
// other category is a group.
export function settingsNavEntries(groups: readonly SettingsCategoryGroup[]): SettingsNavEntry[] {
  return groups.map((group) =>
    isSingleSectionCategory(group)
      ? { kind: 'single', category: group.category, section: group.sections[0], target: sectionTarget(group.sections[0]) }
      : {
          kind: 'group',
          category: group.category,
          sections: group.sections.map((section) => ({ section, target: sectionTarget(section) })),
        },
  );
}

// A click on the expanded group collapses it; on any other, expands that one (only one is open).
export const toggledGroup = (expanded: string | null, clicked: string): string | null =>
  expanded === clicked ? null : clicked;

interface SessionStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The drawer's open flag: read once from session storage ("true" opens, anything else is closed), and
// written back at every change. Storage that refuses leaves the flag in memory only.
export function createSettingsNavState(storage: () => SessionStore | null): Writable<boolean> & { initialised(): boolean } {
  let read = false;
  let initial = false;
  try {
    initial = storage()?.getItem(SETTINGS_NAV_OPEN_KEY) === 'true';
    read = true;
  } catch {
    read = true;
  }
  const inner = writable(initial);
  const write = (open: boolean) => {
    try {
      storage()?.setItem(SETTINGS_NAV_OPEN_KEY, open ? 'true' : 'false');
    } catch {
      // The flag lives for this page only.
    }
  };
  return {
    subscribe: inner.subscribe,
    set(open: boolean) {
      inner.set(open);
      write(open);
    },
    update(fn: (open: boolean) => boolean) {
      inner.update((open) => {
        const next = fn(open);
        write(next);
        return next;
      });
    },
    initialised: () => read,
  };
}

export const settingsNavOpen = createSettingsNavState(() =>
  typeof sessionStorage === 'undefined' ? null : sessionStorage,
);
