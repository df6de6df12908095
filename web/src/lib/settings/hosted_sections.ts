// Sections drawn by feature modules, loaded on demand by section id. One line per section: a missing
// entry (or a module that fails to load) leaves the section's place empty.
import type { Component } from 'svelte';

type SectionModule = { default: Component<Record<string, never>> };

export const HOSTED_SETTINGS_SECTIONS: Readonly<Record<string, () => Promise<SectionModule>>> = {
  tags: () => import('$lib/tags/TagsSettingsSection.svelte') as Promise<SectionModule>,
  tagSuggestions: () => import('$lib/tags/TagSuggestionsSettingsSection.svelte') as Promise<SectionModule>,
  import: () => import('$lib/imports/CsvImportSettingsSection.svelte') as Promise<SectionModule>,
};

export async function loadHostedSettingsSection(id: string): Promise<SectionModule['default'] | null> {
  const load = HOSTED_SETTINGS_SECTIONS[id];
  if (!load) return null;
  try {
    return (await load()).default;
  } catch {
    return null;
  }
}
