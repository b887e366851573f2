// Color maps and palettes: loadColorMap driven directly on a file served by the
// kernel double, positioned where the load driver leaves it, and extractBits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FltHost.h"
#include "KernelDouble.h"
#include "Tessoral.h"
#include "TgaBuilder.h"
#include "TgaColorMap.h"
#include "TgaHeader.h"

using tgatest::Bytes;
using tgatest::HeaderFields;

namespace {

const std::string kImageId = "id!";  // puts the map at byte 21, not 18
constexpr int64_t kMapStart = 18 + 3;
const Bytes kPixels(16, 0xEE);

struct MapRun {
    FltStatus status = 0;
    FltBitmap bitmap{};
    FltBitmap before{};
    uint32_t colorMapBytes = 0xDEAD;
    int32_t fileBytesPerPixel = -99;
    int64_t positionAfter = 0;
    std::vector<kd::Call> calls;  // the kernel calls that loadColorMap made
};

// Opens `file`, moves it past header and image ID as the load driver does, and
// runs loadColorMap on the file's header as validateTgaHeader leaves it. With
// deliver >= 0 the first read (the map's) moves at most that many bytes.
MapRun runColorMap(const Bytes& file, int deliver = -1)
{
    kd::reset();
    kd::addFile("map.tga", file);
    if (deliver >= 0) kd::failRead(1, static_cast<uint32_t>(deliver));
    MapRun run;
    std::memset(&run.before, 0x5A, sizeof run.before);
    run.bitmap = run.before;

    TgaHeader header;
    std::memcpy(&header, file.data(), sizeof header);
    EXPECT_EQ(validateTgaHeader(header), FLT_SUCCESS);

    const int64_t handle = KernelFileOpen("map.tga", KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ);
    KernelFileSeek(handle, kMapStart, KERNEL_SEEK_SET);
    const size_t callsBefore = kd::log().size();
    run.status =
        loadColorMap(handle, header, &run.bitmap, &run.colorMapBytes, &run.fileBytesPerPixel);
    const std::vector<kd::Call> all = kd::log();
    run.calls.assign(all.begin() + static_cast<std::ptrdiff_t>(callsBefore), all.end());
    run.positionAfter = KernelFileSeek(handle, 0, KERNEL_SEEK_CURRENT);
    KernelFileClose(handle);
    EXPECT_TRUE(kd::problemsAtEnd().empty());
    EXPECT_EQ(kd::counts().allocs, 0);
    return run;
}

std::vector<kd::Call> callsOf(const MapRun& run, const std::string& op)
{
    std::vector<kd::Call> out;
    for (const kd::Call& call : run.calls) {
        if (call.op == op) out.push_back(call);
    }
    return out;
}

enum class Palette { none, stored, grayRamp };

struct MapCase {
    const char* name;
    uint8_t imageType;
    uint8_t colorMapType;
    uint16_t colorMapFirst;
    uint16_t colorMapLength;
    uint8_t colorMapEntrySize;
    uint8_t pixelDepth;
    FltStatus status;
    uint32_t colorMapBytes;  // on success; also the bytes read or stepped over
    int32_t fileBytesPerPixel;
    int32_t colorCount;
    int readBytes;  // -1: no read
    int seekBytes;  // -1: no step
    Palette palette;
    int paletteCount;
};

// The palette that a row should leave, worked out from the stored bytes.
void expectPalette(const MapCase& c, const Bytes& map, const FltBitmap& bitmap)
{
    const int entryBytes = (c.colorMapEntrySize + 7) / 8;
    const bool mapLoaded = c.readBytes >= 0;
    for (int i = 0; i < c.paletteCount; ++i) {
        uint8_t want[4] = {0, 0, 0, 0};
        const bool fromMap = mapLoaded && i >= c.colorMapFirst && i < c.colorMapLength;
        if (fromMap) {
            const uint8_t* entry = map.data() + i * entryBytes;
            if (c.palette == Palette::stored) std::memcpy(want, entry, 3);
            if (entryBytes == 4) want[3] = entry[3];
        }
        if (c.palette == Palette::grayRamp) want[0] = want[1] = want[2] = static_cast<uint8_t>(i);
        ASSERT_EQ(0, std::memcmp(bitmap.palette[i], want, 4)) << "palette entry " << i;
    }
}

class LoadColorMapTable : public ::testing::TestWithParam<MapCase> {};

TEST_P(LoadColorMapTable, PaletteCountsAndFileUse)
{
    const MapCase& c = GetParam();
    HeaderFields fields;
    fields.imageType = c.imageType;
    fields.colorMapType = c.colorMapType;
    fields.colorMapFirst = c.colorMapFirst;
    fields.colorMapLength = c.colorMapLength;
    fields.colorMapEntrySize = c.colorMapEntrySize;
    fields.pixelDepth = c.pixelDepth;
    // The file always holds colorMapLength entries, so that a refused map is
    // refused for its size and not for a short file, and a map that should be
    // ignored has bytes there to be wrongly taken.
    const size_t storedBytes = size_t{c.colorMapLength} * ((c.colorMapEntrySize + 7) / 8);
    const Bytes map = tgatest::patternPixels(storedBytes, 1, c.colorMapLength + 7u, false);
    const MapRun run = runColorMap(tgatest::tgaFile(fields, map, kPixels, kImageId));

    ASSERT_EQ(run.status, c.status);
    const std::vector<kd::Call> reads = callsOf(run, "read");
    const std::vector<kd::Call> seeks = callsOf(run, "seek");
    const std::vector<kd::Call> palettes = callsOf(run, "palette");
    if (c.readBytes >= 0) {
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].a, static_cast<uint64_t>(c.readBytes));
        EXPECT_EQ(reads[0].b, static_cast<uint64_t>(c.readBytes));
    } else {
        EXPECT_TRUE(reads.empty());
    }
    if (c.seekBytes >= 0) {
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(seeks[0].a, static_cast<uint64_t>(c.seekBytes));
        EXPECT_EQ(seeks[0].b, static_cast<uint64_t>(KERNEL_SEEK_CURRENT));
    } else {
        EXPECT_TRUE(seeks.empty());
    }
    const int moved = c.readBytes >= 0 ? c.readBytes : (c.seekBytes >= 0 ? c.seekBytes : 0);
    EXPECT_EQ(run.positionAfter, kMapStart + moved);

    if (c.status != FLT_SUCCESS) {
        EXPECT_EQ(0, std::memcmp(&run.bitmap, &run.before, sizeof run.bitmap));
        return;
    }
    EXPECT_EQ(run.colorMapBytes, c.colorMapBytes);
    EXPECT_EQ(run.fileBytesPerPixel, c.fileBytesPerPixel);
    EXPECT_EQ(run.bitmap.colorCount, c.colorCount);
    if (c.palette == Palette::none) {
        EXPECT_TRUE(palettes.empty());
        EXPECT_EQ(run.bitmap.paletteEntries, run.before.paletteEntries);
        EXPECT_EQ(0,
                  std::memcmp(run.bitmap.palette, run.before.palette, sizeof run.bitmap.palette));
        return;
    }
    ASSERT_EQ(palettes.size(), 1u);
    EXPECT_EQ(palettes[0].a, static_cast<uint64_t>(c.paletteCount));
    EXPECT_EQ(run.bitmap.paletteEntries, c.paletteCount);
    expectPalette(c, map, run.bitmap);
}

