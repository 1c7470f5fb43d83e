import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The built folder is compiled file by file into the executable, so its shape is fixed: one
// script, one stylesheet, the public files as they are, and nothing else (scripts/check-dist.mjs).
export default defineConfig({
  plugins: [react()],
  // Absolute addresses: the page is served at the root of the application's own origin.
  base: '/',
  publicDir: 'public',
  build: {
    outDir: process.env.PVL_DIST_DIR || 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    // Never inline: every picture the page uses lives in public/ and is addressed by its path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    copyPublicDir: true,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: (asset) => {
          const name = asset.names?.[0] ?? asset.name ?? '';
          return name.endsWith('.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}', 'scripts/**/*.test.{js,mjs}'],
    restoreMocks: true,
    setupFiles: ['src/test/setup.js'],
    // Cases wait on conditions, not on time; rendering the whole dashboard in jsdom can still
    // take seconds on a busy shared machine, and a slow pass is not a failure.
    testTimeout: 30000,
  },
});
