// A whole picture in memory, for what works on small pictures whole: the
// tests, and PngIo's readPng and writePng over the streamed PNG codec. The
// tgatool commands never hold one; they stream rows (TgaRowSource,
// TgaRowSave, RowSpool).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Rows top first, pixels left to right. channels: 1 gray, 2 gray and alpha,
// 3 RGB, 4 RGBA; an indexed picture has channels 1 and holds palette indexes.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;
    bool indexed = false;
    std::vector<std::array<uint8_t, 4>> palette;  // R, G, B, A
    std::vector<uint8_t> pixels;

    bool gray() const { return !indexed && channels <= 2; }
    bool hasAlphaChannel() const;  // alpha channel, or a palette with a non-opaque entry
    bool anyTransparency() const;  // some pixel is not fully opaque
};
