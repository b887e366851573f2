// info --stats: what a picture's pixels hold, read once as RGBA rows in
// bounded memory: whether alpha is used, how many colors there are (up to a
// cap), and a hash of the pixels that two files share only when their
// pixels are the same.
#pragma once

#include <cstdint>
#include <string>

#include "Commands.h"

struct PixelStatistics {
    bool read = false;    // the rows were read whole
    std::string problem;  // the message when not
    uint8_t alphaMin = 255, alphaMax = 0;
    uint64_t colors = 0;        // distinct R, G, B, A values, up to kColorCap
    bool colorsCapped = false;  // more than kColorCap
    uint64_t hash = 0;          // FNV-1a of the RGBA bytes, top row first
};

constexpr uint64_t kColorCap = 65536;

// Reads the rows of path (as the alpha rule gives them) and counts.
PixelStatistics pixelStatistics(Filter filter, const std::string& path, tgaimage_alpha alpha);
