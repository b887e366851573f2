// End-to-end tests of tgatool: each runs the built tool on small files made
// here and checks its exit status, its words and the files it writes.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "PngIo.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rgba = std::array<uint8_t, 4>;

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A fresh folder per test; removed at the end unless the test failed.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tgatool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (!HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs tgatool with args; fileSizeLimit > 0 caps the size of any file
    // the tool writes, so that writes past it fail.
    ToolRun tool(std::vector<std::string> args, long fileSizeLimit = 0)
    {
        ToolRun run;
        const std::string outPath = path(".stdout"), errPath = path(".stderr");
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (fileSizeLimit > 0) {
                rlimit limit{rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
                setrlimit(RLIMIT_FSIZE, &limit);
                signal(SIGXFSZ, SIG_IGN);
            }
            std::vector<char*> argv{const_cast<char*>(TGATOOL_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(TGATOOL_PATH, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = slurp(outPath);
        run.err = slurp(errPath);
        return run;
    }

    // The folder's files, the tool's captured output aside.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != ".stdout" && name != ".stderr")
                names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

// --- TGA files made by hand ---------------------------------------------------

struct Tga {
    uint8_t imageType = 2;
    uint8_t depth = 24;
    uint8_t descriptor = 0;
    uint8_t colorMapType = 0;
    uint16_t colorMapFirst = 0;
    uint16_t colorMapLength = 0;
    uint8_t colorMapEntrySize = 0;
    Bytes colorMap;
    uint16_t width = 0, height = 0;
    Bytes pixelData;          // as stored
    int attributesType = -1;  // >= 0 adds an extension area and footer
};

void put16(Bytes& b, unsigned v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

Bytes tgaBytes(const Tga& t)
{
    Bytes b{0, t.colorMapType, t.imageType};
    put16(b, t.colorMapFirst);
    put16(b, t.colorMapLength);
    b.push_back(t.colorMapEntrySize);
    put16(b, 0);
    put16(b, 0);
    put16(b, t.width);
    put16(b, t.height);
    b.push_back(t.depth);
    b.push_back(t.descriptor);
    b.insert(b.end(), t.colorMap.begin(), t.colorMap.end());
    b.insert(b.end(), t.pixelData.begin(), t.pixelData.end());
    if (t.attributesType >= 0) {
        size_t extension = b.size();
        Bytes area(495, 0);
        area[0] = 495 & 0xFF;
        area[1] = 495 >> 8;
        area[494] = uint8_t(t.attributesType);
        b.insert(b.end(), area.begin(), area.end());
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(extension >> (8 * i)));
        for (int i = 0; i < 4; ++i) b.push_back(0);
        const char signature[] = "TRUEVISION-XFILE.";
        b.insert(b.end(), signature, signature + sizeof signature);
    }
    return b;
}

// Stored rows from pixels given top row first, left to right, each pixel
// bytesPerPixel bytes in file layout; the origin bits of descriptor decide
// the order in the file. runLength packs each row as one raw packet.
Bytes storeRows(const Bytes& topDown, int width, int height, int bytesPerPixel, uint8_t descriptor,
                bool runLength)
{
    bool top = descriptor & 0x20, right = descriptor & 0x10;
    Bytes out;
    for (int r = 0; r < height; ++r) {
        int y = top ? r : height - 1 - r;
        if (runLength) out.push_back(uint8_t(width - 1));
        for (int sx = 0; sx < width; ++sx) {
            int x = right ? width - 1 - sx : sx;
            const uint8_t* p = &topDown[size_t(y * width + x) * bytesPerPixel];
            out.insert(out.end(), p, p + bytesPerPixel);
        }
    }
    return out;
}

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

Picture readBack(const std::string& file)
{
    Picture p;
    std::string problem;
    EXPECT_TRUE(readPng(file, p, problem)) << file << ": " << problem;
    return p;
}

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

void writePicture(const std::string& file, const Picture& p)
{
    std::string problem;
    ASSERT_TRUE(writePng(file, p, problem)) << problem;
}

// --- decode -------------------------------------------------------------------

// A 3 x 2 picture whose every pixel differs, in all four origins.
// A 3 x 2 picture, top row first, and a 24-bit TGA of it stored from the
// corner that `descriptor` names.
const std::vector<Rgba> kOriginPicture{{10, 20, 30, 255},    {40, 50, 60, 255},
                                       {70, 80, 90, 255},    {100, 110, 120, 255},
                                       {130, 140, 150, 255}, {160, 170, 180, 255}};

Tga originFixture(uint8_t descriptor, bool runLength)
{
    Bytes bgr;
    for (const Rgba& p : kOriginPicture) bgr.insert(bgr.end(), {p[2], p[1], p[0]});
    Tga t;
    t.imageType = runLength ? 10 : 2;
    t.descriptor = descriptor;
    t.width = 3;
    t.height = 2;
    t.pixelData = storeRows(bgr, 3, 2, 3, descriptor, runLength);
    return t;
}

TEST_F(ToolTest, DecodePlacesRowsForEveryOrigin)
{
    const std::vector<Rgba>& picture = kOriginPicture;
    for (const uint8_t descriptor : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
        for (bool runLength : {false, true}) {
            SCOPED_TRACE("descriptor " + std::to_string(descriptor) +
                         (runLength ? " run-length" : " raw"));
            spit(path("in.tga"), tgaBytes(originFixture(descriptor, runLength)));
            ToolRun run = tool({"decode", path("in.tga"), path("out.png")});
            ASSERT_EQ(run.status, 0) << run.err;
            Picture out = readBack(path("out.png"));
            EXPECT_EQ(out.channels, 3);
            EXPECT_EQ(pixelsOf(out), picture);
        }
    }
}

struct FormatCase {
    const char* name;
    Tga tga;
    int channels;                // of the PNG
    std::vector<Rgba> expected;  // top row first
};

// 5-bit channel values widened by replication: 1 -> 8, 16 -> 132, 31 -> 255.
std::vector<FormatCase> formatCases()
{
    std::vector<FormatCase> cases;
    {
        FormatCase c{"8-bit mapped, 24-bit entries", {}, 3, {{0, 0, 255, 255}, {255, 128, 0, 255}}};
        c.tga.imageType = 1;
        c.tga.depth = 8;
        c.tga.colorMapType = 1;
        c.tga.colorMapLength = 2;
        c.tga.colorMapEntrySize = 24;
        c.tga.colorMap = {0, 128, 255, 255, 0, 0};  // B,G,R
        c.tga.width = 2;
        c.tga.height = 1;
        c.tga.descriptor = 0x20;
        c.tga.pixelData = {1, 0};
        cases.push_back(c);
    }
    {
        FormatCase c{
            "8-bit mapped, 16-bit entries", {}, 3, {{255, 255, 255, 255}, {8, 132, 255, 255}}};
        c.tga.imageType = 9;
        c.tga.depth = 8;
        c.tga.colorMapType = 1;
        c.tga.colorMapLength = 2;
        c.tga.colorMapEntrySize = 16;
        // entry 0: 0x7FFF (all channels 31); entry 1: red 1, green 16, blue 31
        unsigned e1 = 1u << 10 | 16u << 5 | 31u;
        c.tga.colorMap = {0xFF, 0x7F, uint8_t(e1), uint8_t(e1 >> 8)};
        c.tga.width = 2;
        c.tga.height = 1;
        c.tga.descriptor = 0x20;
        c.tga.pixelData = {0x01, 0, 1};  // one raw packet of two pixels
        cases.push_back(c);
    }
    {
        // The first stored entry belongs to index 5.
        FormatCase c{"8-bit mapped, first entry 5", {}, 3, {{1, 2, 3, 255}, {4, 5, 6, 255}}};
        c.tga.imageType = 1;
        c.tga.depth = 8;
        c.tga.colorMapType = 1;
        c.tga.colorMapFirst = 5;
        c.tga.colorMapLength = 2;
        c.tga.colorMapEntrySize = 24;
        c.tga.colorMap = {3, 2, 1, 6, 5, 4};
        c.tga.width = 2;
        c.tga.height = 1;
        c.tga.descriptor = 0x20;
        c.tga.pixelData = {5, 6};
        cases.push_back(c);
    }
    {
        FormatCase c{"16-bit A1R5G5B5", {}, 3, {{255, 0, 0, 255}, {8, 132, 255, 255}}};
        unsigned p0 = 0x8000u | 31u << 10, p1 = 1u << 10 | 16u << 5 | 31u;
        c.tga.depth = 16;
        c.tga.width = 2;
        c.tga.height = 1;
        c.tga.descriptor = 0x20;
        c.tga.pixelData = {uint8_t(p0), uint8_t(p0 >> 8), uint8_t(p1), uint8_t(p1 >> 8)};
        cases.push_back(c);
    }
    {
        FormatCase c{"8-bit gray", {}, 1, {{0, 0, 0, 255}, {77, 77, 77, 255}}};
        c.tga.imageType = 3;
        c.tga.depth = 8;
        c.tga.width = 2;
        c.tga.height = 1;
        c.tga.descriptor = 0x20;
        c.tga.pixelData = {0, 77};
        cases.push_back(c);
    }
    {
        FormatCase c{"16-bit gray with alpha", {}, 2, {{200, 200, 200, 10}, {30, 30, 30, 255}}};
        c.tga.imageType = 3;
        c.tga.depth = 16;
        c.tga.width = 2;
        c.tga.height = 1;
        c.tga.descriptor = 0x28;
        c.tga.pixelData = {200, 10, 30, 255};
        cases.push_back(c);
    }
    return cases;
}

TEST_F(ToolTest, DecodeExpandsPalettesGrayAnd16BitPixels)
{
    for (const FormatCase& c : formatCases()) {
        SCOPED_TRACE(c.name);
        spit(path("in.tga"), tgaBytes(c.tga));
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
    Tga t;
    t.width = 64;
    t.height = 48;
    t.descriptor = 0x20;
    for (int i = 0; i < t.width * t.height; ++i)
        for (int c = 0; c < 3; ++c)
            t.pixelData.push_back(uint8_t((i % 64) * (c + 1) + (i / 64) % 7));
    spit(path("in.tga"), tgaBytes(t));
    std::vector<size_t> sizes;
    std::vector<Rgba> first;
    for (const char* level : {"0", "1", "9"}) {
        SCOPED_TRACE(level);
        ToolRun run = tool({"decode", "--level", level, path("in.tga"), path("out.png")});
        ASSERT_EQ(run.status, 0) << run.err;
        sizes.push_back(slurp(path("out.png")).size());
        std::vector<Rgba> pixels = pixelsOf(readBack(path("out.png")));
        if (first.empty()) first = pixels;
        EXPECT_EQ(pixels, first);
    }
    EXPECT_GT(sizes[0], size_t(t.width) * t.height * 3);  // stored
    EXPECT_LT(sizes[2], sizes[1]);
    ToolRun bad = tool({"decode", "--level", "10", path("in.tga"), path("bad.png")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--level"), std::string::npos) << bad.err;
}

struct AlphaCase {
    const char* name;
    uint8_t depth;
    uint8_t descriptor;
    int attributesType;
    const char* mode;
    bool alpha;  // the PNG carries the file's alpha
};

// One pixel 40,80,120 with stored alpha 100 (32-bit) or a clear attribute bit (16-bit).
TEST_F(ToolTest, AlphaFollowsTheFileOrTheOption)
{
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
        Tga t;
        t.depth = c.depth;
        t.descriptor = c.descriptor;
        t.attributesType = c.attributesType;
        t.width = 1;
        t.height = 1;
        if (c.depth == 32) {
            t.pixelData = {120, 80, 40, 100};
        } else {
            unsigned w = 5u << 10 | 10u << 5 | 15u;  // attribute bit clear
            t.pixelData = {uint8_t(w), uint8_t(w >> 8)};
        }
        spit(path("in.tga"), tgaBytes(t));
        ToolRun run = tool({"decode", "--alpha", c.mode, path("in.tga"), path("out.png")});
        ASSERT_EQ(run.status, 0) << run.err;
        Picture out = readBack(path("out.png"));
        EXPECT_EQ(out.channels, c.alpha ? 4 : 3);
        if (c.alpha) {
            EXPECT_EQ(out.pixels[3], c.depth == 32 ? 100 : 0);
        }
    }
}

TEST_F(ToolTest, PremultipliedAlphaIsUndone)
{
    Tga t;
    t.depth = 32;
    t.descriptor = 0x28;
    t.attributesType = 4;
    t.width = 1;
    t.height = 1;
    t.pixelData = {25, 50, 64, 128};  // B, G, R premultiplied by 128/255
    spit(path("in.tga"), tgaBytes(t));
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
    const std::vector<Rgba> pixels{
        {255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}, {33, 66, 99, 255}};
    const Case cases[] = {{"RGB", 3, {}, 24},
                          {"RGBA", 4, {}, 32},
                          {"gray", 1, {}, 8},
                          {"RGB run-length", 3, {"--rle"}, 24},
                          {"RGB as 8 bits", 3, {"--depth", "8"}, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture in = rgbPicture(2, 2, pixels, c.channels);
        writePicture(path("in.png"), in);
        std::vector<std::string> args{"encode", path("in.png"), path("out.tga")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        nlohmann::json info = infoOf(tool({"info", "--json", path("out.tga")}));
        EXPECT_EQ(info["bitsPerPixel"], c.depth);
        bool rle = !c.options.empty() && c.options[0] == "--rle";
        EXPECT_EQ(info["format"], rle ? 262 : 4);
        ASSERT_EQ(tool({"decode", path("out.tga"), path("back.png")}).status, 0);
        EXPECT_EQ(pixelsOf(readBack(path("back.png"))), pixelsOf(in));
    }
}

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
    for (int i = 0; i < 257; ++i) pixels.push_back({uint8_t(i), uint8_t(i >> 8), 7, 255});
    writePicture(path("many.png"), rgbPicture(257, 1, pixels, 3));
    ToolRun run = tool({"encode", "--depth", "8", path("many.png"), path("out.tga")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("256 colours"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--depth 24"), std::string::npos) << run.err;
    EXPECT_NE(access(path("out.tga").c_str(), F_OK), 0) << "no output for a refused encode";
}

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
            spit(path("in.tga"), tgaBytes(originFixture(descriptor, runLength)));
            ASSERT_EQ(
                tool({"convert", runLength ? "--raw" : "--rle", path("in.tga"), path("out.tga")})
                    .status,
                0);
            ToolRun run = tool({"decode", path("out.tga"), path("out.png")});
            ASSERT_EQ(run.status, 0) << run.err;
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
    spit(path("target.tga"), Bytes{'o', 'l', 'd'});
    // 64 x 64 x 3 bytes do not fit under the limit: the filter's write fails mid-file.
    ToolRun run = tool({"encode", path("big.png"), path("target.tga")}, 4096);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("target.tga"), std::string::npos) << run.err;
    EXPECT_TRUE(slurp(path("target.tga")) == "old") << "the target was changed";
    EXPECT_EQ(listing(), (std::vector<std::string>{"big.png", "target.tga"}))
        << "no temporary file left";
}

TEST_F(ToolTest, RefusesToWriteOverAnInput)
{
    Tga t;
    t.width = 1;
    t.height = 1;
    t.pixelData = {1, 2, 3};
    spit(path("a.tga"), tgaBytes(t));
    const std::string before = slurp(path("a.tga"));
    EXPECT_EQ(tool({"convert", "--rle", path("a.tga"), path("a.tga")}).status, 2);
    EXPECT_EQ(tool({"convert", path("a.tga"), dir_ + "/./a.tga"}).status, 2);
    EXPECT_EQ(slurp(path("a.tga")), before);
}

Bytes truncated(Bytes bytes, size_t drop)
{
    bytes.resize(bytes.size() - drop);
    return bytes;
}

TEST_F(ToolTest, ManyFilesRunInParallelAndFailuresAreNamed)
{
    Tga good;
    good.width = 4;
    good.height = 3;
    for (int i = 0; i < 12; ++i)
        good.pixelData.insert(good.pixelData.end(), {uint8_t(i), 0, uint8_t(255 - i)});
    Tga rle = good;
    rle.imageType = 10;
    rle.pixelData = storeRows(good.pixelData, 4, 3, 3, 0x20, true);
    rle.descriptor = 0x20;
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(path("good" + std::to_string(i) + ".tga"));
        spit(files.back(), tgaBytes(i % 2 ? rle : good));
    }
    spit(path("short.tga"), truncated(tgaBytes(good), 5));
    spit(path("shortrle.tga"), truncated(tgaBytes(rle), 5));
    Bytes odd = tgaBytes(good);
    odd[2] = 7;
    spit(path("odd.tga"), odd);

    std::vector<std::string> args{"decode", "-j", "4", "-o", path("out")};
    args.insert(args.end(), files.begin(), files.end());
    args.push_back(path("short.tga"));
    ToolRun run = tool(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("short.tga: image data end before the last row"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("6 of 7 files, 1 failed"), std::string::npos) << run.err;
    for (int i = 0; i < 6; ++i) {
        Picture p = readBack(path("out/good" + std::to_string(i) + ".png"));
        EXPECT_EQ(p.width, 4);
        EXPECT_EQ(p.height, 3);
    }
    EXPECT_NE(access(path("out/short.png").c_str(), F_OK), 0);

    ToolRun verify = tool({"verify", "-j", "3", files[0], files[1], path("short.tga"),
                           path("shortrle.tga"), path("odd.tga")});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.err.find("shortrle.tga: run-length data end before the last row"),
              std::string::npos)
        << verify.err;
    EXPECT_NE(verify.err.find("odd.tga: not a TGA file the filter reads (unknown image type 7)"),
              std::string::npos)
        << verify.err;
    EXPECT_EQ(verify.err.find("good0.tga"), std::string::npos) << verify.err;
    EXPECT_EQ(tool({"verify", "-q", files[0], files[1]}).status, 0);
}

TEST_F(ToolTest, InfoDescribesOrRefusesWithExitCodes)
{
    Tga t;
    t.depth = 32;
    t.descriptor = 0x38;
    t.width = 5;
    t.height = 3;
    t.attributesType = 3;
    t.pixelData.assign(5 * 3 * 4, 9);
    spit(path("a.tga"), tgaBytes(t));
    Bytes odd = tgaBytes(t);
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

    ToolRun mixed = tool({"info", path("a.tga"), path("odd.tga"), path("missing.tga")});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.err.find("odd.tga: not a TGA file the filter reads (unknown image type 7) "
                             "[fltInfo: FLT_ERR_FORMAT]"),
              std::string::npos)
        << mixed.err;
    EXPECT_NE(mixed.err.find("missing.tga: cannot be read (No such file or directory)"),
              std::string::npos)
        << mixed.err;
    EXPECT_EQ(mixed.out.find("odd.tga"), std::string::npos)
        << "refusals go to stderr only: " << mixed.out;

    EXPECT_EQ(tool({"info", "--help"}).status, 0);
    EXPECT_EQ(tool({"--help"}).status, 0);
    EXPECT_EQ(tool({}).status, 2);
    EXPECT_EQ(tool({"info"}).status, 2);
    EXPECT_EQ(tool({"info", "--bogus", path("a.tga")}).status, 2);
    EXPECT_EQ(tool({"encode", "--depth", "12", path("a.png"), path("b.tga")}).status, 2);
    EXPECT_EQ(tool({"--filter", path("nothing.so"), "info", path("a.tga")}).status, 2);
}

}  // namespace
