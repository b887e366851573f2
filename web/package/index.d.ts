// The types of the web module (index.js).

// The arrays the module makes, each over an ArrayBuffer of its own (typed
// so for TypeScript 5.7's generic typed arrays, where ImageData wants that,
// and as plain arrays for earlier versions).
type OwnUint8ClampedArray = ReturnType<typeof Uint8ClampedArray.from>;
type OwnUint8Array = ReturnType<typeof Uint8Array.from>;

/** TGA bytes: an ArrayBuffer, a Uint8Array, a Node Buffer or another view. */
export type TgaBytes = ArrayBuffer | ArrayBufferView;

/** What the file holds decides alpha ('auto'), or every channel that can be alpha is ('keep'), or none ('drop'). */
export type AlphaRule = 'auto' | 'keep' | 'drop';

/** The library's reasons for a failure (tgaimage.h's statuses). */
export type TgaStatus =
  | 'argument' | 'no-memory' | 'open' | 'not-tga' | 'unsupported' | 'truncated' | 'damaged'
  | 'limit' | 'stopped' | 'create' | 'write' | 'spool' | 'filter' | 'too-many-colors'
  | 'alpha-not-held' | 'rows-missing';

export declare class TgaError extends Error {
  readonly name: 'TgaError';
  /** Why, as a name: 'truncated', 'damaged', 'not-tga', ... */
  readonly status: TgaStatus;
  /** The same as the library's number. */
  readonly code: number;
  /** 'fltLoad', 'fltSave' or 'fltInfo' when the filter's verdict is the cause. */
  readonly filterCall: string | null;
  /** The filter's status (-7: the data end early). */
  readonly filterStatus: number;
  /** Rows handed over before the failure. */
  readonly rowsDelivered: number;
}

export interface Limits {
  /** Pictures wider, taller or of more pixels are refused ('limit') before any row is read; 0: none. */
  maxWidth?: number;
  maxHeight?: number;
  /** decode() and convert() refuse more than DEFAULT_MAX_PIXELS unless told. */
  maxPixels?: number;
}

export interface TgaExtension {
  size: number;
  author: string;
  comment1: string;
  comment2: string;
  comment3: string;
  comment4: string;
  date: { year: number; month: number; day: number; hour: number; minute: number; second: number } | null;
  job: string;
  jobTime: { hours: number; minutes: number; seconds: number };
  software: string;
  softwareVersion: number;
  versionLetter: string;
  /** A:R:G:B */
  keyColor: number;
  aspect: { numerator: number; denominator: number } | null;
  gamma: number | null;
  /** 0 no alpha, 1 and 2 undefined, 3 alpha, 4 premultiplied; null when the area is too short to say. */
  attributesType: number | null;
  attributes?: string;
}

/**
 * The facts of a TGA file. Text fields hold the file's bytes, one character
 * each (Latin-1), up to the first zero byte.
 */
export interface TgaInfo {
  fileSize: number;
  /** The file holds the 18 header bytes; the header fields need them. */
  headerComplete: boolean;
  width: number;
  height: number;
  imageType: number;
  kind: 'color-mapped' | 'true-color' | 'gray' | 'unknown';
  runLength: boolean;
  pixelDepth: number;
  origin: 'bottom-left' | 'bottom-right' | 'top-left' | 'top-right';
  xOrigin: number;
  yOrigin: number;
  descriptor: number;
  attributeBits: number;
  colorMap: { type: number; first: number; length: number; entrySize: number };
  idLength: number;
  imageId: OwnUint8Array;
  imageIdComplete: boolean;
  /** 2 when the file ends in the TGA 2.0 footer. */
  tgaVersion: number;
  extensionOffset: number;
  developerDirectoryOffset: number;
  extension: TgaExtension | null;
  developerTags: number;
  postageStamp: { width: number; height: number; complete: boolean } | null;
  colorCorrection: boolean;
  scanLineTable: boolean;
  /** What the footer points at outside the file, in words; empty when nothing. */
  footerProblem: string;
  /** The pixels can be decoded (the data may still turn out damaged). */
  decodable: boolean;
  /** 'ok', or why the file cannot be decoded. */
  status: 'ok' | TgaStatus;
  code: number;
  problem: string;
  /** A decode under the 'auto' rule carries alpha. */
  alpha: boolean;
  rowsInFile: number;
  /** rowsInFile is counted from the file's size (uncompressed data), not only its height. */
  rowsKnown: boolean;
  /** What the filter's fltInfo answered. */
  filter: {
    infoStatus: number;
    infoProblem: string;
    format: number;
    compression: string;
    viewPerspective: number;
    colorOrder: number;
    imageSize: number;
    flags: number;
  };
}

export interface DecodeOptions extends Limits {
  alpha?: AlphaRule;
  /** Give the rows that decode whole of a damaged file instead of throwing. */
  partial?: boolean;
}

export interface DecodedImage {
  width: number;
  height: number;
  /** RGBA, `rows` rows from row `top` (all of them unless partial). */
  data: OwnUint8ClampedArray;
  top: number;
  rows: number;
  /** partial: why the rows after these did not decode. */
  error?: TgaError;
}

export interface DecodeRowsOptions extends Limits {
  alpha?: AlphaRule;
  order?: 'top' | 'bottom' | 'file';
  /** The rows wanted, counted from the top: rowCount (0: all) from firstRow. */
  firstRow?: number;
  rowCount?: number;
}

export interface RowsRead {
  width: number;
  height: number;
  rows: number;
  /** onRow returned false. */
  stopped: boolean;
}

export interface RgbaImage {
  width: number;
  height: number;
  /** width x height x 4 bytes, top row first. */
  data: Uint8ClampedArray | Uint8Array;
}

export interface EncodeOptions {
  /** 8 (color-mapped), 16, 24 or 32; by default 32 when a pixel is transparent, 24 otherwise. */
  depth?: 8 | 16 | 24 | 32;
  rle?: boolean;
  alpha?: 'auto' | 'drop';
}

export interface ConvertOptions extends Limits {
  /** By default the depth that keeps what the file holds. */
  depth?: 8 | 16 | 24 | 32;
  /** By default as the file is. */
  rle?: boolean;
  alpha?: AlphaRule;
}

export interface Converted {
  bytes: OwnUint8Array;
  depth: number;
  runLength: boolean;
  /** Transparent pixels were written opaque (24 bits). */
  alphaDropped: boolean;
  /** Alpha between 0 and 255 was cut to one bit (16 bits). */
  alphaToOneBit: boolean;
  /** What could not be carried over, in words. */
  notKept: string;
}

export declare const version: string;
export declare const DEFAULT_MAX_PIXELS: number;

export declare function info(bytes: TgaBytes, options?: Limits): TgaInfo;
export declare function decode(bytes: TgaBytes, options?: DecodeOptions): DecodedImage;
export declare function decodeRows(
  bytes: TgaBytes,
  onRow: (row: Uint8ClampedArray, y: number) => boolean | void,
  options?: DecodeRowsOptions,
): RowsRead;
export declare function encode(image: RgbaImage, options?: EncodeOptions): OwnUint8Array;
export declare function convert(bytes: TgaBytes, options?: ConvertOptions): Converted;
/** The module's memory in bytes now. */
export declare function memoryBytes(): number;
