import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { loadEnv, type Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

import sharedSettings from '../cmake/build_settings.json';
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

// Unit tests run Svelte's client runtime (reactivity) instead of its server build.
export default defineConfig(({ mode, command }) => ({
  define: { __OBX_BUILD_SETTINGS__: JSON.stringify(buildSettings(mode, command)) },
  plugins: [announcerWithoutInlineStyle(), tailwindcss(), sveltekit()],
  ssr: mode === 'test' ? { resolve: { conditions: ['browser'], externalConditions: ['browser'] } } : undefined,
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
}));
