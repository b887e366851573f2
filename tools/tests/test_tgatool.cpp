// End-to-end tests of tgatool: each runs the built tool on small files made
// here and checks its exit status, its words and the files it writes.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

#include "PngIo.h"
#include "TgaBuilder.h"
#include "ToolProcess.h"

namespace {

using namespace tooltest;
using namespace toolfiles;
using tgatest::HeaderFields;
using tgatest::imageFields;
using tgatest::storeRows;
using tgatest::tgaFile;
using tgatest::withColorMap;
using Rgba = std::array<uint8_t, 4>;

// Adds nothing to the fixture; it gives the tests below their suite name.
class ToolTest : public ToolFixture {};

// Brings a picture of 1 to 4 channels to one RGBA form so that pictures with different channel
// counts can be compared. Gray is copied to R, G and B, and a missing alpha becomes 255: a gray 77
// yields {77, 77, 77, 255}. The channel count itself is lost here, so tests that care about it
// check `channels` separately.
std::vector<Rgba> pixelsOf(const Picture& p)
{
    std::vector<Rgba> out;
    for (size_t i = 0; i < size_t(p.width) * p.height; ++i) {
        const uint8_t* q = &p.pixels[i * size_t(p.channels)];
        switch (p.channels) {
        case 1: out.push_back({q[0], q[0], q[0], 255}); break;
        case 2: out.push_back({q[0], q[0], q[0], q[1]}); break;
        case 3: out.push_back({q[0], q[1], q[2], 255}); break;
        default: out.push_back({q[0], q[1], q[2], q[3]});
        }
    }
    return out;
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a void function. After a failed
// read the test therefore goes on with whatever `p` then holds.
Picture readBack(const std::string& file)
{
    Picture p;
    std::string problem;
    EXPECT_TRUE(readPng(file, p, problem)) << file << ": " << problem;
    return p;
}

// Builds a picture from RGBA values, keeping only what `channels` has room for. One channel takes
// the red value alone, so {33, 66, 99, 255} becomes gray 33, and two channels take red and alpha.
// `pixels` must hold width * height entries, top row first; the count is not checked here.
Picture rgbPicture(int width, int height, const std::vector<Rgba>& pixels, int channels)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    for (const Rgba& px : pixels)
        for (int c = 0; c < channels; ++c)
            p.pixels.push_back(channels <= 2 && c == 1 ? px[3] : px[size_t(c)]);
    return p;
}

// The fatal assertion leaves only this helper. The calling test is marked as failed but carries
// on.
void writePicture(const std::string& file, const Picture& p)
{
    std::string problem;
    ASSERT_TRUE(writePng(file, p, problem)) << problem;
}

// --- decode -------------------------------------------------------------------

// A 3 x 2 picture whose every pixel differs, top row first, and a 24-bit
// TGA of it stored from the corner that `descriptor` names.
const std::vector<Rgba> kOriginPicture{{10, 20, 30, 255},    {40, 50, 60, 255},
                                       {70, 80, 90, 255},    {100, 110, 120, 255},
                                       {130, 140, 150, 255}, {160, 170, 180, 255}};

// `kOriginPicture` as a TGA file, with image type 10 for run-length data and 2 for raw. The same
// descriptor goes into the header and to storeRows, so the stored order and the corner the header
// declares always agree. A decoder that ignores the descriptor would get the picture mirrored for
// at least some corners.
Bytes originFixture(uint8_t descriptor, bool runLength)
{
    Bytes bgr;
    // TGA stores true-color pixels as B, G, R, so {10, 20, 30} goes in as 30, 20, 10.
    for (const Rgba& p : kOriginPicture) bgr.insert(bgr.end(), {p[2], p[1], p[0]});
    return tgaFile(imageFields(runLength ? 10 : 2, 24, 3, 2, descriptor), {},
                   storeRows(bgr, 3, 2, 3, descriptor, runLength));
}

TEST_F(ToolTest, DecodePlacesRowsForEveryOrigin)
{
    const std::vector<Rgba>& picture = kOriginPicture;
    // Bit 0x20 means that rows run from the top and bit 0x10 that pixels run from the right, so
    // these four values cover bottom-left, bottom-right, top-left and top-right.
    for (const uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
        for (bool runLength : {false, true}) {
            SCOPED_TRACE("descriptor " + std::to_string(descriptor) +
                         (runLength ? " run-length" : " raw"));
            spit(path("in.tga"), originFixture(descriptor, runLength));
            ToolRun run = tool({"decode", path("in.tga"), path("out.png")});
            // Fatal, because out.png may still be there from an earlier round and would be
            // compared in place of the missing result.
            ASSERT_EQ(run.status, 0) << run.err;
            Picture out = readBack(path("out.png"));
            EXPECT_EQ(out.channels, 3);
            EXPECT_EQ(pixelsOf(out), picture);
        }
    }
}

// One stored pixel format and the PNG it has to become. The color map and pixel data are given as
// raw file bytes, so the expected values do not depend on any encoder.
struct FormatCase {
    const char* name;
    HeaderFields fields;
    Bytes colorMap;
    Bytes pixelData;             // as stored
    // Checked apart from `expected`, since pixelsOf hides whether a gray picture was written as
    // gray or as RGB.
    int channels;                // of the PNG
    std::vector<Rgba> expected;  // top row first
};

// 5-bit channel values widened by replication: 1 -> 8, 16 -> 132, 31 -> 255.
std::vector<FormatCase> formatCases()
{
    // 1024 + 512 + 31 gives 0x061F, stored low byte first as 0x1F, 0x06.
    const unsigned white = 0x7FFF, mixed = 1u << 10 | 16u << 5 | 31u;  // red 1, green 16, blue 31
    // 0xFC00. The set attribute bit must neither leak into red nor add an alpha channel, hence
    // three channels in the case that uses it.
    const unsigned red = 0x8000u | 31u << 10;                          // and the attribute bit
    // In the first case the indices run 1, 0, so the second map entry comes out first: bytes 255,
    // 0, 0 are B, G, R and give pure blue. With first entry 5 the indices 5 and 6 select stored
    // entries 0 and 1; a decoder that forgot to subtract 5 would read past the map. The 16-bit
    // gray case stores gray then alpha, so 200, 10 is gray 200 with alpha 10.
    return {
        {"8-bit mapped, 24-bit entries",
         withColorMap(imageFields(1, 8, 2, 1, 0x20), 2, 24),
         {0, 128, 255, 255, 0, 0},  // B,G,R
         {1, 0},
         3,
         {{0, 0, 255, 255}, {255, 128, 0, 255}}},
        {"8-bit mapped, 16-bit entries",
         withColorMap(imageFields(9, 8, 2, 1, 0x20), 2, 16),
         {uint8_t(white), uint8_t(white >> 8), uint8_t(mixed), uint8_t(mixed >> 8)},
         {0x01, 0, 1},  // one raw packet of two pixels
         3,
         {{255, 255, 255, 255}, {8, 132, 255, 255}}},
        // The first stored entry belongs to index 5.
        {"8-bit mapped, first entry 5",
         withColorMap(imageFields(1, 8, 2, 1, 0x20), 2, 24, 5),
         {3, 2, 1, 6, 5, 4},
         {5, 6},
         3,
         {{1, 2, 3, 255}, {4, 5, 6, 255}}},
        {"16-bit A1R5G5B5",
         imageFields(2, 16, 2, 1, 0x20),
         {},
         {uint8_t(red), uint8_t(red >> 8), uint8_t(mixed), uint8_t(mixed >> 8)},
         3,
         {{255, 0, 0, 255}, {8, 132, 255, 255}}},
        {"8-bit gray",
         imageFields(3, 8, 2, 1, 0x20),
         {},
         {0, 77},
         1,
         {{0, 0, 0, 255}, {77, 77, 77, 255}}},
        {"16-bit gray with alpha",
         imageFields(3, 16, 2, 1, 0x28),
         {},
         {200, 10, 30, 255},
         2,
         {{200, 200, 200, 10}, {30, 30, 30, 255}}},
    };
}

TEST_F(ToolTest, DecodeExpandsPalettesGrayAnd16BitPixels)
{
    for (const FormatCase& c : formatCases()) {
        SCOPED_TRACE(c.name);
        spit(path("in.tga"), tgaFile(c.fields, c.colorMap, c.pixelData));
        ToolRun run = tool({"decode", path("in.tga"), path("out.png")});
        ASSERT_EQ(run.status, 0) << run.err;
        Picture out = readBack(path("out.png"));
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(pixelsOf(out), c.expected);
    }
}

// --level trades size for time and never changes a pixel; out of 0..9 it
// is a usage error.
TEST_F(ToolTest, DecodeLevelChangesTheSizeNotThePixels)
{
    // Sizes are compared below, so the picture must be large enough for the compression level to
    // make a difference.
    const int width = 64, height = 48;
    Bytes stored;
    // i % 64 is the column and i / 64 the row, which ties the pattern to a width of 64. The
    // largest value is 63 * 3 + 6 = 195, so nothing wraps in a byte.
    for (int i = 0; i < width * height; ++i)
        for (int c = 0; c < 3; ++c) stored.push_back(uint8_t((i % 64) * (c + 1) + (i / 64) % 7));
    spit(path("in.tga"), tgaFile(imageFields(2, 24, width, height, 0x20), {}, stored));
    std::vector<size_t> sizes;
    std::vector<Rgba> first;
    for (const char* level : {"0", "1", "9"}) {
        SCOPED_TRACE(level);
        ToolRun run = tool({"decode", "--level", level, path("in.tga"), path("out.png")});
        ASSERT_EQ(run.status, 0) << run.err;
        sizes.push_back(slurp(path("out.png")).size());
        std::vector<Rgba> pixels = pixelsOf(readBack(path("out.png")));
        // The level 0 result becomes the reference, so that round compares it with itself and the
        // check starts to count at level 1.
        if (first.empty()) first = pixels;
        EXPECT_EQ(pixels, first);
    }
    // Level 0 does not compress, so the file holds all 9216 pixel bytes plus the PNG framing. The
    // next check compares level 9 with level 1.
    EXPECT_GT(sizes[0], size_t(width) * height * 3);  // stored
    EXPECT_LT(sizes[2], sizes[1]);
    // 10 is the first value above the range. Status 2 marks a usage error, as opposed to 1 for a
    // file that could not be processed.
    ToolRun bad = tool({"decode", "--level", "10", path("in.tga"), path("bad.png")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--level"), std::string::npos) << bad.err;
}

struct AlphaCase {
    const char* name;
    uint8_t depth;
    uint8_t descriptor;
    // The attributes type written to the TGA extension area, or -1 for a file without an
    // extension.
    int attributesType;
    const char* mode;
    bool alpha;  // the PNG carries the file's alpha
};

// One pixel 40,80,120 with stored alpha 100 (32-bit) or a clear attribute bit (16-bit).
TEST_F(ToolTest, AlphaFollowsTheFileOrTheOption)
{
    // In "auto" the extension outranks the descriptor: type 2 removes alpha despite 8 attribute
    // bits, and type 3 adds it despite none. Type 0 leaves the decision to the attribute bits.
    // "keep" and "drop" outrank both, which is why they are paired with types 2 and 3 that say the
    // opposite. A single 16-bit attribute bit becomes alpha only with "keep".
    const AlphaCase cases[] = {
        {"32-bit, 8 attribute bits", 32, 0x28, -1, "auto", true},
        {"32-bit, no attribute bits", 32, 0x20, -1, "auto", false},
        {"32-bit, extension says undefined", 32, 0x28, 2, "auto", false},
        {"32-bit, extension says alpha", 32, 0x20, 3, "auto", true},
        {"32-bit, extension 0 but 8 attribute bits", 32, 0x28, 0, "auto", true},
        {"32-bit, keep", 32, 0x20, 2, "keep", true},
        {"32-bit, drop", 32, 0x28, 3, "drop", false},
        {"16-bit, attribute bit", 16, 0x21, -1, "auto", false},
        {"16-bit, keep", 16, 0x21, -1, "keep", true},
    };
    for (const AlphaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned w = 5u << 10 | 10u << 5 | 15u;  // attribute bit clear
        Bytes file =
            tgaFile(imageFields(2, c.depth, 1, 1, c.descriptor), {},
                    c.depth == 32 ? Bytes{120, 80, 40, 100} : Bytes{uint8_t(w), uint8_t(w >> 8)});
        // Tested before the cast, since -1 would turn into type 255.
        if (c.attributesType >= 0) appendExtension(file, uint8_t(c.attributesType));
        spit(path("in.tga"), file);
        ToolRun run = tool({"decode", "--alpha", c.mode, path("in.tga"), path("out.png")});
        ASSERT_EQ(run.status, 0) << run.err;
        Picture out = readBack(path("out.png"));
        EXPECT_EQ(out.channels, c.alpha ? 4 : 3);
        if (c.alpha) {
            // Index 3 is the alpha of the only pixel. A clear attribute bit has to come out as
            // fully transparent, 0.
            EXPECT_EQ(out.pixels[3], c.depth == 32 ? 100 : 0);
        }
    }
}

// Each channel is divided by the alpha fraction and rounded: 25 * 255 / 128 = 49.8 gives 50, 50
// gives 99.6 and so 100, and 64 gives 127.5 and so 128. Alpha stays 128.
TEST_F(ToolTest, PremultipliedAlphaIsUndone)
{
    // B, G, R premultiplied by 128/255
    Bytes file = tgaFile(imageFields(2, 32, 1, 1, 0x28), {}, {25, 50, 64, 128});
    // Attributes type 4 is what declares the color premultiplied; the 8 attribute bits alone would
    // mean ordinary alpha.
    appendExtension(file, 4);
    spit(path("in.tga"), file);
    ASSERT_EQ(tool({"decode", path("in.tga"), path("out.png")}).status, 0);
    EXPECT_EQ(pixelsOf(readBack(path("out.png"))), (std::vector<Rgba>{{128, 100, 50, 128}}));
}

// --- encode and convert -------------------------------------------------------

nlohmann::json infoOf(const ToolRun& run)
{
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out)[0];
}

TEST_F(ToolTest, EncodePicksTheDepthFromThePngAndRoundTrips)
{
    struct Case {
        const char* name;
        int channels;
        std::vector<std::string> options;
        int depth;
    };
    // The alphas differ so that the RGBA case proves they survive, including color under alpha 0.
    // In the RGB and gray cases rgbPicture leaves alpha out, and both sides of the comparison then
    // read 255.
    const std::vector<Rgba> pixels{
        {255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {33, 66, 99, 255}};
    const Case cases[] = {{"RGB", 3, {}, 24},
                          {"RGBA", 4, {}, 32},
                          {"gray", 1, {}, 8},
                          {"RGB run-length", 3, {"--rle"}, 24},
                          {"RGB as 8 bits", 3, {"--depth", "8"}, 8}};
    // The expected depth follows the PNG's channels, 8 bits each, unless --depth overrides it. The
    // last case has only four colours, so 8 bits lose nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture in = rgbPicture(2, 2, pixels, c.channels);
        writePicture(path("in.png"), in);
        std::vector<std::string> args{"encode", path("in.png"), path("out.tga")};
        // The options come after the file names here and before them in other tests, so both
        // orders have to work.
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        nlohmann::json info = infoOf(tool({"info", "--json", path("out.tga")}));
        EXPECT_EQ(info["bitsPerPixel"], c.depth);
        bool rle = !c.options.empty() && c.options[0] == "--rle";
        // The format number reported by info is 262 for run-length output and 4 for raw.
        EXPECT_EQ(info["format"], rle ? 262 : 4);
        ASSERT_EQ(tool({"decode", path("out.tga"), path("back.png")}).status, 0);
        // Compared through pixelsOf because the PNG read back need not have as many channels as
        // the one that went in.
        EXPECT_EQ(pixelsOf(readBack(path("back.png"))), pixelsOf(in));
    }
}

// These bytes are the widened forms of 0, 1, 16 and 31, so narrowing and widening again must give
// them back exactly. The two pixels mirror each other, so swapped red and blue would show.
TEST_F(ToolTest, EncodeToSixteenBitsKeepsFiveBitValues)
{
    // Values that 5-bit channels hold exactly after widening: 0, 8, 132, 255.
    Picture in = rgbPicture(2, 1, {{0, 8, 132, 255}, {255, 132, 8, 255}}, 3);
    writePicture(path("in.png"), in);
    ASSERT_EQ(tool({"encode", "--depth", "16", path("in.png"), path("out.tga")}).status, 0);
    ASSERT_EQ(tool({"decode", path("out.tga"), path("back.png")}).status, 0);
    EXPECT_EQ(pixelsOf(readBack(path("back.png"))), pixelsOf(in));
}

TEST_F(ToolTest, EightBitEncodeRefusesTooManyColours)
{
    std::vector<Rgba> pixels;
    // Red holds the low byte and green the high one, so pixel 256 is {0, 1, 7} and differs from
    // pixel 0. That makes 257 distinct colours, one more than 8-bit indices can address.
    for (int i = 0; i < 257; ++i) pixels.push_back({uint8_t(i), uint8_t(i >> 8), 7, 255});
    writePicture(path("many.png"), rgbPicture(257, 1, pixels, 3));
    ToolRun run = tool({"encode", "--depth", "8", path("many.png"), path("out.tga")});
    // Status 1, not 2: the command line is valid and it is the picture that does not fit. The
    // message must also name a depth that would work.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("256 colours"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--depth 24"), std::string::npos) << run.err;
    EXPECT_NE(access(path("out.tga").c_str(), F_OK), 0) << "no output for a refused encode";
}

// The rows hold runs of two and three equal pixels next to a single one, so the run-length data
// need both packet kinds to be compact.
TEST_F(ToolTest, ConvertSwitchesBetweenRawAndRunLength)
{
    Picture in = rgbPicture(3, 2,
                            {{1, 2, 3, 255},
                             {1, 2, 3, 255},
                             {9, 8, 7, 255},
                             {4, 5, 6, 255},
                             {4, 5, 6, 255},
                             {4, 5, 6, 255}},
                            3);
    writePicture(path("in.png"), in);
    ASSERT_EQ(tool({"encode", path("in.png"), path("raw.tga")}).status, 0);
    ASSERT_EQ(tool({"convert", "--rle", path("raw.tga"), path("rle.tga")}).status, 0);
    ASSERT_EQ(tool({"convert", "--raw", path("rle.tga"), path("again.tga")}).status, 0);
    EXPECT_EQ(infoOf(tool({"info", "--json", path("rle.tga")}))["format"], 262);
    // Compares whole files, not just pixels: going to run-length and back must restore header and
    // data byte for byte.
    EXPECT_EQ(slurp(path("again.tga")), slurp(path("raw.tga")));
}

// Convert keeps the picture for every origin corner, whether the stored rows
// pass straight through (24-bit, left origins) or go through the picture.
TEST_F(ToolTest, ConvertKeepsThePictureForEveryOrigin)
{
    for (const uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
        for (bool runLength : {false, true}) {
            SCOPED_TRACE("descriptor " + std::to_string(descriptor) +
                         (runLength ? " run-length" : " raw"));
            spit(path("in.tga"), originFixture(descriptor, runLength));
            // Asks for the encoding the input does not have, so every round really has to
            // re-encode.
            ASSERT_EQ(tool({"convert", "--force", runLength ? "--raw" : "--rle", path("in.tga"),
                            path("out.tga")})
                          .status,
                      0);
            ToolRun run = tool({"decode", path("out.tga"), path("out.png")});
            ASSERT_EQ(run.status, 0) << run.err;
            // Only the picture is compared, as seen after decoding. The output may use a different
            // origin corner from the input.
            EXPECT_EQ(pixelsOf(readBack(path("out.png"))), kOriginPicture);
            EXPECT_EQ(infoOf(tool({"info", "--json", path("out.tga")}))["format"],
                      runLength ? 4 : 262);
        }
    }
}

// --- failures, exit codes, many files -------------------------------------------

TEST_F(ToolTest, FailedSaveLeavesTheTargetAsItWas)
{
    std::vector<Rgba> pixels;
    for (int i = 0; i < 64 * 64; ++i)
        pixels.push_back({uint8_t(i), uint8_t(i * 7), uint8_t(i * 13), 255});
    writePicture(path("big.png"), rgbPicture(64, 64, pixels, 3));
    // A known old content, so that both a truncated and a half-replaced target would be noticed.
    spit(path("target.tga"), Bytes{'o', 'l', 'd'});
    // 64 x 64 x 3 bytes do not fit under the limit: the filter's write fails mid-file.
    ChildSetup limited;
    // The picture needs 12288 bytes, three times the limit. The setup is passed to this one run
    // only.
    limited.fileSizeLimit = 4096;
    ToolRun run = tool({"encode", path("big.png"), path("target.tga")}, limited);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("target.tga"), std::string::npos) << run.err;
    EXPECT_TRUE(slurp(path("target.tga")) == "old") << "the target was changed";
    // A save that writes to a second file and then renames it must also remove that file when it
    // fails.
    EXPECT_EQ(listing(), (std::vector<std::string>{"big.png", "target.tga"}))
        << "no temporary file left";
}

TEST_F(ToolTest, RefusesToWriteOverAnInput)
{
    spit(path("a.tga"), tgaFile(imageFields(2, 24, 1, 1), {}, {1, 2, 3}));
    const std::string before = slurp(path("a.tga"));
    EXPECT_EQ(tool({"convert", "--rle", path("a.tga"), path("a.tga")}).status, 2);
    // The same file under another spelling, so comparing the path strings would not be enough to
    // catch it.
    EXPECT_EQ(tool({"convert", path("a.tga"), dir_ + "/./a.tga"}).status, 2);
    // Checked after both runs, since a refusal that came after opening the output could already
    // have emptied the file.
    EXPECT_EQ(slurp(path("a.tga")), before);
}

// Works on its own copy, so the caller's file stays whole for later use. `drop` must not exceed
// the size, or the subtraction wraps.
Bytes truncated(Bytes bytes, size_t drop)
{
    bytes.resize(bytes.size() - drop);
    return bytes;
}

TEST_F(ToolTest, ManyFilesRunInParallelAndFailuresAreNamed)
{
    Bytes pixels;
    for (int i = 0; i < 12; ++i) pixels.insert(pixels.end(), {uint8_t(i), 0, uint8_t(255 - i)});
    const Bytes good = tgaFile(imageFields(2, 24, 4, 3), {}, pixels);
    // The same pixel bytes as `good` but with a top-left origin and run-length data, so that the
    // parallel run mixes both decoding paths.
    const Bytes rle =
        tgaFile(imageFields(10, 24, 4, 3, 0x20), {}, storeRows(pixels, 4, 3, 3, 0x20, true));
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(path("good" + std::to_string(i) + ".tga"));
        spit(files.back(), i % 2 ? rle : good);
    }
    spit(path("short.tga"), truncated(good, 5));
    spit(path("shortrle.tga"), truncated(rle, 5));
    Bytes odd = good;
    // Byte 2 of a TGA header is the image type, and 7 is not one of the types the format defines.
    odd[2] = 7;
    spit(path("odd.tga"), odd);

