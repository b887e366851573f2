// A program of the module's functions as the README shows them, compiled by
// types.test.mjs against index.d.ts (strict): what a TypeScript user writes
// must type-check, ImageData from decode()'s data included.
import { convert, decode, decodeRows, DEFAULT_MAX_PIXELS, encode, info, TgaError, version } from 'tgaimage';

export function show(bytes: Uint8Array, context: CanvasRenderingContext2D): string {
  const facts = info(bytes);
  const author: string | undefined = facts.extension?.author;
  const picture = decode(bytes, { alpha: 'keep', partial: true, maxPixels: DEFAULT_MAX_PIXELS });
  context.putImageData(new ImageData(picture.data, picture.width, picture.rows), 0, picture.top);
  const read = decodeRows(bytes, (row, y) => row[0] > y, { order: 'file', firstRow: 1 });
  const tga: Uint8Array = encode({ width: 1, height: 1, data: new Uint8ClampedArray(4) }, { depth: 16, rle: true });
  const again = convert(tga, { depth: 32 });
  try {
    decode(bytes);
  } catch (error) {
    if (error instanceof TgaError && error.status === 'truncated') return `${error.rowsDelivered} rows`;
  }
  return `${version} ${facts.kind} ${author} ${read.stopped} ${again.notKept} ${picture.error?.filterCall}`;
}
