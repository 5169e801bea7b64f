import { basename } from 'node:path';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The build output is embedded into the desktop binary; CMake points it at its
// own build tree through MIVO_UI_OUT_DIR.
const outDir = process.env.MIVO_UI_OUT_DIR || 'dist';

/** The style module file behind each class-name prefix. */
const moduleFiles = new Map<string, string>();

/** The page's first style sheet, the one index.html links. */
const FIRST_STYLE_SHEET = /^assets\/index-[^/]+\.css$/;

// The page's first style sheet goes into index.html itself, so that the welcome page drawn
// there (see index.html) is painted as soon as the document arrives, without waiting for a
// further fetch. The policy allows inline styles, not inline scripts.
function inlineFirstStyleSheet(): Plugin {
  return {
    name: 'mivo-inline-first-style-sheet',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return html;
        return html.replace(/<link rel="stylesheet"[^>]*href="\/([^"]+\.css)"[^>]*>/g, (link, file: string) => {
          const asset = bundle[file];
          if (!FIRST_STYLE_SHEET.test(file) || !asset || asset.type !== 'asset') return link;
          const css = String(asset.source);
          if (/<\/style/i.test(css)) return link;
          // The file stays, linked for print only (which neither applies it on screen nor waits
          // for it): chunks loaded later list it among what they need and find it there.
          return `<style>${css}</style>\n    ${link.replace('<link ', '<link media="print" ')}`;
        });
      },
    },
  };
}

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  plugins: [inlineFirstStyleSheet()],
  css: {
    modules: {
      // Readable, stable class names (one module file per name in the page): the welcome page
      // in index.html uses the same classes as the components that take it over.
      generateScopedName: (name: string, filename: string) => {
        const file = filename.replace(/\?.*$/, '');
        const module = basename(file).replace(/\.module\.css$/, '');
        const owner = moduleFiles.get(module);
        if (owner !== undefined && owner !== file) {
          // Two files of one name would share their class names.
          throw new Error(`style modules ${owner} and ${file} share the name ${module}`);
        }
        moduleFiles.set(module, file);
        return `${module}_${name}`;
      },
    },
  },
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
    // A time-out only tells a hung test from a slow machine: on a busy one, the tests that
    // draw diagrams or wait on a worker take seconds.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
