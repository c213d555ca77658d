import { defineConfig } from 'vitest/config';
import { resolve } from 'node:path';

// One classic script, js/bundle.js (the page loads it by that name), plus
// the files of public/ copied as they are. KAVEX_VIEWER_OUT names the output
// directory (the build tree, when CMake runs the build).
export default defineConfig({
  base: './',
  publicDir: 'public',
  esbuild: { legalComments: 'none' },
  build: {
    outDir: process.env.KAVEX_VIEWER_OUT ? resolve(process.env.KAVEX_VIEWER_OUT) : 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      input: resolve(__dirname, 'src/main.tsx'),
      output: {
        format: 'iife',
        entryFileNames: 'js/bundle.js',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
  },
});
