// The web module's functions under node: pictures written and read back at
// every depth, every origin placed, damaged files (their whole rows and their
// error), rows one at a time, conversion with the TGA 2.0 fields, limits and
// arguments.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { picture, tga, tgaFile } from './support.mjs';

const { TgaError } = tga;

function throwsTga(run, status) {
  let caught = null;
  try {
    run();
  } catch (error) {
    caught = error;
  }
  assert.ok(caught instanceof TgaError, `expected a TgaError, got ${caught}`);
  assert.equal(caught.status, status, caught.message);
  return caught;
}

// Every pixel of a within tolerance of b per color channel, alpha exactly.
function assertClose(a, b, tolerance) {
  assert.equal(a.length, b.length);
  for (let i = 0; i < a.length; ++i) {
    const limit = i % 4 === 3 ? 0 : tolerance;
    if (Math.abs(a[i] - b[i]) > limit) assert.fail(`byte ${i}: ${a[i]} against ${b[i]}`);
  }
}

describe('encode and decode', () => {
  // What each depth keeps of an RGBA picture: 16 bits hold 5-bit channels and
  // one bit of alpha, 8 bits up to 256 opaque colors.
  const opaque = picture(37, 23, 5, 255);
  const oneBitAlpha = picture(37, 23, 6);
  for (let i = 3; i < oneBitAlpha.data.length; i += 4) oneBitAlpha.data[i] = oneBitAlpha.data[i] & 1 ? 255 : 0;
  const fewColors = picture(37, 23, 7, 255);
  for (let i = 0; i < fewColors.data.length; i += 4) fewColors.data.fill((i / 4) % 200, i, i + 3);
  const cases = [
    { depth: 32, image: picture(37, 23, 4), tolerance: 0 },
    { depth: 24, image: opaque, tolerance: 0 },
    { depth: 16, image: oneBitAlpha, tolerance: 8 },  // one 5-bit step
    { depth: 8, image: fewColors, tolerance: 0 },
  ];
  for (const { depth, image, tolerance } of cases) {
    for (const rle of [false, true]) {
      test(`${depth}-bit ${rle ? 'run-length' : 'raw'} files read back as written`, () => {
        const bytes = tga.encode(image, { depth, rle });
        const facts = tga.info(bytes);
        assert.equal(facts.pixelDepth, depth);
        assert.equal(facts.runLength, rle);
        const decoded = tga.decode(bytes);
        assert.equal(decoded.width, image.width);
        assert.equal(decoded.height, image.height);
        assertClose(decoded.data, image.data, tolerance);
      });
    }
  }

  test('the depth follows the pixels when none is asked for', () => {
    assert.equal(tga.info(tga.encode(opaque)).pixelDepth, 24);
    assert.equal(tga.info(tga.encode(picture(4, 4, 1))).pixelDepth, 32);
    assert.equal(tga.info(tga.encode(picture(4, 4, 1), { alpha: 'drop' })).pixelDepth, 24);
  });

  test('8 bits refuse pictures they cannot hold', () => {
    throwsTga(() => tga.encode(picture(40, 40, 2, 255), { depth: 8 }), 'too-many-colors');
    throwsTga(() => tga.encode(picture(4, 4, 2), { depth: 8 }), 'alpha-not-held');
  });

  test('every origin is placed: rows top first, left to right', () => {
    const image = picture(3, 2, 9, 255);
    const rowOf = (y) => image.data.subarray(y * 12, (y + 1) * 12);
    for (const [descriptor, bottom, right] of [[0x00, true, false], [0x20, false, false],
      [0x10, true, true], [0x30, false, true]]) {
      const stored = [];
      for (const y of bottom ? [1, 0] : [0, 1]) {
        const row = [];
        for (let x = 0; x < 3; ++x) {
          const p = rowOf(y).subarray(x * 4, x * 4 + 4);
          row.push([p[2], p[1], p[0]]);
        }
        if (right) row.reverse();
        stored.push(...row.flat());
      }
      const file = tgaFile({ width: 3, height: 2, descriptor, data: new Uint8Array(stored) });
      assert.deepEqual(tga.decode(file).data, image.data, `descriptor ${descriptor}`);
    }
  });

  test('bytes come in any view, and nothing else', () => {
    const bytes = tga.encode(picture(5, 4, 3));
    const padded = new Uint8Array(bytes.length + 10);
    padded.set(bytes, 7);
    const expected = tga.decode(bytes).data;
    for (const input of [bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length),
      padded.subarray(7, 7 + bytes.length), Buffer.from(bytes),
      new DataView(padded.buffer, 7, bytes.length)]) {
      assert.deepEqual(tga.decode(input).data, expected);
    }
    assert.throws(() => tga.decode('a.tga'), TypeError);
    assert.throws(() => tga.encode({ width: 2, height: 2, data: new Uint8Array(15) }), TypeError);
    assert.throws(() => tga.encode(picture(2, 2), { depth: 12 }), TypeError);
    assert.throws(() => tga.decode(bytes, { alpha: 'some' }), TypeError);
  });
});

