// The TGA 2.0 tail of the files the tool writes, end to end: the version it
// records, the alpha it declares, what a convert keeps and what it says it
// cannot keep, and other readers reading the files and their fields. The
// tail's own fields are tested with the library (image/tests).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PngIo.h"
#include "ToolProcess.h"
#include "tgaimage.h"

namespace {

using namespace tooltest;
using namespace toolfiles;

// What the library reads of a file: its facts, and the parts of them of a
// size the file decides. ok is false when the file cannot be opened.
struct FileFacts {
    bool ok = false;
    tgaimage_facts f{};
    Bytes stamp;            // the postage stamp's pixels as stored
    Bytes colorCorrection;  // the table's 2048 bytes
    std::string footerProblem() const { return f.footer_problem; }
    // The attributes type, -1 when the file has none.
    int attributesType() const { return f.has_attributes_type ? f.extension.attributes_type : -1; }
    std::string versionText() const
    {
        const tgaimage_extension& e = f.extension;
        if (e.software_version == 0) return "";
        std::string text = std::to_string(e.software_version / 100) + "." +
                           std::to_string(e.software_version % 100 / 10) +
                           std::to_string(e.software_version % 10);
        if (e.version_letter != ' ' && e.version_letter != 0) text += char(e.version_letter);
        return text;
    }
};

FileFacts readFacts(const std::string& path)
{
    FileFacts facts;
    tgaimage_file* file = nullptr;
    if (tgaimage_open_path(path.c_str(), nullptr, &file, nullptr) != TGAIMAGE_OK) return facts;
    facts.ok = true;
    facts.f = *tgaimage_get_facts(file);
    size_t bytes = 0;
    if (const uint8_t* stamp = tgaimage_get_postage_stamp(file, &bytes))
        facts.stamp.assign(stamp, stamp + bytes);
    if (const uint8_t* table = tgaimage_get_color_correction(file))
        facts.colorCorrection.assign(table, table + 2048);
    tgaimage_close(file);
    return facts;
}

class MetadataTest : public ToolFixture {
protected:
    FileFacts factsOf(const std::string& file)
    {
        const FileFacts facts = readFacts(file);
        EXPECT_TRUE(facts.ok) << file;
        return facts;
    }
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
};

// The software version a save records reads as the version the tool gives:
// 0.10.0 is 0.10 (not 0.01), and --version says the same digits.
TEST_F(MetadataTest, TheRecordedVersionIsTheToolsVersion)
{
    png("rgb.png", {255, 255, 255, 255}, 3);
    ASSERT_EQ(tool({"encode", path("rgb.png"), path("out.tga")}).status, 0);
    const FileFacts f = factsOf(path("out.tga"));
    ASSERT_TRUE(f.f.has_extension);
    EXPECT_STREQ(f.f.extension.software, "tgatool");
    const std::string version = TGATOOL_VERSION;
    const std::string majorMinor = version.substr(0, version.find('.', version.find('.') + 1));
    EXPECT_EQ(f.versionText(), majorMinor) << " recorded for " << version;
    EXPECT_EQ(tool({"--version"}).out, "tgatool " + version + "\n");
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
    // encode from the PNG, and convert from a 32-bit TGA of it: the same words.
    for (const Case& c : cases)
        for (const std::string command : {"encode", "convert"}) {
            SCOPED_TRACE(command + " " + c.input + " at " + c.depth);
            std::string input = path(c.input);
            // out.tga stays from the turn before: convert replaces it by --force.
            std::vector<std::string> args{command, "--depth", c.depth};
            if (command == "convert") {
                ASSERT_EQ(tool({"encode", "--depth", "32", input, path("in32.tga")}).status, 0);
                input = path("in32.tga");
                args.push_back("--force");
            }
            args.insert(args.end(), {input, path("out.tga")});
            const ToolRun run = tool(args);
            ASSERT_EQ(run.status, 0) << run.err;
            if (*c.warning) {
                EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
            } else {
                EXPECT_EQ(run.err.find("output holds"), std::string::npos) << run.err;
            }
            // A convert declares the alpha its input declares, used or not;
            // an encode only the alpha its pixels use.
            const std::vector<int> expected =
                command == "convert" && c.alpha.empty() && std::string(c.depth) == "16"
                    ? std::vector<int>{255, 255, 255, 255}
                    : c.alpha;
            ASSERT_EQ(tool({"decode", path("out.tga"), path("back.png")}).status, 0);
            EXPECT_EQ(alphaOf("back.png"), expected);
            const FileFacts f = factsOf(path("out.tga"));
            EXPECT_EQ(f.attributesType(), expected.empty() ? 0 : 3);
            if (std::string(c.depth) == "16") {
                EXPECT_EQ(f.f.attribute_bits, expected.empty() ? 0 : 1);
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
    const FileFacts in = factsOf(path("full.tga"));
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
        std::vector<std::string> args{"convert", "--force", path("full.tga"), path("out.tga")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(path("out.tga") + ": not kept from " + path("full.tga") +
                               ": the scan-line table (it points into the input's rows); the "
                               "developer area (2 tags)"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("postage stamp"), std::string::npos) << run.err;
        const FileFacts out = factsOf(path("out.tga"));
        ASSERT_TRUE(out.f.has_extension);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.f.image_id), out.f.image_id_bytes),
                  std::string(reinterpret_cast<const char*>(in.f.image_id), in.f.image_id_bytes));
        EXPECT_EQ(out.footerProblem(), "");
        EXPECT_STREQ(out.f.extension.author, in.f.extension.author);
        for (size_t line = 0; line < 4; ++line)
            EXPECT_STREQ(out.f.extension.comments[line], in.f.extension.comments[line]);
        EXPECT_EQ(out.f.extension.year, 2024);
        EXPECT_STREQ(out.f.extension.job, in.f.extension.job);
        EXPECT_EQ(out.f.extension.job_seconds, 3);
        EXPECT_EQ(out.versionText(), "4.13b");
        EXPECT_EQ(out.f.extension.key_color, in.f.extension.key_color);
        EXPECT_EQ(out.f.extension.gamma_numerator, 22);
        EXPECT_EQ(out.f.extension.aspect_denominator, 3);
        EXPECT_EQ(out.attributesType(), c.attributesType);
        EXPECT_EQ(out.colorCorrection, in.colorCorrection);
        EXPECT_EQ(out.stamp, c.stamp);
        EXPECT_FALSE(out.f.has_scan_line_table);
    }
    // Nothing to report for a file the output holds whole.
    png("rgb.png", {255, 255, 255, 255}, 3);
    ASSERT_EQ(tool({"encode", path("rgb.png"), path("plain.tga")}).status, 0);
    const ToolRun plain = tool({"convert", "--rle", path("plain.tga"), path("rle.tga")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err.find("not kept"), std::string::npos) << plain.err;
    EXPECT_TRUE(factsOf(path("rle.tga")).f.has_extension);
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
