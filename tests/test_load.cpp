// The load driver behind fltLoad, through the kernel double: rows, ranges,
// flags, every failure and its release order, hostile files and fault sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "FltHost.h"
#include "HostDouble.h"
#include "KernelDouble.h"
#include "ReferenceTga.h"
#include "TgaBuilder.h"

using tgatest::Bytes;
using tgatest::HeaderFields;
using tgatest::LoadSetup;

namespace {

// runLoad stores the file in the kernel double under this name and puts the same name into the
// request, so the two must match.
constexpr const char* kName = "in.tga";

// A generated file together with the unpacked pixels it was made from, which serve as the expected
// output.
struct Image {
    HeaderFields fields;
    Bytes pixels;  // the stored pixels, file order
    Bytes file;
};

// A true-color (or gray) image of the given size, raw or run-length.
Image makeImage(uint8_t imageType, uint8_t depth, uint16_t width, uint16_t height,
                uint8_t descriptor = 0, bool runny = true, uint32_t seed = 7)
{
    Image image;
    image.fields.imageType = imageType;
    image.fields.pixelDepth = depth;
    image.fields.width = width;
    image.fields.height = height;
    image.fields.imageDescriptor = descriptor;
    // Rounds bits up to whole bytes: 15 and 16 bits take 2, 24 bits take 3, 255 bits take 32.
    const int bpp = (depth + 7) / 8;
    image.pixels = tgatest::patternPixels(size_t(width) * height, bpp, seed, runny);
    // Types above 8 are the run-length ones. The pixels stay unpacked in the image either way, so
    // raw and packed files share one expectation.
    const Bytes data =
        imageType > 8 ? tgatest::rlePack(image.pixels, bpp, width, true) : image.pixels;
    image.file = tgatest::tgaFile(image.fields, {}, data);
    return image;
}

// Rows count in file order, whatever the orientation says. The row must lie inside the image,
// since the slice is not checked.
Bytes storedRow(const Image& image, int row)
{
    const size_t rowBytes = size_t(image.fields.width) * ((image.fields.pixelDepth + 7) / 8);
    return Bytes(image.pixels.begin() + row * rowBytes,
                 image.pixels.begin() + (row + 1) * rowBytes);
}

struct LoadRun {
    FltStatus status = 0;
    LoadSetup setup;
};

// Loads `file` with a fresh double; the caller may arm faults in `arm`.
template <typename Arm>
void runLoad(LoadRun& run, const Bytes& file, int32_t bitmapDepth, int32_t readBufferSize,
             int32_t firstRow, int32_t rowCount, Arm arm)
{
    // The double's log, files and armed faults are shared by the whole test program, so each load
    // starts from an empty one. Results of an earlier load must be checked before the next call.
    kd::reset();
    kd::addFile(kName, file);
    tgatest::prepareLoad(run.setup, kName, bitmapDepth, readBufferSize, firstRow, rowCount);
    // Sends row callbacks into the same log as the kernel calls, so that a test can check their
    // order relative to the reads.
    run.setup.sink.note = kd::note;
    // A file below 18 bytes has no complete header to take the row size from. Such a load delivers
    // no rows, so the size is not needed.
    if (file.size() >= 18) {
        const HeaderFields fields = tgatest::parseHeader(file);
        run.setup.sink.rowBytes = size_t(fields.width) * ((fields.pixelDepth + 7) / 8);
    }
    // Faults are armed after the reset and the setup, so a number such as failAlloc(1) counts from
    // the load's own first call.
    arm();
    run.status = fltLoad(&run.setup.request);
}

// The short form for tests that expect no fault. With the default range of 0 rows a raw file
// delivers nothing, so tests of raw rows pass their count.
void runLoad(LoadRun& run, const Bytes& file, int32_t firstRow = 0, int32_t rowCount = 0,
             int32_t readBufferSize = 4096)
{
    runLoad(run, file, 32, readBufferSize, firstRow, rowCount, [] {});
}

// Has to run after the load and before the next reset, which would wipe what it looks at. The
// first problem is printed as a sample.
void expectClean()
{
    const auto problems = kd::problemsAtEnd();
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
}

// The kinds of calls a load made, in order: open, alloc, free and close only.
std::vector<std::string> releaseTrail()
{
    // Reads, seeks and opens leave no entry, so a load that ended at or before the open has an
    // empty trail. An alloc logged with b equal to zero was refused and owes no free.
    std::vector<std::string> trail;
    for (const kd::Call& call : kd::log()) {
        if (call.op == "alloc" && !call.b)
            trail.push_back("alloc-failed");
        else if (call.op == "alloc" || call.op == "free" || call.op == "close")
            trail.push_back(call.op);
    }
    return trail;
}

TEST(Load, DeliversEveryRowAsStoredForEachKindAndDepth)
{
    struct Case {
        uint8_t type, depth;
        uint16_t width, height;
    };
    // Widths of 129, 130 and 200 exceed the 128 pixels that one TGA packet can hold, so rows need
    // several packets. The 15-bit cases check that odd depths take whole bytes.
    const Case cases[] = {{2, 24, 37, 9},  {2, 32, 5, 4},    {2, 16, 130, 3}, {3, 8, 17, 6},
                          {10, 24, 37, 9}, {10, 32, 200, 5}, {10, 16, 3, 40}, {11, 8, 129, 7},
                          {2, 15, 9, 2},   {10, 15, 9, 2},   {3, 16, 4, 4}};
    for (const Case& c : cases) {
        // Buffers of 1 and 7 bytes split pixels and packets across reads; 1 << 20 holds the whole
        // file at once.
        for (const int32_t buffer : {1, 7, 4096, 1 << 20}) {
            const Image image = makeImage(c.type, c.depth, c.width, c.height);
            LoadRun run;
            runLoad(run, image.file, 0, c.height, buffer);
            ASSERT_EQ(run.status, FLT_SUCCESS) << int(c.type) << "/" << int(c.depth);
            ASSERT_EQ(run.setup.sink.rows.size(), c.height);
            for (int r = 0; r < c.height; ++r) {
                // The bitmap asks for 32 bits throughout, yet the rows arrive in the file's own
                // depth: the load passes pixels on unconverted.
                EXPECT_EQ(run.setup.sink.rows[r].bytes, storedRow(image, r))
                    << int(c.type) << "/" << int(c.depth) << " row " << r << " buffer " << buffer;
                EXPECT_EQ(run.setup.sink.rows[r].rowIndex, r);
                EXPECT_EQ(run.setup.sink.rows[r].rowsPerCall, 1);
            }
            EXPECT_EQ(run.setup.sink.wrongArguments, 0);
            expectClean();
        }
    }
}

TEST(Load, RawReaderReadsTheHostSizeThenWhatTheLastReadGave)
{
    const Image image = makeImage(2, 24, 10, 10, 0x20);  // 300 bytes of pixels
    LoadRun run;
    runLoad(run, image.file, 0, 10, 128);
    ASSERT_EQ(run.status, FLT_SUCCESS);
    // header, then pixel data in reads of 128, 128 and the rest (44)
    const std::vector<std::string> reads = kd::log("read");
    // Entry 0 is the header read. In the others the last two numbers are the bytes asked for and
    // the bytes received, so the final read still asks for 128 and gets 300 - 256 = 44.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_NE(reads[1].find(" 128 128"), std::string::npos) << reads[1];
    EXPECT_NE(reads[2].find(" 128 128"), std::string::npos) << reads[2];
    EXPECT_NE(reads[3].find(" 128 44"), std::string::npos) << reads[3];
}

struct RangeCase {
    const char* what;
    uint8_t type;
    uint8_t descriptor;
    // The range as the host states it. For a bottom-left image it counts from the bottom, so it
    // differs from the file row below.
    int32_t firstRow, rowCount;
    int32_t startRow;  // first file row delivered
    int delivered;     // rows delivered
    int64_t skipRows;  // relative seek in rows, -1 for none
};

class LoadRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(LoadRange, DeliversTheRowsTheRangeNames)
{
    const RangeCase& c = GetParam();
    // 4 pixels of 24 bits make rows of 12 bytes, the factor used for the skip distance further
    // down.
    const Image image = makeImage(c.type, 24, 4, 10, c.descriptor);
    LoadRun run;
    runLoad(run, image.file, c.firstRow, c.rowCount);
    ASSERT_EQ(run.status, FLT_SUCCESS) << c.what;
    const auto& rows = run.setup.sink.rows;
    ASSERT_EQ(int(rows.size()), c.delivered) << c.what;
    const bool raw = c.type < 8;
    for (int i = 0; i < c.delivered; ++i) {
        EXPECT_EQ(rows[i].bytes, storedRow(image, c.startRow + i)) << c.what << " " << i;
        EXPECT_EQ(rows[i].rowIndex, i);
        // Raw files carry 0x20 on each row and run-length files do not. The first row adds 0x04
        // and the last 0x08, where first and last refer to the rows delivered and not to the
        // image.
        int32_t flags = 0x03 | (raw ? 0x20 : 0);
        if (i == 0) flags |= 0x04;
        if (i == c.delivered - 1) flags |= 0x08;
        EXPECT_EQ(rows[i].rowFlags, flags) << c.what << " " << i;
    }
    std::vector<std::string> relative;
    for (const kd::Call& call : kd::log()) {
        // b is the seek origin, and 1 means relative to the current position. Absolute seeks made
        // while reading the header are left out.
        if (call.op == "seek" && call.b == 1) relative.push_back(std::to_string(int64_t(call.a)));
    }
    // A range that starts at file row 0 must not cause a seek by 0 either.
    if (c.skipRows < 0) {
        EXPECT_TRUE(relative.empty()) << c.what;
    } else {
        ASSERT_EQ(relative.size(), 1u) << c.what;
        // The first table entry skips 5 rows, so the seek is 5 * 12 = 60 bytes.
        EXPECT_EQ(relative[0], std::to_string(c.skipRows * 12)) << c.what;
    }
    expectClean();
}

// For a bottom-left image of height 10 the first file row is 10 - firstRow - rowCount: rows 2 to 4
// give 10 - 2 - 3 = 5, and row 9 alone gives 0, hence no skip. Top-left uses firstRow directly. An
// empty range is accepted even past the end, and run-length files deliver all 10 rows whatever the
// range says.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadRange,
    ::testing::Values(RangeCase{"bottom-left middle", 2, 0x00, 2, 3, 5, 3, 5},
                      RangeCase{"top-left middle", 2, 0x20, 2, 3, 2, 3, 2},
                      RangeCase{"top-right reads as bottom-left", 2, 0x30, 2, 3, 5, 3, 5},
                      RangeCase{"bottom-left whole image", 2, 0x00, 0, 10, 0, 10, -1},
                      RangeCase{"top-left last row", 2, 0x20, 9, 1, 9, 1, 9},
                      RangeCase{"bottom-left one row at the top", 2, 0x00, 9, 1, 0, 1, -1},
                      RangeCase{"empty range", 2, 0x00, 4, 0, 0, 0, -1},
                      RangeCase{"empty range past the end", 2, 0x00, 50, 0, 0, 0, -1},
                      RangeCase{"run-length ignores the range", 10, 0x00, 5, 2, 0, 10, -1},
                      RangeCase{"run-length ignores an empty range", 10, 0x20, 0, 0, 0, 10, -1}));

