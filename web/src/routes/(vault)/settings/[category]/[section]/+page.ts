import { followSettingsOutcome, loadSettingsVisibilityContext, resolveSettingsSection } from '$lib/settings';
import type { PageLoad } from './$types';

export const load: PageLoad = async ({ params }) =>
  followSettingsOutcome(resolveSettingsSection(params.category, params.section, await loadSettingsVisibilityContext()));
