import { followSettingsOutcome, loadSettingsVisibilityContext, resolveSettingsRoot } from '$lib/settings';
import type { PageLoad } from './$types';

export const load: PageLoad = async () => followSettingsOutcome(resolveSettingsRoot(await loadSettingsVisibilityContext()));
