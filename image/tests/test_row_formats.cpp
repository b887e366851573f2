// Rows between the file's stored pixels and the library's layouts: a stored
// row expanded and packed back at its own depth is the stored row again
// wherever the depth loses nothing (each of the expander's fast paths and
// its general one, left and right origins); 5-bit channels widen so that
// 0, 16 and 31 give 0, 132 and 255; premultiplied alpha is undone; every
// layout packs to every depth; channels convert between 1 and 4 with the
// BT.601 luma rounded; and RGBA rows made in one pass are the natural rows
// widened.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Facts.h"
#include "RowFormats.h"
#include "tgaimage.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRightToLeft = 0x10;

tgaimage_facts factsOf(tgaimage_kind kind, int depth, uint32_t width, uint8_t descriptor)
{
    tgaimage_facts f{};
    f.kind = kind;
    f.pixel_depth = uint8_t(depth);
    f.width = uint16_t(width);
    f.height = 1;
    f.descriptor = descriptor;
    f.attribute_bits = descriptor & 0x0F;
    if (kind == TGAIMAGE_KIND_COLOR_MAPPED) {
        f.color_map_type = 1;
        f.color_map_length = 256;
        f.color_map_entry_size = 32;
    }
    return f;
}

// A stored row: every 16-bit value in turn for 2-byte pixels (so that each
// 5-bit channel meets every value), pseudo-random bytes otherwise.
Bytes storedRow(size_t pixelBytes, uint32_t width)
{
    Bytes row(size_t(width) * pixelBytes);
    uint32_t state = 12345;
    for (size_t i = 0; i < row.size(); ++i) {
        state = state * 1103515245u + 12345u;
        row[i] =
            pixelBytes == 2 ? uint8_t(i % 2 == 0 ? (i / 2) : (i / 2) >> 8) : uint8_t(state >> 16);
    }
    return row;
}

Bytes mirrored(const Bytes& row, size_t pixelBytes)
{
    Bytes out(row.size());
    const size_t pixels = row.size() / pixelBytes;
    for (size_t x = 0; x < pixels; ++x)
        std::memcpy(&out[x * pixelBytes], &row[(pixels - 1 - x) * pixelBytes], pixelBytes);
    return out;
}

Bytes expandRow(const tgaimage_facts& f, bool alpha, bool premultiplied, const Bytes& stored,
                std::vector<Rgba> palette = {})
{
    const RowExpander expander(f, alpha, premultiplied, std::move(palette));
    Bytes out(expander.rowBytes());
    expander.expand(stored.data(), out.data());
    return out;
}

Bytes packRow(const RowLayout& layout, int depth, bool opaque, const Bytes& in,
              const ColorTable* table = nullptr)
{
    const RowPacker packer(layout, depth, opaque, table);
    Bytes out(packer.packedRowBytes());
    packer.pack(in.data(), out.data());
    return out;
}

RowLayout layoutOf(uint32_t width, int channels)
{
    RowLayout layout;
    layout.width = width;
    layout.height = 1;
    layout.channels = channels;
    return layout;
}

