// File information: the header check, the two rules and fltInfo, through the
// kernel double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FltHost.h"
#include "KernelDouble.h"
#include "TgaBuilder.h"
#include "TgaHeader.h"

using tgatest::Bytes;
using tgatest::HeaderFields;

namespace {

// The record as it was before the call is kept beside the result, so that a test can compare them
// byte by byte.
struct InfoRun {
    FltStatus status = 0;
    FltFileInfo info{};
    FltFileInfo before{};
    int64_t positionAfter = 0;
};

// The host's record starts with a recognisable fill, so that untouched and
// written bytes can be told apart.
FltFileInfo hostFilledInfo()
{
    FltFileInfo info;
    std::memset(&info, 0x5A, sizeof info);
    // The flags start with bits already set, so a test can tell whether fltInfo adds its own bit
    // or overwrites the field.
    info.flags = 0x00010001;
    return info;
}

// Serves the bytes as a file, calls fltInfo once and gathers what it left behind. The position
// must be taken while the handle is still open, so closing comes last.
InfoRun runInfo(const Bytes& file)
{
    kd::reset();
    kd::addFile("in.tga", file);
    InfoRun run;
    run.before = hostFilledInfo();
    run.info = run.before;
    FltInfoRequest request{};
    request.fileHandle = kd::openHostFile("in.tga");
    request.fileInfo = &run.info;
    run.status = fltInfo(&request);
    run.positionAfter = kd::hostFilePosition(request.fileHandle);
    EXPECT_TRUE(kd::errors().empty());
    EXPECT_EQ(kd::counts().allocs, 0);
    // Checked before the host's own close below: fltInfo must leave the handle open, since it
    // belongs to the host.
    EXPECT_EQ(kd::counts().closes, 0);
    kd::closeHostFile(request.fileHandle);
    return run;
}

// The file ends after its 18 header bytes even when the fields announce a map or pixels, so a
// success also shows that fltInfo needs nothing beyond the header.
Bytes withHeader(HeaderFields fields)
{
    return tgatest::headerBytes(fields);
}

bool untouched(const InfoRun& run)
{
    return std::memcmp(&run.info, &run.before, sizeof run.info) == 0;
}

struct StatusCase {
    const char* what;
    HeaderFields fields;
    FltStatus status;
};

class InfoStatus : public ::testing::TestWithParam<StatusCase> {};

// A refused header was still read in full, hence position 18, but nothing may have been written to
// the host's record.
TEST_P(InfoStatus, StatusAndRecordAsTheHeaderSays)
{
    const StatusCase& c = GetParam();
    const InfoRun run = runInfo(withHeader(c.fields));
    EXPECT_EQ(run.status, c.status) << c.what;
    if (c.status != FLT_SUCCESS) {
        EXPECT_TRUE(untouched(run)) << c.what;
        EXPECT_EQ(run.positionAfter, 18) << c.what;
    }
}

// A length brings 24-bit entries with it even when the map type is 0: fields(1, 8, 0, 256)
// describes 256 entries that the type denies. The cases on contradictory headers rely on this.
HeaderFields fields(uint8_t imageType, uint8_t depth, uint8_t mapType = 0, uint16_t mapLength = 0)
{
    HeaderFields f;
    f.imageType = imageType;
    f.pixelDepth = depth;
    f.colorMapType = mapType;
    f.colorMapLength = mapLength;
    f.colorMapEntrySize = mapLength ? 24 : 0;
    return f;
}

// Bad image types, bad map types and color-mapped images of the wrong depth are format errors,
// while an unsupported true-color depth is a plain failure. A color-mapped image passes with
// either a map type or a length, and is refused only when it has neither.
INSTANTIATE_TEST_SUITE_P(
    Table, InfoStatus,
    ::testing::Values(StatusCase{"color map type 2", fields(2, 24, 2), FLT_ERR_FORMAT},
                      StatusCase{"image type 0", fields(0, 24), FLT_ERR_FORMAT},
                      StatusCase{"image type 4", fields(4, 24), FLT_ERR_FORMAT},
                      StatusCase{"image type 8", fields(8, 24), FLT_ERR_FORMAT},
                      StatusCase{"image type 32", fields(32, 24), FLT_ERR_FORMAT},
                      StatusCase{"mapped at 16 bits", fields(1, 16, 1, 256), FLT_ERR_FORMAT},
                      StatusCase{"mapped rle at 16 bits", fields(9, 16, 1, 256), FLT_ERR_FORMAT},
                      StatusCase{"mapped without any map", fields(1, 8, 0, 0), FLT_ERR_FORMAT},
                      StatusCase{"mapped, type 0 but a length", fields(1, 8, 0, 256), FLT_SUCCESS},
                      StatusCase{"mapped, type 1 and no length", fields(1, 8, 1, 0), FLT_SUCCESS},
                      StatusCase{"true-color at 15 bits", fields(2, 15), FLT_FAILURE},
                      StatusCase{"true-color at 48 bits", fields(10, 48), FLT_FAILURE},
                      StatusCase{"true-color at 0 bits", fields(2, 0), FLT_FAILURE},
                      StatusCase{"gray at 16 bits", fields(3, 16), FLT_SUCCESS},
                      StatusCase{"true-color rle at 32 bits", fields(10, 32), FLT_SUCCESS}));

// Sizes 0 to 17 cover every incomplete header, the empty file included; 18 bytes would be a whole
// one.
TEST(Info, ShortHeadersGiveFailureAndLeaveTheRecord)
{
    const Bytes full = withHeader(fields(2, 24));
    for (size_t size = 0; size < 18; ++size) {
        const InfoRun run = runInfo(Bytes(full.begin(), full.begin() + size));
        EXPECT_EQ(run.status, FLT_FAILURE) << size;
        EXPECT_TRUE(untouched(run)) << size;
    }
}

// Three pixels of 16 bits take 6 bytes, padded to 8, and seven such rows give the 56 bytes
// expected as image size. That size describes the unpacked image, although the file is run-length
// coded.
TEST(Info, FillsEveryFieldOfARunLengthFile)
{
    HeaderFields f = fields(10, 16);
    f.width = 3;
    f.height = 7;
    f.imageDescriptor = 0x20;
    Bytes file = withHeader(f);
    tgatest::appendBytes(file, Bytes(100, 0xEE));  // pixel data is never read
    const InfoRun run = runInfo(file);
    ASSERT_EQ(run.status, FLT_SUCCESS);
    EXPECT_EQ(run.info.format, TGA_FORMAT_RLE);
    EXPECT_EQ(run.info.width, 3);
    EXPECT_EQ(run.info.height, 7);
    EXPECT_EQ(run.info.bitsPerPixel, 16);
    EXPECT_EQ(int64_t{run.info.imageSize}, 7 * 8);
    EXPECT_EQ(run.info.viewPerspective, FLT_VIEW_TOP_LEFT);
    EXPECT_EQ(run.info.colorOrder, 1);
    EXPECT_EQ(run.info.flags, 0x00010001u | FLT_INFO_FLAG_16BIT);
    // Building the string stops at the first zero character. The fill holds none, so the
    // comparison passes only if the terminator was written as well.
    const std::u16string text(run.info.compression);
    EXPECT_EQ(text, u"Run Length");
    EXPECT_EQ(run.positionAfter, 18);
    // Only the listed fields changed.
    const auto* a = reinterpret_cast<const uint8_t*>(&run.info);
    const auto* b = reinterpret_cast<const uint8_t*>(&run.before);
    // The ranges below are the gaps between the written fields, given as byte offsets in the
    // record. A change to the layout of FltFileInfo has to be carried over here.
    for (size_t i = 0; i < 0x004; ++i) EXPECT_EQ(a[i], b[i]) << i;
    for (size_t i = 0x008; i < 0x408; ++i) EXPECT_EQ(a[i], b[i]) << i;
    for (size_t i = 0x414; i < 0x41C; ++i) EXPECT_EQ(a[i], b[i]) << i;
    // "Run Length" is 10 characters plus a terminator, 22 bytes in UTF-16. The remainder of the
    // 40-byte text field must keep the fill.
    for (size_t i = 0x424 + 22; i < 0x44C; ++i) EXPECT_EQ(a[i], b[i]) << i;
    for (size_t i = 0x454; i < 0x464; ++i) EXPECT_EQ(a[i], b[i]) << i;
}

// The counterpart of the run-length case: without compression the text field is not cleared, and
// at 24 bits no flag is added.
TEST(Info, UncompressedFileKeepsCompressionAndFlags)
{
    const InfoRun run = runInfo(withHeader(fields(2, 24)));
    ASSERT_EQ(run.status, FLT_SUCCESS);
    EXPECT_EQ(run.info.format, TGA_FORMAT_RAW);
    EXPECT_EQ(std::memcmp(run.info.compression, run.before.compression, 40), 0);
    EXPECT_EQ(run.info.flags, run.before.flags);
}

struct SizeCase {
    uint16_t width, height;
    uint8_t depth;
    int64_t imageSize;
};

TEST(Info, ImageSizePadsRowsToFourBytesIn64Bits)
{
    // Three pixels of 24 bits take 9 bytes, padded to 12; five of 16 bits take 10, padded to 12,
    // and three rows make 36. A zero side gives size 0 and still succeeds. The largest 32-bit
    // image needs 17179344900 bytes, more than 32 bits hold; the largest 8-bit one, 4294901760,
    // fits unsigned but not signed.
    const SizeCase cases[] = {
        {3, 1, 24, 12},
        {1, 1, 8, 4},
        {0, 9, 32, 0},
        {9, 0, 32, 0},
        {5, 3, 16, 36},
        {65535, 65535, 32, int64_t{65535} * 65535 * 4},
        {65535, 65535, 8, int64_t{65536} * 65535},
    };
    for (const SizeCase& c : cases) {
        HeaderFields f = fields(2, c.depth);
        f.width = c.width;
        f.height = c.height;
        const InfoRun run = runInfo(withHeader(f));
        ASSERT_EQ(run.status, FLT_SUCCESS);
        EXPECT_EQ(int64_t{run.info.imageSize}, c.imageSize) << c.width << "x" << c.height;
    }
}

TEST(Info, OrientationTakesOnlyBitsFiveAndFour)
{
    // Only descriptor & 0x30 counts, and only 0x20 means top-left: 0x2F and 0xE0 both mask to
    // 0x20, while 0xD0 masks to 0x10 and 0x30 keeps both bits, so these two read as bottom-left.
    const std::pair<uint8_t, int32_t> cases[] = {
        {0x20, FLT_VIEW_TOP_LEFT},    {0x00, FLT_VIEW_BOTTOM_LEFT}, {0x10, FLT_VIEW_BOTTOM_LEFT},
        {0x30, FLT_VIEW_BOTTOM_LEFT}, {0x08, FLT_VIEW_BOTTOM_LEFT}, {0x2F, FLT_VIEW_TOP_LEFT},
        {0xE0, FLT_VIEW_TOP_LEFT},    {0xD0, FLT_VIEW_BOTTOM_LEFT},
    };
    for (auto [descriptor, view] : cases) {
        HeaderFields f = fields(2, 32);
        f.imageDescriptor = descriptor;
        const InfoRun run = runInfo(withHeader(f));
        ASSERT_EQ(run.status, FLT_SUCCESS);
        EXPECT_EQ(run.info.viewPerspective, view) << int(descriptor);
    }
}

// In these cases order 0 takes three things together: a map type of 1 after the header check, a
// length above zero and 8-bit pixels. Lacking one of them gives 1, as the 24-bit image with a
// ten-entry map shows.
TEST(Info, ColorOrderFollowsTheCheckedHeader)
{
    struct Case {
        HeaderFields f;
        int32_t order;
    };
    const Case cases[] = {
        {fields(1, 8, 0, 256), 0},  // type 0 with a length reads as carrying a map
        {fields(1, 8, 1, 0), 1},    // a map of no entries
        {fields(9, 8, 1, 16), 0},  {fields(2, 8), 1},  // 8-bit true-color without a map
        {fields(3, 8), 1},                             // gray
        {fields(2, 24, 0, 5), 1},                      // type 0 stays 0 for true-color
        {fields(3, 8, 1, 10), 0},                      // a gray image with a map and 8 bits
        {fields(2, 24, 1, 10), 1},
    };
    for (const Case& c : cases) {
        const InfoRun run = runInfo(withHeader(c.f));
        ASSERT_EQ(run.status, FLT_SUCCESS);
        EXPECT_EQ(run.info.colorOrder, c.order)
            << int(c.f.imageType) << "/" << int(c.f.colorMapType) << "/" << c.f.colorMapLength;
    }
}

// validateTgaHeader changes the header it is given. Both headers start with map type 0 and a
// length of 4; only the color-mapped one comes back with type 1, and later steps such as
// loadColorMap work on that corrected value.
TEST(Info, ValidateSetsMapTypeOnlyForColorMappedImages)
{
    TgaHeader mapped{};
    mapped.imageType = 1;
    mapped.pixelDepth = 8;
    mapped.colorMapLength = 4;
    EXPECT_EQ(validateTgaHeader(mapped), FLT_SUCCESS);
    EXPECT_EQ(mapped.colorMapType, 1);

    TgaHeader trueColor{};
    trueColor.imageType = 2;
    trueColor.pixelDepth = 24;
    trueColor.colorMapLength = 4;
    EXPECT_EQ(validateTgaHeader(trueColor), FLT_SUCCESS);
    EXPECT_EQ(trueColor.colorMapType, 0);
}

// The empty log shows that all three entry points test the request before they make any kernel
// call. The reset comes first so that calls from earlier tests are not counted.
TEST(Info, NullRequestTouchesNothing)
{
    kd::reset();
    EXPECT_EQ(fltInfo(nullptr), FLT_ERR_NULL_REQUEST);
    EXPECT_EQ(fltLoad(nullptr), FLT_ERR_NULL_REQUEST);
    EXPECT_EQ(fltSave(nullptr), FLT_ERR_NULL_REQUEST);
    EXPECT_TRUE(kd::log().empty());
    const kd::Counts counts = kd::counts();
    EXPECT_EQ(counts.allocs + counts.opens + counts.reads + counts.fills + counts.copies, 0);
}

// Here the file is complete but the first read delivers only 10 of the 18 bytes. The outcome must
// match that of a file that is itself too short: FLT_FAILURE, with the record unchanged.
TEST(Info, ReadFailureOfTheHeaderIsAFailure)
{
    kd::reset();
    kd::addFile("in.tga", withHeader(fields(2, 24)));
    kd::failRead(1, 10);
    FltFileInfo info = hostFilledInfo();
    const FltFileInfo before = info;
    FltInfoRequest request{};
    request.fileHandle = kd::openHostFile("in.tga");
    request.fileInfo = &info;
    EXPECT_EQ(fltInfo(&request), FLT_FAILURE);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

}  // namespace
