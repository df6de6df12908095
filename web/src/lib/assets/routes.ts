// Addresses of the record list: "/assets" for every category, "/assets/<slug>" for one, and the
// query parameters the page reads once on arrival and then removes.

import { readTagsQueryParam } from '$lib/ui/list_kit';

export const PROGRAM_CATEGORY = 'program';
const RESERVED_SLUGS = new Set(['meta', 'all', 'unknown']);

export function isValidCategorySlug(slug: unknown): slug is string {
  return typeof slug === 'string' && /^[a-z0-9-]{2,32}$/.test(slug) && !RESERVED_SLUGS.has(slug);
}

export const isAssetsCategorySlug = isValidCategorySlug;

// The category a route parameter stands for: the programs, a category slug, or everything.
export function resolveAssetsCategory(param: string | null | undefined): string {
  if (param === PROGRAM_CATEGORY) return PROGRAM_CATEGORY;
  return isValidCategorySlug(param) ? param : 'all';
}

export function assetsHref(category = 'all', params?: URLSearchParams | Record<string, string>): string {
  const path = category === 'all' ? '/assets' : `/assets/${category}`;
  const query = new URLSearchParams(params instanceof URLSearchParams ? params : (params ?? {}));
  query.delete('category');
  const text = query.toString();
  return text ? `${path}?${text}` : path;
}

export interface ArrivalPlan {
  // Replace the address with this one (the path form of a `category` parameter); the other
  // parameters are handled after it.
  redirect: string | null;
  selectId: string | null;
  openShare: boolean;
  searchText: string | null;
  tagId: string | null;
  // The address once the handled parameters are gone (null: nothing to remove).
  cleaned: string | null;
}

// What the parameters of an arriving address ask for. `category` must be a valid slug other than the
// path's; the others need an unlocked vault. A `tags` value that is not a tag id stays in the address.
export function planArrival(url: URL, pathCategory: string, unlocked: boolean): ArrivalPlan {
  const params = new URLSearchParams(url.search);
  const plan: ArrivalPlan = { redirect: null, selectId: null, openShare: false, searchText: null, tagId: null, cleaned: null };
  const asked = params.get('category');
  if (asked !== null && isValidCategorySlug(asked) && asked !== pathCategory) {
    plan.redirect = assetsHref(asked, params);
    return plan;
  }
  if (!unlocked) return plan;
  const handled: string[] = [];
  if (asked !== null) handled.push('category');
  const selected = params.get('selected');
  if (selected) {
    plan.selectId = selected;
    plan.openShare = params.get('openShare') === '1';
    handled.push('selected', 'openShare');
  }
  const q = params.get('q');
  if (q !== null) {
    plan.searchText = q;
    handled.push('q');
  }
  const tag = readTagsQueryParam(params);
  if (tag) {
    plan.tagId = tag;
    handled.push('tags');
  }
  if (handled.some((name) => params.has(name))) {
    for (const name of handled) params.delete(name);
    const rest = params.toString();
    plan.cleaned = `${url.pathname}${rest ? `?${rest}` : ''}`;
  }
  return plan;
}
