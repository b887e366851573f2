// tgatool info: every field of a TGA 2.0 file under its name, in words and in
// JSON; bytes from files escaped so that JSON stays valid and a terminal sees
// no control bytes; damaged footers described without reading outside the
// file; and the same verdict and message form as the other commands.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "InfoReport.h"
#include "Messages.h"
#include "ToolProcess.h"

namespace {

using namespace tooltest;
using namespace toolfiles;
using nlohmann::json;

// Reverses escapeBytes: "\\" is a backslash, "\xHH" the byte HH.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool hasControlByte(const std::string& text, bool newlinesAllowed)
{
    for (unsigned char c : text)
        if ((c < 0x20 && !(newlinesAllowed && c == '\n')) || c == 0x7F) return true;
    return false;
}

TEST(EscapeBytes, KeepsTextAndEscapesWhatIsNotPrintableUtf8)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Painter 4", "Painter 4"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"},  // é € 🙂
        {"a\\b", "a\\\\b"},
        {std::string("\0\x01\x1B[2J\r\n\x7F", 9), "\\x00\\x01\\x1B[2J\\x0D\\x0A\\x7F"},
        {"\xFF", "\\xFF"},
        {"\xC3", "\\xC3"},                             // a sequence cut short
        {"\xC0\xAF", "\\xC0\\xAF"},                    // an overlong slash
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"\xC2\x9B"
         "31m",
         "\\xC2\\x9B31m"},  // U+009B, a terminal's CSI
        {"ab\xE2\x80\xAE"
         "cd",
         "ab\\xE2\\x80\\xAEcd"},              // U+202E turns text around
        {"\xE2\x80\xA8", "\\xE2\\x80\\xA8"},  // the line separator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const std::string escaped = escapeBytes(c.in);
        EXPECT_EQ(escaped, c.out);
        EXPECT_EQ(unescape(escaped), c.in);
        EXPECT_FALSE(hasControlByte(escaped, false));
        EXPECT_NO_THROW(json(escaped).dump());
    }
}

class InfoTest : public ToolFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ToolFixture::SetUp());
        tgaimage_error error;
        ASSERT_EQ(tgaimage_filter_load(TGAFILTER_PATH, &filter_, &error), TGAIMAGE_OK)
            << error.message;
    }
    FileDescription describe(const Bytes& bytes, const std::string& name = "f.tga")
    {
        spit(path(name), bytes);
        return describeTgaFile(filter_, path(name));
    }

    const tgaimage_filter* filter_ = nullptr;
};

