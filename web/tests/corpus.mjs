// The shared corpus and its matching rule, for JavaScript decoders: the
// module's corpus test and the benchmark's scores of other decoders. The
// rule is tools/tests/corpus_check.cpp's, line for line (which files count,
// how each source project compares its reference, the tolerances), so that a
// score here means what the native corpus check's score means.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { readPng } from './png.mjs';

export function corpusEntries(corpus) {
  const [head, ...lines] = readFileSync(join(corpus, 'MANIFEST.tsv'), 'utf8').split('\n');
  const column = Object.fromEntries(head.split('\t').map((name, i) => [name, i]));
  return lines.map((line) => line.split('\t'))
    .filter((f) => f.length > column.reference && f[column.reference] !== '')
    .map((f) => ({ source: f[column.source], file: f[column.file], reference: f[column.reference] }));
}

export function knownMismatches(path) {
  return new Set(readFileSync(path, 'utf8').split('\n')
    .filter((line) => line !== '' && !line.startsWith('#'))
    .map((line) => line.split(/[ \t]/)[0]));
}

// What a reference holds and how its source compares a decode with it;
// facts are the header's (the module's info()).
function loadReference(corpus, entry, facts) {
  const count = facts.width * facts.height;
  const fiveBitSource = (facts.kind === 'true-color' && facts.pixelDepth <= 16) ||
    (facts.kind === 'color-mapped' && facts.colorMap.entrySize <= 16);
  const ref = { pixels: null, hasAlpha: true, tolerance: fiveBitSource ? 1 : 0, fiveBit: false };
  const bytes = readFileSync(join(corpus, entry.reference));
  if (entry.reference.endsWith('.png')) {
    const png = readPng(bytes);
    if (png.width * png.height !== count) throw new Error(`reference is ${png.width}x${png.height}`);
    ref.pixels = png.data;
    return ref;
  }
  const bytesPerPixel = Math.floor(bytes.length / (count || 1));
  if (bytesPerPixel * count !== bytes.length || bytesPerPixel === 0 || bytesPerPixel > 4) {
    throw new Error('reference size does not fit the image');
  }
  ref.pixels = new Uint8Array(count * 4);
  for (let i = 0; i < count; ++i) {
    const q = bytes.subarray(i * bytesPerPixel, (i + 1) * bytesPerPixel);
    let pixel;
    if (bytesPerPixel === 1) pixel = [q[0], q[0], q[0], 255];
    else if (bytesPerPixel === 2) {
      const w = q[0] | (q[1] << 8);  // rgb555 little-endian, red on top
      pixel = [(w >> 10) & 31, (w >> 5) & 31, w & 31, 255];
    } else if (bytesPerPixel === 3) pixel = [q[0], q[1], q[2], 255];
    else pixel = [q[0], q[1], q[2], q[3]];
    ref.pixels.set(pixel, i * 4);
  }
  ref.fiveBit = bytesPerPixel === 2;
  ref.hasAlpha = bytesPerPixel === 4;
  if (ref.fiveBit) ref.tolerance = 0;
  // MegaZeux checks its 5-bit decodes within 3, and every decode without
  // 32-bit pixels or entries by its colour alone, expecting it opaque.
  if (entry.source === 'megazeux') {
    if (fiveBitSource) ref.tolerance = 3;
    if (facts.pixelDepth !== 32 && facts.colorMap.entrySize !== 32) {
      for (let i = 3; i < ref.pixels.length; i += 4) ref.pixels[i] = 255;
    }
  }
  return ref;
}

// Empty when the decode (RGBA, top row first) matches, else what differs.
function compare(decoded, ref, width) {
  let differing = 0, first = 0, worst = 0;
  for (let i = 0; i < decoded.length / 4; ++i) {
    const d = decoded.subarray(i * 4, i * 4 + 4), r = ref.pixels.subarray(i * 4, i * 4 + 4);
    let delta = 0;
    for (let c = 0; c < 3; ++c) delta = Math.max(delta, Math.abs((ref.fiveBit ? d[c] >> 3 : d[c]) - r[c]));
    let bad = delta > ref.tolerance;
    if (ref.hasAlpha && d[3] !== r[3]) {
      bad = true;
      delta = Math.max(delta, Math.abs(d[3] - r[3]));
    }
    if (bad && differing++ === 0) first = i;
    if (bad) worst = Math.max(worst, delta);
  }
  if (differing === 0) return '';
  return `${differing} of ${decoded.length / 4} pixels differ (largest difference ${worst}); ` +
    `first at (${first % width},${Math.floor(first / width)})`;
}

/**
 * Every corpus file with a reference through decodeFile(bytes) (a decoder
 * giving { width, height, data } as RGBA, top row first, or throwing), judged
 * by the rule. facts(bytes) gives the header (the module's info). Gives
 * { matched, total, results: [{ file, why }] }, why empty for a match.
 */
export async function scoreCorpus(corpus, facts, decodeFile) {
  const results = [];
  for (const entry of corpusEntries(corpus)) {
    const bytes = readFileSync(join(corpus, entry.file));
    let why = '';
    try {
      const header = facts(bytes);
      const decoded = await decodeFile(bytes);
      if (decoded.width * decoded.height !== header.width * header.height ||
          decoded.data.length !== header.width * header.height * 4) {
        why = 'decoded size differs from the header';
      } else {
        let ref = null;
        try {
          ref = loadReference(corpus, entry, header);
        } catch (error) {
          why = `reference: ${error.message}`;
        }
        if (ref) why = compare(decoded.data, ref, header.width);
      }
    } catch (error) {
      why = `decode failed: ${error.message}`;
    }
    results.push({ file: entry.file, why });
  }
  return { matched: results.filter((r) => r.why === '').length, total: results.length, results };
}

export function corpusFolder(repo) {
  const folder = process.env.TGA_CORPUS_DIR ?? join(repo, '..', 'shared', 'tga-corpus');
  return existsSync(join(folder, 'MANIFEST.tsv')) ? folder : null;
}
