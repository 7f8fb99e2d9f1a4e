import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The Qt shell embeds dist/ under fixed resource names, so the build emits
// exactly index.html, assets/index.js, assets/index.css and logo.png (copied
// from public/). Qt 6.4's web engine is Chromium 102: both the script and the
// style sheet are lowered to that target.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'chrome102',
    cssTarget: 'chrome102',
    cssCodeSplit: false,
    assetsInlineLimit: 100000,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
  },
});
