// Small TGA pictures for the tests of the C API, made through the test
// builders (tests/support/TgaBuilder.h), with what each layout of each should
// read as worked out plainly from the stored pixels; and reading rows through
// tgaimage.h with every row and its place kept.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "TgaBuilder.h"
#include "tgaimage.h"

namespace apifiles {

using tgatest::Bytes;
using Rgba = std::vector<uint8_t>;  // four bytes

// A kind of stored pixel: image type (uncompressed), depth, map entry size
// and where the map starts, and the descriptor's attribute bits.
struct Kind {
    const char* name;
    uint8_t imageType;  // 1, 2 or 3
    int depth;
    int mapEntry;  // color-mapped only
    uint16_t mapFirst, mapLength;
    uint8_t attributeBits;
    bool autoAlpha;   // what TGAIMAGE_ALPHA_AUTO decides for such a file
    bool keepsAlpha;  // the pixels can carry alpha (TGAIMAGE_ALPHA_KEEP)

    bool mapped() const { return imageType == 1; }
    bool gray() const { return imageType == 3; }
    size_t pixelBytes() const { return size_t(depth + 7) / 8; }
};

// Every kind the library converts.
inline const std::vector<Kind>& everyKind()
{
    static const std::vector<Kind> kinds{
        {"color-mapped, 15-bit map", 1, 8, 15, 0, 256, 0, false, false},
        {"color-mapped, 16-bit map", 1, 8, 16, 0, 30, 0, false, false},
        {"color-mapped, 24-bit map from entry 3", 1, 8, 24, 3, 40, 0, false, false},
        {"color-mapped, 32-bit map", 1, 8, 32, 0, 256, 8, true, true},
        {"true-color 15", 2, 15, 0, 0, 0, 0, false, false},
        {"true-color 16", 2, 16, 0, 0, 0, 1, false, true},
        {"true-color 24", 2, 24, 0, 0, 0, 0, false, false},
        {"true-color 32", 2, 32, 0, 0, 0, 8, true, true},
        {"gray 8", 3, 8, 0, 0, 0, 0, false, false},
        {"gray 16", 3, 16, 0, 0, 0, 8, true, true},
    };
    return kinds;
}

inline uint32_t mix(uint32_t v)
{
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

inline uint8_t widen5(unsigned v)
{
    return uint8_t((v << 3) | (v >> 2));  // bit replication: 0, 16, 31 give 0, 132, 255
}

// A picture of a kind, top row first, left to right: the stored bytes of
// each pixel, the color map, and the RGBA each pixel stands for.
struct Picture {
    Kind kind;
    uint16_t width = 0, height = 0;
    std::vector<Bytes> stored;  // [y * width + x]
    Bytes map;                  // the stored color map

    const Bytes& pixel(uint32_t x, uint32_t y) const { return stored[size_t(y) * width + x]; }

    // The color of a stored pixel; alpha only when it is in effect.
    Rgba rgba(const Bytes& p, bool alpha) const
    {
        auto fromWord = [&](unsigned w, bool bit) {
            return Rgba{widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31),
                        uint8_t(!alpha || (bit && (w & 0x8000)) ? 255 : 0)};
        };
        if (kind.mapped()) {
            const size_t entryBytes = size_t(kind.mapEntry + 7) / 8;
            const uint8_t* e = &map[(p[0] - kind.mapFirst) * entryBytes];
            if (entryBytes == 2) return fromWord(unsigned(e[0] | e[1] << 8), false);
            return Rgba{e[2], e[1], e[0], uint8_t(alpha && entryBytes == 4 ? e[3] : 255)};
        }
        if (kind.gray()) return Rgba{p[0], p[0], p[0], uint8_t(alpha ? p[1] : 255)};
        if (kind.depth <= 16) return fromWord(unsigned(p[0] | p[1] << 8), kind.depth == 16);
        return Rgba{p[2], p[1], p[0], uint8_t(alpha && kind.depth == 32 ? p[3] : 255)};
    }

    // The rows of a layout, top row first, as this test works them out.
    std::vector<Bytes> rows(tgaimage_layout layout, bool alpha, bool rightOrigin) const
    {
        std::vector<Bytes> out(height);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const Bytes& p =
                    pixel(layout == TGAIMAGE_LAYOUT_STORED && rightOrigin ? width - 1 - x : x, y);
                const Rgba c = rgba(p, alpha);
                const uint8_t luma =
                    kind.gray() ? p[0]
                                : uint8_t((c[0] * 299 + c[1] * 587 + c[2] * 114 + 500) / 1000);
                Bytes& row = out[y];
                switch (layout) {
                case TGAIMAGE_LAYOUT_RGBA8: row.insert(row.end(), c.begin(), c.end()); break;
                case TGAIMAGE_LAYOUT_RGB8: row.insert(row.end(), c.begin(), c.begin() + 3); break;
                case TGAIMAGE_LAYOUT_GRAY8: row.push_back(luma); break;
                case TGAIMAGE_LAYOUT_GRAY_ALPHA8: row.insert(row.end(), {luma, c[3]}); break;
                case TGAIMAGE_LAYOUT_INDEXED8: row.push_back(p[0]); break;
                default: row.insert(row.end(), p.begin(), p.end()); break;
                }
            }
        }
        return out;
    }
};

