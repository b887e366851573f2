// The filter's entry points and its load and save drivers.
//
// Each driver declares what it holds at the top as "not held", runs its steps
// until the first failure, and releases everything in one clean-up tail, in
// the order the host contract fixes (which is not always the reverse of
// acquisition, so no destructors).
#include "Tga.h"

#include "FltHost.h"
#include "Tessoral.h"
#include "TgaColorMap.h"
#include "TgaHeader.h"
#include "TgaMemory.h"
#include "TgaRleDecoder.h"
#include "TgaRleEncoder.h"

namespace {

constexpr int32_t kLoadOpenFlags = KERNEL_OPEN_READ_ONLY;
constexpr int32_t kLoadOpenMode = KERNEL_MODE_READ;
constexpr int32_t kSaveOpenFlags = KERNEL_OPEN_CREATE | KERNEL_OPEN_READ_WRITE;
constexpr int32_t kSaveOpenMode = KERNEL_MODE_WRITE;

// A host that proposes no usable read buffer for an uncompressed file gets this.
constexpr int32_t kDefaultReadBufferSize = 64 * 1024;

constexpr uint32_t kSavedColorMapEntries = 256;
constexpr uint32_t kSavedColorMapBytes = kSavedColorMapEntries * 3;
constexpr uint32_t kPaletteBlockHostBytes = 8;  // the host's own bytes before the entries
constexpr int32_t kMaxHeaderDimension = 65535;

// The staging reader of uncompressed pixel data. A refill asks for as many
// bytes as the previous refill delivered (the whole buffer the first time), so
// after a short read at the end of the file it never asks for more again.
struct RawReader {
    uint8_t* buffer;
    int64_t fill;      // bytes the last refill delivered; the size of the next request
    int64_t position;  // next byte to take; at or past fill means refill first
};

// Copies count bytes of pixel data into destination through the staging
// buffer. Returns the bytes copied: count, or fewer when the file ends or a
// read fails.
uint32_t rawReaderRead(RawReader* reader, int64_t file, uint8_t* destination, uint32_t count)
{
    uint32_t left = count;
    while (left > 0) {
        if (reader->position >= reader->fill) {
            reader->position = 0;
            const uint32_t asked = static_cast<uint32_t>(reader->fill);
            const uint32_t got = KernelFileRead(file, reader->buffer, asked);
            // A kernel never delivers more than asked; if one did, the extra
            // bytes would lie outside the buffer, so they are not trusted.
            reader->fill = got < asked ? got : asked;
            if (reader->fill == 0) break;
        }
        const int64_t avail = reader->fill - reader->position;
        const uint32_t take = avail < left ? static_cast<uint32_t>(avail) : left;
        KernelMemCopy(destination, reader->buffer + reader->position, take);
        destination += take;
        reader->position += take;
        left -= take;
    }
    return count - left;
}

bool isLoadableBitmapDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
    }
}

bool isSavableDepth(int32_t bitsPerPixel)
{
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

int32_t rowFlagsFor(int32_t row, int32_t startRow, int32_t endRow, bool isRunLength)
{
    int32_t flags = FLT_ROW_ALWAYS;
    if (row == startRow) flags |= FLT_ROW_FIRST;
    if (row == endRow - 1) flags |= FLT_ROW_LAST;
    if (!isRunLength) flags |= FLT_ROW_UNCOMPRESSED;
    return flags;
}

}  // namespace

