import { followSettingsOutcome, loadSettingsVisibilityContext, resolveTemplateEditor } from '$lib/settings';
import type { PageLoad } from './$types';

export const load: PageLoad = async ({ params }) =>
  followSettingsOutcome(resolveTemplateEditor(params.category, params.section, await loadSettingsVisibilityContext()));
