// A picture read as RGBA rows, top row first, whatever its format: a TGA
// through the library (under an alpha rule) or a PNG through the tool's
// codec. For the commands that look at pixels themselves (compare, and the
// statistics of info).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Commands.h"

class RgbaRows {
public:
    virtual ~RgbaRows() = default;
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // The next row, 4 bytes a pixel; false, with the problem in words, when
    // the file fails.
    virtual bool next(uint8_t* rgba, std::string& problem) = 0;

protected:
    uint32_t width_ = 0, height_ = 0;
};

// Opens path as the rows of a TGA, or of a PNG when its bytes say so; null,
// with the problem as a whole message, when it cannot be read.
std::unique_ptr<RgbaRows> openRgbaRows(Filter filter, const std::string& path, tgaimage_alpha alpha,
                                       std::string& message);
