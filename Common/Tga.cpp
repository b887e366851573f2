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
#include "TgaFormat.h"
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

// Where a load's rows come from: the staging reader over uncompressed data,
// or the run-length reader, whose packets may run on from row to row.
struct RowSource {
    bool isRunLength;
    uint32_t rowBytes;  // fileRowBytes: the header's width of the file's pixels
    uint32_t pixels;    // the header's width
    RawReader raw;
    RleReader rle;
};

// Sets up the reader that the file's type calls for, over a file positioned
// at its pixel data. FLT_SUCCESS, or FLT_FAILURE when its buffer cannot be
// had (nothing is held then).
FltStatus rowSourceInit(RowSource* source, const TgaHeader& header, int32_t fileBytesPerPixel,
                        int32_t readBufferSize)
{
    source->isRunLength = tgaIsRunLength(header);
    source->pixels = header.width;
    source->rowBytes = static_cast<uint32_t>(fileBytesPerPixel) * source->pixels;  // ≤ 32 × 65535
    source->raw = RawReader{nullptr, 0, 0};
    if (source->isRunLength) {
        return rleReaderInit(&source->rle, fileBytesPerPixel,
                             static_cast<uint32_t>(readBufferSize)) == 0
                   ? FLT_SUCCESS
                   : FLT_FAILURE;
    }
    if (readBufferSize <= 0) readBufferSize = kDefaultReadBufferSize;
    source->raw.buffer = static_cast<uint8_t*>(TGA_ALLOC(readBufferSize));
    if (source->raw.buffer == nullptr) return FLT_FAILURE;
    source->raw.fill = readBufferSize;
    source->raw.position = int64_t{readBufferSize} + 1;  // empty: the first read refills
    return FLT_SUCCESS;
}

// Fills `row` with the next row of the file. FLT_SUCCESS, or FLT_ERR_READ when
// the data end before the row is whole (the row must not be delivered then).
FltStatus rowSourceRead(RowSource* source, int64_t file, uint8_t* row)
{
    if (source->isRunLength) return rleDecodePixels(&source->rle, file, row, source->pixels);
    return rawReaderRead(&source->raw, file, row, source->rowBytes) == source->rowBytes
               ? FLT_SUCCESS
               : FLT_ERR_READ;
}

void rowSourceFree(RowSource* source)
{
    if (source->isRunLength)
        rleReaderFree(&source->rle);
    else
        TGA_FREE(source->raw.buffer);
}

// The file rows a load delivers, startRow up to endRow - 1. A run-length file
// delivers every row, whatever the request names. For an uncompressed file
// the host's range counts from the picture's top when the file stores the
// top row first, else from its bottom. FLT_ERR_READ for a range outside the
// image: a bottom-left file would otherwise seek back into the header and
// color map and hand those bytes over as pixels.
FltStatus rawRowRange(const FltLoadRequest* request, const TgaHeader& header,
                      int32_t viewPerspective, int32_t* startRow, int32_t* endRow)
{
    const int32_t imageHeight = header.height;
    *startRow = 0;
    *endRow = imageHeight;
    if (tgaIsRunLength(header)) return FLT_SUCCESS;
    const int32_t firstRow = request->firstRow;
    const int32_t rowCount = request->rowCount;
    if (rowCount < 0 ||
        (rowCount > 0 && (firstRow < 0 || int64_t{firstRow} + rowCount > imageHeight))) {
        return FLT_ERR_READ;
    }
    if (rowCount == 0) {
        *endRow = 0;  // nothing to deliver, nothing to skip
        return FLT_SUCCESS;
    }
    *startRow =
        viewPerspective == FLT_VIEW_BOTTOM_LEFT ? imageHeight - (firstRow + rowCount) : firstRow;
    *endRow = *startRow + rowCount;
    return FLT_SUCCESS;
}

// Reads and checks the header, steps over the image ID and has the color map
// become the bitmap's palette; leaves the file just behind the map. The
// status the load answers: FLT_ERR_READ for a header or ID cut short,
// FLT_ERR_FORMAT for a header the filter does not read or a color map it
// refuses, even one cut short (a malformed file, not a failed read).
FltStatus readHeaderAndColorMap(int64_t file, FltBitmap* bitmap, TgaHeader* header,
                                uint32_t* colorMapBytes, int32_t* fileBytesPerPixel)
{
    if (KernelFileRead(file, header, TGA_HEADER_BYTES) != TGA_HEADER_BYTES) return FLT_ERR_READ;
    if (validateTgaHeader(*header) != FLT_SUCCESS) return FLT_ERR_FORMAT;
    const uint8_t idLength = header->idLength;
    if (idLength > 0) {
        uint8_t imageId[255];
        if (KernelFileRead(file, imageId, idLength) != idLength) return FLT_ERR_READ;
    }
    if (loadColorMap(file, *header, bitmap, colorMapBytes, fileBytesPerPixel) != FLT_SUCCESS) {
        return FLT_ERR_FORMAT;
    }
    return FLT_SUCCESS;
}

