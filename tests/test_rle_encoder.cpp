// The run-length encoder: packet shapes, the single write, the working
// blocks and their release, and agreement with the reference encoder over
// many random rows, through the kernel double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KernelDouble.h"
#include "ReferenceTga.h"
#include "Tessoral.h"
#include "TgaBuilder.h"
#include "TgaRleEncoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t A = 0x41, B = 0x42, C = 0x43, D = 0x44;
const char* const kOut = "out.tga";

Bytes operator+(Bytes left, const Bytes& right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

Bytes repeat(const Bytes& pixel, size_t times)
{
    Bytes out;
    for (size_t i = 0; i < times; ++i) out = out + pixel;
    return out;
}

// n 8-bit pixels A B A B ...
Bytes alternating(size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = i % 2 == 0 ? A : B;
    return out;
}

// A packet as it is written: its header byte, then what it carries.
Bytes packet(uint8_t header, const Bytes& carried)
{
    return Bytes{header} + carried;
}

int pixelBytesOf(int bitsPerPixel)
{
    return bitsPerPixel / 8;
}

// The packets the test support's reference encoder makes of a row.
Bytes referencePackets(const Bytes& row, int bitsPerPixel)
{
    const size_t pb = static_cast<size_t>(pixelBytesOf(bitsPerPixel));
    return tgatest::rlePackRow(row.data(), row.size() / pb, pb);
}

// Decodes packets back to pixelCount pixels; false when they do not cover
// exactly that many pixels with exactly these bytes.
bool decodePackets(const Bytes& packets, size_t pixelCount, int bitsPerPixel, Bytes& pixels)
{
    const size_t pb = static_cast<size_t>(pixelBytesOf(bitsPerPixel));
    const tgatest::PixelWalk walk =
        tgatest::walkPixels(packets.data(), packets.size(), pb, pixelCount);
    pixels.clear();
    for (const size_t at : walk.pixelAt) {
        pixels.insert(pixels.end(), packets.begin() + long(at), packets.begin() + long(at + pb));
    }
    return walk.pixelAt.size() == pixelCount && walk.endsOnPacket && walk.end == packets.size();
}

struct Encoded {
    FltStatus status = 0;
    Bytes file;
    kd::Counts counts;
    std::vector<std::string> writes;
    std::vector<uint64_t> allocBytes, freeBytes;
};

std::vector<uint64_t> bytesOf(const std::string& op)
{
    std::vector<uint64_t> out;
    for (const kd::Call& call : kd::log()) {
        if (call.op == op) out.push_back(call.a);
    }
    return out;
}

// One call on a fresh file. The row and the packet block are heap blocks of
// exactly their size (rowBytes; pixelCount + rowBytes), so a sanitizer build
// catches any byte read or placed beyond them.
Encoded encode(const Bytes& row, int bitsPerPixel, int failAllocAt = 0, int acceptOnWrite = -1)
{
    kd::reset();
    const int64_t file = KernelFileOpen(kOut, 0x102, 0x80);
    EXPECT_GE(file, 0);
    if (failAllocAt > 0) kd::failAlloc(failAllocAt);
    if (acceptOnWrite >= 0) kd::failWrite(1, static_cast<uint32_t>(acceptOnWrite));
    const uint32_t rowBytes = static_cast<uint32_t>(row.size());
    const size_t bound = rowBytes / pixelBytesOf(bitsPerPixel) + rowBytes;
    std::unique_ptr<uint8_t[]> rowBuffer(new uint8_t[std::max<size_t>(rowBytes, 1)]);
    std::copy(row.begin(), row.end(), rowBuffer.get());
    std::unique_ptr<uint8_t[]> packetBlock(new uint8_t[std::max<size_t>(bound, 1)]);

    Encoded out;
    out.status = rleEncodeRow(file, rowBuffer.get(), packetBlock.get(), rowBytes, bitsPerPixel);
    out.counts = kd::counts();
    out.writes = kd::log("write");
    out.allocBytes = bytesOf("alloc");
    out.freeBytes = bytesOf("free");
    KernelFileClose(file);
    out.file = kd::fileBytes(kOut);
    return out;
}

std::string oneWrite(size_t bytes)
{
    // handle of the first file the double opens, asked, moved
    return "write 100 " + std::to_string(bytes) + " " + std::to_string(bytes);
}

class RleEncoder : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(kd::problemsAtEnd().empty()) << ::testing::PrintToString(kd::problemsAtEnd());
    }
};

struct PacketCase {
    const char* name;
    int bitsPerPixel;
    Bytes row;
    Bytes packets;
};

