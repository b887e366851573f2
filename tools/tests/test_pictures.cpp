// The commands that look at pixels, end to end: compare, decode --partial,
// PAM and PPM out, info --stats and a file cut short, and --set's text
// fields. Every expected picture, count and hash is worked out here from the
// pixels a test stores, never taken from the tool's output; the tests named
// Oracle have other programs (netpbm, ImageMagick, Pillow) read what the
// tool writes, and skip, saying why, when none is installed.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "PngIo.h"
#include "TgaBuilder.h"
#include "ToolProcess.h"

namespace {

using nlohmann::json;
using tgatest::imageFields;
using tgatest::withColorMap;
using toolfiles::Bytes;
using toolfiles::slurp;
using toolfiles::spit;
using tooltest::boundedMemory;
using tooltest::ChildSetup;
using tooltest::ToolRun;
using Rgba = std::array<uint8_t, 4>;

// A picture as its pixels: rows top first, left to right.
struct Pixels {
    uint16_t width = 0, height = 0;
    std::vector<Rgba> at;
    Rgba& operator()(int x, int y) { return at[size_t(y) * width + size_t(x)]; }
    bool operator==(const Pixels& o) const
    {
        return width == o.width && height == o.height && at == o.at;
    }
};

// Pixels that differ from their neighbours in every channel; with alpha,
// each alpha below 255.
Pixels pattern(uint16_t width, uint16_t height, unsigned seed, bool alpha)
{
    Pixels p{width, height, {}};
    for (unsigned i = 0; i < unsigned(width) * height; ++i)
        p.at.push_back({uint8_t(i * 29 + seed), uint8_t(i * 53 + 7 * seed + 1),
                        uint8_t(i * 101 + 3),
                        alpha ? uint8_t((i * 37 + seed) % 255) : uint8_t(255)});
    return p;
}

// How a test stores a picture: 24-bit, 32-bit with 8 attribute bits, 8-bit
// gray (the red channel), 16-bit gray and alpha (8 attribute bits), or 8-bit
// indexes into a map of 24-bit entries numbered as the colours first appear.
enum class Kind { Rgb24, Rgba32, Gray8, GrayAlpha16, Mapped8 };

constexpr uint8_t kBottomLeft = 0x00, kBottomRight = 0x10, kTopLeft = 0x20, kTopRight = 0x30;

Bytes tgaOf(const Pixels& p, Kind kind, uint8_t origin, bool runLength)
{
    Bytes topDown, map;
    std::map<Rgba, uint8_t> index;
    for (const Rgba& c : p.at) {
        switch (kind) {
        case Kind::Rgb24: topDown.insert(topDown.end(), {c[2], c[1], c[0]}); break;
        case Kind::Rgba32: topDown.insert(topDown.end(), {c[2], c[1], c[0], c[3]}); break;
        case Kind::Gray8: topDown.push_back(c[0]); break;
        case Kind::GrayAlpha16: topDown.insert(topDown.end(), {c[0], c[3]}); break;
        case Kind::Mapped8: {
            auto [it, fresh] = index.emplace(c, uint8_t(index.size()));
            if (fresh) map.insert(map.end(), {c[2], c[1], c[0]});
            topDown.push_back(it->second);
            break;
        }
        }
    }
    const int bytes = kind == Kind::Rgb24         ? 3
                      : kind == Kind::Rgba32      ? 4
                      : kind == Kind::GrayAlpha16 ? 2
                                                  : 1;
    const int type = kind == Kind::Mapped8                         ? 1
                     : kind == Kind::Rgb24 || kind == Kind::Rgba32 ? 2
                                                                   : 3;
    const bool alpha = kind == Kind::Rgba32 || kind == Kind::GrayAlpha16;
    const uint8_t descriptor = uint8_t(origin | (alpha ? 8 : 0));
    tgatest::HeaderFields f = imageFields(uint8_t(type + (runLength ? 8 : 0)), uint8_t(bytes * 8),
                                          p.width, p.height, descriptor);
    if (kind == Kind::Mapped8) f = withColorMap(f, uint16_t(index.size()), 24);
    return tgatest::tgaFile(
        f, map, tgatest::storeRows(topDown, p.width, p.height, bytes, origin, runLength));
}

// The channels a decode gives of each kind: gray stays gray, a map of
// 24-bit entries gives RGB.
int channelsOf(Kind kind)
{
    switch (kind) {
    case Kind::Rgba32: return 4;
    case Kind::Gray8: return 1;
    case Kind::GrayAlpha16: return 2;
    default: return 3;
    }
}

// The samples of each pixel in a decode's channels: gray is the red channel.
Bytes samples(const Pixels& p, int channels)
{
    Bytes out;
    for (const Rgba& c : p.at) {
        if (channels <= 2) out.push_back(c[0]);
        if (channels >= 3) out.insert(out.end(), {c[0], c[1], c[2]});
        if (channels == 2 || channels == 4) out.push_back(c[3]);
    }
    return out;
}

std::string text(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// The files netpbm defines: PAM (P7) with its tuple type, PPM (P6) of RGB.
std::string pamOf(const Pixels& p, int channels)
{
    const char* types[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    return "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
           "\nDEPTH " + std::to_string(channels) + "\nMAXVAL 255\nTUPLTYPE " + types[channels - 1] +
           "\nENDHDR\n" + text(samples(p, channels));
}

std::string ppmOf(const Pixels& p)
{
    return "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n" +
           text(samples(p, 3));
}

// 64-bit FNV-1a of RGBA bytes, top row first: the hash info --stats says.
struct Fnv {
    uint64_t hash = 14695981039346656037ull;
    void add(const Rgba& c)
    {
        for (uint8_t b : c) hash = (hash ^ b) * 1099511628211ull;
    }
    std::string hex() const
    {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
        return text;
    }
};

std::string pixelHash(const Pixels& p)
{
    Fnv fnv;
    for (const Rgba& c : p.at) fnv.add(c);
    return fnv.hex();
}

Picture pictureOf(const Pixels& p, int channels)
{
    Picture picture;
    picture.width = p.width;
    picture.height = p.height;
    picture.channels = channels;
    picture.pixels = samples(p, channels);
    return picture;
}

// The same pixels as a palette PNG.
Picture indexedPictureOf(const Pixels& p)
{
    Picture picture = pictureOf(p, 1);
    picture.indexed = true;
    std::map<Rgba, uint8_t> index;
    for (size_t i = 0; i < p.at.size(); ++i) {
        auto [it, fresh] = index.emplace(p.at[i], uint8_t(index.size()));
        if (fresh) picture.palette.push_back(p.at[i]);
        picture.pixels[i] = it->second;
    }
    return picture;
}

// A PNG read back as RGBA pixels.
Pixels pngPixels(const std::string& path)
{
    Picture picture;
    std::string problem;
    EXPECT_TRUE(readPng(path, picture, problem)) << path << ": " << problem;
    Pixels p{uint16_t(picture.width), uint16_t(picture.height), {}};
    const size_t n = size_t(picture.channels);
    for (size_t i = 0; i + n <= picture.pixels.size(); i += n) {
        const uint8_t* s = &picture.pixels[i];
        if (picture.indexed)
            p.at.push_back(picture.palette.at(s[0]));
        else if (n <= 2)
            p.at.push_back({s[0], s[0], s[0], n == 2 ? s[1] : uint8_t(255)});
        else
            p.at.push_back({s[0], s[1], s[2], n == 4 ? s[3] : uint8_t(255)});
    }
    return p;
}

// What a shell command printed on standard output, and its exit status.
struct Shell {
    int status = -1;
    std::string out;
};

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

Shell shell(const std::string& command)
{
    Shell result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

json statsOf(const ToolRun& run)
{
    EXPECT_EQ(run.status, 0) << run.err;
    const json all = json::parse(run.out, nullptr, false);
    if (all.is_discarded() || !all.is_array() || all.empty()) return json();
    return all[0].value("stats", json());
}

json expectedStats(const Pixels& p, bool capped = false)
{
    uint8_t low = 255, high = 0;
    for (const Rgba& c : p.at) {
        low = std::min(low, c[3]);
        high = std::max(high, c[3]);
    }
    const size_t colors = std::set<Rgba>(p.at.begin(), p.at.end()).size();
    return {{"read", true},
            {"alphaMin", low},
            {"alphaMax", high},
            {"alphaUsed", low != 255},
            {"colors", capped ? 65536 : colors},
            {"colorsCapped", capped},
            {"pixelHash", pixelHash(p)}};
}

// The tool starts in the test's folder: the names given are the folder's.
class PicturesTest : public tooltest::ToolFixture {
protected:
    // Runs the tool with standard input from the folder's file `in`.
    ToolRun runFrom(const std::string& in, std::vector<std::string> args)
    {
        ChildSetup setup;
        setup.stdinFd = open(path(in).c_str(), O_RDONLY);
        const ToolRun result = tool(std::move(args), setup);
        close(setup.stdinFd);
        return result;
    }
    void writePicture(const std::string& name, const Picture& picture)
    {
        std::string problem;
        ASSERT_TRUE(writePng(path(name), picture, problem)) << problem;
    }
};

// --- compare ------------------------------------------------------------------

std::string pixelText(const Rgba& c)
{
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
           std::to_string(c[3]);
}

std::string differLine(const std::string& a, const std::string& b, size_t count, size_t all, int x,
                       int y, const Rgba& p, const Rgba& q)
{
    return a + " and " + b + " differ in " + std::to_string(count) + " of " + std::to_string(all) +
           " pixels; the first at (" + std::to_string(x) + ", " + std::to_string(y) +
           "): " + pixelText(p) + " and " + pixelText(q) + " (R,G,B,A, top row 0)\n";
}

// Equal pixels whatever holds them (TGA of any storage, the tool's PNG, an
// RGB or palette PNG written here); a change is found where it is, counted,
// and the first named in reading order, top row first, though a bottom-up
// file stores the other first.
TEST_F(PicturesTest, CompareFindsTheSamePixelsAndNamesTheFirstThatDiffers)
{
    Pixels p = pattern(5, 4, 1, false);
    spit(path("a.tga"), tgaOf(p, Kind::Rgb24, kBottomLeft, false));
    spit(path("b.tga"), tgaOf(p, Kind::Rgba32, kTopRight, true));
    ASSERT_EQ(tool({"decode", "-q", "a.tga", "a.png"}).status, 0);
    writePicture("rgb.png", pictureOf(p, 3));
    writePicture("palette.png", indexedPictureOf(p));
    Pixels one = p;
    one(3, 1) = {9, 8, 7, 255};
    spit(path("one.tga"), tgaOf(one, Kind::Rgb24, kBottomLeft, false));
    Pixels two = p;
    two(1, 3) = {1, 2, 3, 255};  // stored first: row 3 is the bottom one
    two(4, 2) = {4, 5, 6, 255};
    spit(path("two.tga"), tgaOf(two, Kind::Rgb24, kBottomLeft, true));
    spit(path("tall.tga"), tgaOf(pattern(4, 5, 1, false), Kind::Rgb24, kTopLeft, false));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"a.tga", "a.png"}, 0, ""},
        {{"-v", "a.tga", "a.png"}, 0, "a.tga and a.png hold the same pixels\n"},
        {{"a.tga", "b.tga"}, 0, ""},
        {{"b.tga", "palette.png"}, 0, ""},
        {{"a.png", "rgb.png"}, 0, ""},
        {{"rgb.png", "palette.png"}, 0, ""},
        {{"a.tga", "one.tga"}, 1, differLine("a.tga", "one.tga", 1, 20, 3, 1, p(3, 1), one(3, 1))},
        {{"one.tga", "rgb.png"},
         1,
         differLine("one.tga", "rgb.png", 1, 20, 3, 1, one(3, 1), p(3, 1))},
        {{"b.tga", "two.tga"}, 1, differLine("b.tga", "two.tga", 2, 20, 4, 2, p(4, 2), two(4, 2))},
        {{"a.tga", "tall.tga"}, 1, "a.tga and tall.tga differ in size: 5x4 and 4x5\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"compare"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back());
        const ToolRun r = tool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// 32-bit pixels whose alpha bytes an extension area declares meaningless
// (attributes type 2), and ones without attribute bits: --alpha decides what
// is compared, and drop makes a PNG's alpha opaque too.
TEST_F(PicturesTest, CompareFollowsTheAlphaRule)
{
    const Pixels q = pattern(5, 4, 2, true);  // every alpha below 255
    Bytes declared = tgaOf(q, Kind::Rgba32, kTopLeft, false);
    toolfiles::appendExtension(declared, 2);
    spit(path("declared.tga"), declared);
    Bytes noBits = tgaOf(q, Kind::Rgba32, kBottomLeft, false);
    noBits[17] = kBottomLeft;
    spit(path("nobits.tga"), noBits);
    writePicture("opaque.png", pictureOf(q, 3));
    writePicture("alpha.png", pictureOf(q, 4));

    struct Case {
        const char* alpha;
        const char* tga;
        const char* png;
        bool same;
    };
    const Case cases[] = {
        {"auto", "declared.tga", "opaque.png", true},  {"auto", "declared.tga", "alpha.png", false},
        {"keep", "declared.tga", "opaque.png", false}, {"keep", "declared.tga", "alpha.png", true},
        {"drop", "declared.tga", "opaque.png", true},  {"drop", "declared.tga", "alpha.png", true},
        {"auto", "nobits.tga", "opaque.png", true},    {"keep", "nobits.tga", "alpha.png", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.alpha) + ": " + c.tga + " and " + c.png);
        const ToolRun r = tool({"compare", "--alpha", c.alpha, c.tga, c.png});
        EXPECT_EQ(r.status, c.same ? 0 : 1) << r.err;
        if (c.same) {
            EXPECT_EQ(r.out, "");
        } else {
            // Every pixel differs in its alpha alone.
            Rgba opaque = q.at[0];
            opaque[3] = 255;
            const bool tgaOpaque = std::string(c.alpha) == "auto";
            EXPECT_EQ(r.out, differLine(c.tga, c.png, 20, 20, 0, 0, tgaOpaque ? opaque : q.at[0],
                                        tgaOpaque ? q.at[0] : opaque));
        }
    }
}

// A picture that cannot be read, on either side, is exit 2 with the reason
// on standard error and nothing said on standard output.
TEST_F(PicturesTest, CompareOfAPictureThatCannotBeReadIsExit2)
{
    const Pixels p = pattern(5, 4, 3, false);
    const Bytes file = tgaOf(p, Kind::Rgb24, kBottomLeft, false);
    spit(path("a.tga"), file);
    spit(path("cut.tga"), Bytes(file.begin(), file.begin() + 18 + 15 * 2 + 4));
    ASSERT_EQ(tool({"decode", "-q", "a.tga", "a.png"}).status, 0);
    const std::string png = slurp(path("a.png"));
    spit(path("cut.png"), png.substr(0, png.size() / 2));
    spit(path("notes.tga"), std::string("a list of things to draw, not a picture\n"));
    const std::pair<const char*, const char*> bad[] = {
        {"missing.tga", "missing.tga: cannot be read (No such file or directory)"},
        {"cut.tga", "cut.tga: image data end before the last row"},
        {"cut.png", "cut.png: damaged PNG"},
        {"notes.tga", "notes.tga: "},
    };
    for (const auto& [name, words] : bad) {
        for (bool first : {true, false}) {
            SCOPED_TRACE(std::string(name) + (first ? " first" : " second"));
            const ToolRun r =
                first ? tool({"compare", name, "a.png"}) : tool({"compare", "a.tga", name});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(words, 0), 0u) << r.err;
        }
    }
}

// --- decode --partial ----------------------------------------------------------

// A file cut inside its fifth stored row, from every corner, raw and
// run-length: the four whole rows land where the file puts them (the bottom
// ones of a bottom-up file), the others are transparent, or black without
// alpha; the PNG and the PAM say the same, and the job counts as failed.
TEST_F(PicturesTest, PartialDecodeKeepsTheWholeRowsInTheirPlaces)
{
    for (Kind kind : {Kind::Rgb24, Kind::Rgba32}) {
        const int channels = channelsOf(kind);
        const Pixels p = pattern(5, 6, 4, kind == Kind::Rgba32);
        for (uint8_t origin : {kBottomLeft, kBottomRight, kTopLeft, kTopRight}) {
            for (bool runLength : {false, true}) {
                SCOPED_TRACE(std::to_string(channels) + " channels, origin " +
                             std::to_string(origin) + (runLength ? ", run-length" : ", raw"));
                const size_t row = size_t(5 * channels) + (runLength ? 1 : 0);
                Bytes file = tgaOf(p, kind, origin, runLength);
                file.resize(18 + 4 * row + row / 2);
                spit(path("cut.tga"), file);
                Pixels expected{p.width, p.height, std::vector<Rgba>(p.at.size(), Rgba{})};
                const int first = origin & kTopLeft ? 0 : 2;
                for (int y = first; y < first + 4; ++y)
                    for (int x = 0; x < 5; ++x) expected(x, y) = p.at[size_t(y) * 5 + size_t(x)];
                if (channels == 3)
                    for (Rgba& c : expected.at) c[3] = 255;

                const ToolRun png = tool({"decode", "-q", "--partial", "cut.tga", "cut.png"});
                EXPECT_EQ(png.status, 1);
                EXPECT_NE(png.err.find(std::string("cut.png holds the 4 whole rows and 2 ") +
                                       (channels == 4 ? "transparent" : "black") +
                                       " ones in place of the missing"),
                          std::string::npos)
                    << png.err;
                EXPECT_EQ(pngPixels(path("cut.png")), expected);
                const ToolRun pam = tool({"decode", "-q", "--partial", "cut.tga", "cut.pam"});
                EXPECT_EQ(pam.status, 1) << pam.err;
                EXPECT_EQ(slurp(path("cut.pam")), pamOf(expected, channels));
                // Without --partial nothing is written.
                EXPECT_EQ(tool({"decode", "-q", "cut.tga", "plain.png"}).status, 1);
                EXPECT_FALSE(std::filesystem::exists(path("plain.png")));
            }
        }
        // No row whole, nothing to rescue: no picture of the header's size
        // made of nothing but fill (a header may claim 65535 x 65535).
        Bytes none = tgaOf(p, kind, kTopLeft, false);
        none.resize(18 + 3);
        spit(path("none.tga"), none);
        const ToolRun empty = tool({"decode", "-q", "--partial", "none.tga", "none.png"});
        EXPECT_EQ(empty.status, 1);
        EXPECT_NE(empty.err.find("(0 of 6 rows read); no row decodes whole, so none.png is not "
                                 "written\n"),
                  std::string::npos)
            << empty.err;
        EXPECT_FALSE(std::filesystem::exists(path("none.png")));
        // One row missing is one in the words.
        Bytes five = tgaOf(p, kind, kTopLeft, false);
        five.resize(18 + 5 * size_t(5 * channels));
        spit(path("five.tga"), five);
        EXPECT_NE(tool({"decode", "-q", "--partial", "five.tga", "five.png"})
                      .err.find(std::string("five.png holds the 5 whole rows and 1 ") +
                                (channels == 4 ? "transparent" : "black") +
                                " one in place of the missing\n"),
                  std::string::npos);
        // A whole file decodes whole with --partial too.
        spit(path("whole.tga"), tgaOf(p, kind, kBottomLeft, true));
        EXPECT_EQ(tool({"decode", "-q", "--partial", "whole.tga", "whole.png"}).status, 0);
        Pixels whole = p;
        if (channels == 3)
            for (Rgba& c : whole.at) c[3] = 255;
        EXPECT_EQ(pngPixels(path("whole.png")), whole);
    }
}

// Pillow opens the partial decodes and finds the same pixels.
TEST_F(PicturesTest, OraclePillowReadsThePartialDecodes)
{
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    if (shell(python + " -c 'import PIL' 2>/dev/null").status != 0)
        GTEST_SKIP() << "Pillow is not installed (python3 -c 'import PIL' fails)";
    const Pixels p = pattern(5, 6, 5, true);
    std::map<std::string, std::string> expected;  // name: mode, size and pixels in hex
    for (Kind kind : {Kind::Rgb24, Kind::Rgba32}) {
        for (uint8_t origin : {kBottomLeft, kTopLeft}) {
            for (bool runLength : {false, true}) {
                const int channels = channelsOf(kind);
                const std::string name = std::to_string(channels) + "-" + std::to_string(origin) +
                                         (runLength ? "-rle" : "-raw");
                const size_t row = size_t(5 * channels) + (runLength ? 1 : 0);
                Bytes file = tgaOf(p, kind, origin, runLength);
                file.resize(18 + 4 * row + 1);
                spit(path(name + ".tga"), file);
                ASSERT_EQ(tool({"decode", "-q", "--partial", name + ".tga", name + ".png"}).status,
                          1);
                Pixels e{p.width, p.height, std::vector<Rgba>(p.at.size(), Rgba{})};
                const int first = origin & kTopLeft ? 0 : 2;
                for (int y = first; y < first + 4; ++y)
                    for (int x = 0; x < 5; ++x) e(x, y) = p.at[size_t(y) * 5 + size_t(x)];
                std::string hex;
                char two[3];
                for (uint8_t b : samples(e, channels)) {
                    std::snprintf(two, sizeof two, "%02x", b);
                    hex += two;
                }
                expected[name] = std::string(channels == 4 ? "RGBA" : "RGB") + " 5x6 " + hex;
            }
        }
    }
    const std::string script =
        "import sys\nfrom PIL import Image\nfor name in sys.argv[1:]:\n"
        "    im = Image.open(name + '.png'); im.load()\n"
        "    print(name, im.mode, '%dx%d' % im.size, im.tobytes().hex())\n";
    spit(path("read.py"), script);
    std::string names;
    for (const auto& [name, want] : expected) names += " " + name;
    const Shell read = shell("cd '" + dir_ + "' && " + python + " read.py" + names);
    ASSERT_EQ(read.status, 0) << read.out;
    std::string want;
    for (const auto& [name, line] : expected) want += name + " " + line + "\n";
    EXPECT_EQ(read.out, want);
}

// --- PAM and PPM ---------------------------------------------------------------

struct NetpbmSource {
    const char* name;
    Kind kind;
    uint8_t origin;
    bool runLength;
    Pixels pixels;
};

std::vector<NetpbmSource> netpbmSources()
{
    Pixels gray = pattern(5, 3, 6, false), grayAlpha = pattern(5, 3, 10, true);
    for (Pixels* p : {&gray, &grayAlpha})
        for (Rgba& c : p->at) c[1] = c[2] = c[0];
    Pixels few = pattern(5, 3, 7, false);
    for (size_t i = 0; i < few.at.size(); ++i) few.at[i] = few.at[i % 4];
    return {
        {"rgb", Kind::Rgb24, kBottomLeft, false, pattern(5, 3, 8, false)},
        {"rgba", Kind::Rgba32, kTopLeft, true, pattern(5, 3, 9, true)},
        {"gray", Kind::Gray8, kBottomRight, false, gray},
        {"gray-alpha", Kind::GrayAlpha16, kTopRight, true, grayAlpha},
        {"mapped", Kind::Mapped8, kBottomLeft, true, few},
    };
}

// PAM holds the picture's own channels under their tuple type, PPM its
// colour (gray repeated, alpha dropped); the same bytes whether the name
// says the format, --format does for -o DIR, or for standard output.
TEST_F(PicturesTest, PamAndPpmHoldTheirHeaderAndThePixels)
{
    for (const NetpbmSource& s : netpbmSources()) {
        SCOPED_TRACE(s.name);
        const std::string tga = std::string(s.name) + ".tga";
        spit(path(tga), tgaOf(s.pixels, s.kind, s.origin, s.runLength));
        const std::string pam = pamOf(s.pixels, channelsOf(s.kind)), ppm = ppmOf(s.pixels);
        const bool transparent = std::any_of(s.pixels.at.begin(), s.pixels.at.end(),
                                             [](const Rgba& c) { return c[3] != 255; });
        for (const auto& [format, bytes] : {std::pair{"pam", pam}, std::pair{"ppm", ppm}}) {
            SCOPED_TRACE(format);
            const std::string named = std::string(s.name) + "." + format;
            ToolRun r = tool({"decode", "-q", tga, named});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(slurp(path(named)), bytes);
            // Alpha a PPM cannot hold is said lost, as a 24-bit TGA save says it.
            if (std::string(format) == "ppm" && transparent)
                EXPECT_EQ(r.err, named +
                                     ": PPM holds no alpha: transparent pixels are written "
                                     "opaque (a .pam output keeps them)\n");
            else
                EXPECT_EQ(r.err, "");
            r = tool({"decode", "-q", "--format", format, "-o", "out", tga});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(slurp(path("out/" + named)), bytes);
            r = runFrom(tga, {"decode", "-q", "--format", format, "-", "-"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, bytes);
        }
    }
}

// netpbm's own readers and ImageMagick read the PAM and PPM files to the
// same pixels.
TEST_F(PicturesTest, OracleNetpbmAndImageMagickReadThePamAndPpmOutputs)
{
    const bool netpbm = onPath("pamfile") && onPath("pamtopnm") && onPath("pnmtopng");
    const std::string magick = onPath("magick") ? "magick" : onPath("convert") ? "convert" : "";
    if (!netpbm && magick.empty())
        GTEST_SKIP() << "neither netpbm (pamfile, pamtopnm, pnmtopng) nor ImageMagick is installed";
    if (!netpbm) std::printf("netpbm is not installed: only ImageMagick reads the files\n");
    if (magick.empty()) std::printf("ImageMagick is not installed: only netpbm reads the files\n");
    const std::string in = "cd '" + dir_ + "' && ";
    for (const NetpbmSource& s : netpbmSources()) {
        SCOPED_TRACE(s.name);
        const std::string name = s.name;
        const int channels = channelsOf(s.kind);
        spit(path(name + ".tga"), tgaOf(s.pixels, s.kind, s.origin, s.runLength));
        ASSERT_EQ(tool({"decode", "-q", name + ".tga", name + ".pam"}).status, 0);
        ASSERT_EQ(tool({"decode", "-q", name + ".tga", name + ".ppm"}).status, 0);
        if (netpbm) {
            const char* types[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
            const Shell described = shell(in + "pamfile " + name + ".pam");
            EXPECT_EQ(described.status, 0);
            EXPECT_NE(
                described.out.find("PAM, 5 by 3 by " + std::to_string(channels) + " maxval 255"),
                std::string::npos)
                << described.out;
            EXPECT_NE(described.out.find(std::string("Tuple type: ") + types[channels - 1] + "\n"),
                      std::string::npos)
                << described.out;
            // pamtopnm drops the alpha plane: PGM of gray, PPM of colour.
            const Shell pnm = shell(in + "pamtopnm " + name + ".pam");
            EXPECT_EQ(pnm.status, 0);
            EXPECT_EQ(pnm.out, channels <= 2 ? "P5\n5 3\n255\n" + text(samples(s.pixels, 1))
                                             : ppmOf(s.pixels));
            const Shell png = shell(in + "pnmtopng " + name + ".ppm > " + name + "-netpbm.png");
            ASSERT_EQ(png.status, 0);
            Pixels opaque = s.pixels;
            for (Rgba& c : opaque.at) c[3] = 255;
            EXPECT_EQ(pngPixels(path(name + "-netpbm.png")), opaque);
        }
        if (!magick.empty()) {
            Pixels rgba = s.pixels;
            if (channels % 2 == 1)  // no alpha channel
                for (Rgba& c : rgba.at) c[3] = 255;
            EXPECT_EQ(shell(in + magick + " " + name + ".pam -depth 8 rgba:-").out,
                      text(samples(rgba, 4)));
            EXPECT_EQ(shell(in + magick + " " + name + ".ppm -depth 8 rgb:-").out,
                      text(samples(s.pixels, 3)));
        }
    }
}

// --- info --stats --------------------------------------------------------------

// The same pixels stored in every way give the same statistics, worked out
// here (alpha range, distinct colours, the FNV-1a hash of the RGBA bytes);
// one pixel changed changes the hash.
TEST_F(PicturesTest, StatsAreThoseOfThePixelsHoweverTheyAreStored)
{
    Pixels alpha = pattern(6, 5, 10, true);
    for (size_t i = 0; i < alpha.at.size(); ++i) alpha.at[i] = alpha.at[(i * 7) % 9];
    Pixels opaque = pattern(6, 5, 11, false);
    for (size_t i = 0; i < opaque.at.size(); ++i) opaque.at[i] = opaque.at[i % 11];
    Pixels changed = opaque;
    changed(5, 4)[1] ^= 1;
    ASSERT_NE(pixelHash(changed), pixelHash(opaque));
    struct Case {
        const char* name;
        const Pixels& pixels;
        Kind kind;
        uint8_t origin;
        bool runLength;
    };
    const Case cases[] = {
        {"alpha, raw", alpha, Kind::Rgba32, kBottomLeft, false},
        {"alpha, run-length", alpha, Kind::Rgba32, kTopLeft, true},
        {"alpha, run-length from the right", alpha, Kind::Rgba32, kBottomRight, true},
        {"opaque, raw", opaque, Kind::Rgb24, kBottomLeft, false},
        {"opaque, run-length", opaque, Kind::Rgb24, kTopRight, true},
        {"opaque at 32 bits", opaque, Kind::Rgba32, kTopLeft, false},
        {"opaque, mapped", opaque, Kind::Mapped8, kBottomLeft, true},
        {"one pixel changed", changed, Kind::Rgb24, kBottomLeft, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("in.tga"), tgaOf(c.pixels, c.kind, c.origin, c.runLength));
        EXPECT_EQ(statsOf(tool({"info", "--stats", "--json", "in.tga"})), expectedStats(c.pixels));
    }
    // The same in words.
    spit(path("in.tga"), tgaOf(alpha, Kind::Rgba32, kBottomLeft, true));
    const ToolRun words = tool({"info", "--stats", "in.tga"});
    const json want = expectedStats(alpha);
    for (const std::string& line : {"  alpha: used, from " + want["alphaMin"].dump() + " to " +
                                        want["alphaMax"].dump() + "\n",
                                    "  colors: " + want["colors"].dump() + " distinct\n",
                                    "  pixel hash: " + want["pixelHash"].get<std::string>() + " ("})
        EXPECT_NE(words.out.find(line), std::string::npos) << line << "in:\n" << words.out;
}

// 65536 colours are counted; one more is "more than 65536".
TEST_F(PicturesTest, StatsCountColorsUpToTheCap)
{
    for (unsigned distinct : {65536u, 65537u}) {
        SCOPED_TRACE(distinct);
        Pixels p{256, 257, {}};
        for (unsigned i = 0; i < 256u * 257; ++i) {
            const unsigned c = std::min(i, distinct - 1);
            p.at.push_back({uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 255});
        }
        spit(path("many.tga"), tgaOf(p, Kind::Rgb24, kTopLeft, false));
        EXPECT_EQ(statsOf(tool({"info", "--stats", "--json", "many.tga"})),
                  expectedStats(p, distinct > 65536));
        const ToolRun words = tool({"info", "--stats", "many.tga"});
        EXPECT_NE(words.out.find(distinct > 65536 ? "  colors: more than 65536\n"
                                                  : "  colors: 65536 distinct\n"),
                  std::string::npos)
            << words.out;
    }
}

// An 8192 x 8192 picture of 131072 colours in runs (2 MiB on disk, 268 MB as
// RGBA), stored top down and bottom up, each row 16 runs of 512 pixels.
Bytes runsFile(uint8_t origin, int changedRow = -1)
{
    constexpr unsigned side = 8192;
    Bytes b = tgatest::headerBytes(imageFields(10, 24, side, side, origin));
    b.reserve(b.size() + side * 64 * 4);
    for (unsigned r = 0; r < side; ++r) {
        const unsigned y = origin & kTopLeft ? r : side - 1 - r;
        for (unsigned k = 0; k < 16; ++k) {
            const unsigned c = y * 16 + k + (int(y) == changedRow && k == 9 ? 1 : 0);
            for (int packet = 0; packet < 4; ++packet)
                b.insert(b.end(), {0xFF, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
        }
    }
    return b;
}

// info --stats and compare read it in the memory of a few rows, the
// bottom-up file through its spool, and find the one run changed.
TEST_F(PicturesTest, StatsAndCompareOfALargePictureRunInBoundedMemory)
{
    constexpr unsigned side = 8192;
    auto colour = [](unsigned c) {
        return Rgba{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 255};
    };
    Fnv fnv;
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x) fnv.add(colour(y * 16 + x / 512));
    const json want = {{"read", true},          {"alphaMin", 255}, {"alphaMax", 255},
                       {"alphaUsed", false},    {"colors", 65536}, {"colorsCapped", true},
                       {"pixelHash", fnv.hex()}};
    spit(path("down.tga"), runsFile(kTopLeft));
    spit(path("up.tga"), runsFile(kBottomLeft));
    spit(path("changed.tga"), runsFile(kBottomLeft, 6000));
    const ChildSetup bounded = boundedMemory();
    for (const char* name : {"down.tga", "up.tga"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(statsOf(tool({"info", "--stats", "--json", name}, bounded)), want);
    }
    ToolRun changed = tool({"compare", "down.tga", "changed.tga"}, bounded);
    EXPECT_EQ(changed.status, 1) << changed.err;
    const unsigned c = 6000 * 16 + 9;
    EXPECT_EQ(changed.out, differLine("down.tga", "changed.tga", 512, size_t(side) * side, 9 * 512,
                                      6000, colour(c), colour(c + 1)));
    // A header that claims 65535 x 65535 pixels over no data fails at once,
    // in the same bound.
    spit(path("claim.tga"), tgatest::headerBytes(imageFields(10, 32, 65535, 65535, 0x08)));
    const json claim = statsOf(tool({"info", "--stats", "--json", "claim.tga"}, bounded));
    EXPECT_EQ(claim.value("read", true), false) << claim.dump();
    EXPECT_EQ(claim.value("message", ""), "run-length data end before the last row");
}

// --- info of a file cut short --------------------------------------------------

// Uncompressed rows are counted from the file's size, up to its tail when
// it has one; run-length rows cannot be counted without decoding.
TEST_F(PicturesTest, InfoSaysHowManyRowsACutFileHolds)
{
    const Pixels p = pattern(8, 64, 12, false);
    const Bytes whole = tgaOf(p, Kind::Rgb24, kBottomLeft, false);
    const size_t rows34 = 18 + 34 * 24;
    Bytes withTail(whole.begin(), whole.begin() + rows34);
    toolfiles::appendExtension(withTail, 0);
    Bytes rle = tgaOf(p, Kind::Rgb24, kBottomLeft, true);
    rle.resize(rle.size() / 2);
    struct Case {
        const char* name;
        Bytes file;
        int rows;  // -1: not counted
        int height;
    };
    const Case cases[] = {
        {"a header alone", tgatest::headerBytes(imageFields(2, 24, 65535, 65535)), 0, 65535},
        {"34 rows and part of one", Bytes(whole.begin(), whole.begin() + rows34 + 5), 34, 64},
        {"34 rows", Bytes(whole.begin(), whole.begin() + rows34), 34, 64},
        {"34 rows and the tail", withTail, 34, 64},
        {"whole", whole, 64, 64},
        {"run-length, cut", rle, -1, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("in.tga"), c.file);
        const ToolRun words = tool({"info", "in.tga"});
        EXPECT_EQ(words.status, 0) << words.err;
        const std::string line = "  cut short: the file holds " + std::to_string(c.rows) + " of " +
                                 std::to_string(c.height) + " rows; a decode stops there\n";
        const bool cut = c.rows >= 0 && c.rows < c.height;
        EXPECT_EQ(words.out.find(line) != std::string::npos, cut) << words.out;
        EXPECT_EQ(words.out.find("cut short") != std::string::npos, cut) << words.out;
        const ToolRun js = tool({"info", "--json", "in.tga"});
        ASSERT_EQ(js.status, 0) << js.err;
        const json facts = json::parse(js.out)[0];
        if (c.rows >= 0)
            EXPECT_EQ(facts.value("rowsInFile", -1), c.rows);
        else
            EXPECT_FALSE(facts.contains("rowsInFile"));
    }
}

// --- --set ---------------------------------------------------------------------

// The extension area of a TGA 2.0 file, found through its footer.
Bytes extensionArea(const std::string& file)
{
    if (file.size() < 26 + 495) return {};
    const size_t end = file.size() - 26;
    size_t at = 0;
    for (int i = 3; i >= 0; --i) at = at << 8 | uint8_t(file[end + size_t(i)]);
    if (at + 495 > end) return {};
    return Bytes(file.begin() + long(at), file.begin() + long(at) + 495);
}

// A text field as the file holds it: the text, then zero bytes to the end.
std::string field(const Bytes& area, size_t at, size_t bytes)
{
    return area.size() < at + bytes
               ? ""
               : std::string(area.begin() + long(at), area.begin() + long(at + bytes));
}

std::string padded(const std::string& value, size_t bytes)
{
    return value + std::string(bytes - value.size(), '\0');
}

unsigned word(const Bytes& area, size_t at)
{
    return area.size() < at + 2 ? 0 : unsigned(area[at] | area[at + 1] << 8);
}

// Accepted values are written to their fields, NUL-padded, and info reads
// them back; values the format cannot hold, unknown keys and impossible
// dates are refused before anything is written. The options go before or
// after the files.
TEST_F(PicturesTest, SetWritesTheTextFieldsTheFormatCanHold)
{
    const Pixels p = pattern(3, 2, 13, false);
    spit(path("in.tga"), tgaOf(p, Kind::Rgb24, kBottomLeft, false));
    writePicture("in.png", pictureOf(p, 3));
    const std::string accents = [] {
        std::string s;
        for (int i = 0; i < 20; ++i) s += "\xC3\xA9";  // é: 40 bytes, 20 letters
        return s;
    }();
    const std::string a80(80, 'c'), a40(40, 'a');

    struct Accepted {
        std::vector<std::string> settings;
        std::string author, job, software, version;
        std::vector<std::string> comments;
        std::array<unsigned, 6> date;  // year, month, day, hour, minute, second
    };
    const Accepted accepted[] = {
        {{"author=Ann Author", "comment=first line", "comment=second line", "job=job-7",
          "software=Painter", "version=4.13b", "date=2024-02-29 13:14:15"},
         "Ann Author",
         "job-7",
         "Painter",
         "4.13b",
         {"first line", "second line"},
         {2024, 2, 29, 13, 14, 15}},
        {{"author=" + accents, "comment=" + a80, "comment=" + a80, "comment=" + a80,
          "comment=" + a80, "job=" + a40, "software=" + a40, "version=655.35Z", "date=2000-02-29"},
         accents,
         a40,
         a40,
         "655.35Z",
         {a80, a80, a80, a80},
         {2000, 2, 29, 0, 0, 0}},
    };
    for (const char* command : {"encode", "convert"}) {
        const std::string in = std::string(command) == "encode" ? "in.png" : "in.tga";
        for (const Accepted& a : accepted) {
            for (bool before : {true, false}) {
                SCOPED_TRACE(std::string(command) + ", " + a.author +
                             (before ? ", --set first" : ", --set last"));
                std::vector<std::string> args{command, "-q"};
                std::vector<std::string> sets;
                for (const std::string& s : a.settings) sets.insert(sets.end(), {"--set", s});
                if (before) args.insert(args.end(), sets.begin(), sets.end());
                args.insert(args.end(), {in, "out.tga"});
                if (!before) args.insert(args.end(), sets.begin(), sets.end());
                std::filesystem::remove(path("out.tga"));
                const ToolRun r = tool(args);
                ASSERT_EQ(r.status, 0) << r.err;

                const Bytes area = extensionArea(slurp(path("out.tga")));
                ASSERT_EQ(area.size(), 495u);
                EXPECT_EQ(field(area, 2, 41), padded(a.author, 41));
                for (size_t line = 0; line < 4; ++line)
                    EXPECT_EQ(field(area, 43 + 81 * line, 81),
                              padded(line < a.comments.size() ? a.comments[line] : "", 81));
                const std::array<unsigned, 6> stored{word(area, 371), word(area, 367),
                                                     word(area, 369), word(area, 373),
                                                     word(area, 375), word(area, 377)};
                EXPECT_EQ(stored, a.date);
                EXPECT_EQ(field(area, 379, 41), padded(a.job, 41));
                EXPECT_EQ(field(area, 426, 41), padded(a.software, 41));

                const ToolRun js = tool({"info", "--json", "out.tga"});
                ASSERT_EQ(js.status, 0) << js.err;
                const json x = json::parse(js.out)[0]["extension"];
                EXPECT_EQ(x.value("author", ""), a.author);
                EXPECT_EQ(x.value("comments", json()), json(a.comments));
                EXPECT_EQ(x.value("job", ""), a.job);
                EXPECT_EQ(x.value("software", ""), a.software);
                EXPECT_EQ(x.value("softwareVersion", ""), a.version);
                const json date = x.value("date", json());
                EXPECT_EQ(date, json({{"year", a.date[0]},
                                      {"month", a.date[1]},
                                      {"day", a.date[2]},
                                      {"hour", a.date[3]},
                                      {"minute", a.date[4]},
                                      {"second", a.date[5]}}));
                // The pixels go as they came.
                EXPECT_EQ(tool({"compare", "out.tga", in}).status, 0);
            }
        }
        // A version set alone is no version of tgatool's: the software
        // stays unnamed, in a convert of a file without the field too.
        std::filesystem::remove(path("out.tga"));
        ASSERT_EQ(tool({command, "--set", "version=2.5", in, "out.tga"}).status, 0);
        const json x = json::parse(tool({"info", "--json", "out.tga"}).out)[0]["extension"];
        EXPECT_EQ(x.value("software", "?"), "") << command;
        EXPECT_EQ(x.value("softwareVersion", ""), "2.50") << command;
    }

    struct Refused {
        std::vector<std::string> settings;
        std::string words;  // after "--set SETTING: "
    };
    const Refused refused[] = {
        {{"author=" + a40 + "a"}, "author holds at most 40 bytes in a TGA file; this one has 41"},
        {{"author=" + accents + "\xC3\xA9"},
         "author holds at most 40 bytes in a TGA file; this one has 42"},
        {{"comment=" + a80 + "c"}, "comment holds at most 80 bytes in a TGA file; this one has 81"},
        {{"comment=1", "comment=2", "comment=3", "comment=4", "comment=5"},
         "a TGA file holds four comment lines at most"},
        {{"job=" + a40 + "j"}, "job holds at most 40 bytes in a TGA file; this one has 41"},
        {{"software=" + a40 + "s"},
         "software holds at most 40 bytes in a TGA file; this one has 41"},
        {{"author=two\nlines"}, "author cannot hold a control character"},
        {{"job=\xC3"}, "job is not valid UTF-8 text"},
        {{"title=Sunset"},
         "no such field; the fields are author, comment, job, software, version and date"},
        {{"author"}, "give KEY=VALUE"},
        {{"version=655.36"}, "version takes N.NN"},
        {{"version=4.1.3"}, "version takes N.NN"},
        {{"version=4.13bc"}, "version takes N.NN"},
        {{"date=2024-13-01"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2024-00-10"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2024-04-31"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2023-02-29"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=1900-02-29"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=-1-01-01"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2024-01-01 24:00:00"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2024-01-01 10:00"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2024-01-01T10:00:00"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2024-1-5"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=2024-01-01 1:2:3"}, "date takes a real date as YYYY-MM-DD"},
        {{"date=0000-01-01"}, "date takes a real date as YYYY-MM-DD"},
        {{"version= 4.13"}, "version takes N.NN"},
        {{"version=+4.13"}, "version takes N.NN"},
    };
    std::filesystem::remove(path("out.tga"));
    const std::vector<std::string> before = listing();
    for (const char* command : {"encode", "convert"}) {
        const std::string in = std::string(command) == "encode" ? "in.png" : "in.tga";
        for (const Refused& c : refused) {
            const std::string& bad = c.settings.back();
            SCOPED_TRACE(std::string(command) + " --set " + bad);
            std::vector<std::string> args{command, in, "out.tga"};
            for (const std::string& s : c.settings) args.insert(args.end(), {"--set", s});
            const ToolRun r = tool(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err.rfind(std::string("tgatool ") + command + ": --set ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(": " + c.words), std::string::npos) << r.err;
            EXPECT_EQ(listing(), before);
        }
    }
}

}  // namespace
