// What the web module's tests share: where the build and the repository are,
// the module itself, and a builder of small TGA files.
import { fileURLToPath, pathToFileURL } from 'node:url';
import { dirname, join, resolve } from 'node:path';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
// The web preset's build folder (scripts/web.sh names it).
export const build = resolve(process.env.TGAIMAGE_WEB_BUILD ?? join(repo, 'build', 'web'));
export const tga = await import(pathToFileURL(join(build, 'package', 'index.js')).href);

/**
 * A TGA file: header fields as named (type, depth, width, height, descriptor,
 * colorMap: { first, length, entrySize }), then id, map and data bytes, and
 * with extension (an array of [offset, bytes] within a 495-byte area) the
 * TGA 2.0 extension area and footer.
 */
export function tgaFile({ type = 2, depth = 24, width, height, descriptor = 0, colorMap = null,
  id = new Uint8Array(0), map = new Uint8Array(0), data, extension = null }) {
  const header = new Uint8Array(18);
  const put16 = (at, value) => { header[at] = value & 255; header[at + 1] = value >> 8; };
  header[0] = id.length;
  header[1] = colorMap ? 1 : 0;
  header[2] = type;
  if (colorMap) {
    put16(3, colorMap.first);
    put16(5, colorMap.length);
    header[7] = colorMap.entrySize;
  }
  put16(12, width);
  put16(14, height);
  header[16] = depth;
  header[17] = descriptor;
  const parts = [header, id, map, data];
  if (extension) {
    const before = parts.reduce((n, part) => n + part.length, 0);
    const area = new Uint8Array(495);
    area[0] = 495 & 255;
    area[1] = 495 >> 8;
    for (const [at, bytes] of extension) area.set(bytes, at);
    const footer = new Uint8Array(26);
    new DataView(footer.buffer).setUint32(0, before, true);
    footer.set(new TextEncoder().encode('TRUEVISION-XFILE.\0'), 8);
    parts.push(area, footer);
  }
  const file = new Uint8Array(parts.reduce((n, part) => n + part.length, 0));
  let at = 0;
  for (const part of parts) {
    file.set(part, at);
    at += part.length;
  }
  return file;
}

/** width x height RGBA pixels of a pattern (seeded), alpha as given or varied. */
export function picture(width, height, seed = 1, alpha = null) {
  const data = new Uint8ClampedArray(width * height * 4);
  let s = seed >>> 0;
  for (let i = 0; i < data.length; i += 4) {
    s = (s * 1103515245 + 12345) >>> 0;
    data[i] = s >>> 24;
    data[i + 1] = (s >>> 16) & 255;
    data[i + 2] = (i / 4) % width;
    data[i + 3] = alpha ?? ((s >>> 8) & 255);
  }
  return { width, height, data };
}
