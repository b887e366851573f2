// Builds TGA files byte by byte for tests: a header with every field settable,
// then whatever image ID, color map and pixel bytes a test appends; and reads
// a header back. The one header parser and the one reference packet encoder
// of the tests and fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tgatest {

struct HeaderFields {
    uint8_t idLength = 0;
    uint8_t colorMapType = 0;
    uint8_t imageType = 2;
    uint16_t colorMapFirst = 0;
    uint16_t colorMapLength = 0;
    uint8_t colorMapEntrySize = 0;
    uint16_t xOrigin = 0;
    uint16_t yOrigin = 0;
    uint16_t width = 1;
    uint16_t height = 1;
    uint8_t pixelDepth = 24;
    uint8_t imageDescriptor = 0;
};

using Bytes = std::vector<uint8_t>;

Bytes headerBytes(const HeaderFields& fields);

// The fields of a picture with no color map and no image ID.
HeaderFields imageFields(uint8_t imageType, uint8_t pixelDepth, uint16_t width, uint16_t height,
                         uint8_t imageDescriptor = 0);

// fields with a color map of `length` entries of `entrySize` bits, the first
// of them for index `first`.
HeaderFields withColorMap(HeaderFields fields, uint16_t length, uint8_t entrySize,
                          uint16_t first = 0);

// The first 18 bytes of `file` as fields, the inverse of headerBytes; 16-bit
// fields little-endian. The file must hold at least 18 bytes.
HeaderFields parseHeader(const Bytes& file);

// A whole file: header, image ID (idLength bytes, derived from `imageId`),
// color map bytes and pixel data, concatenated.
Bytes tgaFile(HeaderFields fields, const Bytes& colorMap, const Bytes& pixelData,
              const std::string& imageId = "");

// The packets the filter's encoder makes of pixelCount pixels, worked out
// plainly: neighbours equal in every byte form groups; a group of two or more
// is a run, cut at 128; single pixels side by side form a literal stretch,
// cut at 128 from its front, that goes out just ahead of the run after it;
// the last pixel, when single, is a raw packet of its own.
Bytes rlePackRow(const uint8_t* pixels, size_t pixelCount, size_t pixelBytes);

// Packs rows of pixels the same way, each row on its own; with acrossRows the
// whole image as one stream, so that packets span rows.
Bytes rlePack(const Bytes& pixels, int bytesPerPixel, int width, bool acrossRows);

// The pixel data of a picture given top row first, left to right, as a file
// stores it from the corner that `origin` (descriptor bits 4 and 5) names;
// with runLength, each row as raw packets of up to 128 pixels, no runs, so
// that the data stay as large as the pixels whatever they hold.
Bytes storeRows(const Bytes& topDown, int width, int height, int pixelBytes, uint8_t origin,
                bool runLength);

// Deterministic pseudo-random bytes, with runs mixed in when runny is set.
Bytes patternPixels(size_t pixelCount, int bytesPerPixel, uint32_t seed, bool runny);

void appendBytes(Bytes& out, const Bytes& more);

}  // namespace tgatest
