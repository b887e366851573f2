/*
 * Builds TGA files as byte vectors for tests, without touching the disk. The small helpers fill a
 * header and produce pixel, index or map bytes, and tgatest::tgaFile joins them into a file. The
 * list builders stack on each other: validFiles supplies the starting set, and headerExtremes
 * copies it and overwrites one header field per copy. The generators use no random source or
 * shared state, so a failing case can be rebuilt from its arguments.
 */
#include "hostile.h"

#include <cstring>

namespace hostile {

namespace {

HostileFile make(const std::string& name, HeaderFields fields, const Bytes& colorMap = {},
                 const std::string& imageId = "")
{
    // Rounds up, so a 15-bit pixel takes 2 bytes.
    const int bytesPerPixel = (fields.pixelDepth + 7) / 8;
    const size_t pixelCount = size_t(fields.width) * fields.height;
    // The seed mixes type and depth, so two kinds of file get different pixels: type 2 at 24 bits
    // gives 86, type 10 at 24 bits gives 334.
    const Bytes pixels = tgatest::patternPixels(
        pixelCount, bytesPerPixel, uint32_t(fields.imageType * 31 + fields.pixelDepth), true);
    const Bytes data =
        fields.imageType > 8 ? tgatest::rlePack(pixels, bytesPerPixel, fields.width, true) : pixels;
    return {name, tgatest::tgaFile(fields, colorMap, data, imageId)};
}

HeaderFields fieldsOf(uint8_t imageType, uint8_t depth, uint16_t width, uint16_t height,
                      uint8_t descriptor = 0)
{
    HeaderFields f;
    f.imageType = imageType;
    f.pixelDepth = depth;
    f.width = width;
    f.height = height;
    f.imageDescriptor = descriptor;
    return f;
}

// Entries are stored in whole bytes, so 15-bit entries take 2 each. The pattern wraps at 256: byte
// 36 is 253 and byte 37 is 4.
Bytes mapBytes(uint8_t entryBits, uint16_t entries)
{
    Bytes map(size_t((entryBits + 7) / 8) * entries);
    for (size_t i = 0; i < map.size(); ++i) map[i] = uint8_t(i * 7 + 1);
    return map;
}

// The pixel depth is fixed at 8 because pixels are one-byte indexes; entryBits describes only the
// map's entries.
HeaderFields mappedFields(uint8_t entryBits, uint16_t entries, uint16_t first, bool runLength,
                          uint16_t width, uint16_t height)
{
    HeaderFields f = fieldsOf(runLength ? 9 : 1, 8, width, height);
    f.colorMapType = 1;
    f.colorMapFirst = first;
    f.colorMapLength = entries;
    f.colorMapEntrySize = entryBits;
    return f;
}

// TGA stores 16-bit fields low byte first: 32768 becomes 00 80. The caller must make sure that at
// + 1 is inside the file.
void put16(Bytes& file, size_t at, uint16_t value)
{
    file[at] = uint8_t(value);
    file[at + 1] = uint8_t(value >> 8);
}

}  // namespace

std::vector<HostileFile> validFiles()
{
    // In the descriptors, 0x20 puts the first row at the top, 0x10 runs pixels right to left, and
    // the low four bits count alpha bits: 0x28 is top-left with 8 alpha bits.
    std::vector<HostileFile> files = {
        make("raw 24-bit with an image ID", fieldsOf(2, 24, 5, 3), {}, "hostile"),
        make("raw 32-bit top-left", fieldsOf(2, 32, 5, 3, 0x28)),
        make("raw 16-bit", fieldsOf(2, 16, 5, 3)),
        make("raw 15-bit top-right", fieldsOf(2, 15, 5, 3, 0x30)),
        make("raw 8-bit true-color", fieldsOf(2, 8, 5, 3)),
        make("raw 8-bit gray", fieldsOf(3, 8, 5, 3)),
        make("raw 16-bit gray", fieldsOf(3, 16, 5, 3)),
        make("run-length 24-bit", fieldsOf(10, 24, 5, 3)),
        make("run-length 32-bit top-left", fieldsOf(10, 32, 5, 3, 0x28)),
        make("run-length 16-bit", fieldsOf(10, 16, 5, 3)),
        make("run-length 8-bit gray", fieldsOf(11, 8, 5, 3)),
        make("run-length 24-bit, packets across rows", fieldsOf(10, 24, 130, 3)),
    };
    for (const uint8_t entryBits : {uint8_t{16}, uint8_t{24}, uint8_t{32}}) {
        for (const bool runLength : {false, true}) {
            files.push_back({std::string(runLength ? "run-length" : "raw") + " mapped, " +
                                 std::to_string(entryBits) + "-bit entries",
                             mappedFile(entryBits, 16, 0, runLength, 5, 3)});
        }
    }
    return files;
}

std::vector<HostileFile> headerExtremes()
{
    // Offsets and widths of the header fields, with their extreme values.
    struct Field {
        const char* name;
        size_t offset;
        // True for two-byte fields. Values of the other fields must stay within 255, since they
        // are cast to one byte.
        bool wide;
        std::vector<uint16_t> values;
    };
    const Field fields[] = {
        {"idLength", 0, false, {0, 1, 254, 255}},
        {"colorMapType", 1, false, {0, 1, 2, 255}},
        {"imageType", 2, false, {0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 128, 255}},
        {"colorMapFirst", 3, true, {0, 1, 255, 256, 65534, 65535}},
        {"colorMapLength", 5, true, {0, 1, 255, 256, 257, 341, 342, 512, 513, 65535}},
        {"colorMapEntrySize", 7, false, {0, 1, 7, 8, 9, 15, 16, 24, 25, 32, 33, 255}},
        {"xOrigin", 8, true, {65535}},
        {"yOrigin", 10, true, {65535}},
        {"width", 12, true, {0, 1, 127, 128, 129, 32767, 32768, 65535}},
        {"height", 14, true, {0, 1, 65535}},
        {"pixelDepth", 16, false, {0, 1, 7, 8, 9, 15, 16, 17, 24, 25, 32, 33, 64, 255}},
        {"imageDescriptor", 17, false, {0x00, 0x0F, 0x10, 0x20, 0x30, 0xC0, 0xFF}},
    };
    std::vector<HostileFile> out;
    // 18 valid files times 82 values give 1476 files. Some equal their source, where the value is
    // the one the field already had.
    for (const HostileFile& valid : validFiles()) {
        for (const Field& field : fields) {
            for (const uint16_t value : field.values) {
                HostileFile file{valid.name + ", " + field.name + " " + std::to_string(value),
                                 valid.bytes};
                if (field.wide)
                    put16(file.bytes, field.offset, value);
                else
                    file.bytes[field.offset] = uint8_t(value);
                out.push_back(std::move(file));
            }
        }
    }
    return out;
}

std::vector<HostileFile> truncations(const HostileFile& file)
{
    std::vector<HostileFile> out;
    // Stops before the full size, so the uncut file is not in the list; an empty file gives an
    // empty list.
    for (size_t size = 0; size < file.bytes.size(); ++size) {
        out.push_back({file.name + " cut to " + std::to_string(size) + " bytes",
                       Bytes(file.bytes.begin(), file.bytes.begin() + long(size))});
    }
    return out;
}

Bytes mappedFile(uint8_t entryBits, uint16_t entries, uint16_t first, bool runLength,
                 uint16_t width, uint16_t height)
{
    Bytes indexes(size_t(width) * height);
    // Indexes come in equal pairs (0, 0, 5, 5, 10, 10) to give the packer runs as well as changes.
    // They wrap at 256 and do not depend on entries or first.
    for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = uint8_t(i / 2 * 5);
    const Bytes data = runLength ? tgatest::rlePack(indexes, 1, width, true) : indexes;
    return tgatest::tgaFile(mappedFields(entryBits, entries, first, runLength, width, height),
                            mapBytes(entryBits, entries), data);
}

Bytes hugeHeader(uint8_t imageType, uint8_t depth, uint16_t width, uint16_t height,
                 size_t dataBytes)
{
    const bool mapped = imageType == 1 || imageType == 9;
    const HeaderFields fields = mapped ? mappedFields(24, 2, 0, imageType == 9, width, height)
                                       : fieldsOf(imageType, depth, width, height);
    // For mapped types the header says 8 bits whatever depth is; here depth only spaces the
    // packets, so type 9 needs a depth of 8 for the two to agree.
    const size_t bytesPerPixel = size_t((depth + 7) / 8);
    Bytes data;
    while (data.size() < dataBytes) {
        // 0xFF opens a run packet of 128 pixels, followed by one pixel value. At 24 bits it falls
        // on offsets 0, 4, 8; with dataBytes 6 the second packet ends after one of its three pixel
        // bytes.
        if (imageType > 8 && data.size() % (1 + bytesPerPixel) == 0)
            data.push_back(0xFF);
        else
            data.push_back(uint8_t(data.size() % 251));
    }
    return tgatest::tgaFile(fields, mapped ? mapBytes(24, 2) : Bytes{}, data);
}

// Depends only on its arguments, so a reader of the image can recompute the expected pixel instead
// of storing it. Unsigned arithmetic wraps, so large rows are well defined. Row 0, run 1 gives
// 0x5A5AC46D.
uint32_t runPixel(uint32_t row, uint32_t run)
{
    return (row * 2654435761u) ^ (run * 40503u) ^ 0x5A5A5A5Au;
}

Bytes runsOnlyFile(uint16_t width, uint16_t height, uint8_t depth)
{
    const HeaderFields fields = fieldsOf(depth == 8 ? 11 : 10, depth, width, height);
    // Rounds down, unlike make, so depth must be a multiple of 8.
    const size_t bytesPerPixel = depth / 8;
    // A remainder would be dropped: width 300 would give 2 runs, only 256 pixels per row.
    const size_t runs = width / 128;
    Bytes file = tgatest::headerBytes(fields);
    file.reserve(file.size() + size_t(height) * runs * (1 + bytesPerPixel));
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t run = 0; run < runs; ++run) {
            file.push_back(0xFF);
            const uint32_t pixel = runPixel(row, run);
            // Low byte first, keeping only as many bytes as the depth holds: 0x5A5AC46D at 24 bits
            // is stored as 6D C4 5A.
            for (size_t b = 0; b < bytesPerPixel; ++b) file.push_back(uint8_t(pixel >> (8 * b)));
        }
    }
    return file;
}

}  // namespace hostile