// Serves one load request: opens the named file, checks its header, turns its
// color map into the bitmap's palette, writes the bitmap's orientation and
// color order, and hands the rows to rowCallback in file order, exactly as
// the file stores them. Uncompressed files deliver the requested range of
// rows; run-length files deliver every row. A callback result other than 1
// ends the load and is returned unchanged.
FltStatus loadTgaFile(FltLoadRequest* request)
{
    FltBitmap* const bitmap = request->bitmap;
    const int32_t bitmapDepth = bitmap->bitsPerPixel;
    if (!isLoadableBitmapDepth(bitmapDepth)) return FLT_ERR_BITS_PER_PIXEL;
    const char* const fileName = request->fileName;
    if (fileName == nullptr) return FLT_ERR_NO_FILE_NAME;

    const int64_t file = KernelFileOpen(fileName, kLoadOpenFlags, kLoadOpenMode);
    if (file == KERNEL_INVALID_HANDLE) return FLT_ERR_OPEN;

    // What the load holds; released in the tail below.
    uint8_t* rowBuffer = nullptr;
    RawReader rawReader{nullptr, 0, 0};
    RleReader rleReader{};
    bool readerReady = false;
    FltStatus result = FLT_SUCCESS;

    do {
        TgaHeader header;
        if (KernelFileRead(file, &header, TGA_HEADER_BYTES) != TGA_HEADER_BYTES) {
            result = FLT_ERR_READ;
            break;
        }
        if (validateTgaHeader(header) != FLT_SUCCESS) {
            result = FLT_ERR_FORMAT;
            break;
        }
        if (header.idLength > 0) {
            uint8_t imageId[255];
            if (KernelFileRead(file, imageId, header.idLength) != header.idLength) {
                result = FLT_ERR_READ;
                break;
            }
        }
        uint32_t colorMapBytes = 0;
        int32_t fileBytesPerPixel = 0;
        // A color map cut short is a malformed file, not a failed read: -9.
        if (loadColorMap(file, header, bitmap, &colorMapBytes, &fileBytesPerPixel) !=
            FLT_SUCCESS) {
            result = FLT_ERR_FORMAT;
            break;
        }

        const bool isRunLength = tgaIsRunLength(header);
        const int32_t imageWidth = header.width;
        const int32_t imageHeight = header.height;
        const int32_t fileRowBytes = fileBytesPerPixel * imageWidth;  // at most 32 × 65535

        KernelFileSeek(file, int64_t{TGA_HEADER_BYTES} + header.idLength + colorMapBytes,
                       KERNEL_SEEK_SET);
        const int32_t viewPerspective = tgaViewPerspective(header);
        bitmap->viewPerspective = viewPerspective;
        bitmap->colorOrder = tgaColorOrder(header);

        // The row buffer leaves a margin of 4 pixels and is wide enough for
        // the file's row and the bitmap's. The bitmap width is the host's
        // value: a size that does not fit 32 bits is refused as memory.
        const int32_t bitmapWidth = bitmap->width;
        const int64_t pixels = (bitmapWidth > imageWidth ? bitmapWidth : imageWidth) + int64_t{4};
        const int32_t widestDepth =
            header.pixelDepth > bitmapDepth ? header.pixelDepth : bitmapDepth;
        const int64_t rowBufferBytes = pixels * ((widestDepth + 7) / 8);
        if (rowBufferBytes > INT32_MAX) {
            result = FLT_ERR_NO_MEMORY;
            break;
        }
        rowBuffer = static_cast<uint8_t*>(TGA_ALLOC(rowBufferBytes));
        if (rowBuffer == nullptr) {
            result = FLT_ERR_NO_MEMORY;
            break;
        }

        int32_t startRow = 0;
        int32_t endRow = imageHeight;
        if (isRunLength) {
            if (rleReaderInit(&rleReader, fileBytesPerPixel,
                              static_cast<uint32_t>(request->readBufferSize)) != 0) {
                result = FLT_FAILURE;
                break;
            }
            readerReady = true;
        } else {
            int32_t readBufferSize = request->readBufferSize;
            if (readBufferSize <= 0) readBufferSize = kDefaultReadBufferSize;
            rawReader.buffer = static_cast<uint8_t*>(TGA_ALLOC(readBufferSize));
            if (rawReader.buffer == nullptr) {
                result = FLT_FAILURE;
                break;
            }
            readerReady = true;
            rawReader.fill = readBufferSize;
            rawReader.position = int64_t{readBufferSize} + 1;

            const int32_t firstRow = request->firstRow;
            const int32_t rowCount = request->rowCount;
            // A range outside the image would make a bottom-left file seek
            // back into the header and color map and hand those bytes over as
            // pixels; it is refused before any row is delivered.
            if (rowCount < 0 ||
                (rowCount > 0 && (firstRow < 0 || int64_t{firstRow} + rowCount > imageHeight))) {
                result = FLT_ERR_READ;
                break;
            }
            if (rowCount == 0) {
                endRow = startRow;  // nothing to deliver, nothing to skip
            } else {
                startRow = viewPerspective == FLT_VIEW_BOTTOM_LEFT
                               ? imageHeight - (firstRow + rowCount)
                               : firstRow;
                endRow = startRow + rowCount;
                if (startRow != 0) {
                    // In 64 bits: skipped pixel data may exceed 2 GiB.
                    KernelFileSeek(file, int64_t{startRow} * fileRowBytes, KERNEL_SEEK_CURRENT);
                }
            }
        }

        const FltRowCallback rowCallback = request->rowCallback;
        const uint64_t callbackContext = request->callbackContext;
        const uint64_t userData = request->userData;
        for (int32_t row = startRow; row < endRow; ++row) {
            if (isRunLength) {
                if (rleDecodePixels(&rleReader, file, rowBuffer,
                                    static_cast<uint32_t>(imageWidth)) != FLT_SUCCESS) {
                    result = FLT_ERR_READ;  // the data end before this row is whole
                    break;
                }
            } else if (rawReaderRead(&rawReader, file, rowBuffer,
                                     static_cast<uint32_t>(fileRowBytes)) !=
                       static_cast<uint32_t>(fileRowBytes)) {
                result = FLT_ERR_READ;
                break;
            }
            result = rowCallback(callbackContext, bitmap, rowBuffer,
                                 rowFlagsFor(row, startRow, endRow, isRunLength), row - startRow,
                                 1, userData);
            if (result != FLT_SUCCESS) break;
        }
    } while (false);

    // Once a reader is set up the load releases reader, row buffer, file; a
    // load that stops before that closes the file before it frees the row buffer.
    if (readerReady) {
        if (rawReader.buffer != nullptr) TGA_FREE(rawReader.buffer);
        else rleReaderFree(&rleReader);
        TGA_FREE(rowBuffer);
        KernelFileClose(file);
    } else {
        KernelFileClose(file);
        if (rowBuffer != nullptr) TGA_FREE(rowBuffer);
    }
    return result;
}

