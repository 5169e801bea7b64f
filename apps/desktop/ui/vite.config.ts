import { defineConfig } from 'vitest/config';

// The build output is embedded into the desktop binary; CMake points it at its
// own build tree through MIVO_UI_OUT_DIR.
const outDir = process.env.MIVO_UI_OUT_DIR || 'dist';

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    // The page is served under a policy without 'unsafe-inline' scripts:
    // nothing may be inlined into index.html.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      // The page, and the frame Mermaid draws in (see src/preview/diagramFrame.ts).
      input: { index: 'index.html', diagrams: 'diagram-frame.html' },
      output: {
        // React, CodeMirror and xterm.js as chunks of their own. Only React is preloaded with the main
        // chunk; the editor and the terminal import theirs when first shown.
        manualChunks(id: string) {
          if (/node_modules\/(react|react-dom|scheduler)\//.test(id)) return 'react';
          if (/node_modules\/(@codemirror|@lezer|style-mod|w3c-keyname|crelt)\//.test(id)) return 'codemirror';
          if (/node_modules\/@xterm\//.test(id)) return 'xterm';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
