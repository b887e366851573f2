// TGA pictures for JavaScript: the TGA filter and libtgaimage, built to
// WebAssembly from the same sources as the native library. One ES module for
// browsers, web workers and node; index.d.ts declares it.
//
//   import { info, decode, decodeRows, encode, convert } from '@tgafilter/tgaimage';
//   const { width, height, data } = decode(bytes);      // RGBA, top row first
//   context.putImageData(new ImageData(data, width, height), 0, 0);
//
// Every function is synchronous and throws a TgaError (status, message, the
// filter's verdict) when a file cannot be read or written.
import createTgaWasm from './tgaimage-wasm.js';

const wasmUrl = new URL('./tgaimage-wasm.wasm', import.meta.url);

// The module's bytes: from the file system under node (whose fetch does not
// read file: URLs), streamed by fetch elsewhere.
async function instantiate(imports) {
  const node = typeof process === 'object' && typeof process.versions?.node === 'string';
  if (node && wasmUrl.protocol === 'file:') {
    const { readFile } = await import(/* webpackIgnore: true */ 'node:fs/promises');
    return WebAssembly.instantiate(await readFile(wasmUrl), imports);
  }
  if (typeof WebAssembly.instantiateStreaming === 'function') {
    try {
      return await WebAssembly.instantiateStreaming(fetch(wasmUrl), imports);
    } catch (error) {
      // A server that does not send application/wasm: read the bytes whole.
      if (!(error instanceof TypeError)) throw error;
    }
  }
  const response = await fetch(wasmUrl);
  if (!response.ok) throw new Error(`${wasmUrl}: ${response.status} ${response.statusText}`);
  return WebAssembly.instantiate(await response.arrayBuffer(), imports);
}

let loadFailed;
const failure = new Promise((_, reject) => { loadFailed = reject; });
const wasm = await Promise.race([
  createTgaWasm({
    instantiateWasm(imports, receive) {
      instantiate(imports).then(({ instance, module }) => receive(instance, module), loadFailed);
      return {};
    },
    print() {},
    printErr() {},
  }),
  failure,
]);

// The library's row orders and alpha rules by name (tgaimage.h's
// tgaimage_order and tgaimage_alpha), and its status of success.
const ORDER = { top: 0, bottom: 1, file: 2 };
const ALPHA = { auto: 0, keep: 1, drop: 2 };
const OK = 0;

// decode() and convert() refuse pictures of more pixels than this unless
// told otherwise: 8192 x 8192, 256 MiB of RGBA.
export const DEFAULT_MAX_PIXELS = 2 ** 26;

/** The version of libtgaimage inside: "0.10.0". */
export const version = wasm.UTF8ToString(wasm._tgaweb_version());

/**
 * What went wrong with a TGA: `status` is the library's reason ("truncated",
 * "damaged", "not-tga", ...), `code` its number, `message` the sentence;
 * `filterCall` and `filterStatus` the filter's verdict when it was the cause,
 * `rowsDelivered` the rows handed over before the failure.
 */
export class TgaError extends Error {
  constructor(message, { status = 'filter', code = 13, filterCall = null, filterStatus = 0,
    rowsDelivered = 0 } = {}) {
    super(message);
    this.name = 'TgaError';
    this.status = status;
    this.code = code;
    this.filterCall = filterCall;
    this.filterStatus = filterStatus;
    this.rowsDelivered = rowsDelivered;
  }
}

function lastError() {
  const call = wasm.UTF8ToString(wasm._tgaweb_error_filter_call());
  return new TgaError(wasm.UTF8ToString(wasm._tgaweb_error_message()), {
    status: wasm.UTF8ToString(wasm._tgaweb_error_name()),
    code: wasm._tgaweb_error_status(),
    filterCall: call === '' ? null : call,
    filterStatus: wasm._tgaweb_error_filter_status(),
    rowsDelivered: wasm._tgaweb_error_rows(),
  });
}

function outOfMemory(what) {
  return new TgaError(`out of memory for ${what}`, { status: 'no-memory', code: 2 });
}

function bytesOf(input) {
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('TGA bytes come as an ArrayBuffer or a typed array (a Uint8Array, a Buffer)');
}

function choice(table, value, name) {
  if (value === undefined) return 0;
  if (!Object.hasOwn(table, value)) {
    throw new TypeError(`${name} is one of ${Object.keys(table).map((k) => `'${k}'`).join(', ')}`);
  }
  return table[value];
}

function limit(value, name) {
  if (value === undefined || value === 0) return 0;
  if (!Number.isSafeInteger(value) || value < 0) throw new TypeError(`${name} is a whole number`);
  return value;
}

