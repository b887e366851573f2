// Hostile TGA files, made in memory at test time from a few small valid ones:
// header fields at their extremes, color maps at and past the limits, packets
// cut by the end of the file, files cut at every byte, huge headers over a few
// bytes, and a compact run-length file of a huge image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TgaBuilder.h"

namespace hostile {

using tgatest::Bytes;
using tgatest::HeaderFields;

struct HostileFile {
    std::string name;  // what was done to the file, for failure messages
    Bytes bytes;
};

// A small valid file of each kind the filter reads: raw and run-length,
// true-color at 15, 16, 24 and 32 bits, 8-bit true-color, gray at 8 and 16
// bits, 8-bit color-mapped with 16, 24 and 32-bit entries; with an image ID,
// and run-length packets that run on from one row into the next.
std::vector<HostileFile> validFiles();

// Each header field of each valid file set in turn to each of its extreme
// values (0, 1, the largest, and the values just around each limit the filter
// tests), the rest of the file unchanged.
std::vector<HostileFile> headerExtremes();

// `file` cut after 0, 1, ... size − 1 bytes.
std::vector<HostileFile> truncations(const HostileFile& file);

// An 8-bit color-mapped image (type 1, or 9 when runLength) of width × height
// pixel indexes, with a stored map of `entries` entries of `entryBits` bits
// starting at index `first`. Map bytes are i × 7 + 1 for byte i.
Bytes mappedFile(uint8_t entryBits, uint16_t entries, uint16_t first, bool runLength,
                 uint16_t width = 4, uint16_t height = 3);

// A header claiming width × height pixels, followed by `dataBytes` bytes of
// pixel data: runs of 128 for run-length types, a gradient for raw ones.
Bytes hugeHeader(uint8_t imageType, uint8_t depth, uint16_t width, uint16_t height,
                 size_t dataBytes);

// A run-length true-color image of width × height pixels at 8 to 32 bits made
// of runs of 128 only (width a multiple of 128): pixel value runPixel(row,
// run) for run number `run` of row `row`. A 16384 × 16384 image at 32 bits
// takes 10 MiB.
Bytes runsOnlyFile(uint16_t width, uint16_t height, uint8_t depth);
uint32_t runPixel(uint32_t row, uint32_t run);

}  // namespace hostile
