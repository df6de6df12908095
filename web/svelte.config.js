import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // The record model's catalogues are the engine's own data files: the screens import them, never a copy.
    alias: { $templateData: '../src/core/templates/data' },
    // A single-page application: every client-side route is answered with index.html by the host.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
  },
};

export default config;
