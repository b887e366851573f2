/*
 * Decodes a TGA file into rows of bytes exactly as the file stores them, in file order and without
 * converting pixels. Uncompressed rows are cut straight out of the file; for run-length data
 * walkPixels first finds where each pixel's bytes lie, and referenceDecode then copies them row by
 * row. Only whole rows are returned, so a file cut short yields fewer.
 */
#include "ReferenceTga.h"

#include "TgaBuilder.h"

namespace tgatest {

PixelWalk walkPixels(const uint8_t* stream, size_t size, size_t bytesPerPixel, size_t maxPixels)
{
    PixelWalk walk;
    size_t at = 0;
    while (walk.pixelAt.size() < maxPixels && at < size) {
        const uint8_t header = stream[at];
        const bool isRun = (header & 0x80) != 0;
        // The low seven bits hold the count less one: 0x83 is a run of 4 pixels, 0x03 is 4
        // separate ones.
        const size_t count = (header & 0x7Fu) + 1;
        const size_t data = at + 1;
        const size_t carried = isRun ? bytesPerPixel : count * bytesPerPixel;
        // Marks the end of the packet as its header declares it, which may lie beyond size when
        // the data is cut short.
        walk.end = data + carried;
        size_t taken = 0;
        for (; taken < count && walk.pixelAt.size() < maxPixels; ++taken) {
            // Each pixel of a run gets the same offset. With 2-byte pixels, a run of 3 at offset 0
            // gives 1, 1, 1; three separate pixels give 1, 3, 5.
            const size_t pixel = isRun ? data : data + taken * bytesPerPixel;
            if (pixel + bytesPerPixel > size) break;
            walk.pixelAt.push_back(pixel);
        }
        // Reached when the data runs out, and also when maxPixels falls inside a packet.
        if (taken < count) {
            walk.endsOnPacket = false;
            break;
        }
        at = walk.end;
    }
    return walk;
}

ReferenceImage referenceDecode(const std::vector<uint8_t>& file)
{
    ReferenceImage image;
    if (file.size() < 18) return image;
    image.headerOk = true;
    const HeaderFields h = parseHeader(file);
    int mapType = h.colorMapType;
    image.imageType = h.imageType;
    image.width = h.width;
    image.height = h.height;
    image.depth = h.pixelDepth;
    image.bytesPerPixel = (image.depth + 7) / 8;
    image.runLength = image.imageType > 8;
    const bool mapped = image.imageType == 1 || image.imageType == 9;
    // A mapped image that declares no map but gives a map length is treated as having one, which
    // moves the pixel offset.
    if (mapped && mapType == 0 && h.colorMapLength != 0) mapType = 1;
    // Entry sizes round up to whole bytes: 256 entries of 15 bits take 512 bytes.
    const size_t mapBytes =
        mapType == 1 ? size_t((h.colorMapEntrySize + 7) / 8) * h.colorMapLength : 0;
    image.pixelOffset = 18 + h.idLength + mapBytes;

    const size_t bpp = size_t(image.bytesPerPixel);
    const size_t width = size_t(image.width);
    const size_t rowBytes = width * bpp;
    size_t at = image.pixelOffset;
    if (!image.runLength) {
        for (int r = 0; r < image.height; ++r) {
            if (at + rowBytes > file.size()) break;
            image.rows.emplace_back(file.begin() + long(at), file.begin() + long(at + rowBytes));
            at += rowBytes;
        }
        return image;
    }
    // One stream for the whole image: packets may run on into the next row.
    // Rows are counted in pixels: pixels of no bytes still take their headers.
    const size_t pixels = width * size_t(image.height);
    const uint8_t* stream = at < file.size() ? file.data() + at : nullptr;
    const size_t streamBytes = at < file.size() ? file.size() - at : 0;
    const PixelWalk walk = walkPixels(stream, streamBytes, bpp, pixels);
    // Division drops an unfinished last row: 10 pixels at width 4 make 2 rows. Width 0 is split
    // off to avoid dividing by zero and gives every row, each empty.
    const size_t whole = width == 0 ? size_t(image.height) : walk.pixelAt.size() / width;
    for (size_t r = 0; r < whole; ++r) {
        std::vector<uint8_t> row;
        row.reserve(rowBytes);
        for (size_t i = 0; i < width; ++i) {
            const uint8_t* pixel = stream + walk.pixelAt[r * width + i];
            row.insert(row.end(), pixel, pixel + bpp);
        }
        image.rows.push_back(std::move(row));
    }
    return image;
}

}  // namespace tgatest