// A picture of pairs of equal pixels (so that run-length data hold runs and
// raw stretches), its pixels and map from seed.
inline Picture makePicture(const Kind& kind, uint16_t width, uint16_t height, uint32_t seed = 1)
{
    Picture p;
    p.kind = kind;
    p.width = width;
    p.height = height;
    if (kind.mapped()) {
        const size_t entryBytes = size_t(kind.mapEntry + 7) / 8;
        for (size_t i = 0; i < kind.mapLength * entryBytes; ++i)
            p.map.push_back(uint8_t(mix(seed * 7919u + uint32_t(i))));
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = mix(seed * 104729u + y * 65599u + (x + y) / 2);
            Bytes bytes(kind.pixelBytes());
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(v >> (8 * i));
            if (kind.mapped()) bytes[0] = uint8_t(kind.mapFirst + v % kind.mapLength);
            p.stored.push_back(bytes);
        }
    }
    return p;
}

constexpr uint8_t kTopLeft = 0x20, kTopRight = 0x30, kBottomLeft = 0x00, kBottomRight = 0x10;

// The picture as a TGA file stored from the corner origin gives,
// uncompressed or run-length (packets running across rows).
inline Bytes tgaOf(const Picture& p, uint8_t origin, bool runLength)
{
    const bool top = origin & 0x20, right = origin & 0x10;
    Bytes pixels;
    for (uint32_t r = 0; r < p.height; ++r) {
        const uint32_t y = top ? r : p.height - 1 - r;
        for (uint32_t s = 0; s < p.width; ++s) {
            const Bytes& px = p.pixel(right ? p.width - 1 - s : s, y);
            pixels.insert(pixels.end(), px.begin(), px.end());
        }
    }
    tgatest::HeaderFields h;
    h.imageType = uint8_t(p.kind.imageType + (runLength ? 8 : 0));
    h.colorMapType = p.kind.mapped() ? 1 : 0;
    h.colorMapFirst = p.kind.mapFirst;
    h.colorMapLength = p.kind.mapLength;
    h.colorMapEntrySize = uint8_t(p.kind.mapEntry);
    h.width = p.width;
    h.height = p.height;
    h.pixelDepth = uint8_t(p.kind.depth);
    h.imageDescriptor = uint8_t(origin | p.kind.attributeBits);
    if (runLength) pixels = tgatest::rlePack(pixels, int(p.kind.pixelBytes()), p.width, true);
    return tgatest::tgaFile(h, p.map, pixels);
}

// A read through tgaimage_read_rows: every row handed over, with its y.
struct Rows {
    tgaimage_status status = TGAIMAGE_ERR_ARGUMENT;
    tgaimage_error error{};
    tgaimage_row_format format{};
    std::vector<Bytes> rows;
    std::vector<uint32_t> ys;
};

inline tgaimage_read_options readOptions(tgaimage_layout layout,
                                         tgaimage_order order = TGAIMAGE_ORDER_TOP_FIRST,
                                         tgaimage_alpha alpha = TGAIMAGE_ALPHA_AUTO)
{
    tgaimage_read_options o;
    tgaimage_read_options_init(&o);
    o.layout = layout;
    o.order = order;
    o.alpha = alpha;
    return o;
}

inline Rows readRows(tgaimage_file* file, const tgaimage_read_options& options)
{
    Rows r;
    if (tgaimage_get_row_format(file, &options, &r.format, &r.error) != TGAIMAGE_OK) {
        r.status = r.error.status;
        return r;
    }
    r.status = tgaimage_read_rows(
        file, &options,
        [](void* user, const uint8_t* row, uint32_t y) {
            Rows& rows = *static_cast<Rows*>(user);
            rows.rows.emplace_back(row, row + rows.format.row_bytes);
            rows.ys.push_back(y);
            return 0;
        },
        &r, &r.error);
    return r;
}

// The picture's y of each row a read gives, top row first or bottom first.
inline std::vector<uint32_t> places(uint32_t first, uint32_t count, bool bottomFirst)
{
    std::vector<uint32_t> ys;
    for (uint32_t k = 0; k < count; ++k)
        ys.push_back(bottomFirst ? first + count - 1 - k : first + k);
    return ys;
}

}  // namespace apifiles
