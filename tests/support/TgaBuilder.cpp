/*
 * Builds test files from header fields, map bytes and pixel bytes, and makes the pixel bytes too,
 * as patterns, stored rows or run-length packets. Whatever is written goes onto the end of a byte
 * vector, so the order of the appends is the file layout. rlePack only divides an image into rows
 * and leaves the packets to rlePackRow, whereas storeRows writes its own raw packets.
 */
#include "TgaBuilder.h"

#include <algorithm>
#include <cstring>

namespace tgatest {

namespace {
// Low byte first, whatever the machine's own order: 300 is 0x012C and goes out as 0x2C, 0x01.
void put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
}  // namespace

HeaderFields parseHeader(const Bytes& file)
{
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(file[at] | (file[at + 1] << 8)); };
    HeaderFields f;
    f.idLength = file[0];
    f.colorMapType = file[1];
    f.imageType = file[2];
    f.colorMapFirst = u16(3);
    f.colorMapLength = u16(5);
    f.colorMapEntrySize = file[7];
    f.xOrigin = u16(8);
    f.yOrigin = u16(10);
    f.width = u16(12);
    f.height = u16(14);
    f.pixelDepth = file[16];
    f.imageDescriptor = file[17];
    return f;
}

// The order of these appends is the format: seven single bytes and the 16-bit fields between them
// must come to 18 bytes, at the offsets parseHeader reads.
Bytes headerBytes(const HeaderFields& f)
{
    Bytes out;
    out.push_back(f.idLength);
    out.push_back(f.colorMapType);
    out.push_back(f.imageType);
    put16(out, f.colorMapFirst);
    put16(out, f.colorMapLength);
    out.push_back(f.colorMapEntrySize);
    put16(out, f.xOrigin);
    put16(out, f.yOrigin);
    put16(out, f.width);
    put16(out, f.height);
    out.push_back(f.pixelDepth);
    out.push_back(f.imageDescriptor);
    return out;
}

// The initializer goes by position, so it has to follow the declaration order of HeaderFields; a
// field added or moved there shifts the values here.
HeaderFields imageFields(uint8_t imageType, uint8_t pixelDepth, uint16_t width, uint16_t height,
                         uint8_t imageDescriptor)
{
    // No image ID, no color map, origin (0, 0).
    return HeaderFields{0, 0, imageType, 0, 0, 0, 0, 0, width, height, pixelDepth, imageDescriptor};
}

// Sets the fields alone. The image type stays as it was, and the map's bytes have to be handed to
// tgaFile separately.
HeaderFields withColorMap(HeaderFields fields, uint16_t length, uint8_t entrySize, uint16_t first)
{
    fields.colorMapType = 1;
    fields.colorMapFirst = first;
    fields.colorMapLength = length;
    fields.colorMapEntrySize = entrySize;
    return fields;
}

