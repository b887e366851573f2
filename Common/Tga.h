// The drivers behind the three entry points.
#pragma once

#include "FltHost.h"

// Serves one load request: opens the named file, checks its header, turns its
// color map into the bitmap's palette, writes the bitmap's orientation and
// color order, and hands the rows to rowCallback in file order, exactly as
// the file stores them. Uncompressed files deliver the requested range of
// rows; run-length files deliver every row. A callback result other than 1
// ends the load and is returned unchanged. Otherwise: FLT_ERR_BITS_PER_PIXEL,
// FLT_ERR_NO_FILE_NAME or FLT_ERR_OPEN with nothing held; FLT_ERR_READ for a
// header, image ID or row cut short and for a row range outside an
// uncompressed image; FLT_ERR_FORMAT for a header or color map refused;
// FLT_ERR_NO_MEMORY for the row buffer; FLT_FAILURE for a reader's buffer;
// FLT_SUCCESS. Every way out after the open closes the file.
FltStatus loadTgaFile(FltLoadRequest* request);

// Serves one save request: has the host ready a bitmap at the requested depth,
// creates the file, writes header (and color map for 8 bits), then each row,
// bottom row first, unchanged or run-length packed. releaseCallback runs once
// in every call that asked the host to prepare; the file is always closed. A
// failed save leaves what it had written. FLT_ERR_BITS_PER_PIXEL before any
// callback; a prepareCallback result below 1, or a getRowCallback result
// other than 1, unchanged; FLT_FAILURE when what the host handed back does
// not match the request (no file is created); FLT_ERR_CREATE, FLT_ERR_WRITE,
// FLT_ERR_NO_MEMORY; FLT_SUCCESS. The way out closes the file, then frees the
// packet block, then calls releaseCallback.
FltStatus saveTgaFile(FltSaveRequest* request);

// Writes the 18-byte header for a file of convertedBitmap's size at the given
// depth, and for 8 bits the 256-entry color map of 24-bit entries taken from
// paletteBlock. FLT_SUCCESS or FLT_ERR_WRITE.
FltStatus writeTgaHeader(int64_t file, const FltBitmap* convertedBitmap, int32_t bitsPerPixel,
                         const void* paletteBlock, bool isRunLength);
