// Rows in the tool's layout (PngLayout: 8 bits a channel, gray, gray and
// alpha, RGB, RGBA, or palette indexes) and the conversions that meet the
// filter on either side: stored TGA rows expanded to that layout, and rows of
// that layout packed for a save at 8, 16, 24 or 32 bits. Each converter works
// on one row at a time and holds nothing of the picture.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "PngStream.h"
#include "TgaFacts.h"

using Rgba = std::array<uint8_t, 4>;

// How the tool decides whether the alpha bits of a TGA are alpha.
enum class AlphaMode {
    Auto,  // the file's own account: extension area attributes type, else attribute bits
    Keep,  // whatever the pixel format can carry is alpha
    Drop,  // never alpha: every pixel opaque
};

// Whether a TGA with these facts carries alpha under the given mode.
bool tgaAlphaInEffect(const TgaFacts& facts, AlphaMode mode);

// Whether the tool expands pixels of this type and depth. Types and mapped
// depths that the filter refuses count as expandable: the filter refuses them.
bool tgaDepthExpandable(const TgaFacts& facts);

// Gray or gray and alpha, not palette indexes.
inline bool layoutGray(const PngLayout& layout)
{
    return !layout.indexed && layout.channels <= 2;
}
// An alpha channel, or a palette with an entry that is not opaque.
bool layoutHasAlpha(const PngLayout& layout);

// Stored TGA rows (the file's pixel bytes, in the file's order within the
// row) to rows of the tool's layout: palettes and 5-bit channels widened,
// right-to-left rows mirrored, premultiplied alpha undone when asked.
class TgaRowExpander {
public:
    // palette: 256 entries R, G, B, A, used for color-mapped files only.
    TgaRowExpander(const TgaFacts& facts, bool alpha, bool premultiplied,
                   std::vector<Rgba> palette);

    int channels() const { return channels_; }
    size_t storedRowBytes() const { return storedRowBytes_; }
    size_t rowBytes() const { return size_t(width_) * size_t(channels_); }
    // out holds rowBytes() bytes.
    void expand(const uint8_t* stored, uint8_t* out) const;

private:
    enum class Path { Copy, Bgr24, Bgra32, Bgra32Opaque, Mapped, General };
    void expandGeneral(const uint8_t* stored, uint8_t* out) const;

    TgaFacts facts_;
    uint32_t width_;
    int channels_;
    bool alpha_;
    bool unpremultiply_;
    Path path_;
    size_t bytesPerPixel_;
    size_t storedRowBytes_;
    std::vector<Rgba> palette_;
};

// The colours of a picture for an 8-bit save, gathered row by row in any
// order: at most 256, numbered in the order in which they first appear when
// the picture is read from its top row down, left to right.
class ColourTable {
public:
    explicit ColourTable(const PngLayout& layout);
    // Adds the colours of row y (counted from the top). Gray and indexed
    // pictures keep their levels and indexes and only have transparency looked at.
    void addRow(const uint8_t* row, uint32_t y);
    bool transparent() const { return transparent_; }  // some pixel is not fully opaque
    bool tooMany() const { return tooMany_; }          // more than 256 colours
    // Numbers the colours; after it, palette() and indexOf() answer.
    void finish();
    const std::vector<Rgba>& palette() const { return palette_; }
    uint8_t indexOf(const uint8_t* pixel) const;  // a colour the table holds

private:
    struct Slot {
        uint32_t key = 0;  // 0: empty; else 0x1000000 | RGB
        uint64_t first = 0;
        uint8_t index = 0;
    };
    size_t find(uint32_t key) const;

    PngLayout layout_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
    bool transparent_ = false;
    bool tooMany_ = false;
    std::vector<Rgba> palette_;
};

// Rows of the tool's layout to the pixels of a TGA save at depth 8 (palette
// indexes: the picture's own, its gray levels, or a ColourTable's numbers),
// 16 (A1R5G5B5), 24 (BGR) or 32 (BGRA). opaque writes every pixel opaque.
class RowPacker {
public:
    RowPacker(const PngLayout& layout, int depth, bool opaque, const ColourTable* table);
    size_t packedRowBytes() const { return size_t(layout_.width) * size_t(depth_ / 8); }
    void pack(const uint8_t* in, uint8_t* out) const;
    // The palette that an 8-bit save stores.
    const std::vector<Rgba>& palette() const;

private:
    Rgba pixelAt(const uint8_t* p) const;

    PngLayout layout_;
    int depth_;
    bool alpha_;  // the picture's alpha goes into the file
    const ColourTable* table_;
    std::vector<Rgba> grayRamp_;
};