TEST_F(RleEncoder, PacketsOfTheCaseTable)
{
    const PacketCase cases[] = {
        {"A", 8, {A}, packet(0x00, {A})},
        {"AA", 8, {A, A}, packet(0x81, {A})},
        {"AB", 8, {A, B}, packet(0x00, {A}) + packet(0x00, {B})},
        {"AAB", 8, {A, A, B}, packet(0x81, {A}) + packet(0x00, {B})},
        {"ABB", 8, {A, B, B}, packet(0x00, {A}) + packet(0x81, {B})},
        {"ABCD", 8, {A, B, C, D}, packet(0x02, {A, B, C}) + packet(0x00, {D})},
        {"ABBCD",
         8,
         {A, B, B, C, D},
         packet(0x00, {A}) + packet(0x81, {B}) + packet(0x00, {C}) + packet(0x00, {D})},
        {"AAABCDD",
         8,
         {A, A, A, B, C, D, D},
         packet(0x82, {A}) + packet(0x01, {B, C}) + packet(0x81, {D})},
        {"AABB", 8, {A, A, B, B}, packet(0x81, {A}) + packet(0x81, {B})},
        {"128 A", 8, repeat({A}, 128), packet(0xFF, {A})},
        {"129 A", 8, repeat({A}, 129), packet(0xFF, {A}) + packet(0x80, {A})},
        {"200 A", 8, repeat({A}, 200), packet(0xFF, {A}) + packet(0xC7, {A})},
        {"256 A", 8, repeat({A}, 256), packet(0xFF, {A}) + packet(0xFF, {A})},
        {"300 A", 8, repeat({A}, 300), packet(0xFF, {A}) + packet(0xFF, {A}) + packet(0xAB, {A})},
        {"200 alternating", 8, alternating(200),
         packet(0x7F, alternating(128)) + packet(0x46, alternating(71)) + packet(0x00, {B})},
        {"201 alternating", 8, alternating(201),
         packet(0x7F, alternating(128)) + packet(0x47, alternating(72)) + packet(0x00, {A})},
        {"128 alternating, CC", 8, alternating(128) + Bytes{C, C},
         packet(0x7F, alternating(128)) + packet(0x81, {C})},
        {"129 alternating, CC", 8, alternating(129) + Bytes{C, C},
         packet(0x7F, alternating(128)) + packet(0x00, {A}) + packet(0x81, {C})},
        {"24-bit run then other", 24, repeat({1, 2, 3}, 3) + Bytes{4, 5, 6},
         packet(0x82, {1, 2, 3}) + packet(0x00, {4, 5, 6})},
        {"16-bit, second byte differs",
         16,
         {1, 2, 1, 3},
         packet(0x00, {1, 2}) + packet(0x00, {1, 3})},
        {"300 equal 16-bit", 16, repeat({1, 2}, 300), Bytes{0xFF, 1, 2, 0xFF, 1, 2, 0xAB, 1, 2}},
        {"32-bit, fourth byte differs",
         32,
         {9, 9, 9, 1, 9, 9, 9, 1, 9, 9, 9, 2},
         packet(0x81, {9, 9, 9, 1}) + packet(0x00, {9, 9, 9, 2})},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded e = encode(c.row, c.bitsPerPixel);
        EXPECT_EQ(e.status, FLT_SUCCESS);
        EXPECT_EQ(e.file, c.packets);
        EXPECT_EQ(e.writes, std::vector<std::string>{oneWrite(c.packets.size())});
        EXPECT_TRUE(kd::problemsAtEnd().empty());
    }
}

TEST_F(RleEncoder, WorkingBlocksAreTakenInOrderAndAllReleased)
{
    for (int bpp : {8, 16, 24, 32}) {
        SCOPED_TRACE(bpp);
        const uint64_t pb = static_cast<uint64_t>(pixelBytesOf(bpp));
        const Encoded e = encode(repeat(Bytes(pb, 7), 10), bpp);
        EXPECT_EQ(e.status, FLT_SUCCESS);
        EXPECT_EQ(e.allocBytes, (std::vector<uint64_t>{pb, pb, 10 * pb}));
        EXPECT_EQ(e.freeBytes, (std::vector<uint64_t>{pb, pb, 10 * pb}));
        EXPECT_TRUE(kd::problemsAtEnd().empty());
    }
}

