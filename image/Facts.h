// What the library knows of a TGA file before it reads a pixel: the public
// facts record and the parts of it whose size the file decides, read from
// the header, the image ID, the footer and what the footer points at; and
// the rules that the rest of the library asks of them (kind, origin, depth,
// alpha). Nothing is sized by the file beyond what the file holds.
#pragma once

#include <cstdint>
#include <vector>

#include "Filter.h"
#include "Sources.h"
#include "TgaFormat.h"
#include "tgaimage.h"

struct TgaFacts {
    tgaimage_facts record{};
    std::vector<tgaimage_developer_tag> developerTags;
    std::vector<uint8_t> stampPixels;      // empty when the file holds no whole stamp
    std::vector<uint8_t> colorCorrection;  // kTgaColorCorrectionBytes, or empty
};

// Reads the facts of source, then asks the filter's fltInfo about the same
// bytes and decides whether the library decodes them (record.decodable,
// record.problem). Never fails: what the file lacks stays unset.
void readFacts(const FilterBinding& filter, const ByteSource& source, TgaFacts& facts);

// The kind an image type names.
tgaimage_kind kindOfType(uint8_t imageType);

inline bool topOrigin(const tgaimage_facts& f)
{
    return (f.descriptor & TGA_DESCRIPTOR_TOP_DOWN) != 0;
}
inline bool rightOrigin(const tgaimage_facts& f)
{
    return (f.descriptor & TGA_DESCRIPTOR_RIGHT_TO_LEFT) != 0;
}
// Bytes of one stored pixel, and of one stored row.
inline uint32_t storedPixelBytes(const tgaimage_facts& f)
{
    return (f.pixel_depth + 7u) / 8u;
}
inline size_t storedRowBytes(const tgaimage_facts& f)
{
    return size_t(f.width) * storedPixelBytes(f);
}
// Pixels that are gray levels: gray images, and 8-bit true-color ones (which
// hold nothing but a level).
inline bool grayPixels(const tgaimage_facts& f)
{
    return f.kind == TGAIMAGE_KIND_GRAY ||
           (f.kind == TGAIMAGE_KIND_TRUE_COLOR && f.pixel_depth == 8);
}

// The one depth rule: whether the library converts pixels of this kind and
// depth (8-bit indexes; 8, 15, 16, 24 and 32-bit true-color; 8 and 16-bit
// gray). The filter's load hands over rows of any depth as stored.
bool convertsPixels(const tgaimage_facts& f);

// Whether a decode under this alpha rule carries alpha, and whether its
// alpha is premultiplied and undone.
bool alphaInEffect(const tgaimage_facts& f, tgaimage_alpha mode);
bool premultipliedInEffect(const tgaimage_facts& f, tgaimage_alpha mode);

// The offset of the pixel data and the bytes of the stored color map, as the
// filter places them.
uint64_t colorMapBytes(const tgaimage_facts& f);