TEST(Load, EmptyImagesWriteTheBitmapFieldsAndDeliverNothing)
{
    for (const uint8_t type : {uint8_t(2), uint8_t(10), uint8_t(3)}) {
        // The images are empty in two ways: the run-length one has height 0 while the host asks
        // for 5 rows, and the raw ones have 3 rows of which the host asks for none.
        Image image = makeImage(type, 8, 4, type == 10 ? 0 : 3, 0x20);
        LoadRun run;
        runLoad(run, image.file, 0, type == 10 ? 5 : 0);
        EXPECT_EQ(run.status, FLT_SUCCESS);
        EXPECT_TRUE(run.setup.sink.rows.empty());
        // The host may rely on these fields even when its row callback is never called.
        EXPECT_EQ(run.setup.bitmap.viewPerspective, FLT_VIEW_TOP_LEFT);
        EXPECT_EQ(run.setup.bitmap.colorOrder, 1);
        EXPECT_EQ(run.setup.bitmap.colorCount, 256);  // the gray ramp of 8-bit images
        expectClean();
    }
}

TEST(Load, RangesOutsideTheImageAreRefusedBeforeAnyRow)
{
    struct Case {
        uint8_t descriptor;
        int32_t firstRow, rowCount;
    };
    // Row 8 plus 3 rows ends at 11 in an image of 10; bottom-left that would start at file row -1,
    // ahead of the pixels. 1 + INT_MAX overflows 32 bits. INT_MIN + 0x7FFFFFF0 is -16, which a
    // test of the sum against the height alone would let through.
    const Case cases[] = {{0x00, 0, -1},      {0x00, -1, 2},      {0x00, 8, 3},
                          {0x20, 8, 3},       {0x00, 0, 11},      {0x20, -5, 1},
                          {0x00, INT_MAX, 1}, {0x00, 1, INT_MAX}, {0x00, INT_MIN, 0x7FFFFFF0}};
    for (const Case& c : cases) {
        const Image image = makeImage(2, 24, 4, 10, c.descriptor);
        LoadRun run;
        runLoad(run, image.file, c.firstRow, c.rowCount);
        EXPECT_EQ(run.status, FLT_ERR_READ) << c.firstRow << "+" << c.rowCount;
        EXPECT_TRUE(run.setup.sink.rows.empty());
        for (const kd::Call& call : kd::log()) {
            // Never a seek behind the pixel data (18 bytes of header here).
            if (call.op == "seek" && call.b == 0) {
                EXPECT_GE(int64_t(call.a), 18);
            }
            if (call.op == "seek" && call.b == 1) ADD_FAILURE() << "skip of a refused range";
        }
        expectClean();
    }
}

