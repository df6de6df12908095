import { redirect } from '@sveltejs/kit';
import { BUILD } from '$lib/build';
import { devToolsRedirect } from '$lib/dev/tools';
import type { PageLoad } from './$types';

// A production build has no developer tools.
export const load: PageLoad = () => {
  const target = devToolsRedirect(BUILD);
  if (target) redirect(302, target);
  return {};
};
