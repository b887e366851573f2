// The run-length decoder driven directly over files served by the kernel
// double: agreement with the uncompressed twin across pixel sizes, buffer
// sizes, row widths and packets that run on across rows and refills; the
// buffer's size and its release; the reads it makes; and streams that end
// early, cut at every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "KernelDouble.h"
#include "ReferenceTga.h"
#include "Tessoral.h"
#include "TgaBuilder.h"
#include "TgaRleDecoder.h"

namespace {

using tgatest::Bytes;

const char* const kName = "pixels.bin";

// A hint that the reader keeps as it is, and an allocation limit that forces
// the 128-byte buffer; 0 leaves memory alone.
struct Capacity {
    uint32_t hint;
    uint64_t allocLimit;
    uint32_t expected;
};

void PrintTo(const Capacity& capacity, std::ostream* out)
{
    *out << "capacity " << capacity.expected;
}

constexpr Capacity kTiny{8192, 128, 128};
constexpr Capacity kSmall{2048, 0, 2048};
constexpr Capacity kLarge{8192, 0, 8192};

struct Read {
    uint64_t asked;
    uint64_t moved;
    bool operator==(const Read& other) const
    {
        return asked == other.asked && moved == other.moved;
    }
};

void PrintTo(const Read& read, std::ostream* out)
{
    *out << "{" << read.asked << ", " << read.moved << "}";
}

std::vector<Read> readsLogged()
{
    std::vector<Read> reads;
    for (const kd::Call& call : kd::log()) {
        if (call.op == "read") reads.push_back({call.a, call.b});
    }
    return reads;
}

std::vector<uint64_t> allocationSizes()
{
    std::vector<uint64_t> sizes;
    for (const kd::Call& call : kd::log()) {
        if (call.op == "alloc") sizes.push_back(call.a);
    }
    return sizes;
}

// The reads that reading a stream strictly forward in whole-buffer requests
// implies: one per started buffer of the stream, each asking for capacity.
std::vector<Read> forwardReads(size_t streamBytes, uint32_t capacity)
{
    std::vector<Read> reads;
    for (size_t at = 0; at < streamBytes; at += capacity) {
        reads.push_back({capacity, std::min<uint64_t>(capacity, streamBytes - at)});
    }
    return reads;
}

Bytes rowOf(const Bytes& pixels, size_t row, size_t rowBytes)
{
    return Bytes(pixels.begin() + row * rowBytes, pixels.begin() + (row + 1) * rowBytes);
}

Bytes repeatPixel(const Bytes& pixel, size_t times)
{
    Bytes out;
    for (size_t i = 0; i < times; ++i) tgatest::appendBytes(out, pixel);
    return out;
}

// What decoding rows of one width gave: the rows completed, and the status
// of the first call that failed (FLT_SUCCESS when none did).
struct Decoded {
    std::vector<Bytes> rows;
    FltStatus status = FLT_SUCCESS;
};

class RleDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { kd::reset(); }

    void TearDown() override
    {
        if (file_ != KERNEL_INVALID_HANDLE) KernelFileClose(file_);
        EXPECT_TRUE(kd::problemsAtEnd().empty()) << ::testing::PrintToString(kd::problemsAtEnd());
    }

    int64_t openStream(const Bytes& stream)
    {
        kd::addFile(kName, stream);
        file_ = KernelFileOpen(kName, KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ);
        EXPECT_NE(file_, KERNEL_INVALID_HANDLE);
        return file_;
    }

    // Sets up a reader with the given capacity; the allocation limit, if any,
    // is lifted again once the buffer is had.
    void initReader(RleReader& reader, int32_t bytesPerPixel, const Capacity& capacity)
    {
        if (capacity.allocLimit != 0) kd::limitAllocBytes(capacity.allocLimit);
        ASSERT_EQ(rleReaderInit(&reader, bytesPerPixel, capacity.hint), 0);
        kd::limitAllocBytes(UINT64_MAX);
        ASSERT_EQ(reader.capacity, capacity.expected);
    }