TEST(Load, CallbackResultsEndTheLoadUnchanged)
{
    for (const bool runLength : {false, true}) {
        for (const int32_t answer : {0, 2, -3, int32_t{FLT_ERR_WRITE}}) {
            const Image image = makeImage(runLength ? 10 : 2, 24, 6, 5);
            LoadRun run;
            // Calls count from 0, so the third row gets the odd answer and the others get 1, which
            // means go on. It is set before runLoad, whose setup leaves it in place.
            run.setup.sink.answer = [answer](size_t call) { return call == 2 ? answer : 1; };
            runLoad(run, image.file, 0, 5);
            // Even a positive value other than 1 stops the load and becomes its status as it is;
            // the driver does not translate it.
            EXPECT_EQ(run.status, answer);
            // The row that was answered with the stop counts as delivered, and the two left over
            // are not.
            EXPECT_EQ(run.setup.sink.rows.size(), 3u);
            expectClean();
        }
    }
}

TEST(Load, RowFlagsOfASingleRow)
{
    for (const uint8_t type : {uint8_t(2), uint8_t(10)}) {
        const Image image = makeImage(type, 32, 3, 1);
        LoadRun run;
        runLoad(run, image.file, 0, 1);
        ASSERT_EQ(run.setup.sink.rows.size(), 1u);
        // A single row is first and last at once: 0x03 + 0x04 + 0x08 = 0x0F, plus 0x20 for raw
        // data.
        EXPECT_EQ(run.setup.sink.rows[0].rowFlags, type == 2 ? 0x2F : 0x0F);
    }
}

