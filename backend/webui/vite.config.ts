import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The bundle is embedded in the server: every reference is absolute from the
// site root, asset names carry a content hash, and the modules every page needs
// at once (the API client and the framework) are their own preloaded chunks;
// the chart code is a chunk of its own that only the charting pages load. The
// application's own modules that the first page needs are one chunk, and those
// that more than one view uses besides are another (each with one style sheet)
// rather than a small file each, so a page load asks for ten files instead of
// thirty and the sign-in page only for what it draws; what a single view uses
// stays in that view's chunk.

// What the sign-in and set-up pages draw with, beside their own code.
const firstScreen = /[\\/]src[\\/](components[\\/](ErrorMessage|NewPasswordFields|SingleSignOn)\.svelte|lib[\\/](signinPause|redirect)\.ts|api[\\/]auth\.ts)(\?.*)?$/;
const ownCode = (id: string) => /[\\/]src[\\/]/.test(id) && !/[\\/]src[\\/](lib[\\/]charts\.ts|components[\\/]ChartCanvas\.svelte)/.test(id);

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
        // The views' shared chunks are named by the views that load them: long names, of no use in a URL.
        chunkFileNames: (chunk) => (chunk.name.startsWith('views~') ? 'assets/views-[hash].js' : 'assets/[name]-[hash].js'),
        assetFileNames: (asset) => ((asset.names?.[0] ?? '').startsWith('views~') ? 'assets/views-[hash][extname]' : 'assets/[name]-[hash][extname]'),
        codeSplitting: {
          groups: [
            { name: 'framework', test: /node_modules[\\/]svelte[\\/]/, priority: 5 },
            { name: 'charts', test: /node_modules[\\/](chart\.js|@kurkle)[\\/]/, priority: 4 },
            { name: 'api', test: /[\\/]src[\\/]lib[\\/](api|scrub)\.ts$/, priority: 3 },
            // The chart glue stays out of both: it would bring the chart code to every page.
            // What the first page needs, and what the sign-in and set-up pages add to it...
            { name: 'shared', test: ownCode, tags: ['$initial'], priority: 2 },
            { name: 'signin', test: firstScreen, priority: 2 },
            // ...and what the views share beyond those, in a few chunks by the
            // views that use them.
            { name: 'views', test: ownCode, minShareCount: 2, priority: 1, entriesAware: true, entriesAwareMergeThreshold: 60000 },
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