TEST_F(RleEncoder, RowWithoutWholePixelWritesNothingInOneWrite)
{
    struct Case {
        int bitsPerPixel;
        Bytes row;
        Bytes packets;
    };
    const Case cases[] = {
        {8, {}, {}},
        {16, {5}, {}},
        {32, {5, 6, 7}, {}},
        // a trailing part of a pixel is left out
        {24, {1, 2, 3, 4, 5}, packet(0x00, {1, 2, 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.row));
        const Encoded e = encode(c.row, c.bitsPerPixel);
        EXPECT_EQ(e.status, FLT_SUCCESS);
        EXPECT_EQ(e.file, c.packets);
        EXPECT_EQ(e.writes, std::vector<std::string>{oneWrite(c.packets.size())});
        EXPECT_EQ(e.counts.allocs, 3);
        EXPECT_EQ(e.counts.frees, 3);
        EXPECT_TRUE(kd::problemsAtEnd().empty());
    }
}

TEST_F(RleEncoder, FailuresReleaseWhatWasTaken)
{
    // 24-bit row of 10 pixels: the pixel blocks hold 3 bytes, literalBlock 30.
    const Bytes row = repeat({1, 2, 3}, 4) + repeat({4, 5, 6}, 6);
    struct Case {
        const char* name;
        int failAllocAt;
        int acceptOnWrite;
        FltStatus status;
        std::vector<uint64_t> freed;
        Bytes fileAfter;
        int writes;
    };
    const Bytes full = packet(0x83, {1, 2, 3}) + packet(0x85, {4, 5, 6});
    const Case cases[] = {
        {"currentPixel", 1, -1, FLT_ERR_NO_MEMORY, {}, {}, 0},
        {"previousPixel", 2, -1, FLT_ERR_NO_MEMORY, {3}, {}, 0},
        {"literalBlock", 3, -1, FLT_ERR_NO_MEMORY, {3, 3}, {}, 0},
        {"nothing written", 0, 0, FLT_ERR_WRITE, {3, 3, 30}, {}, 1},
        {"part written", 0, 5, FLT_ERR_WRITE, {3, 3, 30}, Bytes(full.begin(), full.begin() + 5), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded e = encode(row, 24, c.failAllocAt, c.acceptOnWrite);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.freeBytes, c.freed);
        EXPECT_EQ(e.counts.writes, c.writes);
        EXPECT_EQ(e.file, c.fileAfter);
        EXPECT_TRUE(kd::problemsAtEnd().empty());
    }
}

TEST_F(RleEncoder, WorstCaseRowsStayWithinThePacketBlock)
{
    for (int bpp : {8, 16, 24, 32}) {
        SCOPED_TRACE(bpp);
        const size_t pb = static_cast<size_t>(pixelBytesOf(bpp));
        const Bytes a(pb, A), b(pb, B);
        // One pixel, and two different pixels, fill the block exactly.
        EXPECT_EQ(encode(a, bpp).file.size(), 1 + pb);
        EXPECT_EQ(encode(a + b, bpp).file.size(), 2 * (1 + pb));
        for (size_t n : {3u, 129u, 130u, 257u, 600u}) {
            Bytes row;
            for (size_t i = 0; i < n; ++i) row = row + (i % 2 ? b : a);
            const Encoded e = encode(row, bpp);
            EXPECT_EQ(e.status, FLT_SUCCESS);
            EXPECT_LE(e.file.size(), n + n * pb) << n;
        }
    }
}

TEST_F(RleEncoder, RowsFollowEachOtherInTheFile)
{
    kd::reset();
    const int64_t file = KernelFileOpen(kOut, 0x102, 0x80);
    const Bytes first = {A, A, B}, second = {C, D, D, D};
    Bytes packets(8);  // the larger row's bound: 4 pixels + 4 bytes
    ASSERT_EQ(rleEncodeRow(file, first.data(), packets.data(), 3, 8), FLT_SUCCESS);
    ASSERT_EQ(rleEncodeRow(file, second.data(), packets.data(), 4, 8), FLT_SUCCESS);
    KernelFileClose(file);
    EXPECT_EQ(kd::fileBytes(kOut),
              packet(0x81, {A}) + packet(0x00, {B}) + packet(0x00, {C}) + packet(0x82, {D}));
    EXPECT_EQ(kd::counts().writes, 2);
}

// Rows with the shapes that matter: long runs, short runs, pairs, lone
// pixels, alternations and noise, in random mixtures, at every depth and
// every width from 0 to 600.
Bytes randomRow(std::mt19937& rng, size_t pixels, size_t pb)
{
    std::uniform_int_distribution<int> byte(0, 255), shape(0, 5), small(0, 2);
    std::vector<Bytes> palette(4);
    for (Bytes& p : palette) {
        p.resize(pb);
        for (uint8_t& v : p) v = static_cast<uint8_t>(byte(rng));
    }
    // Pixels that differ only in their last or only in their first byte, to
    // catch compares that look at too few bytes.
    palette[1] = palette[0];
    palette[1][pb - 1] = static_cast<uint8_t>(palette[0][pb - 1] ^ 1);
    palette[2] = palette[0];
    palette[2][0] = static_cast<uint8_t>(palette[0][0] ^ 0x80);
    Bytes row;
    while (row.size() < pixels * pb) {
        const size_t left = pixels - row.size() / pb;
        std::uniform_int_distribution<size_t> length(1, std::min<size_t>(left, 300));
        const size_t n = length(rng);
        switch (shape(rng)) {
        case 0: row = row + repeat(palette[small(rng)], n); break;  // a run
        case 1: row = row + repeat(palette[small(rng)], std::min<size_t>(n, 3)); break;
        case 2:  // alternation
            for (size_t i = 0; i < n; ++i) row = row + palette[i % 2];
            break;
        default:  // noise
            for (size_t i = 0; i < n * pb; ++i) {
                row.push_back(static_cast<uint8_t>(shape(rng) == 0 ? 0 : byte(rng) & 3));
            }
        }
    }
    row.resize(pixels * pb);
    return row;
}

TEST_F(RleEncoder, AgreesWithTheReferenceEncoderAndDecodesBack)
{
    std::mt19937 rng(20240611);
    for (int bpp : {8, 16, 24, 32}) {
        const size_t pb = static_cast<size_t>(pixelBytesOf(bpp));
        for (size_t width = 0; width <= 600; ++width) {
            const Bytes row = randomRow(rng, width, pb);
            const Encoded e = encode(row, bpp);
            const Bytes expected = referencePackets(row, bpp);
            Bytes decoded;
            const bool decodes = decodePackets(e.file, width, bpp, decoded);
            if (e.status != FLT_SUCCESS || e.file != expected || !decodes || decoded != row ||
                e.writes != std::vector<std::string>{oneWrite(expected.size())} ||
                e.file.size() > width + row.size() || !kd::problemsAtEnd().empty()) {
                ADD_FAILURE() << "depth " << bpp << ", width " << width << "\nrow      "
                              << ::testing::PrintToString(row) << "\nexpected "
                              << ::testing::PrintToString(expected) << "\ngot      "
                              << ::testing::PrintToString(e.file);
                return;
            }
        }
    }
}

// The scan looks at 64 pixels at a time: an equal pair must be found at every
// position of that window and across its edges, and a pair that differs in
// only one byte must not be taken for one.
TEST_F(RleEncoder, OnePairAtEveryPositionOfAWideRow)
{
    constexpr size_t kPixels = 200;
    for (int bpp : {8, 16, 24, 32}) {
        const size_t pb = static_cast<size_t>(pixelBytesOf(bpp));
        Bytes lonely(kPixels * pb);  // no two neighbours alike
        for (size_t i = 0; i < kPixels; ++i) {
            for (size_t b = 0; b < pb; ++b) lonely[i * pb + b] = static_cast<uint8_t>(i * 3 + b);
        }
        for (size_t at = 0; at + 1 < kPixels; ++at) {
            for (size_t differing = 0; differing <= pb; ++differing) {  // pb: all bytes equal
                Bytes row = lonely;
                std::copy_n(row.begin() + at * pb, pb, row.begin() + (at + 1) * pb);
                if (differing < pb) row[(at + 1) * pb + differing] ^= 0x10;
                const Encoded e = encode(row, bpp);
                if (e.file != referencePackets(row, bpp)) {
                    ADD_FAILURE() << "depth " << bpp << ", pair at " << at << ", byte " << differing
                                  << " differs";
                    return;
                }
            }
        }
    }
}

// A long run is passed over in ever larger blocks: it must end exactly where
// it ends, wherever that falls in a block, also at the row's end.
TEST_F(RleEncoder, LongRunsEndWhereTheyEndInAWideRow)
{
    constexpr size_t kPixels = 3000;
    for (int bpp : {8, 16, 24, 32}) {
        const size_t pb = static_cast<size_t>(pixelBytesOf(bpp));
        for (size_t start : {0u, 1u, 63u}) {
            for (size_t length : {64u, 65u, 129u, 1000u, 1024u, 1089u, 2047u, 2999u}) {
                if (start + length > kPixels) continue;
                Bytes row(kPixels * pb);
                for (size_t i = 0; i < kPixels * pb; ++i) {
                    row[i] = static_cast<uint8_t>(i / pb * 5 + i % pb);
                }
                for (size_t i = start + 1; i < start + length; ++i) {
                    std::copy_n(row.begin() + start * pb, pb, row.begin() + i * pb);
                }
                const Encoded e = encode(row, bpp);
                if (e.file != referencePackets(row, bpp)) {
                    ADD_FAILURE() << "depth " << bpp << ", run of " << length << " from " << start;
                    return;
                }
            }
        }
    }
}

TEST_F(RleEncoder, EachPacketCostsAtMostOneKernelCopy)
{
    // No two neighbours equal: 511 pixels in four raw packets, then the last
    // pixel alone. A copy per pixel would show here.
    Bytes row(512);
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7);
    const Encoded e = encode(row, 8);
    EXPECT_EQ(e.file, referencePackets(row, 8));
    EXPECT_LE(e.counts.copies, 5);
}

}  // namespace