// Each row of the driver's failure table: status and what was released, in order.
TEST(Load, FailureTableStatusesAndReleaseOrder)
{
    const Image raw = makeImage(2, 24, 4, 4);
    const Image rle = makeImage(10, 24, 4, 4);
    HeaderFields bigMap;
    bigMap.imageType = 1;
    bigMap.pixelDepth = 8;
    bigMap.colorMapType = 1;
    // 257 entries of 3 bytes are 771, and the test file contains them all. The refusal is
    // therefore due to the number of entries and not to missing data.
    bigMap.colorMapLength = 257;
    bigMap.colorMapEntrySize = 24;
    HeaderFields shortMap = bigMap;
    // 16 entries of 3 bytes need 48 bytes, but the file built from this header ends after 20.
    shortMap.colorMapLength = 16;
    Bytes withId = raw.file;
    // Byte 0 of a TGA header is the length of the image ID. Behind the header only 48 bytes of
    // pixels follow, so the 200 cannot be read.
    withId[0] = 200;  // an image ID longer than the file

    struct Case {
        const char* what;
        Bytes file;
        int32_t bitmapDepth;
        // Runs the load a second time with a null name, because runLoad itself fills the name in.
        bool nullName;
        std::function<void()> arm;
        FltStatus status;
        // The expected allocs, frees and closes in order; empty when the load must stop without a
        // file or memory to release.
        std::vector<std::string> trail;
    };
    // The first entry is wrong in two ways and shows that depth is checked before the name. A
    // refused row buffer gives the memory status, but a refused reader gives the general failure,
    // and then the file is closed before the row buffer is freed. Once a reader exists, both
    // blocks are freed first and the close comes last. The run-length reader meets six refusals
    // before it gives up, the raw reader one.
    const std::vector<Case> cases = {
        {"bitmap depth 2", raw.file, 2, true, [] {}, FLT_ERR_BITS_PER_PIXEL, {}},
        {"bitmap depth 0", raw.file, 0, false, [] {}, FLT_ERR_BITS_PER_PIXEL, {}},
        {"no file name", raw.file, 32, true, [] {}, FLT_ERR_NO_FILE_NAME, {}},
        {"open fails", raw.file, 32, false, [] { kd::failOpen(1); }, FLT_ERR_OPEN, {}},
        {"header short",
         Bytes(raw.file.begin(), raw.file.begin() + 17),
         32,
         false,
         [] {},
         FLT_ERR_READ,
         {"close"}},
        {"header refused",
         tgatest::headerBytes(HeaderFields{0, 0, 7}),
         32,
         false,
         [] {},
         FLT_ERR_FORMAT,
         {"close"}},
        {"image ID short", withId, 32, false, [] {}, FLT_ERR_READ, {"close"}},
        {"color map too large",
         tgatest::tgaFile(bigMap, Bytes(771), Bytes(16)),
         8,
         false,
         [] {},
         FLT_ERR_FORMAT,
         {"close"}},
        {"color map cut short",
         tgatest::tgaFile(shortMap, Bytes(20), {}),
         8,
         false,
         [] {},
         FLT_ERR_FORMAT,
         {"close"}},
        {"row buffer",
         raw.file,
         32,
         false,
         [] { kd::failAlloc(1); },
         FLT_ERR_NO_MEMORY,
         {"alloc-failed", "close"}},
        {"raw reader buffer",
         raw.file,
         32,
         false,
         [] { kd::failAlloc(2); },
         FLT_FAILURE,
         {"alloc", "alloc-failed", "close", "free"}},
        {"run-length reader",
         rle.file,
         32,
         false,
         [] { kd::failAlloc(2, 100); },
         FLT_FAILURE,
         {"alloc", "alloc-failed", "alloc-failed", "alloc-failed", "alloc-failed", "alloc-failed",
          "alloc-failed", "close", "free"}},
        {"raw row short",
         Bytes(raw.file.begin(), raw.file.end() - 1),
         32,
         false,
         [] {},
         FLT_ERR_READ,
         {"alloc", "alloc", "free", "free", "close"}},
        {"success",
         raw.file,
         32,
         false,
         [] {},
         FLT_SUCCESS,
         {"alloc", "alloc", "free", "free", "close"}},
        {"run-length success",
         rle.file,
         24,
         false,
         [] {},
         FLT_SUCCESS,
         {"alloc", "alloc", "free", "free", "close"}},
    };
    for (const Case& c : cases) {
        LoadRun run;
        runLoad(run, c.file, c.bitmapDepth, 4096, 0, 4, c.arm);
        if (c.nullName) {
            // The reset drops the trail of the first run, so the checks below see the null-name
            // run alone.
            kd::reset();
            run.setup.request.fileName = nullptr;
            run.status = fltLoad(&run.setup.request);
        }
        EXPECT_EQ(run.status, c.status) << c.what;
        std::vector<std::string> trail = releaseTrail();
        EXPECT_EQ(trail, c.trail) << c.what;
        if (c.trail.empty()) {
            // Tells the two kinds of empty trail apart: a failed open was tried once, while a bad
            // depth or a missing name must stop the load before the file system is asked.
            EXPECT_EQ(kd::counts().opens, c.status == FLT_ERR_OPEN ? 1 : 0) << c.what;
        }
        expectClean();
    }
}

