// The reliability tests' hostile files through the web module: each gives
// its facts, and a decode either a whole picture or a TgaError (never another
// exception, a trap, or a hang); the module's memory stays a few megabytes,
// whatever the headers claim; and the module works on afterwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build, picture, tga } from './support.mjs';

const folder = mkdtempSync(join(tmpdir(), 'tgaimage-hostile-'));
execFileSync(process.execPath, [join(build, 'tests', 'hostile-files.js'), folder]);
const files = readFileSync(join(folder, 'index.tsv'), 'utf8').trim().split('\n')
  .map((line) => line.split('\t')).map(([file, name]) => ({ name, bytes: readFileSync(join(folder, file)) }));
rmSync(folder, { recursive: true });

// Memory the module may use for these files: its start, a few rows and the
// library's strips; the largest picture's rows would be gigabytes.
const memoryBound = 64 << 20;

function outcome(run) {
  try {
    return run();
  } catch (error) {
    assert.ok(error instanceof tga.TgaError, `${error?.name}: ${error?.message}`);
    assert.notEqual(error.message, '');
    return error;
  }
}

test('hostile files give their facts and a picture or a TgaError, in bounded memory', () => {
  assert.ok(files.length > 2000, `${files.length} files`);
  const statuses = new Set();
  for (const { name, bytes } of files) {
    const facts = tga.info(bytes);
    assert.equal(facts.fileSize, bytes.length, name);
    for (const options of [{}, { partial: true }, { alpha: 'keep' }]) {
      const result = outcome(() => tga.decode(bytes, options));
      if (result instanceof tga.TgaError) {
        statuses.add(result.status);
        assert.equal(facts.decodable && result.status === 'not-tga', false, name);
        continue;
      }
      // Whole, or the rows that decode whole: never more rows than the picture.
      assert.ok(result.rows <= result.height && result.top + result.rows <= result.height, name);
      assert.equal(result.data.length, result.width * result.rows * 4, name);
      if (!options.partial) assert.equal(result.rows, result.height, name);
    }
    assert.ok(tga.memoryBytes() <= memoryBound, `${name}: ${tga.memoryBytes()} bytes`);
  }
  // The set reaches the library's refusals, not only its successes.
  for (const status of ['not-tga', 'truncated', 'damaged', 'unsupported', 'limit']) {
    assert.ok(statuses.has(status), `no file was refused as ${status}: ${[...statuses]}`);
  }
  const after = picture(9, 7, 3);
  assert.deepEqual(tga.decode(tga.encode(after)).data, after.data);
});

test('a compact file of a huge picture goes row by row through a few rows of memory', () => {
  const huge = files.find((f) => f.name === 'huge runs');
  assert.equal(outcome(() => tga.decode(huge.bytes)).status, 'limit');
  // Each row is 128 runs of 128 pixels; the generator's runPixel(row, run)
  // gives each run's B, G, R, A bytes. One pixel of each run is looked at, at
  // a place that moves from row to row.
  const runPixel = (row, run) => (Math.imul(row, 2654435761) ^ Math.imul(run, 40503) ^ 0x5a5a5a5a) >>> 0;
  let rows = 0, next = 16383, wrong = 0;
  const read = tga.decodeRows(huge.bytes, (row, y) => {
    assert.equal(y, next--);
    assert.equal(row.length, 16384 * 4);
    const fileRow = 16383 - y;
    for (let run = 0; run < 128; ++run) {
      const pixel = runPixel(fileRow, run);
      const at = (run * 128 + (fileRow % 128)) * 4;
      // Bottom-left, attribute bits 0: opaque, as the alpha rule reads it.
      wrong += row[at] !== ((pixel >>> 16) & 255) || row[at + 1] !== ((pixel >>> 8) & 255) ||
        row[at + 2] !== (pixel & 255) || row[at + 3] !== 255;
    }
    ++rows;
  }, { order: 'file' });
  assert.equal(wrong, 0);
  assert.deepEqual(read, { width: 16384, height: 16384, rows: 16384, stopped: false });
  assert.equal(rows, 16384);
  assert.ok(tga.memoryBytes() <= memoryBound, `${tga.memoryBytes()} bytes`);
});
