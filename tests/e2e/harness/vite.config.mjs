// Builds the harness pages (copied next to web/src by the tests, so that web's packages resolve).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

const here = path.dirname(fileURLToPath(import.meta.url));

export default defineConfig({
  root: here,
  base: './',
  logLevel: 'error',
  plugins: [tailwindcss(), svelte()],
  resolve: {
    alias: {
      $lib: path.resolve(here, '../src/lib'),
      $templateData: path.resolve(here, '../../src/core/templates/data'),
      '$app/state': path.resolve(here, 'app-state.js'),
    },
  },
  build: {
    outDir: path.join(here, 'dist'),
    emptyOutDir: true,
    rollupOptions: { input: { index: path.join(here, 'index.html'), markdown: path.join(here, 'markdown.html'), fields: path.join(here, 'fields.html') } },
  },
});