TEST(Load, RowBufferSizeBeyond32BitsIsRefusedAsMemory)
{
    const Image image = makeImage(2, 32, 4, 2);
    // At 4 bytes a pixel, 600000000 pixels need 2400000000 bytes, above INT_MAX. INT_MAX pixels
    // need 2^33 - 4, which cut to 32 bits would become -4.
    for (const int32_t width : {INT_MAX, INT_MAX - 3, 600000000}) {
        LoadRun run;
        runLoad(run, image.file, 32, 4096, 0, 2, [] {});
        kd::reset();
        kd::addFile(kName, image.file);
        // The width is changed after runLoad because the setup inside it prepares the request. The
        // reset then needs the file added again.
        run.setup.bitmap.width = width;
        run.status = fltLoad(&run.setup.request);
        EXPECT_EQ(run.status, FLT_ERR_NO_MEMORY) << width;
        // The size is refused before the kernel is asked for memory, so there is nothing to free.
        EXPECT_EQ(kd::counts().allocs, 0);
        expectClean();
    }
    // A negative bitmap width leaves the file's width in charge.
    LoadRun run;
    runLoad(run, image.file, 32, 4096, 0, 2, [] {});
    kd::reset();
    kd::addFile(kName, image.file);
    run.setup.bitmap.width = -100;
    EXPECT_EQ(fltLoad(&run.setup.request), FLT_SUCCESS);
    expectClean();
}

