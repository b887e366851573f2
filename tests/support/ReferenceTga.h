// An independent, deliberately plain reading of a TGA file's pixel data, for
// checking what the filter delivers: rows in file order, as stored. Its packet
// walker is the one that every test and fuzzer reads run-length data with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgatest {

struct ReferenceImage {
    bool headerOk = false;  // 18 bytes present
    int imageType = 0, width = 0, height = 0, depth = 0;
    int bytesPerPixel = 0;
    size_t pixelOffset = 0;  // where pixel data begin (after ID and stored map)
    bool runLength = false;
    // Every row that can be decoded whole from the bytes present, in file order.
    std::vector<std::vector<uint8_t>> rows;
};

// Reads header fields, skips the ID and the stored map (colorMapType 1, or a
// color-mapped image with a map length), and decodes the rows that the data hold.
ReferenceImage referenceDecode(const std::vector<uint8_t>& file);

// The pixels of a run-length packet stream, in order, as far as they lie whole
// in its `size` bytes, up to maxPixels.
struct PixelWalk {
    std::vector<size_t> pixelAt;  // where each pixel's bytes stand: a run's pixels share its value
    size_t end = 0;               // just past the last packet the walk entered
    bool endsOnPacket = true;     // false when the walk stopped inside that packet
};
PixelWalk walkPixels(const uint8_t* stream, size_t size, size_t bytesPerPixel, size_t maxPixels);

}  // namespace tgatest
