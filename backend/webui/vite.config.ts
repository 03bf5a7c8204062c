import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The bundle is embedded in the server: every reference is absolute from the
// site root, asset names carry a content hash, and the modules every page needs
// at once (the API client and the framework) are their own preloaded chunks;
// the chart code is a chunk of its own that only the charting pages load. The
// application's own modules that more than one view uses are one chunk (with
// one style sheet) rather than a small file each, so a page load asks for ten
// files instead of thirty; what a single view uses stays in that view's chunk.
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
        codeSplitting: {
          groups: [
            { name: 'framework', test: /node_modules[\\/]svelte[\\/]/, priority: 4 },
            { name: 'charts', test: /node_modules[\\/](chart\.js|@kurkle)[\\/]/, priority: 3 },
            { name: 'api', test: /[\\/]src[\\/]lib[\\/](api|scrub)\.ts$/, priority: 2 },
            // The chart glue stays out of it: it would bring the chart code to every page.
            {
              name: 'shared',
              test: (id: string) => /[\\/]src[\\/]/.test(id) && !/[\\/]src[\\/](lib[\\/]charts\.ts|components[\\/]ChartCanvas\.svelte)/.test(id),
              minShareCount: 2,
              priority: 1,
            },
          ],
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    // The test files share their workers' module caches instead of each
    // starting a fresh process and importing everything again (half the
    // work). A file that changes process-wide state (the time zone) puts it
    // back when it ends.
    isolate: false,
    // `make test` runs these beside CTest, which keeps every processor busy; a
    // test's first import of a view compiles it then, which can take seconds,
    // and far longer on a busy machine (over two minutes for the first view
    // of the router test at a load of 40 on 8 processors). A hung test still
    // fails.
    testTimeout: 600_000,
  },
});
