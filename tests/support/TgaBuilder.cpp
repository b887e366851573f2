#include "TgaBuilder.h"

#include <algorithm>

namespace tgatest {

namespace {
void put16(Bytes& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
}  // namespace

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

void appendBytes(Bytes& out, const Bytes& more)
{
    out.insert(out.end(), more.begin(), more.end());
}

Bytes tgaFile(HeaderFields fields, const Bytes& colorMap, const Bytes& pixelData,
              const std::string& imageId)
{
    if (!imageId.empty()) fields.idLength = static_cast<uint8_t>(imageId.size());
    Bytes out = headerBytes(fields);
    out.insert(out.end(), imageId.begin(), imageId.end());
    appendBytes(out, colorMap);
    appendBytes(out, pixelData);
    return out;
}

Bytes rlePack(const Bytes& pixels, int bpp, int width, bool acrossRows)
{
    Bytes out;
    const size_t count = pixels.size() / bpp;
    const size_t span = acrossRows || width <= 0 ? count : static_cast<size_t>(width);
    auto same = [&](size_t a, size_t b) {
        return std::equal(pixels.begin() + a * bpp, pixels.begin() + (a + 1) * bpp,
                          pixels.begin() + b * bpp);
    };
    for (size_t start = 0; start < count; start += span) {
        const size_t end = std::min(count, start + span);
        size_t i = start;
        while (i < end) {
            size_t run = 1;
            while (i + run < end && run < 128 && same(i, i + run)) ++run;
            if (run >= 2) {
                out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
                out.insert(out.end(), pixels.begin() + i * bpp, pixels.begin() + (i + 1) * bpp);
                i += run;
                continue;
            }
            size_t raw = 1;
            while (i + raw < end && raw < 128 && !(i + raw + 1 < end && same(i + raw, i + raw + 1)))
                ++raw;
            out.push_back(static_cast<uint8_t>(raw - 1));
            out.insert(out.end(), pixels.begin() + i * bpp, pixels.begin() + (i + raw) * bpp);
            i += raw;
        }
    }
    return out;
}

Bytes patternPixels(size_t pixelCount, int bpp, uint32_t seed, bool runny)
{
    Bytes out;
    out.reserve(pixelCount * bpp);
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
        if (runny && next() % 3 == 0) repeat = 1 + next() % 300;
        for (size_t r = 0; r < repeat && i < pixelCount; ++r, ++i) appendBytes(out, pixel);
    }
    return out;
}

}  // namespace tgatest