using P = Palette;
// name, type, mapType, first, length, entry bits, depth,
// status, colorMapBytes, bytes/pixel, colorCount, read, step, palette, palette count
const MapCase kMapCases[] = {
    {"Mapped256x24", 1, 1, 0, 256, 24, 8, FLT_SUCCESS, 768, 1, 256, 768, -1, P::stored, 256},
    {"Mapped256x32Fills1024", 1, 1, 0, 256, 32, 8, FLT_SUCCESS, 1024, 1, 256, 1024, -1, P::stored,
     256},
    {"MappedRunLength16x24", 9, 1, 0, 16, 24, 8, FLT_SUCCESS, 48, 1, 16, 48, -1, P::stored, 16},
    {"MappedTypeZeroWithLength", 1, 0, 0, 20, 24, 8, FLT_SUCCESS, 60, 1, 20, 60, -1, P::stored, 20},
    {"Mapped48BitEntriesLoseDepth", 1, 1, 0, 100, 48, 8, FLT_SUCCESS, 600, 1, 100, 600, -1,
     P::stored, 100},
    {"MappedEmptyMap", 1, 1, 0, 0, 24, 8, FLT_SUCCESS, 0, 1, 0, -1, -1, P::none, 0},
    {"Mapped257Entries", 1, 1, 0, 257, 24, 8, FLT_ERR_FORMAT, 0, 0, 0, -1, -1, P::none, 0},
    {"Mapped200x48Over1024", 1, 1, 0, 200, 48, 8, FLT_ERR_FORMAT, 0, 0, 0, -1, -1, P::none, 0},
    {"MappedFirst16", 1, 1, 16, 240, 24, 8, FLT_SUCCESS, 720, 1, 240, 720, -1, P::stored, 240},
    {"MappedFirstBeyondCount", 1, 1, 300, 72, 24, 8, FLT_SUCCESS, 216, 1, 72, 216, -1, P::stored,
     72},
    {"TrueColor24Steps300", 2, 1, 0, 300, 24, 24, FLT_SUCCESS, 900, 3, 256, -1, 900, P::none, 0},
    {"TrueColor32Steps16BitMap", 10, 1, 0, 5, 16, 32, FLT_SUCCESS, 10, 4, 5, -1, 10, P::none, 0},
    {"TrueColorNoMapTypeLength5", 2, 0, 0, 5, 24, 24, FLT_SUCCESS, 0, 3, 5, -1, -1, P::none, 0},
    {"TrueColor8NoMap", 2, 0, 0, 0, 0, 8, FLT_SUCCESS, 0, 1, 256, -1, -1, P::grayRamp, 256},
    {"TrueColor8MapReplaced", 10, 1, 0, 10, 24, 8, FLT_SUCCESS, 30, 1, 256, 30, -1, P::grayRamp,
     256},
    {"Gray8NoMap", 3, 0, 0, 0, 0, 8, FLT_SUCCESS, 0, 1, 256, -1, -1, P::grayRamp, 256},
    {"Gray8MapReplaced", 3, 1, 0, 10, 24, 8, FLT_SUCCESS, 30, 1, 256, 30, -1, P::grayRamp, 256},
    {"Gray8Map300", 11, 1, 0, 300, 24, 8, FLT_ERR_FORMAT, 0, 0, 0, -1, -1, P::none, 0},
    {"Gray8Map32KeepsFourthBytes", 3, 1, 2, 10, 32, 8, FLT_SUCCESS, 40, 1, 256, 40, -1, P::grayRamp,
     256},
    {"Gray16NoMap", 3, 0, 0, 0, 0, 16, FLT_SUCCESS, 0, 2, 256, -1, -1, P::none, 0},
    {"Gray16MapStepped", 11, 1, 0, 4, 24, 16, FLT_SUCCESS, 12, 2, 256, -1, 12, P::none, 0},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LoadColorMapTable, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase>& test) {
                             return std::string(test.param.name);
                         });

