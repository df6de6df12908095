import { error } from '@sveltejs/kit';
import { BUILD } from '$lib/build';
import { previewFixtureExists } from '$lib/dev/tools';
import type { PageLoad } from './$types';

export const load: PageLoad = () => {
  if (!previewFixtureExists(BUILD)) error(404, 'Not found');
  return {};
};