describe('damaged files', () => {
  const image = picture(6, 10, 11, 255);
  const full = tga.encode(image, { depth: 24 });  // bottom-left, as TGA writers store it
  const runLength = tga.encode(image, { depth: 24, rle: true });
  // The rows of image from row top, count of them.
  const rowsOf = (top, count) => image.data.slice(top * 24, (top + count) * 24);

  test('a file cut inside a row gives its whole rows and the error', () => {
    // 4 rows and a half of the 10, stored bottom first: the bottom 4 are whole.
    const cut = full.subarray(0, 18 + 4 * 18 + 9);
    const error = throwsTga(() => tga.decode(cut), 'truncated');
    assert.equal(error.filterCall, 'fltLoad');
    assert.equal(error.filterStatus, -7);
    const partial = tga.decode(cut, { partial: true });
    assert.equal(partial.error.status, 'truncated');
    assert.deepEqual([partial.top, partial.rows], [6, 4]);
    assert.deepEqual(partial.data, new Uint8ClampedArray(rowsOf(6, 4)));
  });

  test('a run-length file cut inside a packet gives the rows before it', () => {
    assert.equal(tga.info(runLength).runLength, true);
    // The pixels of the 10 rows take about 190 bytes after the header.
    const cut = runLength.subarray(0, 18 + 100);
    const partial = tga.decode(cut, { partial: true });
    assert.ok(partial.rows > 0 && partial.rows < 10, `${partial.rows} rows`);
    assert.equal(partial.top, 10 - partial.rows);
    assert.deepEqual(partial.data, new Uint8ClampedArray(rowsOf(partial.top, partial.rows)));
    assert.equal(throwsTga(() => tga.decode(cut), partial.error.status).rowsDelivered, partial.rows);
  });

  test('a file stored top first keeps its top rows', () => {
    const stored = [];
    for (let y = 0; y < 10; ++y) {
      for (let x = 0; x < 6; ++x) stored.push(...[2, 1, 0].map((c) => image.data[(y * 6 + x) * 4 + c]));
    }
    const file = tgaFile({ width: 6, height: 10, descriptor: 0x20, data: new Uint8Array(stored) });
    const partial = tga.decode(file.subarray(0, 18 + 3 * 18 + 2), { partial: true });
    assert.deepEqual([partial.top, partial.rows], [0, 3]);
    assert.deepEqual(partial.data, new Uint8ClampedArray(rowsOf(0, 3)));
  });

  test('bytes that are no TGA are described, and refused with the same reason', () => {
    const text = new TextEncoder().encode('not a picture at all, but long enough for a header');
    const facts = tga.info(text);
    assert.equal(facts.decodable, false);
    assert.notEqual(facts.problem, '');
    throwsTga(() => tga.decode(text), facts.status);
    throwsTga(() => tga.decodeRows(text, () => {}), facts.status);
    assert.equal(tga.info(new Uint8Array(0)).headerComplete, false);
  });
});