// The two vectors must be different objects, since insert may not take its range from the vector
// it is growing.
void appendBytes(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

Bytes tgaFile(HeaderFields fields, const Bytes& colorMap, const Bytes& pixelData,
              const std::string& imageId)
{
    // Without an ID the idLength given in fields stands, so a header can announce an ID that the
    // file lacks. The field is one byte, which limits a real ID to 255.
    if (!imageId.empty()) fields.idLength = static_cast<uint8_t>(imageId.size());
    Bytes out = headerBytes(fields);
    out.insert(out.end(), imageId.begin(), imageId.end());
    appendBytes(out, colorMap);
    appendBytes(out, pixelData);
    return out;
}

Bytes rlePackRow(const uint8_t* pixels, size_t pixelCount, size_t pixelBytes)
{
    Bytes out;
    auto same = [&](size_t a, size_t b) {
        return std::memcmp(pixels + a * pixelBytes, pixels + b * pixelBytes, pixelBytes) == 0;
    };
    auto put = [&](size_t i) {
        out.insert(out.end(), pixels + i * pixelBytes, pixels + (i + 1) * pixelBytes);
    };
    std::vector<size_t> literal;
    auto closeLiteral = [&] {
        // 130 waiting pixels become 0x7F with 128 pixels and 0x01 with 2. With nothing waiting it
        // writes nothing, so callers need not check.
        for (size_t from = 0; from < literal.size(); from += 128) {
            const size_t n = std::min<size_t>(128, literal.size() - from);
            out.push_back(static_cast<uint8_t>(n - 1));
            for (size_t k = 0; k < n; ++k) put(literal[from + k]);
        }
        literal.clear();
    };
    size_t i = 0;
    // Pixels A A B C C D come out as 0x81 A, 0x00 B, 0x81 C, 0x00 D. For A B C the last pixel
    // stands apart: 0x01 A B, then 0x00 C.
    while (i < pixelCount) {
        size_t group = 1;
        while (i + group < pixelCount && same(i, i + group)) ++group;
        if (group >= 2) {
            closeLiteral();
            for (size_t left = group; left > 0;) {
                const size_t n = std::min<size_t>(128, left);
                // A group of 129 gives 0xFF for 128 pixels and then 0x80, a run packet of one, not
                // a raw packet.
                out.push_back(static_cast<uint8_t>(0x80 | (n - 1)));
                put(i);
                left -= n;
            }
        } else if (i + 1 == pixelCount) {
            closeLiteral();
            out.push_back(0x00);
            put(i);
        } else {
            literal.push_back(i);
        }
        i += group;
    }
    closeLiteral();
    return out;
}

Bytes rlePack(const Bytes& pixels, int bpp, int width, bool acrossRows)
{
    const size_t pixelBytes = static_cast<size_t>(bpp);
    if (pixelBytes == 0) return {};
    const size_t count = pixels.size() / pixelBytes;
    // Ten pixels at width 4 are packed as 4, 4 and 2. A width of 0 or less falls back to the whole
    // image, because a span of 0 would never advance the loop.
    const size_t span = acrossRows || width <= 0 ? count : static_cast<size_t>(width);
    Bytes out;
    for (size_t start = 0; start < count; start += span) {
        const size_t n = std::min(span, count - start);
        appendBytes(out, rlePackRow(pixels.data() + start * pixelBytes, n, pixelBytes));
    }
    return out;
}

Bytes storeRows(const Bytes& topDown, int width, int height, int pixelBytes, uint8_t origin,
                bool runLength)
{
    const bool top = origin & 0x20, right = origin & 0x10;
    const size_t n = static_cast<size_t>(pixelBytes);
    Bytes out;
    for (int r = 0; r < height; ++r) {
        // In a 3 × 2 picture numbered 0 to 5 from the top left, origin 0x10 stores 5, 4, 3, 2, 1,
        // 0: bottom row first, each from the right.
        const size_t y = static_cast<size_t>(top ? r : height - 1 - r);
        for (int x0 = 0; x0 < width; x0 += 128) {
            const int count = std::min(128, width - x0);
            if (runLength) out.push_back(static_cast<uint8_t>(count - 1));
            for (int i = x0; i < x0 + count; ++i) {
                const size_t x = static_cast<size_t>(right ? width - 1 - i : i);
                const uint8_t* p = &topDown[(y * static_cast<size_t>(width) + x) * n];
                out.insert(out.end(), p, p + n);
            }
        }
    }
    return out;
}

Bytes patternPixels(size_t pixelCount, int bpp, uint32_t seed, bool runny)
{
    Bytes out;
    out.reserve(pixelCount * bpp);
    // The added 1 gives seed 0 a starting state of 1; from a state of 0 the shifts and xors below
    // would yield only zeros.
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    size_t i = 0;
    while (i < pixelCount) {
        Bytes pixel(bpp);
        for (auto& b : pixel) b = static_cast<uint8_t>(next());
        size_t repeat = 1;
        // A repeat can reach 300 pixels, beyond the 128 of one packet and across row ends, so
        // packers have to split it.
        if (runny && next() % 3 == 0) repeat = 1 + next() % 300;
        for (size_t r = 0; r < repeat && i < pixelCount; ++r, ++i) appendBytes(out, pixel);
    }
    return out;
}

}  // namespace tgatest