// Writes the 18-byte header for a file of convertedBitmap's size at the given
// depth, and for 8 bits the 256-entry color map of 24-bit entries taken from
// paletteBlock. FLT_SUCCESS or FLT_ERR_WRITE.
FltStatus writeTgaHeader(int64_t file, const FltBitmap* convertedBitmap, int32_t bitsPerPixel,
                         const void* paletteBlock, bool isRunLength)
{
    TgaHeader header;
    KernelMemSet(&header, 0, sizeof header);
    const bool mapped = bitsPerPixel == 8;
    header.colorMapType = mapped ? 1 : 0;
    header.imageType = mapped ? (isRunLength ? 9 : 1) : (isRunLength ? 10 : 2);
    header.colorMapLength = mapped ? kSavedColorMapEntries : 0;
    header.colorMapEntrySize = mapped ? 24 : 0;
    header.width = static_cast<uint16_t>(convertedBitmap->width);
    header.height = static_cast<uint16_t>(convertedBitmap->height);
    header.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
    header.imageDescriptor = bitsPerPixel == 32 ? 8 : 0;  // attribute bits; bottom-left origin
    if (KernelFileWrite(file, &header, TGA_HEADER_BYTES) != TGA_HEADER_BYTES) return FLT_ERR_WRITE;
    if (!mapped) return FLT_SUCCESS;

    uint8_t colorMap[kSavedColorMapBytes];
    const auto* entries = static_cast<const uint8_t*>(paletteBlock) + kPaletteBlockHostBytes;
    for (uint32_t i = 0; i < kSavedColorMapEntries; ++i) {
        colorMap[3 * i] = entries[4 * i];
        colorMap[3 * i + 1] = entries[4 * i + 1];
        colorMap[3 * i + 2] = entries[4 * i + 2];
    }
    if (KernelFileWrite(file, colorMap, kSavedColorMapBytes) != kSavedColorMapBytes) {
        return FLT_ERR_WRITE;
    }
    return FLT_SUCCESS;
}