// Entries narrower than 24 bits: three little-endian fields of entrySize / 3
// bits, each scaled up to 8 bits; bits above the third field are dropped.
TEST(LoadColorMap, NarrowEntriesSplitIntoScaledChannels)
{
    struct Narrow {
        uint8_t entryBits;
        Bytes entry;
        uint8_t blue, green, red;
    };
    const Narrow cases[] = {
        {16, {0xFF, 0x7F}, 0xF8, 0xF8, 0xF8},
        {16, {0x00, 0x80}, 0x00, 0x00, 0x00},
        {15, {0xFF, 0x7F}, 0xF8, 0xF8, 0xF8},
        {16, {0xA3, 0x24}, 0x18, 0x28, 0x48},  // blue 3, green 5, red 9
        {12, {0xBC, 0x0A}, 0xC0, 0xB0, 0xA0},  // four bits a channel
        {8, {0xE4}, 0x00, 0x40, 0x80},         // two bits a channel
        {8, {0x1B}, 0xC0, 0x80, 0x40},
        {8, {0xC0}, 0x00, 0x00, 0x00},
    };
    for (const Narrow& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << int{c.entryBits} << "-bit entry " << ::testing::PrintToString(c.entry));
        HeaderFields fields;
        fields.imageType = 1;
        fields.colorMapType = 1;
        fields.colorMapLength = 1;
        fields.colorMapEntrySize = c.entryBits;
        fields.pixelDepth = 8;
        const MapRun run = runColorMap(tgatest::tgaFile(fields, c.entry, kPixels, kImageId));
        ASSERT_EQ(run.status, FLT_SUCCESS);
        EXPECT_EQ(run.colorMapBytes, c.entry.size());
        EXPECT_EQ(run.bitmap.colorCount, 1);
        EXPECT_EQ(run.bitmap.paletteEntries, 1);
        const uint8_t want[4] = {c.blue, c.green, c.red, 0};
        EXPECT_EQ(0, std::memcmp(run.bitmap.palette[0], want, 4))
            << ::testing::PrintToString(Bytes(run.bitmap.palette[0], run.bitmap.palette[0] + 4));
    }
}

