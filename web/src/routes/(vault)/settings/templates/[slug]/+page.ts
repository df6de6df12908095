import { followLegacySettingsPath } from '$lib/settings';
import type { PageLoad } from './$types';

export const load: PageLoad = ({ url }) => followLegacySettingsPath(url.pathname);