TEST(RowFormats, AStoredRowExpandedAndPackedBackIsTheStoredRow)
{
    struct Case {
        const char* name;
        tgaimage_kind kind;
        int depth;
        uint8_t attributeBits;
        bool alpha;  // as the alpha rule would decide
        int packDepth;
        int channels;  // the expander's
        // What the packed pixel holds beside the stored one, where the depth
        // keeps more than the file (alpha made opaque, gray spread to color).
        void (*change)(const uint8_t* stored, uint8_t* packed);
    };
    const Case cases[] = {
        {"24-bit", TGAIMAGE_KIND_TRUE_COLOR, 24, 0, false, 24, 3, nullptr},
        {"32-bit with alpha", TGAIMAGE_KIND_TRUE_COLOR, 32, 8, true, 32, 4, nullptr},
        {"32-bit kept without attribute bits", TGAIMAGE_KIND_TRUE_COLOR, 32, 0, true, 32, 4,
         nullptr},
        {"32-bit opaque", TGAIMAGE_KIND_TRUE_COLOR, 32, 0, false, 32, 3,
         [](const uint8_t*, uint8_t* p) { p[3] = 255; }},
        {"16-bit with alpha", TGAIMAGE_KIND_TRUE_COLOR, 16, 1, true, 16, 4, nullptr},
        {"16-bit opaque", TGAIMAGE_KIND_TRUE_COLOR, 16, 0, false, 16, 3,
         [](const uint8_t*, uint8_t* p) { p[1] |= 0x80; }},
        {"15-bit", TGAIMAGE_KIND_TRUE_COLOR, 15, 0, false, 16, 3,
         [](const uint8_t*, uint8_t* p) { p[1] |= 0x80; }},
        {"8-bit gray", TGAIMAGE_KIND_GRAY, 8, 0, false, 8, 1, nullptr},
        {"8-bit true-color levels", TGAIMAGE_KIND_TRUE_COLOR, 8, 0, false, 8, 1, nullptr},
        {"16-bit gray with alpha", TGAIMAGE_KIND_GRAY, 16, 8, true, 32, 2,
         [](const uint8_t* s, uint8_t* p) {
             const uint8_t gray[4] = {s[0], s[0], s[0], s[1]};
             std::memcpy(p, gray, 4);
         }},
    };
    const uint32_t width = 65535;  // 2-byte pixels: every value but 0xFFFF
    for (const Case& c : cases) {
        for (const uint8_t origin : {uint8_t{0}, kRightToLeft}) {
            SCOPED_TRACE(std::string(c.name) + (origin ? ", right origin" : ", left origin"));
            const tgaimage_facts f = factsOf(c.kind, c.depth, width, origin | c.attributeBits);
            const size_t pixelBytes = storedPixelBytes(f);
            const Bytes stored = storedRow(pixelBytes, width);
            const Bytes expanded = expandRow(f, c.alpha, false, stored);
            ASSERT_EQ(expanded.size(), size_t(width) * size_t(c.channels));
            const Bytes packed = packRow(layoutOf(width, c.channels), c.packDepth, false, expanded);
            // The picture's left to right: a right-origin row comes mirrored.
            const Bytes source = origin ? mirrored(stored, pixelBytes) : stored;
            Bytes want(packed.size());
            const size_t packedBytes = size_t(c.packDepth) / 8;
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t* p = &want[x * packedBytes];
                std::memcpy(p, &source[x * pixelBytes], std::min(pixelBytes, packedBytes));
                if (c.change != nullptr) c.change(&source[x * pixelBytes], p);
            }
            EXPECT_TRUE(packed == want) << "the packed row differs from the stored one";
        }
    }
}

// A color-mapped row gives its entries' colors; numbered for an 8-bit save
// and looked up in that save's palette, each pixel is its entry again.
TEST(RowFormats, AColorMappedRowKeepsItsColorsThroughAnEightBitSave)
{
    std::vector<Rgba> palette(256);
    for (unsigned i = 0; i < 256; ++i)
        palette[i] = Rgba{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 13), uint8_t(i | 0x80)};
    for (const uint8_t origin : {uint8_t{0}, kRightToLeft}) {
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(origin ? "right" : "left") + (alpha ? ", alpha" : ""));
            const uint32_t width = 300;
            const tgaimage_facts f = factsOf(TGAIMAGE_KIND_COLOR_MAPPED, 8, width, origin);
            const Bytes stored = storedRow(1, width);
            const Bytes expanded = expandRow(f, alpha, false, stored, palette);
            const int channels = alpha ? 4 : 3;
            ASSERT_EQ(expanded.size(), size_t(width) * size_t(channels));
            const RowLayout layout = layoutOf(width, channels);
            ColorTable table(layout);
            table.addRow(expanded.data(), 0);
            table.finish();
            const Bytes indexes = packRow(layout, 8, true, expanded, &table);
            const Bytes source = origin ? mirrored(stored, 1) : stored;
            for (uint32_t x = 0; x < width; ++x) {
                const Rgba& entry = palette[source[x]];
                const Rgba& saved = table.palette()[indexes[x]];
                EXPECT_TRUE(std::equal(entry.begin(), entry.begin() + 3, saved.begin()))
                    << "pixel " << x;
                if (alpha) {
                    EXPECT_EQ(expanded[x * 4 + 3], entry[3]) << "pixel " << x;
                }
            }
        }
    }
}

TEST(RowFormats, FiveBitChannelsWidenToTheFullRange)
{
    // Red 0, green 16, blue 31; then red 31, green 1, blue 15.
    const auto word = [](unsigned r, unsigned g, unsigned b) { return r << 10 | g << 5 | b; };
    const unsigned a = word(0, 16, 31), b = word(31, 1, 15) | 0x8000;
    const Bytes stored{uint8_t(a), uint8_t(a >> 8), uint8_t(b), uint8_t(b >> 8)};
    for (const uint8_t origin : {uint8_t{0}, kRightToLeft}) {
        const tgaimage_facts f = factsOf(TGAIMAGE_KIND_TRUE_COLOR, 16, 2, origin);
        const Bytes rgba = expandRow(f, true, false, stored);
        const Bytes want{0, 132, 255, 0, 255, 8, 123, 255};
        EXPECT_EQ(rgba, origin ? mirrored(want, 4) : want);
    }
    for (unsigned v = 0; v < 32; ++v) EXPECT_EQ(narrow5(widen5(v)), v) << v;
}