TEST_F(InfoTest, JsonGivesEveryFieldUnderItsName)
{
    const FullFile full = fullFile();
    const FileDescription d = describe(full.bytes);
    ASSERT_TRUE(d.described) << d.problem;
    const json j = json::parse(describeJson(d).dump());
    EXPECT_EQ(j["schema"], 2);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["fileSize"], full.bytes.size());
    EXPECT_EQ(j["tgaVersion"], 2);
    EXPECT_EQ(j["width"], 2);
    EXPECT_EQ(j["bitsPerPixel"], 24);
    EXPECT_EQ(j["compression"], "uncompressed");
    EXPECT_EQ(j["origin"], "bottom-left");
    EXPECT_EQ(j["alpha"], false);
    EXPECT_EQ(j["imageId"], "id!");
    EXPECT_EQ(j["format"], 4);
    EXPECT_EQ(j["imageSize"], 8);  // the filter's record: rows padded to 4 bytes
    EXPECT_EQ(j["colorMap"], (json{{"type", 0}, {"first", 0}, {"length", 0}, {"entryBits", 0}}));
    const json& e = j["extension"];
    EXPECT_EQ(e["size"], 495);
    EXPECT_EQ(e["author"], "Ann Author");
    EXPECT_EQ(e["comments"], (json{"first line", "second line"}));
    EXPECT_EQ(e["date"], (json{{"year", 2024},
                               {"month", 12},
                               {"day", 25},
                               {"hour", 13},
                               {"minute", 14},
                               {"second", 15}}));
    EXPECT_EQ(e["job"], "job-7");
    EXPECT_EQ(e["jobTime"], (json{{"hours", 1}, {"minutes", 2}, {"seconds", 3}}));
    EXPECT_EQ(e["software"], "Painter");
    EXPECT_EQ(e["softwareVersion"], "4.13b");
    EXPECT_EQ(e["keyColor"],
              (json{{"red", 0x11}, {"green", 0x22}, {"blue", 0x33}, {"alpha", 0x80}}));
    EXPECT_EQ(e["pixelAspectRatio"], (json{{"numerator", 4}, {"denominator", 3}}));
    EXPECT_EQ(e["gamma"]["value"], 2.2);
    EXPECT_EQ(e["colorCorrectionTable"], true);
    EXPECT_EQ(e["postageStamp"], (json{{"width", 1}, {"height", 1}, {"complete", true}}));
    EXPECT_EQ(e["scanLineTable"], true);
    EXPECT_EQ(e["attributesType"], 2);
    EXPECT_EQ(e["attributes"], "undefined (keep)");
    EXPECT_EQ(j["developerTags"],
              (json{{{"tag", 7}, {"offset", 27}, {"size", 5}, {"inFile", true}},
                    {{"tag", 9}, {"offset", 0xFFFF0000u}, {"size", 10}, {"inFile", false}}}));
    EXPECT_FALSE(j.contains("footerProblem")) << j.dump();
}

TEST_F(InfoTest, TextNamesEveryFieldInWords)
{
    const FileDescription d = describe(fullFile().bytes);
    const std::string text = describeText(d);
    const std::string expected[] = {
        path("f.tga") + ": 2x1, 24-bit true-color, uncompressed, origin bottom-left, opaque\n",
        "  file: 2632 bytes, TGA 2.0\n",
        "  image ID: \"id!\"\n",
        "  author: \"Ann Author\"\n",
        "  comment: \"first line\"\n  comment: \"second line\"\n",
        "  date: 2024-12-25 13:14:15\n",
        "  job: \"job-7\", 1 h 2 min 3 s\n",
        "  software: \"Painter\" version 4.13b\n",
        "  key color: red 17, green 34, blue 51, alpha 128\n",
        "  pixel aspect ratio: 4:3\n",
        "  gamma: 2.2\n",
        "  color correction table: present\n",
        "  postage stamp: 1x1\n",
        "  scan-line table: present\n",
        "  attributes type: undefined (keep) (2)\n",
        "  developer area: tag 7 (5 bytes), tag 9 (10 bytes, outside the file)\n",
    };
    for (const std::string& line : expected)
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
    // Words, not the host's codes.
    EXPECT_EQ(text.find("color order"), std::string::npos) << text;
    EXPECT_EQ(text.find("image size"), std::string::npos) << text;
}

