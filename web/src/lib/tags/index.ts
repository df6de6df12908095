// The tag controls, loaded on demand as one module.
export { default as PinnedTagsSection } from './PinnedTagsSection.svelte';
export { default as TagChipInput } from './TagChipInput.svelte';
export { default as TagFilterBar } from './TagFilterBar.svelte';
export { default as TagFilterPicker } from './TagFilterPicker.svelte';
export { default as TagHubSection } from './TagHubSection.svelte';
export { default as TagShortcutChip } from './TagShortcutChip.svelte';
export { default as TagSuggestionSheet } from './TagSuggestionSheet.svelte';
export { default as TagSuggestionsSettingsSection } from './TagSuggestionsSettingsSection.svelte';
export { default as TagsSettingsSection } from './TagsSettingsSection.svelte';
export { createFeatureModuleContext } from './feature_module';
