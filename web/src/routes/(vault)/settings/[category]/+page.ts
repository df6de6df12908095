import { followSettingsOutcome, loadSettingsVisibilityContext, resolveSettingsCategory } from '$lib/settings';
import type { PageLoad } from './$types';

export const load: PageLoad = async ({ params, url }) =>
  followSettingsOutcome(resolveSettingsCategory(params.category, url.searchParams, await loadSettingsVisibilityContext()));
