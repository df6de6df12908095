import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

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
export default defineConfig(({ mode }) => ({
  plugins: [announcerWithoutInlineStyle(), tailwindcss(), sveltekit()],
  ssr: mode === 'test' ? { resolve: { conditions: ['browser'], externalConditions: ['browser'] } } : undefined,
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
}));