    // Decodes up to `rows` rows of `width` pixels, each into a buffer of
    // exactly one row (so that a write past it shows under ASan), stopping
    // at the first failed call.
    Decoded decodeRows(RleReader& reader, size_t width, size_t rows)
    {
        Decoded out;
        const size_t rowBytes = width * static_cast<size_t>(reader.bytesPerPixel);
        for (size_t row = 0; row < rows; ++row) {
            Bytes buffer(rowBytes);
            out.status =
                rleDecodePixels(&reader, file_, buffer.data(), static_cast<uint32_t>(width));
            if (out.status != FLT_SUCCESS) break;
            out.rows.push_back(buffer);
        }
        return out;
    }

    int64_t file_ = KERNEL_INVALID_HANDLE;
};

// Where each pixel's last byte lies in the stream: a row is whole once the
// byte that ends its last pixel has come.
std::vector<size_t> pixelEnds(const Bytes& stream, size_t bpp)
{
    const tgatest::PixelWalk walk =
        tgatest::walkPixels(stream.data(), stream.size(), bpp, SIZE_MAX);
    std::vector<size_t> ends;
    for (const size_t at : walk.pixelAt) ends.push_back(at + bpp);
    return ends;
}

// --- agreement with the uncompressed twin ------------------------------------

class RleDecoderTwin
    : public RleDecoderTest,
      public ::testing::WithParamInterface<std::tuple<int, Capacity, int, bool, bool>> {};

// Every row equals the twin's row, and the file is read forward in whole
// buffers, once per buffer the stream starts. A row that begins inside a run
// whose pixel was the stream's last byte still refills first: that read
// delivers nothing, and the row comes from the run.
TEST_P(RleDecoderTwin, RowsEqualTheTwinAndReadsGoForwardInWholeBuffers)
{
    const auto [bpp, capacity, width, acrossRows, runny] = GetParam();
    // Rows enough for the stream to span several buffers.
    const size_t rowBytes = static_cast<size_t>(width) * bpp;
    const uint32_t seed = static_cast<uint32_t>(bpp * 1000 + width);
    size_t rows = std::max<size_t>(2, 4000 / static_cast<size_t>(width));
    Bytes pixels, stream;
    do {
        rows *= 2;
        pixels = tgatest::patternPixels(rows * width, bpp, seed, runny);
        stream = tgatest::rlePack(pixels, bpp, width, acrossRows);
    } while (stream.size() < 3 * size_t{capacity.expected});

    RleReader reader{};
    initReader(reader, bpp, capacity);
    openStream(stream);
    const Decoded decoded = decodeRows(reader, static_cast<size_t>(width), rows);
    rleReaderFree(&reader);

    EXPECT_EQ(decoded.status, FLT_SUCCESS);
    ASSERT_EQ(decoded.rows.size(), rows);
    for (size_t row = 0; row < rows; ++row) {
        ASSERT_EQ(decoded.rows[row], rowOf(pixels, row, rowBytes)) << "row " << row;
    }
    std::vector<Read> reads = forwardReads(stream.size(), capacity.expected);
    const std::vector<size_t> ends = pixelEnds(stream, static_cast<size_t>(bpp));
    for (size_t row = 1; row < rows; ++row) {
        if (ends[row * width - 1] == stream.size()) reads.push_back({capacity.expected, 0});
    }
    EXPECT_EQ(readsLogged(), reads);
}

std::string caseName(const std::tuple<int, Capacity, int, bool, bool>& param)
{
    const auto& [bpp, capacity, width, acrossRows, runny] = param;
    return std::to_string(bpp) + "bytes_cap" + std::to_string(capacity.expected) + "_w" +
           std::to_string(width) + (acrossRows ? "_acrossRows" : "_perRow") +
           (runny ? "_runny" : "_noisy");
}

