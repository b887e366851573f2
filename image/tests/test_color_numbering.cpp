// The colors of an 8-bit save: numbered where each first appears reading the
// picture from its top row down, whatever order the rows come in (a save
// takes them bottom first, a spool hands them back either way), so that the
// same picture gives the same file; more than 256 colors and transparent
// pixels found; and a color-mapped picture's indexes renumbered the same
// way, equal colors merged into one entry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RowFormats.h"

namespace {

using Bytes = std::vector<uint8_t>;

RowLayout layoutOf(uint32_t width, uint32_t height, int channels)
{
    RowLayout layout;
    layout.width = width;
    layout.height = height;
    layout.channels = channels;
    return layout;
}

std::vector<Rgba> opaque(const std::vector<std::vector<uint8_t>>& colors)
{
    std::vector<Rgba> out;
    for (const auto& c : colors) out.push_back(Rgba{c[0], c[1], c[2], 255});
    return out;
}

TEST(ColorTable, NumbersColorsFromTheTopRowDownInAnyRowOrder)
{
    const Bytes a{1, 2, 3}, b{4, 5, 6}, c{7, 8, 9}, d{10, 11, 12}, e{13, 14, 15};
    // Top row first: A B A / C B D / E A A.
    const std::vector<std::vector<Bytes>> picture{{a, b, a}, {c, b, d}, {e, a, a}};
    const std::vector<std::vector<uint32_t>> orders{{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const int channels : {3, 4}) {
        for (const auto& order : orders) {
            SCOPED_TRACE(std::to_string(channels) + " channels, first row added " +
                         std::to_string(order[0]));
            ColorTable table(layoutOf(3, 3, channels));
            for (const uint32_t y : order) {
                Bytes row;
                for (const Bytes& pixel : picture[y]) {
                    row.insert(row.end(), pixel.begin(), pixel.end());
                    if (channels == 4) row.push_back(255);
                }
                table.addRow(row.data(), y);
            }
            table.finish();
            EXPECT_FALSE(table.tooMany());
            EXPECT_FALSE(table.transparent());
            EXPECT_EQ(table.palette(), opaque({a, b, c, d, e}));
            const Bytes colors[] = {a, b, c, d, e};
            for (uint8_t i = 0; i < 5; ++i) {
                EXPECT_EQ(table.indexOf(colors[i].data()), i);
                EXPECT_EQ(table.indexOf(uint32_t(colors[i][0]) << 16 | uint32_t(colors[i][1]) << 8 |
                                        colors[i][2]),
                          i);
            }
        }
    }
}

TEST(ColorTable, HoldsAtMost256Colors)
{
    for (const unsigned colors : {255u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(std::to_string(colors) + " colors");
        // One color a pixel in rows of 16, each color twice (second time in
        // the last row), added bottom row first.
        const uint32_t width = 16, rows = (colors + width - 1) / width;
        std::vector<Bytes> picture(rows + 1, Bytes(size_t(width) * 3, 0));
        for (unsigned i = 0; i < colors; ++i) {
            uint8_t* p = &picture[i / width][(i % width) * 3];
            p[0] = uint8_t(i);
            p[1] = uint8_t(i >> 8);
            p[2] = 0x5A;
        }
        std::copy(picture[0].begin(), picture[0].end(), picture[rows].begin());
        ColorTable table(layoutOf(width, rows + 1, 3));
        for (uint32_t y = rows + 1; y-- > 0;) table.addRow(picture[y].data(), y);
        // The zeros past the last color are one color more in a partial row.
        const unsigned seen = colors + (colors % width != 0 ? 1 : 0);
        EXPECT_EQ(table.tooMany(), seen > 256);
        if (seen > 256) continue;
        table.finish();
        ASSERT_EQ(table.palette().size(), seen);
        for (unsigned i = 0; i < colors; ++i)
            EXPECT_EQ(table.indexOf(&picture[i / width][(i % width) * 3]), i);
    }
}

TEST(ColorTable, FindsTransparentPixels)
{
    struct Case {
        const char* name;
        int channels;  // 0: indexes into a palette whose entry 1 is transparent
        Bytes row;
        bool transparent;
    };
    const Case cases[] = {
        {"opaque RGBA", 4, {1, 2, 3, 255, 4, 5, 6, 255}, false},
        {"RGBA with alpha 254", 4, {1, 2, 3, 255, 4, 5, 6, 254}, true},
        {"gray and alpha 0", 2, {9, 255, 9, 0}, true},
        {"opaque gray and alpha", 2, {9, 255, 8, 255}, false},
        {"RGB", 3, {0, 0, 0, 1, 1, 1}, false},
        {"gray", 1, {0, 255}, false},
        {"indexes of opaque entries only", 0, {0, 2, 0}, false},
        {"an index of the transparent entry", 0, {0, 2, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.channels == 0 ? 1 : c.channels;
        RowLayout layout = layoutOf(uint32_t(c.row.size() / size_t(channels)), 1, channels);
        if (c.channels == 0) {
            layout.indexed = true;
            layout.palette = {Rgba{1, 1, 1, 255}, Rgba{2, 2, 2, 0}, Rgba{3, 3, 3, 255}};
        }
        ColorTable table(layout);
        table.addRow(c.row.data(), 0);
        EXPECT_EQ(table.transparent(), c.transparent);
    }
}

TEST(IndexRemap, MergesEqualColorsAndNumbersThemFromTheTop)
{
    std::vector<Rgba> source(256, Rgba{0, 0, 0, 255});
    const Rgba red{200, 0, 0, 255}, blue{0, 0, 200, 255};
    source[9] = red;
    source[5] = red;
    source[3] = blue;
    source[200] = Rgba{0, 0, 200, 10};  // blue, nearly transparent
    source[7] = Rgba{0, 200, 0, 0};     // never used
    // Top row first: 9 3 9 / 5 200 3; added bottom row first.
    const Bytes top{9, 3, 9}, bottom{5, 200, 3};
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "alpha in effect" : "no alpha");
        IndexRemap remap;
        remap.addRow(bottom.data(), 1, 3);
        remap.addRow(top.data(), 0, 3);
        remap.finish(source, alpha);
        EXPECT_EQ(remap.palette(), (std::vector<Rgba>{red, blue}));
        EXPECT_EQ(remap.to(9), 0);
        EXPECT_EQ(remap.to(5), 0);
        EXPECT_EQ(remap.to(3), 1);
        EXPECT_EQ(remap.to(200), 1) << "colors are merged alpha aside";
        EXPECT_EQ(remap.transparent(), alpha) << "entry 200 is used and not opaque";
    }
    // A transparent entry that no pixel uses makes nothing transparent.
    IndexRemap unused;
    unused.addRow(top.data(), 0, 3);
    unused.finish(source, true);
    EXPECT_FALSE(unused.transparent());
    EXPECT_EQ(unused.palette(), (std::vector<Rgba>{red, blue}));
}

// The numbers a remap gives are those a color table gives the same picture
// in colors, so that an 8-bit save of either makes the same file.
TEST(IndexRemap, NumbersAsAColorTableOfTheSamePictureDoes)
{
    std::vector<Rgba> source(256);
    for (unsigned i = 0; i < 256; ++i)
        source[i] = Rgba{uint8_t(i % 37), uint8_t(i % 11), uint8_t(i % 5), 255};
    const uint32_t width = 40, height = 30;
    std::vector<Bytes> rows(height, Bytes(width));
    uint32_t state = 7;
    for (Bytes& row : rows)
        for (uint8_t& index : row) index = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    IndexRemap remap;
    ColorTable table(layoutOf(width, height, 3));
    for (uint32_t y = height; y-- > 0;) {
        remap.addRow(rows[y].data(), y, width);
        Bytes rgb;
        for (const uint8_t index : rows[y])
            rgb.insert(rgb.end(), source[index].begin(), source[index].begin() + 3);
        table.addRow(rgb.data(), y);
    }
    remap.finish(source, false);
    table.finish();
    EXPECT_EQ(remap.palette(), table.palette());
    for (const Bytes& row : rows)
        for (const uint8_t index : row)
            EXPECT_EQ(remap.to(index), table.indexOf(source[index].data()));
}

}  // namespace