// Serves one save request: has the host ready a bitmap at the requested depth,
// creates the file, writes header (and color map for 8 bits), then each row,
// bottom row first, unchanged or run-length packed. releaseCallback runs once
// in every call that asked the host to prepare; the file is always closed. A
// failed save leaves what it had written.
FltStatus saveTgaFile(FltSaveRequest* request)
{
    FltBitmap* convertedBitmap = nullptr;
    uint8_t* rowBuffer = nullptr;
    void* paletteBlock = nullptr;
    uint32_t flagsCopy = request->flags;

    const int32_t bitsPerPixel = request->bitsPerPixel;
    if (!isSavableDepth(bitsPerPixel)) return FLT_ERR_BITS_PER_PIXEL;
    const bool isRunLength = request->format == TGA_FORMAT_RLE;
    if (bitsPerPixel > 8) flagsCopy |= FLT_SAVE_FLAG_DEEP;

    FltBitmap* const bitmap = request->bitmap;
    const uint64_t userData1 = request->userData1;
    const uint64_t userData2 = request->userData2;
    const FltPrepareCallback prepareCallback = request->prepareCallback;
    const FltReleaseCallback releaseCallback = request->releaseCallback;
    const FltGetRowCallback getRowCallback = request->getRowCallback;

    FltStatus result = prepareCallback(bitmap, &convertedBitmap, bitsPerPixel, &flagsCopy,
                                       &rowBuffer, 1, userData1, userData2, &paletteBlock);
    request->flags = flagsCopy;

    // What the save holds beyond the host's prepared data; released below.
    int64_t file = KERNEL_INVALID_HANDLE;
    uint8_t* packetBlock = nullptr;

    do {
        if (result < 1) break;

        // What the host handed back sizes the header, the row writes and the
        // packet block; a bitmap that does not match the request would make
        // the file lie about its size or overrun the packet block.
        if (convertedBitmap == nullptr || rowBuffer == nullptr ||
            (bitsPerPixel == 8 && paletteBlock == nullptr)) {
            result = FLT_FAILURE;
            break;
        }
        const int32_t width = convertedBitmap->width;
        const int32_t height = convertedBitmap->height;
        if (convertedBitmap->bitsPerPixel != bitsPerPixel || width != bitmap->width ||
            height != bitmap->height || width < 0 || height < 0 ||
            width > kMaxHeaderDimension || height > kMaxHeaderDimension) {
            result = FLT_FAILURE;
            break;
        }

        file = KernelFileOpen(request->fileName, kSaveOpenFlags, kSaveOpenMode);
        if (file == KERNEL_INVALID_HANDLE) {
            result = FLT_ERR_CREATE;
            break;
        }
        const uint32_t rowBytes = static_cast<uint32_t>(width) * bitsPerPixel / 8;
        if (writeTgaHeader(file, convertedBitmap, bitsPerPixel, paletteBlock, isRunLength) !=
            FLT_SUCCESS) {
            result = FLT_ERR_WRITE;
            break;
        }

        // The file stores the bottom row first, whatever the bitmap's order.
        const bool bottomUp = bitmap->viewPerspective == FLT_VIEW_BOTTOM_LEFT;
        result = FLT_SUCCESS;
        for (int32_t i = 0; i < height; ++i) {
            const int32_t row = bottomUp ? i : height - 1 - i;
            result = getRowCallback(bitmap, convertedBitmap, rowBuffer, row, 1, flagsCopy,
                                    userData1, userData2, paletteBlock);
            if (result != FLT_SUCCESS) break;
            if (isRunLength) {
                packetBlock = static_cast<uint8_t*>(TGA_ALLOC(uint64_t{rowBytes} + width));
                if (packetBlock == nullptr) {
                    result = FLT_ERR_NO_MEMORY;
                    break;
                }
                result = rleEncodeRow(file, rowBuffer, packetBlock, rowBytes, bitsPerPixel);
                if (result != FLT_SUCCESS) break;
                TGA_FREE(packetBlock);
                packetBlock = nullptr;
            } else if (KernelFileWrite(file, rowBuffer, rowBytes) != rowBytes) {
                result = FLT_ERR_WRITE;
                break;
            }
        }
    } while (false);

    // Close the file, then free the packet block, then let the host release.
    if (file != KERNEL_INVALID_HANDLE) KernelFileClose(file);
    if (packetBlock != nullptr) TGA_FREE(packetBlock);
    releaseCallback(bitmap, &convertedBitmap, &flagsCopy, &rowBuffer, &paletteBlock);
    return result;
}

extern "C" {

FltStatus fltInfo(FltInfoRequest* request)
{
    if (request == nullptr) return FLT_ERR_NULL_REQUEST;
    return getTgaFileInfo(request);
}

FltStatus fltLoad(FltLoadRequest* request)
{
    if (request == nullptr) return FLT_ERR_NULL_REQUEST;
    return loadTgaFile(request);
}

FltStatus fltSave(FltSaveRequest* request)
{
    if (request == nullptr) return FLT_ERR_NULL_REQUEST;
    return saveTgaFile(request);
}

}  // extern "C"