TEST(Load, NoUsableReadBufferSizeGetsTheDefault)
{
    // 300 * 3 * 100 = 90000 bytes of pixels, more than the default buffer, so the first pixel read
    // can be a full 65536.
    const Image image = makeImage(2, 24, 300, 100);
    for (const int32_t size : {0, -1, INT_MIN}) {
        LoadRun run;
        runLoad(run, image.file, 0, 100, size);
        EXPECT_EQ(run.status, FLT_SUCCESS) << size;
        EXPECT_EQ(run.setup.sink.rows.size(), 100u);
        const auto reads = kd::log("read");
        ASSERT_GE(reads.size(), 2u);
        EXPECT_NE(reads[1].find(" 65536 65536"), std::string::npos) << reads[1];
        expectClean();
    }
}

// A damaged run-length file delivers the rows that decode whole, then -7,
// and never a byte that was not in the file.
TEST(Load, TruncatedRunLengthDataEndWithReadError)
{
    const Image image = makeImage(10, 24, 23, 9, 0, true, 3);
    // Confirms that the reference decoder reads the undamaged file to the end before its answers
    // for damaged ones are trusted.
    const tgatest::ReferenceImage whole = tgatest::referenceDecode(image.file);
    ASSERT_EQ(whole.rows.size(), 9u);
    // Tries each length from the bare header up to one byte short of the file, so cuts fall on
    // packet headers and inside pixels alike.
    for (size_t cut = 18; cut < image.file.size(); ++cut) {
        const Bytes damaged(image.file.begin(), image.file.begin() + cut);
        const tgatest::ReferenceImage ref = tgatest::referenceDecode(damaged);
        // 0 selects the default buffer size, so the same damage is met with two different refill
        // patterns.
        for (const int32_t buffer : {0, 2048}) {
            LoadRun run;
            runLoad(run, damaged, 0, 9, buffer);
            EXPECT_EQ(run.status, FLT_ERR_READ) << cut;
            // A row that was begun but not completed is not delivered, so the count must match the
            // reference exactly.
            ASSERT_EQ(run.setup.sink.rows.size(), ref.rows.size()) << cut;
            for (size_t r = 0; r < ref.rows.size(); ++r) {
                EXPECT_EQ(run.setup.sink.rows[r].bytes, ref.rows[r]) << cut << " row " << r;
            }
            expectClean();
        }
    }
}

TEST(Load, TruncatedRawDataDeliverWholeRowsThenReadError)
{
    const Image image = makeImage(2, 16, 5, 6);
    for (size_t cut = 18; cut < image.file.size(); cut += 3) {
        LoadRun run;
        // The buffer of 7 bytes is smaller than a row of 10, so a row is put together from more
        // than one read.
        runLoad(run, Bytes(image.file.begin(), image.file.begin() + cut), 0, 6, 7);
        EXPECT_EQ(run.status, FLT_ERR_READ) << cut;
        // A cut at 39 leaves 21 bytes of pixels: two whole rows, and one byte that is not
        // delivered.
        EXPECT_EQ(run.setup.sink.rows.size(), (cut - 18) / 10) << cut;
        expectClean();
    }
}