// Runs body with an open file of input's bytes, closed on every way out.
function withFile(input, options, defaultMaxPixels, body) {
  const bytes = bytesOf(input);
  const maxWidth = Math.min(limit(options.maxWidth, 'maxWidth'), 0xffffffff);
  const maxHeight = Math.min(limit(options.maxHeight, 'maxHeight'), 0xffffffff);
  const maxPixels = options.maxPixels === undefined ? defaultMaxPixels : limit(options.maxPixels, 'maxPixels');
  // The bytes become a file of the module's memory file system without a
  // copy (MEMFS takes the array itself), and the library reads them from
  // there as it goes: they never fill the module's own memory.
  const n = nextInput;
  nextInput = (nextInput + 1) >>> 0;  // as tgaweb_open takes it: 32 bits
  const path = `/tgaimage-input-${n}.tga`;  // the name tgaweb_open gives n
  try {
    const stream = wasm.FS.open(path, 'w');
    try {
      wasm.FS.write(stream, bytes, 0, bytes.length, 0, true);
    } finally {
      wasm.FS.close(stream);
    }
    const file = wasm._tgaweb_open(n, maxWidth, maxHeight, maxPixels);
    if (file === 0) throw lastError();
    try {
      return body(file);
    } finally {
      wasm._tgaweb_close(file);
    }
  } finally {
    wasm.FS.unlink(path);
  }
}
let nextInput = 0;  // an input read inside another's row function has a name of its own

function factsOf(file) {
  if (wasm._tgaweb_facts(file) !== OK) throw lastError();
  const facts = JSON.parse(wasm.UTF8ToString(wasm._tgaweb_result()));
  facts.imageId = Uint8Array.from(facts.imageId, (c) => c.charCodeAt(0));
  return facts;
}

function undecodable(facts) {
  return new TgaError(facts.problem, { status: facts.status, code: facts.code });
}

// Rows go from the library to take(rowAddress, y) through the module's
// tgawebRow; a cookie tells reads apart (a row function may read another file).
const readers = new Map();
let nextCookie = 1;
wasm.tgawebRow = (cookie, row, y) => {
  const reader = readers.get(cookie);
  try {
    return reader.take(row, y) === false ? 1 : 0;
  } catch (error) {
    // Thrown through the library, it would skip the library's clean-up:
    // the read stops instead, and the error is thrown once it has.
    reader.thrown = { error };
    return 1;
  }
};

function readRows(file, options, take) {
  const cookie = nextCookie++;
  const reader = { take, thrown: null };
  readers.set(cookie, reader);
  try {
    const status = wasm._tgaweb_read(file, choice(ORDER, options.order ?? 'top', 'order'),
      choice(ALPHA, options.alpha, 'alpha'), options.firstRow ?? 0, options.rowCount ?? 0, cookie);
    if (reader.thrown) throw reader.thrown.error;
    return status === OK ? null : lastError();
  } finally {
    readers.delete(cookie);
  }
}

/**
 * The facts of a TGA file: its header as stored and in words, the TGA 2.0
 * fields, whether and how it decodes. Never throws for a file that is not a
 * TGA: `decodable` is false and `problem` says why.
 */
export function info(bytes, options = {}) {
  return withFile(bytes, options, 0, factsOf);
}

/**
 * The picture as RGBA bytes, top row first: `{ width, height, data }` for
 * `new ImageData(data, width, height)`. Throws a TgaError when the file is
 * not whole; with `partial: true` it gives instead the rows that decode
 * whole, `rows` of them from row `top`, with the `error` that stopped it.
 * Memory: the file, the picture, and never more room than the file's bytes
 * can fill, whatever its header claims.
 */
export function decode(bytes, options = {}) {
  return withFile(bytes, options, DEFAULT_MAX_PIXELS, (file) => {
    const facts = factsOf(file);
    if (!facts.decodable) throw undecodable(facts);
    const { width, height } = facts;
    const rowBytes = width * 4;
    // Read in the file's order, which never needs a spool: a damaged file's
    // whole rows are then the first ones it stores, at its top or bottom.
    const held = wasm._tgaweb_rows_held(file);
    const bottomFirst = facts.origin.startsWith('bottom');
    const first = bottomFirst ? height - held : 0;
    let data;
    try {
      data = new Uint8ClampedArray(rowBytes * held);
    } catch {
      throw outOfMemory(`a picture of ${width}x${held} pixels`);
    }
    let rows = 0;
    const error = readRows(file, { order: 'file', alpha: options.alpha }, (row, y) => {
      const k = y - first;
      if (k < 0 || k >= held) throw new Error(`row ${y} lies outside the rows the file can hold`);
      data.set(wasm.HEAPU8.subarray(row, row + rowBytes), k * rowBytes);
      ++rows;
    });
    if (error === null) return { width, height, data, top: 0, rows: height };
    if (!options.partial) throw error;
    const top = bottomFirst ? height - rows : 0;
    return { width, height, data: data.slice((top - first) * rowBytes, (top - first + rows) * rowBytes),
      top, rows, error };
  });
}

/**
 * Hands the rows to onRow(row, y), one at a time, in `order` ('top', 'bottom'
 * or 'file'), each RGBA and valid only during the call (copy it to keep it);
 * onRow returns false to stop. For pictures too large to hold: memory stays
 * the file and a few rows (a run-length file read against its order keeps its
 * stored rows in a scratch file of the module's memory; 'file' never does).
 * Gives `{ width, height, rows, stopped }`; throws a TgaError after the rows
 * that decode whole.
 */
