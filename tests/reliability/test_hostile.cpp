// Hostile files through fltInfo and fltLoad with the kernel double: every
// load is judged by checkLoad (statuses, rows against the reference reader,
// leaks, open files, memory), and the shapes that readers have got wrong
// before get their own expectations on top.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>

#include "KernelDouble.h"
#include "LoadCheck.h"
#include "hostile.h"

using hostile::Bytes;
using hostile::HostileFile;
using tgacheck::checkLoad;
using tgacheck::LoadOutcome;
using tgacheck::LoadParams;

namespace {

LoadParams whole(int32_t bitmapDepth = 32, int32_t readBufferSize = 4096)
{
    LoadParams p;
    p.bitmapDepth = bitmapDepth;
    p.readBufferSize = readBufferSize;
    return p;
}

LoadParams range(int32_t firstRow, int32_t rowCount)
{
    LoadParams p;
    p.wholeImage = false;
    p.firstRow = firstRow;
    p.rowCount = rowCount;
    return p;
}

// Loads with each request shape a host commonly sends; every invariant must hold.
int expectInvariants(const HostileFile& file)
{
    int loads = 0;
    for (const LoadParams& p : {whole(), whole(8, 1), whole(24, -1), range(1, 1)}) {
        const LoadOutcome out = checkLoad(file.bytes, p);
        EXPECT_TRUE(out.violations.empty()) << file.name << "\n"
                                            << tgacheck::describe(out.violations);
        ++loads;
    }
    return loads;
}

TEST(Hostile, ValidFilesLoadWholeWithEveryRequestShape)
{
    for (const HostileFile& file : hostile::validFiles()) {
        const LoadOutcome out = checkLoad(file.bytes, whole());
        EXPECT_EQ(out.loadStatus, FLT_SUCCESS) << file.name;
        EXPECT_EQ(out.rowsDelivered, 3u) << file.name;
        expectInvariants(file);
    }
}

TEST(Hostile, EveryHeaderFieldAtItsExtremes)
{
    const auto files = hostile::headerExtremes();
    int loads = 0;
    for (const HostileFile& file : files) loads += expectInvariants(file);
    std::cout << "[ hostile ] " << files.size() << " header-extreme files, " << loads << " loads\n";
    EXPECT_GT(files.size(), 1000u);
}

TEST(Hostile, FilesCutAtEveryByte)
{
    size_t cuts = 0;
    for (const HostileFile& valid : hostile::validFiles()) {
        for (const HostileFile& cut : hostile::truncations(valid)) {
            expectInvariants(cut);
            const LoadOutcome out = checkLoad(cut.bytes, whole());
            // The rows a cut file holds whole come through, then the load says why it stopped.
            EXPECT_NE(out.loadStatus, FLT_SUCCESS) << cut.name;
            if (cut.bytes.size() < 18) {
                EXPECT_EQ(out.infoStatus, FLT_FAILURE) << cut.name;
                EXPECT_EQ(out.loadStatus, FLT_ERR_READ) << cut.name;
            }
            ++cuts;
        }
    }
    std::cout << "[ hostile ] " << cuts << " truncated files\n";
}

// The stored map goes into a fixed 1024-byte buffer of at most 256 entries.
TEST(Hostile, ColorMapsAtAndJustPastTheLimits)
{
    struct Case {
        uint8_t entryBits;
        uint16_t entries;
        FltStatus status;
    };
    const Case cases[] = {
        {24, 256, FLT_SUCCESS},      {24, 257, FLT_ERR_FORMAT},  // 768 and 771 bytes
        {32, 256, FLT_SUCCESS},      {32, 257, FLT_ERR_FORMAT},  // exactly 1024 bytes, then 1028
        {16, 256, FLT_SUCCESS},      {16, 257, FLT_ERR_FORMAT},  // past 256 entries in 514 bytes
        {48, 170, FLT_SUCCESS},      {48, 171, FLT_ERR_FORMAT},  // 1020 bytes, then 1026
        {255, 32, FLT_SUCCESS},      {255, 33, FLT_ERR_FORMAT},  // 32-byte entries: 1024, then 1056
        {40, 204, FLT_SUCCESS},      {40, 205, FLT_ERR_FORMAT},  // 1020 bytes, then 1025
        {8, 256, FLT_SUCCESS},       {0, 256, FLT_SUCCESS},      // narrow and empty entries
        {24, 65535, FLT_ERR_FORMAT},
    };
    for (const Case& c : cases) {
        for (const bool runLength : {false, true}) {
            const Bytes file = hostile::mappedFile(c.entryBits, c.entries, 0, runLength);
            const std::string name =
                std::to_string(c.entryBits) + "-bit × " + std::to_string(c.entries);
            const LoadOutcome out = checkLoad(file, whole());
            EXPECT_TRUE(out.violations.empty()) << name << "\n"
                                                << tgacheck::describe(out.violations);
            EXPECT_EQ(out.loadStatus, c.status) << name;
            if (c.status != FLT_SUCCESS) {
                EXPECT_EQ(out.counts.palettes, 0) << name;  // refused before anything was stored
                continue;
            }
            EXPECT_EQ(out.bitmap.colorCount, c.entries) << name;
            if (c.entryBits >= 24) {
                // Map bytes are i × 7 + 1: entry 1 begins at byte entryBytes.
                const int entryBytes = (c.entryBits + 7) / 8;
                EXPECT_EQ(out.bitmap.palette[1][0], uint8_t(entryBytes * 7 + 1)) << name;
                EXPECT_EQ(out.bitmap.palette[1][3],
                          entryBytes == 4 ? uint8_t(3 * 7 + entryBytes * 7 + 1) : 0)
                    << name;
            }
        }
    }
    // A deep image steps over any map without a size test.
    hostile::HeaderFields deep;
    deep.colorMapType = 1;
    deep.colorMapLength = 300;
    deep.colorMapEntrySize = 24;
    const Bytes deepFile = tgatest::tgaFile(deep, Bytes(900, 0x77), {1, 2, 3});
    const LoadOutcome out = checkLoad(deepFile, whole());
    EXPECT_TRUE(out.violations.empty()) << tgacheck::describe(out.violations);
    EXPECT_EQ(out.loadStatus, FLT_SUCCESS);
    EXPECT_EQ(out.bitmap.colorCount, 256);
}

TEST(Hostile, ColorMapFirstBeyondTheMap)
{
    struct Case {
        uint16_t first, entries;
    };
    for (const Case c :
         {Case{300, 72}, Case{65535, 256}, Case{256, 256}, Case{255, 256}, Case{16, 240}}) {
        const Bytes file = hostile::mappedFile(24, c.entries, c.first, false);
        const std::string name =
            "first " + std::to_string(c.first) + " of " + std::to_string(c.entries);
        const LoadOutcome out = checkLoad(file, whole());
        EXPECT_TRUE(out.violations.empty()) << name << "\n" << tgacheck::describe(out.violations);
        ASSERT_EQ(out.loadStatus, FLT_SUCCESS) << name;
        EXPECT_EQ(out.bitmap.colorCount, c.entries) << name;
        EXPECT_EQ(out.bitmap.paletteEntries, c.entries) << name;
        // Entries below first stay zero; stored entry i fills palette index i.
        for (int i = 0; i < c.entries; ++i) {
            const uint8_t want = i < c.first ? 0 : uint8_t(3 * i * 7 + 1);
            ASSERT_EQ(out.bitmap.palette[i][0], want) << name << " entry " << i;
        }
    }
}

// Run-length files that end inside a packet: the rows that decode whole come
// through, the broken row does not, and the load says -7.
TEST(Hostile, PacketsCutByTheEndOfTheFile)
{
    hostile::HeaderFields f;
    f.imageType = 10;
    f.pixelDepth = 24;
    f.width = 4;
    f.height = 3;
    const Bytes row0 = {0x83, 1, 2, 3};                             // a run of the whole row
    const Bytes row1 = {0x03, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};  // a raw packet of the whole row
    auto file = [&](const Bytes& tail) {
        Bytes data = row0;
        tgatest::appendBytes(data, row1);
        tgatest::appendBytes(data, tail);
        return tgatest::tgaFile(f, {}, data);
    };
    struct Case {
        const char* name;
        Bytes tail;
        FltStatus status;
        size_t rows;
    };
    const Case cases[] = {
        {"a run header as the last byte", {0x83}, FLT_ERR_READ, 2},
        {"a run header and part of its pixel", {0x83, 9, 9}, FLT_ERR_READ, 2},
        {"a raw header as the last byte", {0x03}, FLT_ERR_READ, 2},
        {"a raw packet longer than what is left in the file",
         {0x03, 5, 5, 5, 6, 6, 6, 7},
         FLT_ERR_READ,
         2},
        {"a raw packet longer than the row, file complete",
         {0x7F, 5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8},
         FLT_SUCCESS,
         3},
        {"a run longer than the row and the image", {0xFF, 5, 5, 5}, FLT_SUCCESS, 3},
        {"a raw packet longer than the row, cut after the image's pixels",
         {0x7F, 5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9},
         FLT_SUCCESS,
         3},
        {"nothing after the second row", {}, FLT_ERR_READ, 2},
    };
    for (const Case& c : cases) {
        for (const int32_t buffer : {0, 1, 128, 4096}) {
            const LoadOutcome out = checkLoad(file(c.tail), whole(32, buffer));
            EXPECT_TRUE(out.violations.empty()) << c.name << "\n"
                                                << tgacheck::describe(out.violations);
            EXPECT_EQ(out.loadStatus, c.status) << c.name;
            EXPECT_EQ(out.rowsDelivered, c.rows) << c.name;
        }
    }
    // Raw files cut inside a row: whole rows only, then -7.
    hostile::HeaderFields raw = f;
    raw.imageType = 2;
    const Bytes rawFile = tgatest::tgaFile(raw, {}, Bytes(12 * 2 + 5, 0x42));
    const LoadOutcome out = checkLoad(rawFile, whole(32, 7));
    EXPECT_TRUE(out.violations.empty()) << tgacheck::describe(out.violations);
    EXPECT_EQ(out.loadStatus, FLT_ERR_READ);
    EXPECT_EQ(out.rowsDelivered, 2u);
}

// A header of 65535 × 65535 pixels over a few bytes: the load fails within
// the first row, reading a few buffers' worth, holding a row buffer and a
// read buffer and nothing sized by the image.
TEST(Hostile, HugeHeadersOverAFewBytesFailFastInBoundedMemory)
{
    struct Case {
        uint8_t imageType, depth;
    };
    const Case cases[] = {{2, 32}, {2, 8}, {3, 16}, {1, 8}, {10, 32}, {10, 24}, {11, 8}, {9, 8}};
    for (const Case c : cases) {
        for (const size_t dataBytes : {size_t(0), size_t(10), size_t(5000)}) {
            const Bytes file = hostile::hugeHeader(c.imageType, c.depth, 65535, 65535, dataBytes);
            const std::string name = "type " + std::to_string(c.imageType) + " at " +
                                     std::to_string(c.depth) + " bits over " +
                                     std::to_string(dataBytes);
            for (const LoadParams& p : {whole(), range(0, 65535), range(65534, 1)}) {
                const LoadOutcome out = checkLoad(file, p);
                EXPECT_TRUE(out.violations.empty()) << name << "\n"
                                                    << tgacheck::describe(out.violations);
                EXPECT_EQ(out.loadStatus, FLT_ERR_READ) << name;
                EXPECT_LE(out.rowsDelivered, 5u) << name;  // what runs over 5000 bytes can hold
                const uint64_t row =
                    (65535 + 4) * uint64_t((c.depth + 7) / 8 > 4 ? (c.depth + 7) / 8 : 4);
                EXPECT_LE(out.peakBytes, row + 65536) << name;
                EXPECT_LE(out.counts.reads, 8) << name;
            }
            if (c.depth == 32) {
                EXPECT_EQ(checkLoad(file, whole()).infoStatus, FLT_SUCCESS) << name;
            }
        }
    }
}

// Sizes whose products overflow 32 bits, from the file and from the host.
TEST(Hostile, RowSizesAndRangesThatOverflow)
{
    const Bytes wide = hostile::hugeHeader(2, 255, 65535, 2, 100);  // 32-byte pixels, 2 MiB rows
    const Bytes wideRle = hostile::hugeHeader(10, 255, 65535, 2, 100);
    const Bytes tall = hostile::hugeHeader(2, 32, 65535, 65535, 100);  // a skip beyond 2^31 bytes
    struct Case {
        const char* name;
        const Bytes* file;
        LoadParams params;
        FltStatus status;
    };
    LoadParams hugeBitmap = whole();
    hugeBitmap.bitmapWidth = INT32_MAX;
    LoadParams negativeBitmap = whole();
    negativeBitmap.bitmapWidth = -100;
    LoadParams hostBuffer = whole();
    hostBuffer.readBufferSize = INT32_MIN;
    const Case cases[] = {
        {"255-bit pixels, raw", &wide, whole(), FLT_ERR_READ},
        {"255-bit pixels, run-length", &wideRle, whole(), FLT_ERR_READ},
        {"a bitmap INT32_MAX pixels wide", &wide, hugeBitmap, FLT_ERR_NO_MEMORY},
        {"a bitmap of negative width", &wide, negativeBitmap, FLT_ERR_READ},
        {"a read buffer of INT32_MIN", &wide, hostBuffer, FLT_ERR_READ},
        {"the last row of a bottom-left image", &tall, range(0, 1), FLT_ERR_READ},
        {"the first row of a bottom-left image", &tall, range(65534, 1), FLT_ERR_READ},
        {"firstRow INT32_MAX", &tall, range(INT32_MAX, 1), FLT_ERR_READ},
        {"rowCount INT32_MAX", &tall, range(1, INT32_MAX), FLT_ERR_READ},
        {"firstRow INT32_MIN", &tall, range(INT32_MIN, 2), FLT_ERR_READ},
        {"rowCount INT32_MIN", &tall, range(0, INT32_MIN), FLT_ERR_READ},
        {"rowCount -1", &tall, range(0, -1), FLT_ERR_READ},
        {"firstRow -1", &tall, range(-1, 1), FLT_ERR_READ},
        {"firstRow + rowCount past INT32_MAX", &tall, range(INT32_MAX - 1, 5), FLT_ERR_READ},
    };
    for (const Case& c : cases) {
        const LoadOutcome out = checkLoad(*c.file, c.params);
        EXPECT_TRUE(out.violations.empty()) << c.name << "\n" << tgacheck::describe(out.violations);
        EXPECT_EQ(out.loadStatus, c.status) << c.name;
        EXPECT_EQ(out.rowsDelivered, 0u) << c.name;
    }
}

// 16384 × 16384 run-length pixels, 1 GiB decoded, through a few rows of memory.
TEST(BoundedMemory, AHugeRunLengthImageLoadsThroughAFewRows)
{
    constexpr uint16_t kSide = 16384;
    constexpr uint8_t kDepth = 32;
    constexpr size_t kRowBytes = size_t(kSide) * kDepth / 8;
    kd::reset();
    kd::addFile("huge.tga", hostile::runsOnlyFile(kSide, kSide, kDepth));

    struct Rows {
        uint32_t next = 0;
        bool allRight = true;
        std::vector<uint8_t> expected = std::vector<uint8_t>(kRowBytes);
    } rows;
    FltBitmap bitmap{};
    bitmap.bitsPerPixel = kDepth;
    FltLoadRequest request{};
    request.fileName = "huge.tga";
    request.bitmap = &bitmap;
    request.readBufferSize = 1 << 20;
    request.callbackContext = reinterpret_cast<uint64_t>(&rows);
    request.rowCallback = [](uint64_t context, FltBitmap*, uint8_t* row, int32_t, int32_t index,
                             int32_t, uint64_t) -> int32_t {
        Rows& r = *reinterpret_cast<Rows*>(context);
        if (uint32_t(index) != r.next++) r.allRight = false;
        // Every row: one pixel of each run, at a place that moves from row
        // to row. Every 64th row and the last: all of its pixels.
        const bool full = index % 64 == 0 || index == kSide - 1;
        for (uint32_t run = 0; run < kSide / 128; ++run) {
            const uint32_t pixel = hostile::runPixel(uint32_t(index), run);
            if (!full) {
                if (std::memcmp(row + (run * 128 + uint32_t(index) % 128) * 4, &pixel, 4) != 0)
                    r.allRight = false;
                continue;
            }
            for (size_t i = run * 128; i < (run + 1) * 128; ++i)
                std::memcpy(&r.expected[i * 4], &pixel, 4);
        }
        if (full && std::memcmp(row, r.expected.data(), kRowBytes) != 0) r.allRight = false;
        return FLT_SUCCESS;
    };
    ASSERT_EQ(fltLoad(&request), FLT_SUCCESS);
    EXPECT_EQ(rows.next, kSide);
    EXPECT_TRUE(rows.allRight);
    const uint64_t peak = kd::peakBytes();
    std::cout << "[ memory ] " << kSide << " x " << kSide << " run-length at " << int(kDepth)
              << " bits: peak " << peak << " bytes (" << double(peak) / kRowBytes << " rows of "
              << kRowBytes << " bytes)\n";
    RecordProperty("peakBytes", std::to_string(peak));
    EXPECT_LE(peak, 2 * kRowBytes);  // a row buffer with its margin and a read buffer
    EXPECT_TRUE(kd::problemsAtEnd().empty());
}

}  // namespace
