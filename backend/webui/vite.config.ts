import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The bundle is embedded in the server: every reference is absolute from the
// site root, asset names carry a content hash, and the modules every page needs
// at once (the API client and the framework) are their own preloaded chunks;
// the chart code is a chunk of its own that only the charting pages load.
export default defineConfig({
  base: '/',
  plugins: [svelte()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    rolldownOptions: {
      output: {
        manualChunks(id: string) {
          if (id.includes('node_modules/svelte/')) return 'framework';
          if (id.includes('node_modules/chart.js/') || id.includes('node_modules/@kurkle/')) return 'charts';
          if (id.includes('/src/lib/api.ts') || id.includes('/src/lib/scrub.ts')) return 'api';
          return undefined;
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // `make test` runs these beside CTest, which keeps every processor busy; a
    // test's first import of a view compiles it then, which can take seconds.
    // A hung test still fails.
    testTimeout: 30000,
  },
});