    // Six good files and one cut short share four workers. The bad one must not stop the others,
    // and the run as a whole still ends with status 1.
    std::vector<std::string> args{"decode", "-v", "-j", "4", "-o", path("out")};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back(path("short.tga"));
    ToolRun run = tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("short.tga: image data end before the last row"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("6 of 7 files, 1 failed"), std::string::npos) << run.err;
    // Reads every good output back, since the summary count alone would not prove that the files
    // are complete.
    for (int i = 0; i < 6; ++i) {
        Picture p = readBack(path("out/good" + std::to_string(i) + ".png"));
        EXPECT_EQ(p.width, 4);
        EXPECT_EQ(p.height, 3);
    }
    // A file that fails part way must not leave a partial PNG behind.
    EXPECT_NE(access(path("out/short.png").c_str(), F_OK), 0);

    // Raw and run-length data that end early have different messages, so a cut file of each kind
    // is needed. Good files must not be named among the errors.
    ToolRun verify = tool({"verify", "-j", "3", files[0], files[1], path("short.tga"),
                           path("shortrle.tga"), path("odd.tga")});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.err.find("shortrle.tga: run-length data end before the last row"),
              std::string::npos)
        << verify.err;
    EXPECT_NE(verify.err.find("odd.tga: not a TGA file (unknown image type 7)"), std::string::npos)
        << verify.err;
    EXPECT_EQ(verify.err.find("good0.tga"), std::string::npos) << verify.err;
    EXPECT_EQ(tool({"verify", "-q", files[0], files[1]}).status, 0);
}

