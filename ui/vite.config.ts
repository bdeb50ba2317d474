/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page is served by the desktop shell from its own scheme, so the build
// must be self-contained: one module script, one style sheet, root-absolute
// asset paths and nothing fetched from the network at run time.
export default defineConfig({
  base: '/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
      },
    },
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Screens with hundreds of rows render slowly in jsdom on a busy machine;
    // the default 5 s would fail tests that only waited for the processor.
    testTimeout: 30000,
  },
});
