// The 18-byte TGA file header, the check that decides which files the filter
// reads, the two rules that turn header fields into host values, and the info
// driver behind fltInfo.
#pragma once

#include <cstdint>

#include "FltHost.h"
#include "TgaFormat.h"

#pragma pack(push, 1)
struct TgaHeader {
    uint8_t idLength;
    uint8_t colorMapType;
    uint8_t imageType;
    uint16_t colorMapFirst;
    uint16_t colorMapLength;
    uint8_t colorMapEntrySize;
    uint16_t xOrigin;
    uint16_t yOrigin;
    uint16_t width;
    uint16_t height;
    uint8_t pixelDepth;
    uint8_t imageDescriptor;
};
#pragma pack(pop)

static_assert(sizeof(TgaHeader) == 18);
static_assert(offsetof(TgaHeader, colorMapFirst) == 3);
static_assert(offsetof(TgaHeader, colorMapLength) == 5);
static_assert(offsetof(TgaHeader, colorMapEntrySize) == 7);
static_assert(offsetof(TgaHeader, width) == 12);
static_assert(offsetof(TgaHeader, height) == 14);
static_assert(offsetof(TgaHeader, pixelDepth) == 16);
static_assert(offsetof(TgaHeader, imageDescriptor) == 17);

// The record holds the fields in file order; every 16-bit field is little-endian
// in the file, and so it is on every machine this filter is built for.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "TGA fields are read as stored");

// Checks a header just read into the caller's own copy. FLT_SUCCESS or
// FLT_ERR_FORMAT. A color-mapped image whose header says "no color map" but
// gives a map length is read as carrying a map: colorMapType becomes 1 in the
// copy, and every later step reads the copy as changed.
FltStatus validateTgaHeader(TgaHeader& header);

// Run-length files are image types 9, 10 and 11.
inline bool tgaIsRunLength(const TgaHeader& header)
{
    return header.imageType > TGA_TYPE_RLE_OFFSET;
}

// FLT_VIEW_TOP_LEFT only when the first stored row is the top row and pixels
// run left to right (descriptor bits 5-4 = 10); every other corner reads as
// bottom-left, since the filter does not mirror.
int32_t tgaViewPerspective(const TgaHeader& header);

// 0 when the pixels are indexes into a stored map, 1 otherwise.
int32_t tgaColorOrder(const TgaHeader& header);

// The info driver: fills request->fileInfo from the header of the host's open
// file. The record is written only on FLT_SUCCESS; the file is never closed.
FltStatus getTgaFileInfo(FltInfoRequest* request);