// Pixels of 0 bits: rows of no bytes. A raw file holds none of them and
// delivers every row; a run-length file still spends packet headers on its
// pixels, and when they run out the rows they cover whole are delivered,
// then -7. Either way the palette and orientation are written first.
TEST(Load, ZeroBitPixelsDeliverEmptyRowsLikeTheRawTwin)
{
    // 4 rows of 5 pixels: a run of 7, then a raw packet of 13 (no pixel bytes).
    const Bytes headers{0x86, 0x0C};
    struct Case {
        uint8_t type;
        Bytes data;
        FltStatus status;
        size_t rows;
    };
    const Case cases[] = {
        {2, {}, FLT_SUCCESS, 4},       {3, {}, FLT_SUCCESS, 4},
        {2, headers, FLT_SUCCESS, 4},  // bytes behind the rows are never read
        {10, headers, FLT_SUCCESS, 4}, {11, headers, FLT_SUCCESS, 4},
        {10, {0x86}, FLT_ERR_READ, 1},  // the run covers row 0 and 2 pixels of row 1
        {11, {0x86}, FLT_ERR_READ, 1}, {10, {}, FLT_ERR_READ, 0},
    };
    for (const Case& c : cases) {
        HeaderFields fields;
        fields.imageType = c.type;
        // With depth 0 the row size works out as 0 bytes, so the number of callbacks and their row
        // indices are what can be compared.
        fields.pixelDepth = 0;
        fields.width = 5;
        fields.height = 4;
        fields.imageDescriptor = 0x20;
        LoadRun run;
        runLoad(run, tgatest::tgaFile(fields, {}, c.data), 0, 4);
        const std::string what = "type " + std::to_string(c.type) + ", " +
                                 std::to_string(c.data.size()) + " bytes of data";
        EXPECT_EQ(run.status, c.status) << what;
        ASSERT_EQ(run.setup.sink.rows.size(), c.rows) << what;
        for (size_t r = 0; r < c.rows; ++r) {
            EXPECT_EQ(run.setup.sink.rows[r].rowIndex, int32_t(r)) << what;
        }
        EXPECT_EQ(run.setup.bitmap.viewPerspective, FLT_VIEW_TOP_LEFT) << what;
        EXPECT_EQ(run.setup.bitmap.colorCount, 256) << what;  // the gray ramp
        // The palette is set exactly once, also for the file without packets that delivers no row.
        EXPECT_EQ(kd::counts().palettes, 1) << what;
        expectClean();
    }
}

