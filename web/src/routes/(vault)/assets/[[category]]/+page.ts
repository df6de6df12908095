import { redirect } from '@sveltejs/kit';
import { isAssetsCategorySlug, PROGRAM_CATEGORY } from '$lib/assets/routes';
import type { PageLoad } from './$types';

// A path segment that is no category goes back to the whole list.
export const load: PageLoad = ({ params }) => {
  const segment = params.category;
  if (segment !== undefined && segment !== PROGRAM_CATEGORY && !isAssetsCategorySlug(segment)) redirect(302, '/assets');
  return {};
};
