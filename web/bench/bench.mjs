// The web module beside the JavaScript TGA decoders that people install
// (the npm registry's most downloaded, and three.js's loader), under node,
// in one run: 4096 x 4096 pictures at 24 and 32 bits, raw and run-length,
// decoded to RGBA; and each decoder's score on the shared corpus by the
// corpus check's rule. Prints a markdown table for web/package/README.md.
//
//   (cd web/bench && npm ci) && node --expose-gc web/bench/bench.mjs [--rounds N] [--side N]
//
// Every decoder's output is checked against ours before any is timed. The
// rounds interleave the decoders, each decode allocating its output as a
// caller's would, after a collection (--expose-gc) so that none pays for the
// garbage of the one before; the table gives each one's median.
import { readFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { decodeTga } from '@lunapaint/tga-codec';
import TgaLoader from 'tga-js';
import TGA from 'tga';
import { TGALoader } from 'three/examples/jsm/loaders/TGALoader.js';
import { corpusFolder, scoreCorpus } from '../tests/corpus.mjs';
import { repo, tga } from '../tests/support.mjs';

const argument = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const rounds = argument('--rounds', 9);
if (!globalThis.gc) console.warn('run node with --expose-gc: each decode then starts after a collection');
const side = argument('--side', 4096);

const version = (name) => JSON.parse(readFileSync(join(repo, 'web', 'bench', 'node_modules', name,
  'package.json'), 'utf8')).version;

// Each decoder as a caller uses it, giving { width, height, data } as RGBA,
// top row first.
const allDecoders = [
  { name: 'ours (@tgafilter/tgaimage)', version: tga.version, decode: (bytes) => tga.decode(bytes) },
  { name: '@lunapaint/tga-codec', version: version('@lunapaint/tga-codec'),
    decode: async (bytes) => (await decodeTga(bytes)).image },
  { name: 'tga-js', version: version('tga-js'), decode: (bytes) => {
    const loader = new TgaLoader();
    loader.load(bytes);
    const { width, height } = loader.header;
    // Its getImageData fills an ImageData-shaped object (node has none).
    const image = { width, height, data: new Uint8ClampedArray(width * height * 4) };
    loader.getImageData(image);
    return image;
  } },
  { name: 'tga', version: version('tga'), decode: (bytes) => {
    const image = new TGA(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    return { width: image.width, height: image.height, data: image.pixels };
  } },
  { name: 'three.js TGALoader', version: version('three'), decode: (bytes) => {
    // The texture's data, top row first: flipY asks the renderer to turn it
    // up for the GPU's bottom-left origin.
    const texture = new TGALoader().parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    return { width: texture.width, height: texture.height, data: texture.data };
  } },
];

// A picture of the tool benchmark's kind: each row 28 % flat, 72 % noise;
// alpha varies in the noise (32-bit files keep it).
function picture(width, height) {
  const data = new Uint8ClampedArray(width * height * 4);
  let seed = 12345;
  const flat = Math.floor(width * 0.28);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const i = (y * width + x) * 4;
      if (x < flat) {
        data.set([40, 80 + (y & 63), 120, 255], i);
      } else {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
        data.set([seed >>> 24, (seed >>> 16) & 255, (seed >>> 8) & 255, seed & 1 ? 255 : 96], i);
      }
    }
  }
  return { width, height, data };
}

// --only NAME,... times those decoders alone (ours always).
const only = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1].split(',') : null;
const decoders = allDecoders.filter((d, i) => i === 0 || !only || only.some((name) => d.name.includes(name)));

const image = picture(side, side);
const files = [];
for (const depth of [24, 32]) {
  for (const rle of [false, true]) {
    const bytes = tga.encode(image, { depth, rle });
    files.push({ name: `${depth}-bit ${rle ? 'run-length' : 'raw'}`, bytes, expected: tga.decode(bytes).data });
  }
}

// Check before timing: every decoder gives our pixels for every file.
for (const decoder of decoders) {
  decoder.times = files.map(() => []);
  for (const file of files) {
    const out = await decoder.decode(file.bytes);
    const same = out.width === side && out.height === side && out.data.length === file.expected.length &&
      Buffer.compare(Buffer.from(out.data.buffer, out.data.byteOffset, out.data.byteLength),
        Buffer.from(file.expected.buffer)) === 0;
    if (!same) throw new Error(`${decoder.name} decodes ${file.name} otherwise than ours`);
  }
}

for (let round = 0; round < rounds; ++round) {
  for (let f = 0; f < files.length; ++f) {
    // A different decoder goes first each round.
    for (let k = 0; k < decoders.length; ++k) {
      const decoder = decoders[(k + round) % decoders.length];
      globalThis.gc?.();
      const start = performance.now();
      await decoder.decode(files[f].bytes);
      decoder.times[f].push(performance.now() - start);
    }
  }
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// What every decoder pays before its own work: a fresh RGBA picture of this
// size allocated and written once (on a virtual machine, mostly its page
// faults).
const floor = [];
for (let round = 0; round < rounds; ++round) {
  globalThis.gc?.();
  const start = performance.now();
  new Uint8ClampedArray(side * side * 4).fill(255);
  floor.push(performance.now() - start);
}

// Scored quietly: some decoders print a line for each file they dislike.
const corpus = corpusFolder(repo);
const [log, warn, error] = [console.log, console.warn, console.error];
console.log = console.warn = console.error = () => {};
for (const decoder of decoders) {
  decoder.score = corpus ? await scoreCorpus(corpus, tga.info, decoder.decode) : null;
}
[console.log, console.warn, console.error] = [log, warn, error];

let commit = 'unknown';
try {
  commit = execFileSync('git', ['-C', repo, 'rev-parse', '--short', 'HEAD'], { encoding: 'utf8' }).trim();
} catch {
  // Not a clone.
}
console.log(`${side} x ${side}, RGBA out, median of ${rounds} interleaved rounds in ms (lower is better); ` +
  `node ${process.version}, ${cpus()[0]?.model ?? 'unknown processor'} (${cpus().length} cores), at ${commit}\n`);
console.log(`| decoder | version | ${files.map((f) => f.name).join(' | ')} | corpus (of ${decoders[0].score?.total ?? '-'}) |`);
console.log(`|:---|:---|${files.map(() => '---:').join('|')}|---:|`);
for (const decoder of decoders) {
  const cells = decoder.times.map((times) => median(times).toFixed(1));
  console.log(`| ${decoder.name} | ${decoder.version} | ${cells.join(' | ')} | ${decoder.score?.matched ?? 'no corpus'} |`);
}
const ours = decoders[0];
const ratios = files.map((_, f) => {
  const fastest = Math.min(...decoders.slice(1).map((d) => median(d.times[f])));
  return (fastest / median(ours.times[f])).toFixed(2);
});
console.log(`| fastest other ÷ ours | | ${ratios.map((r) => `${r} ×`).join(' | ')} | |`);
console.log(`| (a fresh RGBA picture, allocated and filled) | | ${files.map(() => median(floor).toFixed(1)).join(' | ')} | |`);
