// Rows in the library's layouts (8 bits a channel: gray, gray and alpha, RGB,
// RGBA, or palette indexes) and the conversions that meet the filter on
// either side: stored TGA rows expanded to a layout, rows of a layout packed
// for a save at 8, 16, 24 or 32 bits, and the colors of a picture numbered
// for an 8-bit save. Each converter works on one row at a time and holds
// nothing of the picture.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tgaimage.h"

using Rgba = std::array<uint8_t, 4>;

// The layout of rows that cross the library's interfaces: pixels packed, no
// padding. channels: 1 gray, 2 gray and alpha, 3 RGB, 4 RGBA; an indexed
// picture has channels 1, and its rows hold palette indexes.
struct RowLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;
    bool indexed = false;
    std::vector<Rgba> palette;  // indexed pictures only

    size_t rowBytes() const { return size_t(width) * size_t(channels); }
    // Gray or gray and alpha, not palette indexes.
    bool gray() const { return !indexed && channels <= 2; }
    // An alpha channel, or a palette with an entry that is not opaque.
    bool hasAlpha() const;
};

// A 5-bit channel widened to 8 bits by replicating its top bits, so that 0
// stays 0 and 31 becomes 255; and the way back, rounded.
inline uint8_t widen5(unsigned value)
{
    return uint8_t((value << 3) | (value >> 2));
}
inline uint8_t narrow5(uint8_t value)
{
    return uint8_t((value * 31u + 127u) / 255u);
}

// Premultiplied color channels of one pixel divided by its alpha, rounded
// and capped at 255; no color where the alpha is 0.
void unpremultiply(uint8_t* pixel, int colorChannels, uint8_t alpha);

// Stored TGA rows (the file's pixel bytes, in the file's order within the
// row) to rows of the natural layout: gray, gray and alpha, RGB or RGBA.
// Palettes and 5-bit channels are widened, right-to-left rows mirrored,
// premultiplied alpha undone when asked.
class RowExpander {
public:
    // palette: 256 entries R, G, B, A, for color-mapped files only.
    RowExpander(const tgaimage_facts& facts, bool alpha, bool premultiplied,
                std::vector<Rgba> palette);

    int channels() const { return channels_; }
    size_t rowBytes() const { return size_t(width_) * size_t(channels_); }
    // out holds rowBytes() bytes.
    void expand(const uint8_t* stored, uint8_t* out) const;
    // The layouts that expandRgba serves: true color at 24 and 32 bits, 8-bit
    // gray and 8-bit color-mapped, left origins.
    bool rgbaInOnePass() const { return path_ != Path::General; }
    // The row as RGBA (alpha 255 where the rows carry none) in one pass,
    // where expand and convertChannels would take two: out holds width x 4
    // bytes. Only when rgbaInOnePass().
    void expandRgba(const uint8_t* stored, uint8_t* out) const;

private:
    enum class Path { Copy, Bgr24, Bgra32, Bgra32Opaque, Mapped, General };
    void expandGeneral(const uint8_t* stored, uint8_t* out) const;

    tgaimage_facts facts_;
    uint32_t width_;
    int channels_;
    bool alpha_;
    bool unpremultiply_;
    Path path_;
    size_t bytesPerPixel_;
    std::vector<Rgba> palette_;
};

// The natural layout's channels for a file: 1 or 2 for gray pixels, 3 or 4
// for color.
int naturalChannels(const tgaimage_facts& facts, bool alpha);

// Rows of one layout to another of 1 to 4 channels: gray to color by
// repeating the level, color to gray by the BT.601 luma, alpha added opaque
// or dropped.
void convertChannels(const uint8_t* in, int inChannels, uint8_t* out, int outChannels,
                     uint32_t width);

// The colors of a picture for an 8-bit save, at most 256, numbered in the
// order in which they first appear when the picture is read from its top row
// down, left to right; the rows may come in any order.
class ColorTable {
public:
    explicit ColorTable(const RowLayout& layout);
    // Adds the colors of row y (counted from the top). Gray and indexed
    // pictures keep their levels and indexes and only have transparency looked at.
    void addRow(const uint8_t* row, uint32_t y);
    // Adds one color (R, G, B) first seen at position (y * width + x).
    void addColor(uint32_t rgb, uint64_t position);
    bool transparent() const { return transparent_; }  // some pixel is not fully opaque
    bool tooMany() const { return tooMany_; }          // more than 256 colors
    // Numbers the colors; after it, palette() and indexOf() answer.
    void finish();
    const std::vector<Rgba>& palette() const { return palette_; }
    uint8_t indexOf(uint32_t rgb) const;  // a color the table holds
    uint8_t indexOf(const uint8_t* pixel) const;

private:
    struct Slot {
        uint32_t key = 0;  // 0: empty; else 0x1000000 | RGB
        uint64_t first = 0;
        uint8_t index = 0;
    };
    size_t find(uint32_t key) const;

    RowLayout layout_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
    bool transparent_ = false;
    bool tooMany_ = false;
    std::vector<Rgba> palette_;
};

// An 8-bit color-mapped picture saved at 8 bits: its stored indexes are
// renumbered by where each color first appears (as ColorTable numbers them),
// learnt from where each index first appears.
class IndexRemap {
public:
    IndexRemap();
    void addRow(const uint8_t* row, uint32_t y, uint32_t width);
    // Adds count indexes first seen from position start on (pixels that
    // follow the picture's, as a postage stamp's do).
    void addIndexes(const uint8_t* indexes, size_t count, uint64_t start);
    // source: the file's palette; alpha: alpha is in effect.
    void finish(const std::vector<Rgba>& source, bool alpha);
    bool transparent() const { return transparent_; }
    const std::vector<Rgba>& palette() const { return table_.palette(); }
    uint8_t to(uint8_t index) const { return to_[index]; }
    // The whole map, stored index to saved index.
    const uint8_t* map() const { return to_; }

private:
    static constexpr uint64_t kNever = ~uint64_t{0};
    uint64_t first_[256];
    uint8_t to_[256] = {};
    bool transparent_ = false;
    ColorTable table_;
};

// Rows of a layout to the pixels of a TGA save at depth 8 (palette indexes:
// the picture's own, its gray levels, or a ColorTable's numbers), 16
// (A1R5G5B5), 24 (BGR) or 32 (BGRA). opaque writes every pixel opaque.
class RowPacker {
public:
    RowPacker(const RowLayout& layout, int depth, bool opaque, const ColorTable* table);
    size_t packedRowBytes() const { return size_t(layout_.width) * size_t(depth_ / 8); }
    void pack(const uint8_t* in, uint8_t* out) const;
    // The palette that an 8-bit save stores.
    const std::vector<Rgba>& palette() const;

private:
    Rgba pixelAt(const uint8_t* p) const;

    RowLayout layout_;
    int depth_;
    bool alpha_;  // the picture's alpha goes into the file
    const ColorTable* table_;
    std::vector<Rgba> grayRamp_;
};
