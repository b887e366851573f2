/*
 * Opens a picture through the filter and makes one pass over its RGBA rows, feeding the hash, the
 * alpha range and a set of distinct colors. A failure to open or read returns early with read
 * still false.
 */
#include "Statistics.h"

#include <cstring>
#include <unordered_set>

#include "Messages.h"

PixelStatistics pixelStatistics(Filter filter, const std::string& path, tgaimage_alpha alpha)
{
    PixelStatistics s;
    const tgaimage::File file = openTga(filter, path, s.problem);
    if (!file) return s;
    tgaimage_file* opened = file.get();
    tgaimage_error error;
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = TGAIMAGE_LAYOUT_RGBA8;
    options.alpha = alpha;
    const uint32_t width = tgaimage_get_facts(opened)->width;
    std::unordered_set<uint32_t> colors;
    uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
    const tgaimage_status read = tgaimage::readRows(
        opened, options,
        [&](const uint8_t* row, uint32_t) {
            for (size_t i = 0; i < size_t(width) * 4; ++i)
                hash = (hash ^ row[i]) * 1099511628211ull;
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* p = row + size_t(x) * 4;
                if (p[3] < s.alphaMin) s.alphaMin = p[3];
                if (p[3] > s.alphaMax) s.alphaMax = p[3];
                if (!s.colorsCapped) {
                    uint32_t rgba;
                    // Byte order varies by machine, but only distinctness counts here.
                    std::memcpy(&rgba, p, 4);
                    colors.insert(rgba);
                    // Tested after the insert, so exactly 65536 colors are still counted exactly
                    // and the 65537th sets the cap. The swap gives the memory back, which clear()
                    // need not do.
                    if (colors.size() > kColorCap) {
                        s.colorsCapped = true;
                        std::unordered_set<uint32_t>().swap(colors);
                    }
                }
            }
            return true;
        },
        &error);
    // alphaMin and alphaMax may already reflect some rows here, so they mean nothing unless read
    // is true.
    if (read != TGAIMAGE_OK) {
        s.problem = error.message;
        return s;
    }
    s.read = true;
    s.colors = s.colorsCapped ? kColorCap : colors.size();
    s.hash = hash;
    return s;
}