INSTANTIATE_TEST_SUITE_P(PixelSizesBuffersWidths, RleDecoderTwin,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4, 6, 32),
                                            ::testing::Values(kTiny, kSmall, kLarge),
                                            ::testing::Values(1, 37, 300),
                                            ::testing::Bool(),   // packets across rows
                                            ::testing::Bool()),  // runs mixed in
                         [](const auto& test) { return caseName(test.param); });

// --- packets at the edges of rows and buffers --------------------------------

// A run of 128 over rows of 100: the first row gets 100 copies, the next row
// the other 28 and then the next packet. The run costs a handful of copies,
// not one per pixel.
TEST_F(RleDecoderTest, RunOf128CarriesIntoTheNextRow)
{
    const Bytes run{0x10, 0x20, 0x30};
    const Bytes raw = tgatest::patternPixels(72, 3, 5, false);
    Bytes stream{0xFF};
    tgatest::appendBytes(stream, run);
    stream.push_back(72 - 1);
    tgatest::appendBytes(stream, raw);

    RleReader reader{};
    initReader(reader, 3, kSmall);
    openStream(stream);
    Bytes row(300);
    ASSERT_EQ(rleDecodePixels(&reader, file_, row.data(), 100), FLT_SUCCESS);
    EXPECT_EQ(row, repeatPixel(run, 100));
    EXPECT_LE(kd::counts().copies, 8) << "a run is expanded by doubling";
    EXPECT_EQ(reader.remaining, 28u);

    ASSERT_EQ(rleDecodePixels(&reader, file_, row.data(), 100), FLT_SUCCESS);
    Bytes second = repeatPixel(run, 28);
    tgatest::appendBytes(second, raw);
    EXPECT_EQ(row, second);
    EXPECT_EQ(reader.remaining, 0u);
    rleReaderFree(&reader);
    EXPECT_EQ(readsLogged(), forwardReads(stream.size(), 2048));
}

// A run header as the last byte of a 128-byte buffer: its pixel comes from
// the start of the refilled buffer.
TEST_F(RleDecoderTest, RunHeaderAsLastByteOfTheBuffer)
{
    const Bytes raw = tgatest::patternPixels(42, 3, 9, false);  // 1 + 126 bytes
    const Bytes run{0xA1, 0xB2, 0xC3};
    Bytes stream{42 - 1};
    tgatest::appendBytes(stream, raw);
    stream.push_back(0x85);  // index 127: a run of 6
    tgatest::appendBytes(stream, run);
    ASSERT_EQ(stream[127], 0x85);

    RleReader reader{};
    initReader(reader, 3, kTiny);
    openStream(stream);
    const Decoded decoded = decodeRows(reader, 48, 1);
    rleReaderFree(&reader);

    ASSERT_EQ(decoded.status, FLT_SUCCESS);
    Bytes expected = raw;
    tgatest::appendBytes(expected, repeatPixel(run, 6));
    EXPECT_EQ(decoded.rows.at(0), expected);
    EXPECT_EQ(readsLogged(), forwardReads(stream.size(), 128));
}

// A raw packet of 128 four-byte pixels through a 128-byte buffer: four
// refills after the first fill, one copy for each piece of the packet.
TEST_F(RleDecoderTest, RawPacketThroughFourRefills)
{
    const Bytes pixels = tgatest::patternPixels(128, 4, 3, false);
    Bytes stream{0x7F};
    tgatest::appendBytes(stream, pixels);

    RleReader reader{};
    initReader(reader, 4, kTiny);
    openStream(stream);
    const Decoded decoded = decodeRows(reader, 128, 1);
    rleReaderFree(&reader);

    ASSERT_EQ(decoded.status, FLT_SUCCESS);
    EXPECT_EQ(decoded.rows.at(0), pixels);
    EXPECT_EQ(readsLogged(), forwardReads(513, 128));
    EXPECT_EQ(kd::counts().copies, 5) << "pieces of 127, 128, 128, 128 and 1 bytes";
}

