#include "TgaColorMap.h"

#include "Tessoral.h"
#include "TgaFormat.h"

namespace {

constexpr uint32_t kPaletteEntries = 256;
constexpr uint32_t kMapBufferBytes = 1024;

// Byte i is i with its bits in reverse order. extractBits hands back a field
// with its lowest bit on top; this table turns that into the field's value
// scaled to 8 bits (shifted up, low bits zero) in one look-up.
struct BitReverseTable {
    uint8_t entry[256];
};

constexpr BitReverseTable makeBitReverseTable()
{
    BitReverseTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reversed = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if (i & (1u << bit)) reversed |= 0x80u >> bit;
        }
        table.entry[i] = static_cast<uint8_t>(reversed);
    }
    return table;
}

constexpr BitReverseTable bitReverseTable = makeBitReverseTable();

static_assert(bitReverseTable.entry[1] == 0x80 && bitReverseTable.entry[3] == 0xC0 &&
              bitReverseTable.entry[7] == 0xE0);

enum class ColorMapKind { mapped, trueColor, gray };

// validateTgaHeader lets no other image type through.
ColorMapKind colorMapKindOf(uint8_t imageType)
{
    switch (imageType) {
    case TGA_TYPE_COLOR_MAPPED:
    case TGA_TYPE_RLE_COLOR_MAPPED: return ColorMapKind::mapped;
    case TGA_TYPE_GRAY:
    case TGA_TYPE_RLE_GRAY: return ColorMapKind::gray;
    default: return ColorMapKind::trueColor;
    }
}

// Stored entries `first` to count - 1 of `map` into the same palette indexes.
// Entries below `first` are in the file but give no color.
void decodeStoredMap(const uint8_t* map, uint32_t first, uint32_t count, uint32_t entryBits,
                     uint32_t entryBytes, uint8_t (*palette)[4])
{
    uint32_t channelBits = entryBits / 3;
    if (channelBits > 8) channelBits = 8;
    for (uint32_t i = first; i < count; ++i) {
        const uint8_t* entry = map + i * entryBytes;
        uint8_t* color = palette[i];
        if (channelBits == 8) {
            color[0] = entry[0];
            color[1] = entry[1];
            color[2] = entry[2];
            // Only a 4-byte entry has a fourth byte to give; wider entries
            // carry deeper channels that the palette cannot hold.
            if (entryBytes == 4) color[3] = entry[3];
        } else {
            // The entry is a little-endian number: blue in the lowest field,
            // then green, then red; any bits above (bit 15 of a 16-bit entry)
            // are dropped.
            color[0] = bitReverseTable.entry[extractBits(entry, 0, channelBits)];
            color[1] = bitReverseTable.entry[extractBits(entry, channelBits, channelBits)];
            color[2] = bitReverseTable.entry[extractBits(entry, 2 * channelBits, channelBits)];
        }
    }
}

}  // namespace

FltStatus loadColorMap(int64_t file, const TgaHeader& header, FltBitmap* bitmap,
                       uint32_t* colorMapBytes, int32_t* fileBytesPerPixel)
{
    // The header is packed: take every field by value.
    const uint32_t colorMapType = header.colorMapType;
    const uint32_t colorMapFirst = header.colorMapFirst;
    const uint32_t colorMapLength = header.colorMapLength;
    const uint32_t entryBits = header.colorMapEntrySize;
    const uint32_t pixelDepth = header.pixelDepth;
    const ColorMapKind kind = colorMapKindOf(header.imageType);

    uint8_t palette[kPaletteEntries][4];
    KernelMemSet(palette, 0, sizeof palette);

    const uint32_t entryBytes = (entryBits + 7) / 8;
    uint32_t count = colorMapLength;
    // At most 32 × 65535: no overflow in 32 bits.
    uint32_t mapBytes = entryBytes * count;

    if (colorMapType == 0) {
        // No map in the file, whatever the length field says; the length still
        // becomes the color count of a deep true-color image.
        mapBytes = 0;
    } else if (count > 0 && pixelDepth <= 8) {
        // Checked before anything is read, so an oversized map costs no I/O.
        if (mapBytes > kMapBufferBytes || count > kPaletteEntries) return FLT_ERR_FORMAT;
        uint8_t map[kMapBufferBytes];
        if (KernelFileRead(file, map, mapBytes) != mapBytes) return FLT_ERR_READ;
        decodeStoredMap(map, colorMapFirst, count, entryBits, entryBytes, palette);
    } else if (count > 0) {
        // Deep pixels carry their own colors: the map is only stepped over, so
        // its size is never held against the buffer.
        KernelFileSeek(file, static_cast<int64_t>(mapBytes), KERNEL_SEEK_CURRENT);
    }

    const int32_t bytesPerPixel = static_cast<int32_t>((pixelDepth + 7) / 8);

    // Gray and shallow true-color pixels are levels, so they get a ramp even
    // when the file stored a map; a loaded 32-bit map keeps its fourth bytes.
    if (kind == ColorMapKind::gray || (kind == ColorMapKind::trueColor && bytesPerPixel <= 1)) {
        for (uint32_t i = 0; i < kPaletteEntries; ++i) {
            const uint8_t level = static_cast<uint8_t>(i);
            palette[i][0] = level;
            palette[i][1] = level;
            palette[i][2] = level;
        }
        count = kPaletteEntries;
    }

    // Past every failure point: from here on the bitmap is written.
    *colorMapBytes = mapBytes;
    *fileBytesPerPixel = bytesPerPixel;
    bitmap->colorCount = static_cast<int32_t>(count);
    if (count == 0) return FLT_SUCCESS;
    if (count > kPaletteEntries) {
        count = kPaletteEntries;
        bitmap->colorCount = static_cast<int32_t>(count);
    }
    if (pixelDepth <= 8) KernelSetBitmapPalette(bitmap, palette, static_cast<int32_t>(count));
    return FLT_SUCCESS;
}

uint8_t extractBits(const uint8_t* bytes, uint32_t bitOffset, uint32_t bitCount)
{
    while (bitOffset >= 8) {
        bitOffset -= 8;
        ++bytes;
    }
    uint32_t result = 0;
    for (uint32_t taken = 0; taken < bitCount; ++taken) {
        result = (result << 1) | ((*bytes >> bitOffset) & 1u);
        if (++bitOffset == 8) {
            bitOffset = 0;
            ++bytes;
        }
    }
    return static_cast<uint8_t>(result);
}