// Each row's decoding begins by refilling a used-up read buffer, also when
// the row lies wholly in a run carried over from the row before: the host's
// kernel sees that read ahead of the row's callback. 16-bit gray rows of 50
// pixels over a 2048-byte buffer: 2045 bytes of raw packets (rows 0 to 19
// and 18 pixels of row 20), then a run of 82 whose pixel ends at byte 2048
// and that covers the rest of row 20 and all of row 21.
TEST(Load, RefillComesBeforeTheRowItServes)
{
    Bytes stream;
    const Bytes raw = tgatest::patternPixels(1018, 2, 11, false);
    for (size_t first = 0, packet = 0; first < 1018; ++packet) {
        // Eight packets of 113 pixels cover 904, and the ninth takes the remaining 114. Nine
        // header bytes plus 1018 * 2 pixel bytes make 2045.
        const size_t count = packet < 8 ? 113 : 1018 - first;  // nine raw packets
        stream.push_back(uint8_t(count - 1));
        stream.insert(stream.end(), raw.begin() + first * 2, raw.begin() + (first + count) * 2);
        first += count;
    }
    ASSERT_EQ(stream.size(), 2045u);
    // The low seven bits hold the count less one, so 81 means 82 pixels: 32 to finish row 20 and
    // 50 for row 21. These three bytes fill the buffer to exactly 2048.
    stream.insert(stream.end(), {0x80 | 81, 0x34, 0x12});
    const Bytes lastRow{0x80 | 49, 0x78, 0x56};  // row 22, when there is one

    // With 22 rows the file ends with the buffer, so the refill finds nothing; with 23 rows it
    // brings the packet of the last row.
    for (const uint16_t height : {uint16_t(22), uint16_t(23)}) {
        HeaderFields fields;
        fields.imageType = 11;
        fields.pixelDepth = 16;
        fields.width = 50;
        fields.height = height;
        Bytes data = stream;
        if (height == 23) tgatest::appendBytes(data, lastRow);
        LoadRun run;
        runLoad(run, tgatest::tgaFile(fields, {}, data), 0, height, 2048);
        ASSERT_EQ(run.status, FLT_SUCCESS) << height;
        ASSERT_EQ(run.setup.sink.rows.size(), height);

        std::vector<std::string> trail;
        for (const kd::Call& call : kd::log()) {
            // For a read b is the number of bytes received, which is why the refill at the end of
            // the file appears as "read 0". For a row the handle field carries the row index.
            if (call.op == "read") trail.push_back("read " + std::to_string(call.b));
            if (call.op == "row") trail.push_back("row " + std::to_string(call.handle));
        }
        std::vector<std::string> expected{"read 18", "read 2048"};
        for (int r = 0; r <= 20; ++r) expected.push_back("row " + std::to_string(r));
        // The refill stands between rows 20 and 21 though row 21 needs no new bytes. An empty
        // refill is not an error here, because the run still covers the whole row.
        expected.push_back(height == 23 ? "read 3" : "read 0");
        expected.push_back("row 21");
        if (height == 23) expected.push_back("row 22");
        EXPECT_EQ(trail, expected) << height;
        Bytes runRow;
        for (int i = 0; i < 50; ++i) tgatest::appendBytes(runRow, {0x34, 0x12});
        EXPECT_EQ(run.setup.sink.rows[21].bytes, runRow) << height;
        expectClean();
    }
}

// Pixels wider than 4 bytes: a run-length file decodes like its raw twin.
TEST(Load, WideRunLengthPixelsDecodeLikeTheirRawTwin)
{
    // These depths take 5, 6, 8 and 32 bytes a pixel.
    for (const uint8_t depth : {uint8_t(40), uint8_t(48), uint8_t(64), uint8_t(255)}) {
        const Image raw = makeImage(2, depth, 19, 5, 0, true, depth);
        const Image rle = makeImage(10, depth, 19, 5, 0, true, depth);
        // The same size and seed must give the same pixels, or comparing the two loads would prove
        // nothing.
        ASSERT_EQ(raw.pixels, rle.pixels);
        LoadRun a, b;
        runLoad(a, raw.file, 0, 5);
        // This call resets the double, so the check at the end of the loop looks at the run-length
        // load; the rows of the raw one live on in its own setup.
        runLoad(b, rle.file, 0, 5);
        ASSERT_EQ(a.status, FLT_SUCCESS) << int(depth);
        ASSERT_EQ(b.status, FLT_SUCCESS) << int(depth);
        ASSERT_EQ(a.setup.sink.rows.size(), 5u);
        ASSERT_EQ(b.setup.sink.rows.size(), 5u);
        for (int r = 0; r < 5; ++r) {
            EXPECT_EQ(b.setup.sink.rows[r].bytes, a.setup.sink.rows[r].bytes) << int(depth);
            EXPECT_EQ(b.setup.sink.rows[r].bytes, storedRow(raw, r)) << int(depth);
        }
        expectClean();
    }
}

TEST(Load, BitmapDepthsTheHostMayAskFor)
{
    const Image image = makeImage(2, 24, 3, 2);
    // The file has 24 bits throughout, so a depth is accepted for its own sake and need not match
    // the file.
    for (const int32_t depth : {1, 4, 8, 16, 24, 32}) {
        LoadRun run;
        runLoad(run, image.file, depth, 4096, 0, 2, [] {});
        EXPECT_EQ(run.status, FLT_SUCCESS) << depth;
    }
    for (const int32_t depth : {-1, 0, 2, 3, 15, 33, 64}) {
        LoadRun run;
        runLoad(run, image.file, depth, 4096, 0, 2, [] {});
        EXPECT_EQ(run.status, FLT_ERR_BITS_PER_PIXEL) << depth;
        // A refused depth ends the load before the file is opened.
        EXPECT_EQ(kd::counts().opens, 0);
    }
}

}  // namespace
