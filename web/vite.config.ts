import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The core serves these files under a strict content security policy
// (script-src 'self', no eval), so nothing may be inlined into index.html.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    sourcemap: false,
  },
  server: { port: 1420, strictPort: true },
  test: {
    // A file of pure rules says `// @vitest-environment node`: a document costs
    // each file more to set up than most files take to run.
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    setupFiles: ['src/test/setup.ts'],
    // Rendering tests slow down a lot on a loaded machine; a slow case is not a failed one.
    testTimeout: 90_000,
    // One file per core: the default leaves one core out, half of a two-core machine.
    maxWorkers: '100%',
  },
});
