// Writes the brotli (".br") and gzip (".gz") copies of the bundle's text files
// beside them, once at build time, so the server sends them as they are:
//   node compress.mjs <dist>
// A copy that would save less than a tenth of the file is not written.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const compressible = /\.(html|js|mjs|css|svg|json|md|ico|txt)$/;

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else if (compressible.test(name)) yield path;
  }
}

const dist = process.argv[2];
if (!dist) {
  console.error('usage: node compress.mjs <dist>');
  process.exit(2);
}
for (const path of [...files(dist)]) {
  const data = readFileSync(path);
  const copies = {
    br: brotliCompressSync(data, {
      params: { [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
    }),
    gz: gzipSync(data, { level: 9 }),
  };
  for (const [ext, copy] of Object.entries(copies)) {
    if (copy.length <= data.length * 0.9) writeFileSync(`${path}.${ext}`, copy);
  }
}