TEST(RowFormats, PremultipliedAlphaIsUndone)
{
    // B, G, R, A as stored.
    const Bytes stored{0,   128, 64,  128,   // half covered: each channel doubled
                       200, 10,  5,   0,     // nothing covered: no color
                       90,  91,  92,  255,   // fully covered: as stored
                       250, 20,  100, 100};  // a channel above its alpha stops at 255
    const Bytes want{128, 255, 0, 128, 0, 0, 0, 0, 92, 91, 90, 255, 255, 51, 255, 100};
    for (const uint8_t origin : {uint8_t{0}, kRightToLeft}) {
        SCOPED_TRACE(origin ? "right origin" : "left origin");
        const tgaimage_facts f = factsOf(TGAIMAGE_KIND_TRUE_COLOR, 32, 4, uint8_t(origin | 8));
        EXPECT_EQ(expandRow(f, true, true, stored), origin ? mirrored(want, 4) : want);
        const Bytes plain = expandRow(f, true, false, stored);
        EXPECT_EQ(plain[origin ? 12 : 0], 64) << "not undone unless asked";
    }
    // Gray and alpha: the level alone is undone.
    const tgaimage_facts gray = factsOf(TGAIMAGE_KIND_GRAY, 16, 2, 8);
    EXPECT_EQ(expandRow(gray, true, true, Bytes{50, 100, 7, 0}), (Bytes{128, 100, 0, 0}));
}

// The one-pass RGBA rows of the fast paths (vector steps of four pixels in
// the WebAssembly build, the scalar loop for the rest) against the natural
// row widened by convertChannels, at widths around the vector steps.
TEST(RowFormats, RgbaInOnePassIsTheNaturalRowWidened)
{
    struct Case {
        const char* name;
        tgaimage_kind kind;
        int depth;
        uint8_t attributeBits;
        bool alpha, premultiplied;
    };
    const Case cases[] = {
        {"24-bit", TGAIMAGE_KIND_TRUE_COLOR, 24, 0, false, false},
        {"32-bit with alpha", TGAIMAGE_KIND_TRUE_COLOR, 32, 8, true, false},
        {"32-bit premultiplied", TGAIMAGE_KIND_TRUE_COLOR, 32, 8, true, true},
        {"32-bit opaque", TGAIMAGE_KIND_TRUE_COLOR, 32, 0, false, false},
        {"8-bit gray", TGAIMAGE_KIND_GRAY, 8, 0, false, false},
        {"8-bit mapped", TGAIMAGE_KIND_COLOR_MAPPED, 8, 0, false, false},
        {"8-bit mapped with alpha", TGAIMAGE_KIND_COLOR_MAPPED, 8, 0, true, false},
    };
    std::vector<Rgba> palette(256);
    for (size_t i = 0; i < palette.size(); ++i)
        palette[i] = Rgba{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), uint8_t(i * 13)};
    for (const Case& c : cases) {
        for (const uint32_t width : {1u, 3u, 4u, 5u, 6u, 7u, 9u, 65535u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " pixels");
            const tgaimage_facts f = factsOf(c.kind, c.depth, width, c.attributeBits);
            const RowExpander expander(f, c.alpha, c.premultiplied, palette);
            ASSERT_TRUE(expander.rgbaInOnePass());
            // Nothing past the row: a vector step that read beyond it would
            // show under the sanitizers.
            const Bytes stored = storedRow(storedPixelBytes(f), width);
            const Bytes natural = expandRow(f, c.alpha, c.premultiplied, stored, palette);
            Bytes want(size_t(width) * 4);
            convertChannels(natural.data(), expander.channels(), want.data(), 4, width);
            Bytes rgba(size_t(width) * 4);
            expander.expandRgba(stored.data(), rgba.data());
            EXPECT_TRUE(rgba == want) << "the one-pass row differs";
        }
    }
}

