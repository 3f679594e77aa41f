import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

// The framework's page API module; the page imports it as '@quillmar/api'.
const pageApi = fileURLToPath(new URL('../platform/webview/js/api.js', import.meta.url));

export default defineConfig({
  base: '/',
  resolve: {
    alias: existsSync(pageApi) ? { '@quillmar/api': pageApi } : {},
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // Everything lives in files: the packaged page has no inline script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
});
