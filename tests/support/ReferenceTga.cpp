#include "ReferenceTga.h"

namespace tgatest {

ReferenceImage referenceDecode(const std::vector<uint8_t>& file)
{
    ReferenceImage image;
    if (file.size() < 18) return image;
    image.headerOk = true;
    auto u16 = [&](size_t at) { return file[at] | (file[at + 1] << 8); };
    const int idLength = file[0];
    int mapType = file[1];
    image.imageType = file[2];
    const int mapLength = u16(5);
    const int entryBits = file[7];
    image.width = u16(12);
    image.height = u16(14);
    image.depth = file[16];
    image.bytesPerPixel = (image.depth + 7) / 8;
    image.runLength = image.imageType > 8;
    const bool mapped = image.imageType == 1 || image.imageType == 9;
    if (mapped && mapType == 0 && mapLength != 0) mapType = 1;
    const size_t mapBytes = mapType == 1 ? size_t((entryBits + 7) / 8) * mapLength : 0;
    image.pixelOffset = 18 + idLength + mapBytes;

    const size_t rowBytes = size_t(image.width) * image.bytesPerPixel;
    size_t at = image.pixelOffset;
    if (!image.runLength) {
        for (int r = 0; r < image.height; ++r) {
            if (at + rowBytes > file.size()) break;
            image.rows.emplace_back(file.begin() + at, file.begin() + at + rowBytes);
            at += rowBytes;
        }
        return image;
    }
    // One stream for the whole image: packets may run on into the next row.
    std::vector<uint8_t> row;
    const size_t bpp = image.bytesPerPixel;
    size_t pending = 0;
    bool isRun = false;
    std::vector<uint8_t> runPixel(bpp);
    // Rows are counted in pixels, not bytes: pixels of no bytes still take
    // their packet headers.
    for (int r = 0; r < image.height; ++r) {
        row.clear();
        bool complete = true;
        for (int pixel = 0; pixel < image.width; ++pixel) {
            if (pending == 0) {
                if (at >= file.size()) { complete = false; break; }
                const uint8_t h = file[at++];
                isRun = h & 0x80;
                pending = (h & 0x7F) + 1;
                if (isRun) {
                    if (at + bpp > file.size()) { complete = false; break; }
                    runPixel.assign(file.begin() + at, file.begin() + at + bpp);
                    at += bpp;
                }
            }
            if (isRun) {
                row.insert(row.end(), runPixel.begin(), runPixel.end());
            } else {
                if (at + bpp > file.size()) { complete = false; break; }
                row.insert(row.end(), file.begin() + at, file.begin() + at + bpp);
                at += bpp;
            }
            --pending;
        }
        if (!complete) break;
        image.rows.push_back(row);
    }
    return image;
}

}  // namespace tgatest