TEST(RowFormats, EveryLayoutPacksToEveryDepth)
{
    struct Case {
        const char* name;
        int channels;  // 0: indexed with the palette below
        Bytes in;
        int depth;
        bool opaque;
        Bytes out;
    };
    // 132 is 16 in five bits and back; 255 is 31.
    const Case cases[] = {
        {"gray to 24", 1, {132}, 24, false, {132, 132, 132}},
        {"gray to 32", 1, {132}, 32, false, {132, 132, 132, 255}},
        {"gray to 16", 1, {132}, 16, false, {0x10, 0xC2}},
        {"gray to 8", 1, {132, 7}, 8, false, {132, 7}},
        {"gray and alpha to 32", 2, {132, 127}, 32, false, {132, 132, 132, 127}},
        {"gray and alpha to 32, opaque", 2, {132, 127}, 32, true, {132, 132, 132, 255}},
        {"gray and alpha to 24", 2, {132, 0}, 24, false, {132, 132, 132}},
        {"gray and alpha 127 to 16", 2, {132, 127}, 16, false, {0x10, 0x42}},
        {"gray and alpha 128 to 16", 2, {132, 128}, 16, false, {0x10, 0xC2}},
        {"gray and alpha to 16, opaque", 2, {132, 0}, 16, true, {0x10, 0xC2}},
        {"RGB to 32", 3, {255, 0, 132}, 32, false, {132, 0, 255, 255}},
        {"RGB to 24", 3, {255, 0, 132}, 24, false, {132, 0, 255}},
        {"RGB to 16", 3, {255, 0, 132}, 16, false, {0x10, 0xFC}},
        {"RGBA to 32", 4, {255, 0, 132, 9}, 32, false, {132, 0, 255, 9}},
        {"RGBA to 32, opaque", 4, {255, 0, 132, 9}, 32, true, {132, 0, 255, 255}},
        {"RGBA to 24", 4, {255, 0, 132, 9}, 24, false, {132, 0, 255}},
        {"RGBA to 16", 4, {255, 0, 132, 0}, 16, false, {0x10, 0x7C}},
        {"indexed to 32", 0, {1, 0}, 32, false, {60, 50, 40, 0, 30, 20, 10, 255}},
        {"indexed to 32, opaque", 0, {1}, 32, true, {60, 50, 40, 255}},
        {"indexed to 24", 0, {1, 0}, 24, false, {60, 50, 40, 30, 20, 10}},
        {"indexed to 16", 0, {0, 1}, 16, false, {0x44, 0x84, 0xC7, 0x14}},
        {"indexed to 8", 0, {1, 0, 1}, 8, false, {1, 0, 1}},
        {"an index past the palette to 24", 0, {7}, 24, false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowLayout layout = layoutOf(0, c.channels == 0 ? 1 : c.channels);
        layout.width = uint32_t(c.in.size() / size_t(layout.channels));
        if (c.channels == 0) {
            layout.indexed = true;
            layout.palette = {Rgba{10, 20, 30, 255}, Rgba{40, 50, 60, 0}};
        }
        EXPECT_EQ(packRow(layout, c.depth, c.opaque, c.in), c.out);
    }
}

TEST(RowFormats, ChannelsConvertBetweenOneAndFour)
{
    struct Case {
        int in, out;
        Bytes from, to;  // several pixels, so that a wrong step shows
    };
    const Case cases[] = {
        // BT.601: 0.299 R + 0.587 G + 0.114 B, rounded (green 1 gives 1, not 0).
        {4,
         1,
         {255, 0, 0, 7, 0, 255, 0, 7, 0, 0, 255, 7, 0, 1, 0, 7, 1, 0, 0, 7, 255, 255, 255, 0},
         {76, 150, 29, 1, 0, 255}},
        {4, 2, {0, 255, 0, 7, 10, 20, 30, 200}, {150, 7, 18, 200}},
        {4, 3, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7}},
        {4, 4, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {3, 1, {10, 20, 30, 0, 0, 255}, {18, 29}},
        {3, 2, {0, 0, 255, 255, 0, 0}, {29, 255, 76, 255}},
        {3, 4, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
        {2, 1, {9, 200, 10, 0}, {9, 10}},
        {2, 3, {9, 200, 10, 0}, {9, 9, 9, 10, 10, 10}},
        {2, 4, {9, 200, 10, 0}, {9, 9, 9, 200, 10, 10, 10, 0}},
        {1, 2, {9, 10}, {9, 255, 10, 255}},
        {1, 3, {9, 10}, {9, 9, 9, 10, 10, 10}},
        {1, 4, {9, 10}, {9, 9, 9, 255, 10, 10, 10, 255}},
        {1, 1, {9, 10}, {9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out) + " channels");
        const uint32_t width = uint32_t(c.from.size() / size_t(c.in));
        ASSERT_EQ(c.to.size(), size_t(width) * size_t(c.out));
        Bytes out(c.to.size() + 1, 0xEE);
        convertChannels(c.from.data(), c.in, out.data(), c.out, width);
        EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.to);
        EXPECT_EQ(out.back(), 0xEE) << "written past the row";
    }
}

}  // namespace
