// Builds TGA files byte by byte for tests: a header with every field settable,
// then whatever image ID, color map and pixel bytes a test appends.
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

// A whole file: header, image ID (idLength bytes, derived from `imageId`),
// color map bytes and pixel data, concatenated.
Bytes tgaFile(HeaderFields fields, const Bytes& colorMap, const Bytes& pixelData,
              const std::string& imageId = "");

// Packs rows of pixels into TGA run-length packets the plain way (runs of two
// or more equal pixels, raw packets otherwise), each packet within 128 pixels.
// With acrossRows the whole image is one stream, so packets may span rows.
Bytes rlePack(const Bytes& pixels, int bytesPerPixel, int width, bool acrossRows);

// Deterministic pseudo-random bytes, with runs mixed in when runny is set.
Bytes patternPixels(size_t pixelCount, int bytesPerPixel, uint32_t seed, bool runny);

void appendBytes(Bytes& out, const Bytes& more);

}  // namespace tgatest
