// The host serves one page for every route; the client router renders everything.
export const ssr = false;
export const prerender = false;
