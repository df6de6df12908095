import { redirect } from '@sveltejs/kit';

// The earlier restore paths now live on the link screen.
export function load() {
  redirect(308, '/link');
}