// The one row buffer of a load: wide enough for the file's row and the
// bitmap's, with a margin of 4 pixels. The bitmap width is the host's value:
// a size beyond 32 bits is refused as memory. Null when it cannot be had.
uint8_t* allocRowBuffer(const TgaHeader& header, const FltBitmap* bitmap)
{
    const int32_t imageWidth = header.width;
    const int32_t bitmapWidth = bitmap->width;
    const int64_t pixels = (bitmapWidth > imageWidth ? bitmapWidth : imageWidth) + int64_t{4};
    const int32_t bitmapDepth = bitmap->bitsPerPixel;
    const int32_t widestDepth = header.pixelDepth > bitmapDepth ? header.pixelDepth : bitmapDepth;
    const int64_t bytes = pixels * ((widestDepth + 7) / 8);
    if (bytes > INT32_MAX) return nullptr;
    return static_cast<uint8_t*>(TGA_ALLOC(bytes));
}

bool isLoadableBitmapDepth(int32_t bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: return true;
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

FltStatus loadTgaFile(FltLoadRequest* request)
{
    FltBitmap* const bitmap = request->bitmap;
    if (!isLoadableBitmapDepth(bitmap->bitsPerPixel)) return FLT_ERR_BITS_PER_PIXEL;
    if (request->fileName == nullptr) return FLT_ERR_NO_FILE_NAME;
    const int64_t file = KernelFileOpen(request->fileName, kLoadOpenFlags, kLoadOpenMode);
    if (file == KERNEL_INVALID_HANDLE) return FLT_ERR_OPEN;

    // What the load holds; released in the tail below.
    uint8_t* rowBuffer = nullptr;
    RowSource source{};
    bool sourceReady = false;
    FltStatus result = FLT_SUCCESS;

    do {
        TgaHeader header;
        uint32_t colorMapBytes = 0;
        int32_t fileBytesPerPixel = 0;
        result = readHeaderAndColorMap(file, bitmap, &header, &colorMapBytes, &fileBytesPerPixel);
        if (result != FLT_SUCCESS) break;

        KernelFileSeek(file, int64_t{TGA_HEADER_BYTES} + header.idLength + colorMapBytes,
                       KERNEL_SEEK_SET);
        const int32_t viewPerspective = tgaViewPerspective(header);
        bitmap->viewPerspective = viewPerspective;
        bitmap->colorOrder = tgaColorOrder(header);

        rowBuffer = allocRowBuffer(header, bitmap);
        if (rowBuffer == nullptr) {
            result = FLT_ERR_NO_MEMORY;
            break;
        }
        result = rowSourceInit(&source, header, fileBytesPerPixel, request->readBufferSize);
        if (result != FLT_SUCCESS) break;
        sourceReady = true;

        int32_t startRow = 0;
        int32_t endRow = 0;
        result = rawRowRange(request, header, viewPerspective, &startRow, &endRow);
        if (result != FLT_SUCCESS) break;
        if (startRow != 0) {
            // In 64 bits: skipped pixel data may exceed 2 GiB.
            KernelFileSeek(file, int64_t{startRow} * source.rowBytes, KERNEL_SEEK_CURRENT);
        }

        // Taken once: the request is the host's, and a callback may touch it.
        const FltRowCallback rowCallback = request->rowCallback;
        const uint64_t callbackContext = request->callbackContext;
        const uint64_t userData = request->userData;
        for (int32_t row = startRow; row < endRow; ++row) {
            result = rowSourceRead(&source, file, rowBuffer);
            if (result != FLT_SUCCESS) break;
            result = rowCallback(callbackContext, bitmap, rowBuffer,
                                 rowFlagsFor(row, startRow, endRow, source.isRunLength),
                                 row - startRow, 1, userData);
            if (result != FLT_SUCCESS) break;
        }
    } while (false);

    // Once its reader is set up the load releases reader, row buffer, file; a
    // load that stops before that closes the file before it frees the row buffer.
    if (sourceReady) {
        rowSourceFree(&source);
        TGA_FREE(rowBuffer);
        KernelFileClose(file);
    } else {
        KernelFileClose(file);
        if (rowBuffer != nullptr) TGA_FREE(rowBuffer);
    }
    return result;
}

FltStatus writeTgaHeader(int64_t file, const FltBitmap* convertedBitmap, int32_t bitsPerPixel,
                         const void* paletteBlock, bool isRunLength)
{
    TgaHeader header;
    KernelMemSet(&header, 0, sizeof header);
    const bool mapped = bitsPerPixel == 8;
    header.colorMapType = mapped ? 1 : 0;
    const uint8_t rawType = mapped ? TGA_TYPE_COLOR_MAPPED : TGA_TYPE_TRUE_COLOR;
    header.imageType = isRunLength ? uint8_t(rawType + TGA_TYPE_RLE_OFFSET) : rawType;
    header.colorMapLength = mapped ? kSavedColorMapEntries : 0;
    header.colorMapEntrySize = mapped ? 24 : 0;
    header.width = static_cast<uint16_t>(convertedBitmap->width);
    header.height = static_cast<uint16_t>(convertedBitmap->height);
    header.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
    // 8 attribute bits for 32-bit pixels; origin bits 0: bottom row first, left to right.
    header.imageDescriptor = bitsPerPixel == 32 ? 8 : 0;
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
            height != bitmap->height || width < 0 || height < 0 || width > kMaxHeaderDimension ||
            height > kMaxHeaderDimension) {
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
