// The TGA 2.0 tail that the tool appends after the filter's save: what it
// writes reads back field for field, what a convert carries and what it
// reports it cannot carry, and a file it cannot append to is a failure in
// words.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PngIo.h"
#include "TgaFacts.h"
#include "TgaMetadata.h"
#include "ToolFiles.h"

namespace {

using namespace toolfiles;

class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = freshFolder();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override
    {
        if (!HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    TgaFacts factsOf(const std::string& file)
    {
        TgaFacts facts;
        std::string error;
        EXPECT_TRUE(readTgaFacts(file, facts, error)) << error;
        return facts;
    }
    ToolRun tool(const std::vector<std::string>& args) { return runTool(TGATOOL_PATH, dir_, args); }
    // A 2 x 2 PNG; alpha below 255 where given.
    void png(const std::string& name, const std::array<uint8_t, 4>& alpha, int channels = 4)
    {
        Picture p;
        p.width = 2;
        p.height = 2;
        p.channels = channels;
        for (int i = 0; i < 4; ++i) {
            const uint8_t rgba[4] = {uint8_t(40 * i), uint8_t(200 - 30 * i), 99, alpha[size_t(i)]};
            p.pixels.insert(p.pixels.end(), rgba, rgba + channels);
        }
        std::string problem;
        ASSERT_TRUE(writePng(path(name), p, problem)) << problem;
    }
    std::vector<int> alphaOf(const std::string& name)
    {
        Picture p;
        std::string problem;
        EXPECT_TRUE(readPng(path(name), p, problem)) << problem;
        std::vector<int> alpha;
        for (size_t i = 0; p.channels == 4 && i < p.pixels.size(); i += 4)
            alpha.push_back(p.pixels[i + 3]);
        return alpha;
    }
    std::string dir_;
};

TgaMetadata everyField()
{
    TgaMetadata m;
    TgaExtensionArea& e = m.extension;
    e.author = "An author whose name is longer than forty characters";
    e.comments = {"one", "two", "", "four"};
    e.month = 2;
    e.day = 29;
    e.year = 2024;
    e.hour = 23;
    e.minute = 59;
    e.second = 58;
    e.job = "job";
    e.jobHours = 100;
    e.jobMinutes = 59;
    e.jobSeconds = 1;
    e.software = "Painter";
    e.softwareVersion = 250;
    e.versionLetter = 'c';
    e.keyColor = 0xFF102030;
    e.aspectNumerator = 10;
    e.aspectDenominator = 11;
    e.gammaNumerator = 18;
    e.gammaDenominator = 10;
    e.attributesType = 3;
    m.postageStamp = {2, 1, 1, 2, 3, 4, 5, 6};  // two 24-bit pixels
    for (int i = 0; i < 2048; ++i) m.colorCorrection.push_back(uint8_t(i * 3));
    m.attributeBits = 1;
    return m;
}

TEST_F(MetadataTest, WhatIsAppendedReadsBackFieldForField)
{
    Bytes file = header(2, 24, 2, 1, 0x20);
    file.insert(file.end(), {1, 2, 3, 4, 5, 6});
    const size_t end = file.size();
    spit(path("a.tga"), file);
    const TgaMetadata m = everyField();
    std::string problem;
    ASSERT_TRUE(appendTgaMetadata(path("a.tga"), m, problem)) << problem;

    const TgaFacts f = factsOf(path("a.tga"));
    EXPECT_EQ(f.descriptor, 0x21) << "the attribute bits set, the origin kept";
    EXPECT_TRUE(f.hasFooter);
    EXPECT_EQ(f.extensionOffset, end);
    EXPECT_EQ(f.developerDirectoryOffset, 0u);
    EXPECT_TRUE(f.footerProblem.empty()) << f.footerProblem;
    ASSERT_TRUE(f.hasExtension);
    const TgaExtensionArea& e = f.extension;
    EXPECT_EQ(e.size, 495);
    EXPECT_EQ(e.author, m.extension.author.substr(0, 40));
    EXPECT_EQ(e.comments, m.extension.comments);
    EXPECT_EQ(std::vector<int>({e.month, e.day, e.year, e.hour, e.minute, e.second}),
              std::vector<int>({2, 29, 2024, 23, 59, 58}));
    EXPECT_EQ(e.job, "job");
    EXPECT_EQ(std::vector<int>({e.jobHours, e.jobMinutes, e.jobSeconds}),
              std::vector<int>({100, 59, 1}));
    EXPECT_EQ(e.software, "Painter");
    EXPECT_EQ(e.versionText(), "2.50c");
    EXPECT_EQ(e.keyColor, 0xFF102030u);
    EXPECT_EQ(e.aspectNumerator * 100 + e.aspectDenominator, 1011);
    EXPECT_EQ(e.gammaNumerator * 100 + e.gammaDenominator, 1810);
    EXPECT_EQ(f.attributesType, 3);
    EXPECT_TRUE(f.hasPostageStamp);
    EXPECT_EQ(f.stampWidth, 2);
    EXPECT_EQ(f.stampHeight, 1);
    EXPECT_EQ(f.stampPixels, Bytes(m.postageStamp.begin() + 2, m.postageStamp.end()));
    EXPECT_EQ(f.colorCorrection, m.colorCorrection);
    EXPECT_FALSE(f.hasScanLineTable);
    // Nothing before the tail moved.
    const std::string bytes = slurp(path("a.tga"));
    EXPECT_EQ(bytes.substr(18, 6), std::string("\x01\x02\x03\x04\x05\x06"));
    EXPECT_EQ(bytes.size(), end + 495 + 8 + 2048 + 26);
}

// The software version a save records reads as the version the tool gives
// (0.1.0 is 0.10, not 0.01).
TEST_F(MetadataTest, TheRecordedVersionIsTheToolsVersion)
{
    png("rgb.png", {255, 255, 255, 255}, 3);
    ASSERT_EQ(tool({"encode", path("rgb.png"), path("out.tga")}).status, 0);
    const TgaFacts f = factsOf(path("out.tga"));
    ASSERT_TRUE(f.hasExtension);
    EXPECT_EQ(f.extension.software, "tgatool");
    const std::string version = TGATOOL_VERSION;
    const std::string majorMinor = version.substr(0, version.find('.', version.find('.') + 1));
    EXPECT_DOUBLE_EQ(std::stod(f.extension.versionText()), std::stod(majorMinor))
        << f.extension.versionText() << " recorded for " << version;
}

TEST_F(MetadataTest, ASaveDeclaresWhetherTheAlphaBitsAreAlpha)
{
    struct Case {
        int depth;
        bool alphaKept;
        int attributesType;
        int attributeBits;  // -1: the filter's header stays
    };
    const Case cases[] = {{8, false, 0, -1},
                          {16, true, 3, 1},
                          {16, false, 0, 0},
                          {24, false, 0, -1},
                          {32, true, 3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.alphaKept ? " with alpha" : ""));
        const TgaMetadata m = metadataForSave(c.depth, c.alphaKept);
        EXPECT_EQ(m.extension.attributesType, c.attributesType);
        EXPECT_EQ(m.attributeBits, c.attributeBits);
        EXPECT_EQ(m.extension.software, "tgatool");
    }
}

TEST_F(MetadataTest, AConvertCarriesWhatTheOutputCanHoldAndNamesTheRest)
{
    spit(path("full.tga"), fullFile().bytes);
    const TgaFacts full = factsOf(path("full.tga"));
    struct Case {
        int depth;
        bool stampKept;
        std::vector<std::string> notKept;
    };
    const std::string id = "the image ID (the filter writes the header)";
    const std::string scanLines = "the scan-line table (it points into the input's rows)";
    const std::string developer = "the developer area (2 tags)";
    const Case cases[] = {
        {24, true, {id, scanLines, developer}},
        {32, true, {id, scanLines, developer}},
        {8,
         false,
         {id, "the postage stamp (the 8-bit output's palette holds the picture's colors only)",
          scanLines, developer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        std::vector<std::string> notKept;
        const TgaMetadata m = carriedMetadata(full, c.depth, c.depth == 32, false, false, notKept);
        EXPECT_EQ(notKept, c.notKept);
        EXPECT_EQ(m.extension.author, "Ann Author");
        EXPECT_EQ(m.extension.software, "Painter");
        EXPECT_EQ(m.extension.versionText(), "4.13b");
        EXPECT_EQ(m.extension.attributesType, c.depth == 32 ? 3 : 0)
            << "the output's pixels decide";
        EXPECT_EQ(m.colorCorrection, full.colorCorrection);
        EXPECT_EQ(m.postageStamp.empty(), !c.stampKept);
    }
    // A file without a tail gets the tool's own, and loses nothing.
    Bytes plain = header(2, 24, 1, 1);
    plain.insert(plain.end(), {1, 2, 3});
    spit(path("plain.tga"), plain);
    std::vector<std::string> notKept;
    const TgaMetadata m =
        carriedMetadata(factsOf(path("plain.tga")), 24, false, false, false, notKept);
    EXPECT_TRUE(notKept.empty());
    EXPECT_EQ(m.extension.software, "tgatool");
}

// The stamp is stored the way its image is; the output's is stored the way
// the filter saves (bottom row first, left to right), at the output's depth.
TEST_F(MetadataTest, ThePostageStampTakesTheOutputsOrderAndDepth)
{
    // The stamp top row first: A B / C D, as blue, green, red.
    const Bytes a{0, 0, 255}, b{0, 255, 0}, c{255, 0, 0}, d{132, 132, 132};
    struct Case {
        int depth;
        Bytes (*pack)(const Bytes&);
    };
    const Case depths[] = {
        {24, [](const Bytes& p) { return p; }},
        {32,
         [](const Bytes& p) {
             return Bytes{p[0], p[1], p[2], 255};
         }},
        {16,
         [](const Bytes& p) {
             const unsigned w = 0x8000u | unsigned((p[2] * 31 + 127) / 255) << 10 |
                                unsigned((p[1] * 31 + 127) / 255) << 5 |
                                unsigned((p[0] * 31 + 127) / 255);
             return Bytes{uint8_t(w), uint8_t(w >> 8)};
         }},
    };
    for (uint8_t origin : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
        const bool top = origin & 0x20, right = origin & 0x10;
        Bytes file = header(2, 24, 1, 1, origin);
        file.insert(file.end(), {1, 2, 3});
        const size_t stampAt = file.size();
        file.insert(file.end(), {2, 2});
        for (const Bytes* row : {top ? &a : &c, top ? &c : &a}) {
            const Bytes& first = row == &a ? a : c;
            const Bytes& second = row == &a ? b : d;
            for (const Bytes* p : {right ? &second : &first, right ? &first : &second})
                file.insert(file.end(), p->begin(), p->end());
        }
        TgaMetadata area;
        area.postageStamp.clear();
        Bytes tail = metadataBytes(area, file.size());
        put32(tail, 486, stampAt);
        file.insert(file.end(), tail.begin(), tail.end());
        spit(path("stamp.tga"), file);
        const TgaFacts facts = factsOf(path("stamp.tga"));
        ASSERT_EQ(facts.stampPixels.size(), 12u);
        for (const Case& k : depths) {
            SCOPED_TRACE("origin " + std::to_string(origin) + " to " + std::to_string(k.depth));
            std::vector<std::string> notKept;
            const TgaMetadata m = carriedMetadata(facts, k.depth, false, false, false, notKept);
            Bytes want{2, 2};
            for (const Bytes* p : {&c, &d, &a, &b}) {
                const Bytes packed = k.pack(*p);
                want.insert(want.end(), packed.begin(), packed.end());
            }
            EXPECT_EQ(m.postageStamp, want);
            EXPECT_TRUE(notKept.empty());
        }
    }
}

TEST_F(MetadataTest, AFileThatCannotTakeTheTailIsAFailureInWords)
{
    std::string problem;
    EXPECT_FALSE(appendTgaMetadata(path("missing.tga"), metadataForSave(24, false), problem));
    EXPECT_EQ(problem, "cannot add the TGA 2.0 footer (No such file or directory)");
    spit(path("short.tga"), Bytes(10, 0));
    EXPECT_FALSE(appendTgaMetadata(path("short.tga"), metadataForSave(24, false), problem));
    EXPECT_EQ(slurp(path("short.tga")).size(), 10u) << "nothing appended to what holds no header";
}

// --- through the tool ------------------------------------------------------------

// 16-bit output keeps one bit of alpha and declares it, so that the tool
// itself, and every reader that honours the declaration, gets it back; 24-bit
// output says on stderr that it drops alpha.
TEST_F(MetadataTest, AlphaIsDeclaredAtSixteenBitsAndItsLossSaidAtTwentyFour)
{
    png("alpha.png", {255, 0, 200, 10});
    png("opaque.png", {255, 255, 255, 255}, 3);
    struct Case {
        const char* input;
        const char* depth;
        std::vector<int> alpha;  // decoded back; empty: opaque
        const char* warning;     // on stderr, or ""
    };
    const Case cases[] = {
        {"alpha.png", "16", {255, 0, 255, 0}, "16-bit output holds one bit of alpha"},
        {"alpha.png", "32", {255, 0, 200, 10}, ""},
        {"alpha.png",
         "24",
         {},
         "out.tga: 24-bit output holds no alpha: transparent pixels are written opaque "
         "(use --depth 32 to keep them)"},
        {"opaque.png", "24", {}, ""},
        {"opaque.png", "16", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " at " + c.depth);
        const ToolRun run = tool({"encode", "--depth", c.depth, path(c.input), path("out.tga")});
        ASSERT_EQ(run.status, 0) << run.err;
        if (*c.warning) {
            EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err.find("output holds"), std::string::npos) << run.err;
        }
        ASSERT_EQ(tool({"decode", path("out.tga"), path("back.png")}).status, 0);
        EXPECT_EQ(alphaOf("back.png"), c.alpha);
        const TgaFacts f = factsOf(path("out.tga"));
        EXPECT_EQ(f.attributesType, c.alpha.empty() ? 0 : 3);
        if (std::string(c.depth) == "16") {
            EXPECT_EQ(f.attributeBits(), c.alpha.empty() ? 0 : 1);
        }
    }
    // A 16-bit file whose alpha its extension area declares converts with it.
    ASSERT_EQ(tool({"encode", "--depth", "16", path("alpha.png"), path("a16.tga")}).status, 0);
    ASSERT_EQ(tool({"convert", "--rle", path("a16.tga"), path("c16.tga")}).status, 0);
    ASSERT_EQ(tool({"decode", path("c16.tga"), path("back.png")}).status, 0);
    EXPECT_EQ(alphaOf("back.png"), (std::vector<int>{255, 0, 255, 0}));
}

// A convert keeps the extension area's fields, the color correction table
// and, at the same pixel layout, the postage stamp; what it cannot keep it
// names on stderr. Every file the tool writes ends in the footer.
TEST_F(MetadataTest, ConvertKeepsTheTailAndNamesWhatItCannotKeep)
{
    spit(path("full.tga"), fullFile().bytes);
    const TgaFacts in = factsOf(path("full.tga"));
    struct Case {
        std::vector<std::string> options;
        Bytes stamp;  // the 1 x 1 stamp's pixel in the output (blue 7, green 8, red 9 in the input)
        int attributesType;
    };
    const Case cases[] = {
        {{}, {7, 8, 9}, 0},
        {{"--rle"}, {7, 8, 9}, 0},
        {{"--depth", "32"}, {7, 8, 9, 255}, 3},
        {{"--depth", "16"}, {0x21, 0x84}, 0}};  // 5-bit 1, 1, 1 and the opaque bit
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "same depth" : c.options.back());
        std::vector<std::string> args{"convert", path("full.tga"), path("out.tga")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(path("out.tga") + ": not kept from " + path("full.tga") +
                               ": the image ID (the filter writes the header); "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("the scan-line table (it points into the input's rows); the "
                               "developer area (2 tags)"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("postage stamp"), std::string::npos) << run.err;
        const TgaFacts out = factsOf(path("out.tga"));
        ASSERT_TRUE(out.hasExtension);
        EXPECT_TRUE(out.footerProblem.empty()) << out.footerProblem;
        EXPECT_EQ(out.extension.author, in.extension.author);
        EXPECT_EQ(out.extension.comments, in.extension.comments);
        EXPECT_EQ(out.extension.year, 2024);
        EXPECT_EQ(out.extension.job, in.extension.job);
        EXPECT_EQ(out.extension.jobSeconds, 3);
        EXPECT_EQ(out.extension.versionText(), "4.13b");
        EXPECT_EQ(out.extension.keyColor, in.extension.keyColor);
        EXPECT_EQ(out.extension.gammaNumerator, 22);
        EXPECT_EQ(out.extension.aspectDenominator, 3);
        EXPECT_EQ(out.attributesType, c.attributesType);
        EXPECT_EQ(out.colorCorrection, in.colorCorrection);
        EXPECT_EQ(out.stampPixels, c.stamp);
        EXPECT_FALSE(out.hasScanLineTable);
    }
    // Nothing to report for a file the output holds whole.
    png("rgb.png", {255, 255, 255, 255}, 3);
    ASSERT_EQ(tool({"encode", path("rgb.png"), path("plain.tga")}).status, 0);
    const ToolRun plain = tool({"convert", "--rle", path("plain.tga"), path("rle.tga")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find("not kept"), std::string::npos) << plain.err;
    EXPECT_TRUE(factsOf(path("rle.tga")).hasExtension);
}

// Pillow, ImageMagick and OpenImageIO read every kind of file the tool
// writes; ImageMagick finds the declared 16-bit alpha; OpenImageIO reads the
// carried fields back.
TEST_F(MetadataTest, OracleOtherReadersReadTheFilesAndTheirFields)
{
    png("alpha.png", {255, 0, 200, 10});
    png("gray.png", {255, 255, 255, 255}, 1);
    spit(path("full.tga"), fullFile().bytes);
    const std::string oracle = path("oracle");
    std::filesystem::create_directory(oracle);
    struct Case {
        std::vector<std::string> args;  // the output is added
        const char* name;
        nlohmann::json want;
    };
    const nlohmann::json carried = {
        {"Artist", "Ann Author"},        {"Software", "Painter 4.13b"},
        {"DocumentName", "job-7"},       {"DateTime", "2024:12:25 13:14:15"},
        {"PixelAspectRatio", "1.33333"}, {"oiio:Gamma", "2.2"},
        {"targa:JobTime", "1:02:03"}};
    nlohmann::json withStamp = carried;
    withStamp["thumbnail_width"] = "1";
    const Case cases[] = {
        {{"encode", "--depth", "16", path("alpha.png")},
         "e16",
         {{"width", 2}, {"height", 2}, {"alpha", {255, 0, 255, 0}}}},
        {{"encode", "--rle", path("alpha.png")},
         "e32",
         {{"width", 2}, {"height", 2}, {"alpha", {255, 0, 200, 10}}}},
        {{"encode", path("gray.png")}, "e8", {{"width", 2}, {"height", 2}}},
        {{"convert", path("full.tga")},
         "c24",
         {{"width", 2}, {"height", 1}, {"fields", withStamp}}},
        {{"convert", "--rle", "--depth", "32", path("full.tga")},
         "c32",
         {{"width", 2}, {"height", 1}, {"fields", carried}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(oracle + "/" + c.name + ".tga");
        const ToolRun run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::ofstream(oracle + "/" + c.name + ".json") << c.want.dump();
    }
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const int status = std::system((python + " " + ORACLE_SCRIPT + " " + oracle).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no other TGA reader installed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