TEST_F(InfoTest, FooterPointersOutsideTheFileAreNamedAndNotFollowed)
{
    struct Case {
        const char* name;
        size_t field;  // offset of a 32-bit pointer: in the extension area, or from the end
        bool fromEnd;
        uint64_t value;
        const char* problem;
    };
    const Case cases[] = {
        {"extension area", 26, true, 0x7FFFFFF0u,
         "the footer points at an extension area outside the file"},
        {"extension area in the header", 26, true, 4,
         "the footer points at an extension area outside the file"},
        {"developer directory", 22, true, 0xFFFFFFFFu,
         "the footer points at a developer directory outside the file"},
        {"postage stamp", 486, false, 0xFFFFFFF0u, "the postage stamp lies outside the file"},
        {"color correction table", 482, false, 2600,
         "the color correction table lies outside the file"},
        {"scan-line table", 490, false, 2604, "the scan-line table lies outside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullFile full = fullFile();
        put32(full.bytes, c.fromEnd ? full.bytes.size() - c.field : full.extension + c.field,
              c.value);
        const FileDescription d = describe(full.bytes);
        EXPECT_TRUE(d.described);
        EXPECT_EQ(std::string(d.facts.footer_problem), c.problem);
        EXPECT_NE(describeText(d).find(std::string("  footer: ") + c.problem), std::string::npos);
        EXPECT_EQ(describeJson(d)["footerProblem"], c.problem);
    }
    // A directory of more tags than the file holds is not read at all.
    FullFile full = fullFile();
    put16(full.bytes, full.directory, 60000);
    const FileDescription d = describe(full.bytes);
    EXPECT_EQ(std::string(d.facts.footer_problem),
              "the developer directory runs past the end of the file");
    EXPECT_TRUE(d.developerTags.empty());
}

// Under the sanitizers: every cut and every flipped byte of the full file is
// described without a fault, and both outputs hold no raw control byte.
TEST_F(InfoTest, EveryCutAndFlippedByteIsDescribedSafely)
{
    const Bytes whole = fullFile().bytes;
    std::vector<Bytes> variants;
    for (size_t length = 0; length < whole.size();
         length += length < 64 || length > whole.size() - 600 ? 1 : 37)
        variants.emplace_back(whole.begin(), whole.begin() + long(length));
    for (size_t i = 0; i < whole.size(); i += i < 40 || i > whole.size() - 600 ? 1 : 29) {
        Bytes flipped = whole;
        flipped[i] ^= 0xFF;
        variants.push_back(flipped);
    }
    for (const Bytes& bytes : variants) {
        const FileDescription d = describe(bytes);
        const std::string dumped = describeJson(d).dump();
        ASSERT_FALSE(hasControlByte(dumped, false));
        const json back = json::parse(dumped);
        ASSERT_EQ(back["schema"], 2);
        ASSERT_EQ(back["ok"], d.described);
        if (d.described) {
            ASSERT_FALSE(hasControlByte(describeText(d), true));
        } else {
            ASSERT_FALSE(d.problem.empty());
            ASSERT_FALSE(hasControlByte(describeRefusal(d), false));
        }
    }
}

// The tool on a batch: one file whose ID and extension text are not UTF-8
// (the ID of one byte 0xFF is enough) beside a good and a missing file. The
// JSON is whole and valid, every file in it, the bytes escaped.
TEST_F(InfoTest, JsonStaysValidAndWholeForBytesThatAreNotUtf8)
{
    Bytes bad = header(2, 24, 1, 1, 0, 1);
    bad.insert(bad.end(), {0xFF, 1, 2, 3});
    spit(path("bad-id.tga"), bad);
    FullFile text = fullFile();
    putText(text.bytes, text.extension + 2, "\xC3(\xFF\xFE");
    spit(path("bad-text.tga"), text.bytes);
    spit(path("good.tga"), fullFile().bytes);
    std::vector<std::string> files{path("bad-id.tga"), path("bad-text.tga"), path("good.tga"),
                                   path("missing.tga")};
    const std::string corpus = std::string(TGA_CORPUS_DIR);
    for (const char* name : {"/gdk-pixbuf/fail/overflow.tga", "/oiio/targa/src/crash1707.tga"})
        if (access((corpus + name).c_str(), R_OK) == 0) files.push_back(corpus + name);
    if (files.size() == 4) std::printf("(corpus absent: its two files are not part of this run)\n");
    std::vector<std::string> args{"info", "--json"};
    args.insert(args.end(), files.begin(), files.end());
    const ToolRun run = tool(args);
    EXPECT_EQ(run.status, 1) << run.err;  // the missing file
    json all;
    ASSERT_NO_THROW(all = json::parse(run.out)) << run.out;
    ASSERT_EQ(all.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(all[i]["schema"], 2);
        EXPECT_EQ(all[i]["file"], files[i]);
    }
    EXPECT_EQ(all[0]["imageId"], "\\xFF");
    EXPECT_EQ(all[0]["imageIdEscaped"], true) << "a reader can tell the escaped from the exact";
    EXPECT_FALSE(all[2].contains("imageIdEscaped"));
    EXPECT_EQ(all[1]["extension"]["author"], "\\xC3(\\xFF\\xFEAuthor");
    EXPECT_EQ(all[3]["ok"], false);
    EXPECT_NE(run.err.find(path("missing.tga") + ": cannot be read (No such file or directory)"),
              std::string::npos)
        << run.err;
}

// Plain info sends no control byte from a file to the terminal: a record is
// its own lines, whatever the ID and the extension text hold.
TEST_F(InfoTest, PlainInfoEscapesControlBytes)
{
    const std::string id = "a\x1B]0;owned\x07\rb\nc";
    Bytes bytes = header(2, 24, 1, 1, 0, uint8_t(id.size()));
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.insert(bytes.end(), {1, 2, 3});
    spit(path("ctl.tga"), bytes);
    FullFile full = fullFile();
    putText(full.bytes, full.extension + 43, "line\x1B[2Jnext\x03");
    full.bytes[full.extension + 469] = 0x1B;  // the software version's letter
    spit(path("x\x1B[1mname.tga"), full.bytes);
    const ToolRun run = tool({"info", path("ctl.tga"), path("x\x1B[1mname.tga")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(hasControlByte(run.out, true)) << run.out;
    EXPECT_NE(run.out.find("  image ID: \"a\\x1B]0;owned\\x07\\x0Db\\x0Ac\"\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  comment: \"line\\x1B[2Jnext\\x03\"\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  software: \"Painter\" version 4.13\\x1B\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(path("x\\x1B[1mname.tga") + ": 2x1"), std::string::npos) << run.out;
    // Every line is a record's first line (the file name) or one of its facts.
    size_t start = 0;
    while (start < run.out.size()) {
        const size_t end = run.out.find('\n', start);
        const std::string line = run.out.substr(start, end - start);
        EXPECT_TRUE(line.rfind("  ", 0) == 0 || line.rfind(dir_ + "/", 0) == 0) << line;
        start = end + 1;
    }
}

// JSON carries names and text by JSON's own escaping, so that parsing gives
// the bytes back (a backslash stays one), and still prints no byte a terminal
// acts on: control bytes, DEL, C1 controls, the bidirectional ones.
TEST_F(InfoTest, JsonGivesNamesAndTextBackExactly)
{
    const std::string id =
        "\x1B[2J\x7F\xC2\x9B"
        "31m caf\xC3\xA9 \xE2\x80\xAE\\";
    Bytes bytes = header(2, 24, 1, 1, 0, uint8_t(id.size()));
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.insert(bytes.end(), {1, 2, 3});
    const std::string name = path("back\\slash \x7F.tga");
    spit(name, bytes);
    const ToolRun run = tool({"info", "--json", name});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(hasControlByte(run.out, true)) << run.out;
    for (const char* acted : {"\x7F", "\xC2\x9B", "\xE2\x80\xAE"})
        EXPECT_EQ(run.out.find(acted), std::string::npos) << run.out;
    const json j = json::parse(run.out)[0];
    EXPECT_EQ(j["file"], name);
    EXPECT_EQ(j["imageId"], id);
    EXPECT_FALSE(j.contains("imageIdEscaped"));
    EXPECT_FALSE(j.contains("fileEscaped"));
}

// The same file gets the same words from every command, in one form:
// "FILE: problem [call: STATUS]" on stderr. Where the filter's info refuses a
// file that its load reads (15-bit pixels), info describes it from the header
// and says why the filter refused.
TEST_F(InfoTest, OneVerdictAndOneMessageFormForEveryCommand)
{
    Bytes fifteen = header(2, 15, 2, 1, 0x20);
    fifteen.insert(fifteen.end(), {0x1F, 0x00, 0xE0, 0x03});
    spit(path("fifteen.tga"), fifteen);
    spit(path("empty.tga"), Bytes{});
    Bytes seven = header(2, 7, 1, 1);
    seven.push_back(0);
    spit(path("seven.tga"), seven);
    // Color maps the filter's load refuses, where its info passes the header:
    // 300 entries, and 16 whose bytes the file does not hold.
    const auto mapped = [](uint16_t entries, size_t mapBytes) {
        Bytes b = header(1, 8, 2, 1);
        b[1] = 1;
        put16(b, 5, entries);
        b[7] = 24;
        b.resize(b.size() + mapBytes + 2, 0);
        return b;
    };
    spit(path("bigmap.tga"), mapped(300, 900));
    Bytes cut = mapped(16, 48);
    cut.resize(18 + 30);
    spit(path("cutmap.tga"), cut);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // in stdout, or ""
        const char* err;  // in stderr, or ""
    };
    const std::string png = path("out.png");
    const Case cases[] = {
        {{"info", path("fifteen.tga")},
         0,
         ": 2x1, 15-bit true-color, uncompressed, origin top-left, opaque\n",
         ""},
        {{"info", path("fifteen.tga")}, 0, "  file: 22 bytes, TGA 1.0\n", ""},
        {{"info", "--debug", path("fifteen.tga")},
         0,
         "  filter info: the filter's description covers 8, 16, 24 and 32-bit pixels, not 15-bit "
         "ones; described from the header, since the filter's load reads the file "
         "[fltInfo: FLT_FAILURE]\n",
         ""},
        {{"verify", path("fifteen.tga")}, 0, "", ""},
        {{"decode", path("fifteen.tga"), png}, 0, "", ""},
        {{"info", path("empty.tga")},
         1,
         "",
         "empty.tga: file too short for a TGA header (0 bytes)\n"},
        {{"info", "--debug", path("empty.tga")},
         1,
         "",
         "empty.tga: file too short for a TGA header (0 bytes) [fltInfo: FLT_FAILURE]\n"},
        {{"verify", "--debug", path("empty.tga")},
         1,
         "",
         "empty.tga: file too short for a TGA header (0 bytes) [fltLoad: FLT_ERR_READ]\n"},
        {{"decode", path("empty.tga"), png},
         1,
         "",
         "empty.tga: file too short for a TGA header (0 bytes)\n"},
        {{"info", path("seven.tga")},
         1,
         "",
         "seven.tga: 7-bit true-color pixels cannot be read (true-color pixels of 8, 15, 16, 24 or "
         "32 bits can)\n"},
        {{"verify", path("seven.tga")}, 1, "", "seven.tga: 7-bit true-color pixels cannot be read"},
        {{"info", path("bigmap.tga")},
         0,
         "  cannot be decoded: color map too large (300 entries of 24 bits; at most 256 entries "
         "and 1024 bytes)\n",
         ""},
        {{"verify", path("bigmap.tga")},
         1,
         "",
         "bigmap.tga: color map too large (300 entries of 24 bits; at most 256 entries and 1024 "
         "bytes)\n"},
        {{"info", path("cutmap.tga")}, 0, "  cannot be decoded: color map cut short\n", ""},
        {{"verify", path("cutmap.tga")}, 1, "", "cutmap.tga: color map cut short\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    const ToolRun plain = tool({"info", path("fifteen.tga"), path("empty.tga")});
    EXPECT_EQ(plain.out.find("filter"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.err.find("[flt"), std::string::npos) << plain.err;
    const json j = json::parse(tool({"info", "--json", path("fifteen.tga")}).out)[0];
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["statusName"], "FLT_FAILURE");
    EXPECT_EQ(j["bitsPerPixel"], 15);
    EXPECT_FALSE(j.contains("format")) << "no record values where the filter gave none";
    EXPECT_EQ(json::parse(tool({"info", "--json", path("cutmap.tga")}).out)[0]["decodeProblem"],
              "color map cut short");
}

}  // namespace