TEST_F(ToolTest, InfoDescribesOrRefusesWithExitCodes)
{
    // Descriptor 0x38 combines the top-right origin (0x30) with 8 attribute bits. The pixel values
    // do not matter here, only that there are 5 * 3 * 4 = 60 bytes of them.
    Bytes a = tgaFile(imageFields(2, 32, 5, 3, 0x38), {}, Bytes(5 * 3 * 4, 9));
    appendExtension(a, 3);
    spit(path("a.tga"), a);
    Bytes odd = a;
    // Only the type byte differs from the valid file, so the refusal can have no other cause.
    odd[2] = 7;
    spit(path("odd.tga"), odd);

    ToolRun one = tool({"info", path("a.tga")});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("5x3, 32-bit true-color, uncompressed, origin top-right"),
              std::string::npos)
        << one.out;

    nlohmann::json info = infoOf(tool({"info", "--json", path("a.tga")}));
    EXPECT_EQ(info["width"], 5);
    EXPECT_EQ(info["imageSize"], 5 * 3 * 4);
    EXPECT_EQ(info["origin"], "top-right");
    EXPECT_EQ(info["attributeBits"], 8);
    EXPECT_EQ(info["extension"]["attributesType"], 3);

    // One good, one malformed and one absent file in a single run: both failures must be reported,
    // and together they give status 1.
    ToolRun mixed = tool({"info", path("a.tga"), path("odd.tga"), path("missing.tga")});
    EXPECT_EQ(mixed.status, 1);
    // The newline is part of the expected text, so the message must end there without the
    // bracketed suffix that --debug adds.
    EXPECT_NE(mixed.err.find("odd.tga: not a TGA file (unknown image type 7)\n"), std::string::npos)
        << "call names and codes only with --debug: " << mixed.err;
    ToolRun debug = tool({"info", "--debug", path("odd.tga")});
    EXPECT_NE(debug.err.find("odd.tga: not a TGA file (unknown image type 7) "
                             "[fltInfo: FLT_ERR_FORMAT]"),
              std::string::npos)
        << debug.err;
    EXPECT_NE(mixed.err.find("missing.tga: cannot be read (No such file or directory)"),
              std::string::npos)
        << mixed.err;
    // Keeps stdout usable for scripts, which would otherwise have to sort error text from results.
    EXPECT_EQ(mixed.out.find("odd.tga"), std::string::npos)
        << "refusals go to stderr only: " << mixed.out;

    // Asking for help succeeds, while a missing command, missing files, an unknown option or a
    // value outside the choices is a usage error.
    EXPECT_EQ(tool({"info", "--help"}).status, 0);
    EXPECT_EQ(tool({"--help"}).status, 0);
    EXPECT_EQ(tool({}).status, 2);
    EXPECT_EQ(tool({"info"}).status, 2);
    EXPECT_EQ(tool({"info", "--bogus", path("a.tga")}).status, 2);
    // This test never creates a.png, so status 2 shows that the bad depth is reported rather than
    // the absent input, which would be a file failure.
    EXPECT_EQ(tool({"encode", "--depth", "12", path("a.png"), path("b.tga")}).status, 2);
    // A filter library that cannot be loaded also counts as a usage error, even though a.tga
    // itself is valid.
    EXPECT_EQ(tool({"--filter", path("nothing.so"), "info", path("a.tga")}).status, 2);
}

}  // namespace