describe('rows one at a time', () => {
  const image = picture(7, 9, 13);
  const bytes = tga.encode(image, { rle: true });

  test('every order gives each row at its place', () => {
    for (const [order, first] of [['top', 0], ['bottom', 8], ['file', 8]]) {
      const seen = [];
      const read = tga.decodeRows(bytes, (row, y) => {
        assert.deepEqual(row, image.data.subarray(y * 28, (y + 1) * 28));
        seen.push(y);
      }, { order });
      assert.deepEqual(read, { width: 7, height: 9, rows: 9, stopped: false });
      assert.equal(seen[0], first, order);
      assert.equal(new Set(seen).size, 9);
    }
  });

  test('a range of rows, and a stop', () => {
    const seen = [];
    tga.decodeRows(bytes, (row, y) => { seen.push(y); }, { firstRow: 2, rowCount: 3 });
    assert.deepEqual(seen, [2, 3, 4]);
    const read = tga.decodeRows(bytes, (row, y) => y < 3, { order: 'top' });
    assert.deepEqual(read, { width: 7, height: 9, rows: 4, stopped: true });
  });

  test('an error thrown by the row function comes out, and the module goes on', () => {
    const thrown = new RangeError('enough');
    assert.throws(() => tga.decodeRows(bytes, () => { throw thrown; }), (error) => error === thrown);
    // Another file read inside a row function, then the first goes on.
    let inner = null;
    tga.decodeRows(bytes, (row, y) => {
      if (y === 4) inner = tga.decode(tga.encode(picture(3, 3, 2))).width;
    });
    assert.equal(inner, 3);
    assert.deepEqual(tga.decode(bytes).data, image.data);
  });
});

describe('convert, limits', () => {
  const latin1 = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
  const image = picture(8, 6, 21, 255);
  const pixels = [];
  for (let y = 5; y >= 0; --y) {
    for (let x = 0; x < 8; ++x) pixels.push(...[2, 1, 0].map((c) => image.data[(y * 8 + x) * 4 + c]));
  }
  const file = tgaFile({ width: 8, height: 6, data: new Uint8Array(pixels),
    extension: [[2, latin1('Ada L\xf6we')], [43, latin1('first line')], [494, [0]]] });

  test('a conversion keeps the TGA 2.0 fields and the picture', () => {
    const facts = tga.info(file);
    assert.equal(facts.extension.author, 'Ada L\xf6we');
    for (const [depth, tolerance] of [[16, 8], [32, 0]]) {
      const converted = tga.convert(file, { depth, rle: true });
      assert.equal(converted.depth, depth);
      assert.equal(converted.runLength, true);
      const after = tga.info(converted.bytes);
      assert.equal(after.pixelDepth, depth);
      assert.equal(after.extension.author, facts.extension.author);
      assert.equal(after.extension.comment1, 'first line');
      assertClose(tga.decode(converted.bytes).data, image.data, tolerance);
    }
    assert.equal(tga.convert(file, { depth: 8 }).depth, 8);  // its 48 colors fit
    throwsTga(() => tga.convert(tga.encode(picture(40, 40, 2, 255)), { depth: 8 }), 'too-many-colors');
  });

  test('pictures beyond the limits are refused before any row', () => {
    let rows = 0;
    throwsTga(() => tga.decodeRows(file, () => { ++rows; }, { maxWidth: 7 }), 'limit');
    throwsTga(() => tga.decode(file, { maxPixels: 47 }), 'limit');
    assert.equal(rows, 0);
    assert.equal(tga.decode(file, { maxPixels: 48 }).rows, 6);
    // 65535 x 65535 over a few bytes: refused by decode's default limit;
    // without it, no more room than the bytes can fill.
    const huge = tgaFile({ width: 65535, height: 65535, depth: 32, data: new Uint8Array(100) });
    throwsTga(() => tga.decode(huge), 'limit');
    const partial = tga.decode(huge, { maxPixels: 0, partial: true });
    assert.equal(partial.rows, 0);
    assert.equal(partial.error.status, 'truncated');
  });
});
