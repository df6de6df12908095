import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { loadEnv, type Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

import sharedSettings from '../cmake/build_settings.json';
import buildInputs from './build-inputs.json';
import pkg from './package.json';

// The build settings the page reads (src/lib/build/): defaults in cmake/build_settings.json (which the
// host's CMake reads too), each overridden by the environment variable of its name, so one
// `OBX_PUBLIC_API_URL=...` set before building reaches both the host and the page. The revision comes
// from `npm run build` (git), the build time from the build itself; a development server has none.
function buildSettings(mode: string, command: 'build' | 'serve'): Record<string, string> {
  const env = loadEnv(mode, '.', 'OBX_');
  const shared: Record<string, string> = sharedSettings;
  const setting = (name: string): string => env[name] ?? shared[name] ?? '';
  const builtAt = command === 'build' ? new Date().toISOString().replace(/\.\d{3}Z$/, 'Z') : '';
  return {
    PUBLIC_API_URL: setting('OBX_PUBLIC_API_URL'),
    PUBLIC_MARKETING_SITE_URL: setting('OBX_PUBLIC_MARKETING_SITE_URL'),
    environment: setting('OBX_BUILD_ENVIRONMENT'),
    maturity: setting('OBX_BUILD_MATURITY'),
    version: pkg.version,
    revision: env.OBX_GIT_REVISION || 'unknown',
    buildTime: env.OBX_BUILD_TIME ?? builtAt,
    productionSiteUrl: setting('OBX_PRODUCTION_SITE_URL'),
    stagingApiHost: setting('OBX_HOST_STAGING_API'),
    stagingSiteHost: setting('OBX_HOST_STAGING_SITE'),
  };
}

// The served policy gives "style-src" a nonce, so the browser refuses every inline style attribute.
// SvelteKit's route announcer carries one; its styles move to app.css (#svelte-announcer).
function announcerWithoutInlineStyle(): Plugin {
  const announcerStyle = / style="position: absolute; left: 0; top: 0; clip: rect\(0 0 0 0\); clip-path: inset\(50%\); overflow: hidden; white-space: nowrap; width: 1px; height: 1px"/;
  return {
    name: 'obx-announcer-without-inline-style',
    enforce: 'pre',
    transform(code, id) {
      if (!id.endsWith('/.svelte-kit/generated/root.svelte')) return null;
      if (!announcerStyle.test(code)) {
        throw new Error('the route announcer of SvelteKit changed: update announcerWithoutInlineStyle');
      }
      return { code: code.replace(announcerStyle, ''), map: null };
    },
  };
}

// scripts/build-ui builds the UI again only when a file it is made from changes: the files of web/ and
// the files outside web/ that build-inputs.json lists. A build that reads any other file outside web/
// (the installed packages aside) stops here, so that the list cannot fall behind. Module ids are paths
// as the file system has them, without links, and so is the root: the folder the build runs in.
function onlyListedInputsOutsideWeb(): Plugin {
  let web = '';
  const within = (file: string, folder: string) => file === folder || file.startsWith(`${folder}/`);
  return {
    name: 'obx-only-listed-inputs-outside-web',
    apply: 'build',
    configResolved(config) {
      web = config.root.replace(/\/+$/, '');
    },
    buildEnd(error) {
      if (error) return;
      const repo = web.slice(0, web.lastIndexOf('/'));
      const listed = buildInputs.outsideWeb.map((path) => `${repo}/${path.replace(/\/+$/, '')}`);
      for (const id of this.getModuleIds()) {
        const file = id.split('?')[0];
        if (!file.startsWith('/') || file.includes('/node_modules/')) continue;
        if (within(file, web) || listed.some((folder) => within(file, folder))) continue;
        this.error(
          `the UI build reads ${file.slice(repo.length + 1)}, which web/build-inputs.json does not list: add the ` +
            'file or its folder there, or scripts/build-ui will not build the UI again when it changes',
        );
      }
    },
  };
}

// Unit tests run Svelte's client runtime (reactivity) instead of its server build.
export default defineConfig(({ mode, command }) => ({
  define: { __OBX_BUILD_SETTINGS__: JSON.stringify(buildSettings(mode, command)) },
  plugins: [announcerWithoutInlineStyle(), onlyListedInputsOutsideWeb(), tailwindcss(), sveltekit()],
  ssr: mode === 'test' ? { resolve: { conditions: ['browser'], externalConditions: ['browser'] } } : undefined,
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
}));