export function decodeRows(bytes, onRow, options = {}) {
  if (typeof onRow !== 'function') throw new TypeError('onRow is a function');
  return withFile(bytes, options, 0, (file) => {
    const facts = factsOf(file);
    if (!facts.decodable) throw undecodable(facts);
    const rowBytes = facts.width * 4;
    let rows = 0;
    let stopped = false;
    const error = readRows(file, options, (row, y) => {
      ++rows;
      if (onRow(new Uint8ClampedArray(wasm.HEAPU8.buffer, row, rowBytes), y) === false) {
        stopped = true;
        return false;
      }
      return true;
    });
    if (error !== null && !(stopped && error.status === 'stopped')) throw error;
    return { width: facts.width, height: facts.height, rows, stopped };
  });
}

function hasTransparency(data) {
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 255) return true;
  return false;
}

function copyOut(writer) {
  const bytes = wasm._tgaweb_writer_bytes(writer);
  return wasm.HEAPU8.slice(bytes, bytes + wasm._tgaweb_writer_size(writer));
}

/**
 * A TGA file of an RGBA picture ({ width, height, data }, top row first, as
 * an ImageData holds it): at `depth` 8 (color-mapped, at most 256 colors), 16,
 * 24 or 32 bits (by default 32 when a pixel is transparent, 24 otherwise),
 * run-length encoded when `rle`; `alpha: 'drop'` writes every pixel opaque.
 */
export function encode(image, options = {}) {
  const { width, height, data } = image ?? {};
  for (const [name, value] of [['width', width], ['height', height]]) {
    if (!Number.isInteger(value) || value < 0 || value > 65535) {
      throw new TypeError(`${name} is a whole number from 0 to 65535`);
    }
  }
  if (!ArrayBuffer.isView(data) || data.BYTES_PER_ELEMENT !== 1 || data.length !== width * height * 4) {
    const given = ArrayBuffer.isView(data) ? `, not ${data.byteLength}` : '';
    throw new TypeError(`data holds ${width}x${height} RGBA pixels: ${width * height * 4} bytes${given}`);
  }
  const alpha = choice({ auto: 0, drop: 2 }, options.alpha, 'alpha');
  const depth = options.depth ?? (alpha === 0 && hasTransparency(data) ? 32 : 24);
  if (![8, 16, 24, 32].includes(depth)) throw new TypeError('depth is 8, 16, 24 or 32');
  const writer = wasm._tgaweb_writer_open(width, height, depth, options.rle ? 1 : 0, alpha);
  if (writer === 0) throw lastError();
  const rowBytes = width * 4;
  const chunkRows = Math.max(1, Math.min(height, Math.floor((1 << 20) / Math.max(rowBytes, 1))));
  const chunk = wasm._malloc(Math.max(chunkRows * rowBytes, 1));
  try {
    if (chunk === 0) throw outOfMemory('the rows');
    // The rows go in bottom first, the order the file stores them in.
    for (let y = height; y > 0;) {
      const count = Math.min(chunkRows, y);
      for (let k = 0; k < count; ++k, --y) {
        wasm.HEAPU8.set(data.subarray((y - 1) * rowBytes, y * rowBytes), chunk + k * rowBytes);
      }
      if (wasm._tgaweb_writer_put(writer, chunk, count, width) !== OK) throw lastError();
    }
    if (wasm._tgaweb_writer_finish(writer) !== OK) throw lastError();
    return copyOut(writer);
  } finally {
    wasm._free(chunk);
    wasm._tgaweb_writer_close(writer);
  }
}

/**
 * The TGA again as a new TGA file: at `depth` 8, 16, 24 or 32 (by default the
 * depth that keeps what it holds), `rle` true or false (by default as it was),
 * its TGA 2.0 fields, postage stamp and color correction carried over. Gives
 * `{ bytes, depth, runLength, alphaDropped, alphaToOneBit, notKept }`.
 */
export function convert(bytes, options = {}) {
  return withFile(bytes, options, DEFAULT_MAX_PIXELS, (file) => {
    const depth = options.depth ?? 0;
    if (![0, 8, 16, 24, 32].includes(depth)) throw new TypeError('depth is 8, 16, 24 or 32');
    const rle = options.rle === undefined ? -1 : options.rle ? 1 : 0;
    const writer = wasm._tgaweb_convert(file, depth, rle, choice(ALPHA, options.alpha, 'alpha'));
    if (writer === 0) throw lastError();
    try {
      const report = JSON.parse(wasm.UTF8ToString(wasm._tgaweb_result()));
      return { bytes: copyOut(writer), ...report };
    } finally {
      wasm._tgaweb_writer_close(writer);
    }
  });
}

/** The module's memory in bytes now (it grows as pictures need, never shrinks). */
export function memoryBytes() {
  return wasm.HEAPU8.length;
}