// A map cut short by the end of the file, or by a read that delivers less:
// one read and no retry, the bitmap untouched, the file where the read left it.
TEST(LoadColorMap, ShortReadLeavesBitmapUntouched)
{
    HeaderFields fields;
    fields.imageType = 1;
    fields.colorMapType = 1;
    fields.colorMapLength = 256;
    fields.colorMapEntrySize = 24;
    fields.pixelDepth = 8;
    const Bytes map = tgatest::patternPixels(256, 3, 5, false);
    const Bytes cutMap(map.begin(), map.begin() + 700);

    struct Short {
        Bytes file;
        int deliver;
        uint64_t moved;
    };
    const Short cases[] = {
        {tgatest::tgaFile(fields, cutMap, {}, kImageId), -1, 700},
        {tgatest::tgaFile(fields, map, kPixels, kImageId), 767, 767},
        {tgatest::tgaFile(fields, map, kPixels, kImageId), 0, 0},
    };
    for (const Short& c : cases) {
        SCOPED_TRACE(::testing::Message() << "moved " << c.moved);
        const MapRun run = runColorMap(c.file, c.deliver);
        EXPECT_EQ(run.status, FLT_ERR_READ);
        const std::vector<kd::Call> reads = callsOf(run, "read");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].a, 768u);
        EXPECT_EQ(reads[0].b, c.moved);
        EXPECT_EQ(run.positionAfter, kMapStart + static_cast<int64_t>(c.moved));
        EXPECT_TRUE(callsOf(run, "palette").empty());
        EXPECT_EQ(0, std::memcmp(&run.bitmap, &run.before, sizeof run.bitmap));
    }
}

TEST(ExtractBits, TakesBitsLowestFirstIntoTheTop)
{
    struct Case {
        Bytes bytes;  // exactly the bytes the bits lie in, so a read beyond shows under ASan
        uint32_t offset, count;
        uint8_t want;
    };
    const Case cases[] = {
        {{0xB2}, 0, 8, 0x4D},  // a whole byte comes back reversed
        {{0xB2}, 0, 0, 0x00},        {{0x01}, 0, 1, 0x01},
        {{0x01}, 1, 1, 0x00},        {{0xA5}, 4, 4, 0x05},  // bits 4..7 = 0,1,0,1
        {{0xFF, 0x30}, 12, 3, 0x06},  // skips to the second byte: bits 4,5,6 = 1,1,0
        {{0x40, 0x02}, 6, 4, 0x09},   // across bytes: 1,0 then 0,1
        {{0x80}, 7, 1, 0x01},         // the last bit of the last byte
        {{0x1F}, 0, 5, 0x1F},        {{0x03}, 0, 5, 0x18},  // 00011 lowest first reads 11000
    };
    for (const Case& c : cases) {
        EXPECT_EQ(extractBits(c.bytes.data(), c.offset, c.count), c.want)
            << ::testing::PrintToString(c.bytes) << " offset " << c.offset << " count " << c.count;
    }
}

}  // namespace
