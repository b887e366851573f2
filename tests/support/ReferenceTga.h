// An independent, deliberately plain reading of a TGA file's pixel data, for
// checking what the filter delivers: rows in file order, as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgatest {

struct ReferenceImage {
    bool headerOk = false;     // 18 bytes present
    int imageType = 0, width = 0, height = 0, depth = 0;
    int bytesPerPixel = 0;
    size_t pixelOffset = 0;    // where pixel data begin (after ID and stored map)
    bool runLength = false;
    // Every row that can be decoded whole from the bytes present, in file order.
    std::vector<std::vector<uint8_t>> rows;
};

// Reads header fields, skips the ID and the stored map (colorMapType 1, or a
// color-mapped image with a map length), and decodes the rows that the data hold.
ReferenceImage referenceDecode(const std::vector<uint8_t>& file);

}  // namespace tgatest