// A run whose pixel ends the buffer and the file, and whose rest belongs to
// the next row: that row needs no byte, yet it begins with the refill of the
// used-up buffer; the read delivers nothing and the row still comes whole.
TEST_F(RleDecoderTest, RunGoingOnPastTheBufferEndRefillsFirst)
{
    const Bytes raw = tgatest::patternPixels(125, 1, 4, false);
    Bytes stream{125 - 1};
    tgatest::appendBytes(stream, raw);
    stream.push_back(0xFE);  // a run of 127: 1 pixel for row 0, 126 for row 1
    stream.push_back(0x5A);
    ASSERT_EQ(stream.size(), 128u);

    RleReader reader{};
    initReader(reader, 1, kTiny);
    openStream(stream);
    const Decoded decoded = decodeRows(reader, 126, 2);
    rleReaderFree(&reader);

    ASSERT_EQ(decoded.status, FLT_SUCCESS);
    ASSERT_EQ(decoded.rows.size(), 2u);
    Bytes first = raw;
    first.push_back(0x5A);
    EXPECT_EQ(decoded.rows[0], first);
    EXPECT_EQ(decoded.rows[1], Bytes(126, 0x5A));
    EXPECT_EQ(readsLogged(), (std::vector<Read>{{128, 128}, {128, 0}}));
}

// --- the buffer: its size, shrinking under pressure, release -----------------

// Packets of every length from 1 to 128, each kind after each, in rows wide
// enough that nearly all of them lie whole inside the buffer and the row: a
// short packet is written in fixed-size pieces that reach past its end, and
// what they reach over must come out right once the next packet is written.
TEST_F(RleDecoderTest, PacketsOfEveryLengthAndKindInWideRows)
{
    for (const int bpp : {1, 2, 3, 4}) {
        SCOPED_TRACE(bpp);
        kd::reset();
        Bytes stream, pixels;
        for (uint32_t length = 1; length <= 128; ++length) {
            for (const bool runFirst : {false, true}) {
                for (const bool isRun : {runFirst, !runFirst}) {
                    const Bytes stored =
                        tgatest::patternPixels(isRun ? 1 : length, bpp, length * 4 + isRun, false);
                    stream.push_back(static_cast<uint8_t>((isRun ? 0x80 : 0x00) | (length - 1)));
                    tgatest::appendBytes(stream, stored);
                    tgatest::appendBytes(pixels, isRun ? repeatPixel(stored, length) : stored);
                }
            }
        }
        constexpr size_t kWidth = 1000;
        const size_t rows = pixels.size() / bpp / kWidth;
        RleReader reader{};
        initReader(reader, bpp, kLarge);
        openStream(stream);
        const Decoded decoded = decodeRows(reader, kWidth, rows);
        rleReaderFree(&reader);
        EXPECT_EQ(decoded.status, FLT_SUCCESS);
        ASSERT_EQ(decoded.rows.size(), rows);
        for (size_t row = 0; row < rows; ++row) {
            ASSERT_EQ(decoded.rows[row], rowOf(pixels, row, kWidth * bpp)) << "row " << row;
        }
        KernelFileClose(file_);
        file_ = KERNEL_INVALID_HANDLE;
    }
}

TEST_F(RleDecoderTest, SizeHintIsClampedAsAnUnsignedNumber)
{
    const struct {
        uint32_t hint;
        uint32_t capacity;
    } cases[] = {
        {0, 2048},           {1, 2048},           {2047, 2048}, {2048, 2048},
        {3001, 3001},        {8192, 8192},        {8193, 8192}, {9000, 8192},
        {0x80000000u, 8192}, {0xFFFFFFFFu, 8192},  // negative hints
    };
    for (const auto& c : cases) {
        kd::reset();
        RleReader reader{};
        ASSERT_EQ(rleReaderInit(&reader, 3, c.hint), 0) << c.hint;
        EXPECT_EQ(allocationSizes(), std::vector<uint64_t>{c.capacity}) << c.hint;
        EXPECT_EQ(reader.capacity, c.capacity);
        EXPECT_EQ(reader.end, c.capacity);
        EXPECT_EQ(reader.position, c.capacity + 1);
        EXPECT_EQ(reader.remaining, 0u);
        EXPECT_EQ(reader.packetKind, 0);
        rleReaderFree(&reader);
        EXPECT_TRUE(kd::problemsAtEnd().empty()) << c.hint;
    }
}

TEST_F(RleDecoderTest, BufferHalvesUnderMemoryPressure)
{
    const struct {
        uint32_t hint;
        int failures;  // allocations that fail, from the first
        std::vector<uint64_t> sizesTried;
        int32_t result;
    } cases[] = {
        {8192, 1, {8192, 4096}, 0},
        {8192, 6, {8192, 4096, 2048, 1024, 512, 256, 128}, 0},
        {8192, 7, {8192, 4096, 2048, 1024, 512, 256, 128}, -1},
        {3000, 2, {3000, 1500, 750}, 0},
        {3000, 99, {3000, 1500, 750, 375, 187}, -1},  // 93 would be below 128
    };
    for (const auto& c : cases) {
        kd::reset();
        kd::failAlloc(1, c.failures);
        RleReader reader{};
        EXPECT_EQ(rleReaderInit(&reader, 4, c.hint), c.result) << c.hint << "/" << c.failures;
        EXPECT_EQ(allocationSizes(), c.sizesTried) << c.hint << "/" << c.failures;
        if (c.result == 0) {
            EXPECT_EQ(reader.capacity, c.sizesTried.back());
            EXPECT_EQ(kd::liveBlocks(), 1);
            rleReaderFree(&reader);
        } else {
            EXPECT_EQ(kd::liveBlocks(), 0) << "a failed set-up holds no block";
        }
        EXPECT_TRUE(kd::problemsAtEnd().empty());
    }
}

TEST_F(RleDecoderTest, FreeTwiceFreesOnceAndAReleasedReaderDecodesNothing)
{
    RleReader reader{};
    ASSERT_EQ(rleReaderInit(&reader, 3, 4096), 0);
    rleReaderFree(&reader);
    rleReaderFree(&reader);
    EXPECT_EQ(kd::log("free").size(), 1u);
    EXPECT_EQ(reader.packetKind, -1);
    EXPECT_EQ(reader.buffer, nullptr);

    openStream(Bytes{0x80, 1, 2, 3});
    Bytes row(3);
    EXPECT_NE(rleDecodePixels(&reader, file_, row.data(), 1), FLT_SUCCESS);
    EXPECT_TRUE(readsLogged().empty());
}

TEST_F(RleDecoderTest, PixelSizesOutsideZeroTo32AreRefused)
{
    for (const int32_t bpp : {-1, 33, 255}) {
        RleReader reader{};
        EXPECT_EQ(rleReaderInit(&reader, bpp, 4096), -1) << bpp;
    }
    EXPECT_TRUE(allocationSizes().empty());
}

// --- streams that end early --------------------------------------------------

// Short raw stretches between runs of 2 to 41 pixels, and now and then one
// of 150 (two packets), so that packets of both kinds cross rows.
Bytes mixedPixels(size_t pixelCount, int bpp)
{
    Bytes out;
    for (uint32_t i = 0; out.size() < pixelCount * bpp; ++i) {
        tgatest::appendBytes(out, tgatest::patternPixels(9, bpp, i, false));
        const size_t runLength = i % 5 == 4 ? 150 : (i * 13) % 40 + 2;
        tgatest::appendBytes(out, tgatest::patternPixels(runLength, bpp, i + 1000, false));
        const Bytes pixel(out.end() - bpp, out.end());
        out.resize(out.size() - runLength * bpp);
        tgatest::appendBytes(out, repeatPixel(pixel, runLength));
    }
    out.resize(pixelCount * bpp);
    return out;
}

// Cut at every byte: rows before the first one that the cut leaves unfinished
// equal the twin, that row fails with FLT_ERR_READ, and the reader asked for
// no more than whole buffers. With a 128-byte buffer the buffer holds stale
// bytes of earlier refills beyond what the last read delivered; taking one of
// them would complete a row that must fail.
TEST_F(RleDecoderTest, StreamCutAtEveryByteFailsOnTheFirstUnfinishedRow)
{
    for (const int bpp : {1, 3, 6}) {
        const size_t width = 23, rows = 60;
        const Bytes pixels = mixedPixels(width * rows, bpp);
        const Bytes stream = tgatest::rlePack(pixels, bpp, width, true);
        const std::vector<size_t> ends = pixelEnds(stream, bpp);
        ASSERT_EQ(ends.size(), width * rows);
        ASSERT_GT(stream.size(), 256u);

        for (size_t cut = 0; cut < stream.size(); ++cut) {
            SCOPED_TRACE("bytes per pixel " + std::to_string(bpp) + ", cut at " +
                         std::to_string(cut));
            kd::reset();
            RleReader reader{};
            initReader(reader, bpp, kTiny);
            openStream(Bytes(stream.begin(), stream.begin() + cut));
            const Decoded decoded = decodeRows(reader, width, rows);
            // A second call after the failure must not take stale bytes either.
            Bytes again(width * bpp);
            const FltStatus retry = rleDecodePixels(&reader, file_, again.data(), width);
            rleReaderFree(&reader);
            KernelFileClose(file_);
            file_ = KERNEL_INVALID_HANDLE;

            size_t whole = 0;
            while (whole < rows && ends[(whole + 1) * width - 1] <= cut) ++whole;
            ASSERT_EQ(decoded.status, FLT_ERR_READ);
            ASSERT_EQ(decoded.rows.size(), whole);
            for (size_t row = 0; row < whole; ++row) {
                ASSERT_EQ(decoded.rows[row], rowOf(pixels, row, width * bpp)) << "row " << row;
            }
            EXPECT_EQ(retry, FLT_ERR_READ);
            // Every byte before the cut was taken in whole-buffer reads; after
            // them only reads that delivered nothing: at least the one that
            // ended the data and the second call's own.
            const std::vector<Read> reads = readsLogged();
            const std::vector<Read> forward = forwardReads(cut, 128);
            ASSERT_GE(reads.size(), forward.size() + 2);
            EXPECT_TRUE(std::equal(forward.begin(), forward.end(), reads.begin()));
            for (size_t i = forward.size(); i < reads.size(); ++i) {
                EXPECT_EQ(reads[i], (Read{128, 0})) << "read " << i;
            }
            ASSERT_TRUE(kd::problemsAtEnd().empty());
        }
    }
}

// A short read that is not the end (the file still has bytes behind it): the
// reader decodes only what came, asks again, and loses nothing.
TEST_F(RleDecoderTest, ShortReadInTheMiddleLosesNothing)
{
    const size_t width = 50, rows = 40;
    const Bytes pixels = mixedPixels(width * rows, 3);
    const Bytes stream = tgatest::rlePack(pixels, 3, width, true);
    ASSERT_GT(stream.size(), 3 * 128u);

    for (const uint32_t deliver : {1u, 77u, 127u}) {
        SCOPED_TRACE("second read delivers " + std::to_string(deliver));
        kd::reset();
        kd::failRead(2, deliver);
        RleReader reader{};
        initReader(reader, 3, kTiny);
        openStream(stream);
        const Decoded decoded = decodeRows(reader, width, rows);
        rleReaderFree(&reader);
        KernelFileClose(file_);
        file_ = KERNEL_INVALID_HANDLE;

        ASSERT_EQ(decoded.status, FLT_SUCCESS);
        ASSERT_EQ(decoded.rows.size(), rows);
        for (size_t row = 0; row < rows; ++row) {
            ASSERT_EQ(decoded.rows[row], rowOf(pixels, row, width * 3)) << "row " << row;
        }
        const std::vector<Read> reads = readsLogged();
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(reads[1], (Read{128, deliver}));
        ASSERT_TRUE(kd::problemsAtEnd().empty());
    }
}

}  // namespace
