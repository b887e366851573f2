// Rows streamed end to end: every command gives the same result from every
// origin corner and both compressions (the row orders take different paths:
// straight through, strips read back to front, a spool), works on pictures
// of any size a TGA header allows in memory bounded by a few rows, leaves no
// spool behind, and fails fast on a header whose size the file cannot back.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PngStream.h"
#include "TgaBuilder.h"
#include "ToolProcess.h"

namespace {

using tgatest::headerBytes;
using tgatest::HeaderFields;
using tgatest::imageFields;
using tgatest::withColorMap;
using toolfiles::Bytes;
using toolfiles::slurp;
using toolfiles::spit;
using tooltest::boundedMemory;
using tooltest::ChildSetup;
using tooltest::ToolRun;
using Rgb = std::array<uint8_t, 3>;

// A picture given as stored pixels, top row first, left to right.
struct Stored {
    uint8_t imageType = 2;  // uncompressed; +8 for run-length
    uint8_t depth = 24;
    uint8_t attributeBits = 0;
    uint8_t entrySize = 0;  // color-mapped: bits per map entry
    Bytes colorMap;
    uint16_t mapLength = 0;
    uint16_t width = 0, height = 0;
    std::vector<Bytes> rows;
    size_t pixelBytes() const { return (depth + 7u) / 8u; }
};

// The header of s as a file of imageType stores it.
HeaderFields fieldsOf(const Stored& s, uint8_t imageType, uint8_t descriptor)
{
    const HeaderFields f = imageFields(imageType, s.depth, s.width, s.height, descriptor);
    return s.mapLength ? withColorMap(f, s.mapLength, s.entrySize) : f;
}

// The file of a picture stored from the corner that `origin` (descriptor bits
// 4 and 5) names; run-length rows as raw packets of up to 128 pixels.
Bytes fileOf(const Stored& s, uint8_t origin, bool runLength)
{
    Bytes topDown;
    for (const Bytes& row : s.rows) topDown.insert(topDown.end(), row.begin(), row.end());
    return tgatest::tgaFile(
        fieldsOf(s, uint8_t(s.imageType + (runLength ? 8 : 0)), uint8_t(origin | s.attributeBits)),
        s.colorMap,
        tgatest::storeRows(topDown, s.width, s.height, int(s.pixelBytes()), origin, runLength));
}

// Deterministic bytes that differ from pixel to pixel.
Bytes noise(size_t count, unsigned seed)
{
    return tgatest::patternPixels(count, 1, seed, false);
}

Stored picture(uint8_t imageType, uint8_t depth, uint8_t attributeBits, unsigned seed)
{
    Stored s;
    s.imageType = imageType;
    s.depth = depth;
    s.attributeBits = attributeBits;
    s.width = 5;
    s.height = 4;
    for (int y = 0; y < s.height; ++y)
        s.rows.push_back(noise(s.width * s.pixelBytes(), seed + unsigned(y)));
    return s;
}

// What a save writes: its header, the color map of an 8-bit save, then the
// rows bottom first.
Bytes savedFile(uint8_t depth, const Stored& s, const std::vector<Bytes>& rows,
                const Bytes& map = {})
{
    const bool mapped = depth == 8;
    const HeaderFields f =
        imageFields(mapped ? 1 : 2, depth, s.width, s.height, depth == 32 ? 8 : 0);
    Bytes b = headerBytes(mapped ? withColorMap(f, 256, 24) : f);
    if (mapped) {
        Bytes full = map;
        full.resize(768, 0);
        b.insert(b.end(), full.begin(), full.end());
    }
    for (size_t r = rows.size(); r > 0; --r)
        b.insert(b.end(), rows[r - 1].begin(), rows[r - 1].end());
    return b;
}

// Each stored pixel of every row through f, n bytes in, the result appended.
std::vector<Bytes> eachPixel(const Stored& s, const std::function<Bytes(const uint8_t*)>& f)
{
    std::vector<Bytes> out;
    for (const Bytes& row : s.rows) {
        Bytes o;
        for (size_t x = 0; x < s.width; ++x) {
            Bytes p = f(&row[x * s.pixelBytes()]);
            o.insert(o.end(), p.begin(), p.end());
        }
        out.push_back(o);
    }
    return out;
}

// An 8-bit save of colours: the map numbers them in the order they first
// appear from the top row down, left to right.
Bytes savedMapped(const Stored& s, const std::function<Rgb(const uint8_t*)>& colourOf)
{
    std::map<Rgb, uint8_t> number;
    Bytes map;
    std::vector<Bytes> rows;
    for (const Bytes& row : s.rows) {
        Bytes o;
        for (size_t x = 0; x < s.width; ++x) {
            const Rgb c = colourOf(&row[x * s.pixelBytes()]);
            auto [it, fresh] = number.emplace(c, uint8_t(number.size()));
            if (fresh) map.insert(map.end(), {c[2], c[1], c[0]});
            o.push_back(it->second);
        }
        rows.push_back(o);
    }
    return savedFile(8, s, rows, map);
}

// A file the tool wrote without the TGA 2.0 tail that it appends after the
// filter's save (extension area, footer); empty when the footer is missing.
std::string withoutTail(const std::string& file)
{
    const std::string signature("TRUEVISION-XFILE.\0", 18);
    if (file.size() < 18 + 26 || file.compare(file.size() - 18, 18, signature) != 0) return "";
    const size_t at = size_t(uint8_t(file[file.size() - 26])) |
                      size_t(uint8_t(file[file.size() - 25])) << 8 |
                      size_t(uint8_t(file[file.size() - 24])) << 16 |
                      size_t(uint8_t(file[file.size() - 23])) << 24;
    return file.substr(0, at);
}

// A run-length file of the save's layout made uncompressed: the header with
// the image type of the raw twin, the color map, the packets expanded.
std::string unpacked(const std::string& file)
{
    if (file.size() < 18) return "";
    std::string out = file.substr(0, 18);
    out[2] = char(out[2] - 8);
    const size_t mapBytes = file[1] ? 768 : 0;
    out += file.substr(18, mapBytes);
    const size_t n = (uint8_t(file[16]) + 7u) / 8u;
    size_t pixels = size_t(uint8_t(file[12]) | uint8_t(file[13]) << 8) *
                    (uint8_t(file[14]) | uint8_t(file[15]) << 8);
    for (size_t at = 18 + mapBytes; pixels > 0 && at < file.size();) {
        const uint8_t packet = uint8_t(file[at++]);
        const size_t count = std::min<size_t>((packet & 0x7F) + 1u, pixels);
        for (size_t i = 0; i < count; ++i) out += file.substr(packet & 0x80 ? at : at + i * n, n);
        at += packet & 0x80 ? n : count * n;
        pixels -= count;
    }
    return out;
}

uint8_t widen5(unsigned v)
{
    return uint8_t((v << 3) | (v >> 2));
}

struct ConvertCase {
    const char* name;
    Stored source;
    std::vector<std::string> options;
    Bytes expected;  // convert --raw
};

std::vector<ConvertCase> convertCases()
{
    std::vector<ConvertCase> cases;
    auto add = [&](const char* name, Stored s, std::vector<std::string> options,
                   const std::function<Bytes(const Stored&)>& expected) {
        cases.push_back({name, s, options, expected(s)});
    };
    add("24-bit", picture(2, 24, 0, 1), {},
        [](const Stored& s) { return savedFile(24, s, s.rows); });
    add("32-bit with alpha", picture(2, 32, 8, 2), {},
        [](const Stored& s) { return savedFile(32, s, s.rows); });
    add("32-bit, no attribute bits", picture(2, 32, 0, 3), {}, [](const Stored& s) {
        return savedFile(32, s, eachPixel(s, [](const uint8_t* p) {
                             return Bytes{p[0], p[1], p[2], 255};
                         }));
    });
    add("32-bit, one attribute bit", picture(2, 32, 1, 4), {}, [](const Stored& s) {
        return savedFile(32, s, eachPixel(s, [](const uint8_t* p) {
                             return Bytes{p[0], p[1], p[2], uint8_t((p[3] & 1) << 7)};
                         }));
    });
    add("16-bit, alpha kept", picture(2, 16, 1, 5), {"--alpha", "keep"}, [](const Stored& s) {
        // The tool declares the attribute bit that the filter's header leaves out.
        Bytes b = savedFile(16, s, s.rows);
        b[17] = 1;
        return b;
    });
    add("15-bit", picture(2, 15, 0, 6), {}, [](const Stored& s) {
        return savedFile(16, s, eachPixel(s, [](const uint8_t* p) {
                             return Bytes{p[0], uint8_t(p[1] | 0x80)};
                         }));
    });
    add("8-bit gray", picture(3, 8, 0, 7), {}, [](const Stored& s) {
        Bytes ramp;
        for (unsigned i = 0; i < 256; ++i)
            ramp.insert(ramp.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
        return savedFile(8, s, s.rows, ramp);
    });
    add("16-bit gray with alpha", picture(3, 16, 8, 8), {}, [](const Stored& s) {
        return savedFile(32, s, eachPixel(s, [](const uint8_t* p) {
                             return Bytes{p[0], p[0], p[0], p[1]};
                         }));
    });
    {
        // Six entries, used out of order: the save numbers them anew.
        Stored s = picture(1, 8, 0, 9);
        s.entrySize = 24;
        s.mapLength = 6;
        s.colorMap = noise(18, 99);
        for (Bytes& row : s.rows)
            for (uint8_t& index : row) index = uint8_t(index % 6);
        add("color-mapped", s, {}, [](const Stored& m) {
            return savedMapped(m, [&](const uint8_t* p) {
                const uint8_t* e = &m.colorMap[size_t(p[0]) * 3];
                return Rgb{e[2], e[1], e[0]};
            });
        });
        s.entrySize = 16;
        s.colorMap = noise(12, 98);
        add("color-mapped, 16-bit entries", s, {}, [](const Stored& m) {
            return savedMapped(m, [&](const uint8_t* p) {
                const unsigned w = m.colorMap[size_t(p[0]) * 2] | m.colorMap[size_t(p[0]) * 2 + 1]
                                                                      << 8;
                return Rgb{widen5(w >> 10 & 31), widen5(w >> 5 & 31), widen5(w & 31)};
            });
        });
    }
    {
        Stored s = picture(2, 24, 0, 10);
        const Bytes colours = noise(9, 77);
        for (Bytes& row : s.rows)
            for (size_t x = 0; x < s.width; ++x)
                std::copy_n(&colours[(row[x * 3] % 3) * 3], 3, &row[x * 3]);
        add("24-bit of three colours, saved at 8 bits", s, {"--depth", "8"}, [](const Stored& m) {
            return savedMapped(m, [](const uint8_t* p) { return Rgb{p[2], p[1], p[0]}; });
        });
    }
    return cases;
}

class StreamTest : public tooltest::ToolFixture {};

// The same picture stored from each of the four corners, raw and run-length,
// converts to the very same file: whichever way its rows had to travel.
TEST_F(StreamTest, ConvertWritesTheSameFileFromEveryOriginAndCompression)
{
    for (const ConvertCase& c : convertCases()) {
        for (uint8_t origin : {uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
            for (bool runLength : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", origin " + std::to_string(origin) +
                             (runLength ? ", run-length" : ", raw"));
                spit(path("in.tga"), fileOf(c.source, origin, runLength));
                auto convert = [&](const char* compression, const std::string& in,
                                   const std::string& out) {
                    std::vector<std::string> args{"convert", "-q", "--force", compression};
                    args.insert(args.end(), c.options.begin(), c.options.end());
                    args.insert(args.end(), {in, out});
                    return tool(args);
                };
                ToolRun raw = convert("--raw", path("in.tga"), path("raw.tga"));
                ASSERT_EQ(raw.status, 0) << raw.err;
                EXPECT_EQ(withoutTail(slurp(path("raw.tga"))),
                          std::string(c.expected.begin(), c.expected.end()));
                ToolRun packed = convert("--rle", path("in.tga"), path("rle.tga"));
                ASSERT_EQ(packed.status, 0) << packed.err;
                EXPECT_EQ(unpacked(withoutTail(slurp(path("rle.tga")))),
                          withoutTail(slurp(path("raw.tga"))));
                EXPECT_EQ(tool({"verify", "-q", path("in.tga")}).status, 0);
            }
        }
    }
}

// Every row of the PNG at path, top first, in the reader's layout.
std::vector<Bytes> pngRows(const std::string& path, PngLayout& layout)
{
    std::vector<Bytes> rows;
    int fd = open(path.c_str(), O_RDONLY);
    PngRowReader reader;
    std::string problem;
    EXPECT_TRUE(fd >= 0 && reader.begin(fd, problem)) << path << ": " << problem;
    if (!problem.empty() || fd < 0) {
        if (fd >= 0) close(fd);
        return rows;
    }
    layout = reader.layout();
    for (uint32_t y = 0; y < layout.height; ++y) {
        Bytes row(layout.rowBytes());
        EXPECT_TRUE(reader.readRows(row.data(), 1, problem)) << problem;
        rows.push_back(row);
    }
    close(fd);
    return rows;
}

// Decode gives the same PNG from every corner and compression as from the
// top-left raw file, whose rows go straight through.
TEST_F(StreamTest, DecodeGivesTheSamePictureFromEveryOriginAndCompression)
{
    for (const ConvertCase& c : convertCases()) {
        std::vector<std::string> alpha;
        if (!c.options.empty() && c.options[0] == "--alpha") alpha = c.options;
        std::vector<Bytes> straight;
        PngLayout straightLayout;
        for (uint8_t origin : {uint8_t{0x20}, uint8_t{0x00}, uint8_t{0x10}, uint8_t{0x30}}) {
            for (bool runLength : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", origin " + std::to_string(origin) +
                             (runLength ? ", run-length" : ", raw"));
                spit(path("in.tga"), fileOf(c.source, origin, runLength));
                std::vector<std::string> args{"decode", "-q"};
                args.insert(args.end(), alpha.begin(), alpha.end());
                args.insert(args.end(), {path("in.tga"), path("out.png")});
                ToolRun run = tool(args);
                ASSERT_EQ(run.status, 0) << run.err;
                PngLayout layout;
                std::vector<Bytes> rows = pngRows(path("out.png"), layout);
                if (straight.empty()) {
                    straight = rows;
                    straightLayout = layout;
                    ASSERT_EQ(rows.size(), c.source.height);
                }
                EXPECT_EQ(layout.channels, straightLayout.channels);
                EXPECT_EQ(rows, straight);
            }
        }
        if (std::string(c.name) == "24-bit") {
            EXPECT_EQ(straight, eachPixel(c.source, [](const uint8_t* p) {
                          return Bytes{p[2], p[1], p[0]};
                      }));
        }
    }
}

// A file cut short inside its third row is judged the same whether its rows
// are read front to back or in strips from the end.
TEST_F(StreamTest, MissingRowsAreCountedAsAReadFrontToBackCountsThem)
{
    Stored s = picture(2, 24, 0, 11);
    for (uint8_t origin : {uint8_t{0x00}, uint8_t{0x20}}) {
        SCOPED_TRACE("origin " + std::to_string(origin));
        Bytes file = fileOf(s, origin, false);
        file.resize(18 + 2 * 15 + 7);
        spit(path("cut.tga"), file);
        for (const char* command : {"convert", "decode", "verify"}) {
            std::vector<std::string> args{command, "-q", path("cut.tga")};
            if (std::string(command) == "convert") args.push_back(path("out.tga"));
            if (std::string(command) == "decode") args.push_back(path("out.png"));
            ToolRun run = tool(args);
            EXPECT_EQ(run.status, 1) << command;
            EXPECT_NE(run.err.find("image data end before the last row (2 of 4 rows read)"),
                      std::string::npos)
                << command << ": " << run.err;
        }
        EXPECT_EQ(listing(), std::vector<std::string>{"cut.tga"});
    }
}

// A picture 0 pixels wide with rows has rows of no bytes: nothing is read
// or written out of bounds, and each command says what it can do with it.
TEST_F(StreamTest, APictureOfNoWidthWithRows)
{
    for (bool runLength : {false, true}) {
        SCOPED_TRACE(runLength ? "run-length" : "raw");
        spit(path("empty.tga"), headerBytes(imageFields(runLength ? 10 : 2, 24, 0, 5)));
        EXPECT_EQ(tool({"verify", "-q", path("empty.tga")}).status, 0);
        ToolRun decode = tool({"decode", "-q", path("empty.tga"), path("out.png")});
        EXPECT_EQ(decode.status, 1);
        EXPECT_NE(decode.err.find("the image has no pixels (0x5); PNG cannot hold it"),
                  std::string::npos)
            << decode.err;
        for (const char* depth : {"24", "32", "8"}) {
            ToolRun run = tool({"convert", "-q", "--force", "--raw", "--depth", depth,
                                path("empty.tga"), path("out.tga")});
            ASSERT_EQ(run.status, 0) << depth << ": " << run.err;
            const int bits = std::stoi(depth);
            Stored empty;
            empty.height = 5;
            const Bytes expected = savedFile(uint8_t(bits), empty, std::vector<Bytes>(5));
            EXPECT_EQ(withoutTail(slurp(path("out.tga"))),
                      std::string(expected.begin(), expected.end()))
                << depth;
        }
    }
}

// A header that claims 16384 x 16384 pixels at 32 bits in an 18-byte file:
// every command fails at the first row, in bounded memory, with the count of
// rows in words.
TEST_F(StreamTest, AHeaderTheFileCannotBackFailsInBoundedMemory)
{
    for (uint8_t imageType : {uint8_t{2}, uint8_t{10}}) {
        SCOPED_TRACE("image type " + std::to_string(imageType));
        spit(path("claim.tga"), headerBytes(imageFields(imageType, 32, 16384, 16384, 0x08)));
        const ChildSetup bounded = boundedMemory();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"verify", "-q", path("claim.tga")},
              std::vector<std::string>{"convert", "-q", path("claim.tga"), path("out.tga")},
              std::vector<std::string>{"decode", "-q", path("claim.tga"), path("out.png")},
              std::vector<std::string>{"convert", "-q", "--depth", "24", path("claim.tga"),
                                       path("out.tga")}}) {
            ToolRun run = tool(args, bounded);
            EXPECT_EQ(run.status, 1) << args[0] << ": " << run.err;
            const std::string words =
                imageType == 2 ? "image data end before the last row (0 of 16384 rows read)"
                               : "run-length data end before the last row";
            EXPECT_NE(run.err.find(words), std::string::npos) << args[0] << ": " << run.err;
        }
        EXPECT_EQ(listing(), std::vector<std::string>{"claim.tga"});
    }
}

// A tall run-length gray file: 4097 x 65535 pixels (more than 2^28), a few
// MiB on disk, each row one level. A tool that held the picture would need
// 268 MB; the bound is well below that.
Bytes tallFile(uint8_t origin)
{
    constexpr uint16_t width = 4097, height = 65535;
    Bytes b = headerBytes(imageFields(11, 8, width, height, origin));
    for (unsigned r = 0; r < height; ++r) {
        const unsigned y = origin & 0x20 ? r : height - 1 - r;
        for (int i = 0; i < 32; ++i) b.insert(b.end(), {0xFF, uint8_t(y * 7)});
        b.insert(b.end(), {0x80, uint8_t(y)});
    }
    return b;
}

TEST_F(StreamTest, PicturesBeyondTwoToThe28PixelsDecodeAndEncodeInBoundedMemory)
{
    spit(path("tall.tga"), tallFile(0x20));
    const ChildSetup bounded = boundedMemory();
    ToolRun decode = tool({"decode", "-q", path("tall.tga"), path("tall.png")}, bounded);
    ASSERT_EQ(decode.status, 0) << decode.err;
    int fd = open(path("tall.png").c_str(), O_RDONLY);
    PngRowReader reader;
    std::string problem;
    ASSERT_TRUE(fd >= 0 && reader.begin(fd, problem)) << problem;
    ASSERT_EQ(reader.layout().width, 4097u);
    ASSERT_EQ(reader.layout().height, 65535u);
    ASSERT_EQ(reader.layout().channels, 1);
    Bytes row(4097);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 65535; ++y) {
        ASSERT_TRUE(reader.readRows(row.data(), 1, problem)) << problem;
        const Bytes expected = [&] {
            Bytes e(4096, uint8_t(y * 7));
            e.push_back(uint8_t(y));
            return e;
        }();
        if (row != expected) ++wrong;
    }
    close(fd);
    EXPECT_EQ(wrong, 0u) << "rows that differ from the file's";

    // And back: the PNG's rows wait in a spool on disk, not in memory.
    ToolRun encode = tool({"encode", "-q", "--rle", path("tall.png"), path("back.tga")}, bounded);
    ASSERT_EQ(encode.status, 0) << encode.err;
    // The same file as a convert of the TGA writes: a gray ramp, run-length.
    ToolRun convert = tool({"convert", "-q", path("tall.tga"), path("straight.tga")}, bounded);
    ASSERT_EQ(convert.status, 0) << convert.err;
    EXPECT_TRUE(slurp(path("back.tga")) == slurp(path("straight.tga")))
        << "the picture changed on the way";
    EXPECT_EQ(listing(),
              (std::vector<std::string>{"back.tga", "straight.tga", "tall.png", "tall.tga"}));
}

TEST_F(StreamTest, PicturesBeyondTwoToThe28PixelsConvertAndVerifyInBoundedMemory)
{
    spit(path("tall.tga"), tallFile(0x00));
    const ChildSetup bounded = boundedMemory();
    ToolRun verify = tool({"verify", "-q", path("tall.tga")}, bounded);
    EXPECT_EQ(verify.status, 0) << verify.err;
    ToolRun convert = tool({"convert", "-q", path("tall.tga"), path("out.tga")}, bounded);
    ASSERT_EQ(convert.status, 0) << convert.err;
    ToolRun again = tool({"verify", "-q", path("out.tga")}, bounded);
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string out = slurp(path("out.tga"));
    ASSERT_GE(out.size(), 18u + 768u);
    const Bytes expected = headerBytes(withColorMap(imageFields(9, 8, 4097, 65535), 256, 24));
    EXPECT_EQ(out.substr(0, 18), std::string(expected.begin(), expected.end()));
}

// A run-length file stored top first converts through a spool: it is gone
// after a success, after a damaged input, and after an output that cannot
// be written.
TEST_F(StreamTest, TheSpoolLeavesNothingBehind)
{
    Stored s = picture(2, 32, 8, 12);
    s.width = 300;
    s.height = 200;
    s.rows.assign(s.height, Bytes(s.width * 4, 0x40));
    const Bytes file = fileOf(s, 0x20, true);
    spit(path("in.tga"), file);
    ASSERT_EQ(tool({"convert", "-q", path("in.tga"), path("out.tga")}).status, 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "out.tga"}));

    Bytes cut = file;
    cut.resize(file.size() - 100);
    spit(path("in.tga"), cut);
    ToolRun damaged = tool({"convert", "-q", path("in.tga"), path("out2.tga")});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("run-length data end"), std::string::npos) << damaged.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "out.tga"}));

    // The input is 240 kB, its rows 240 kB as well: a limit of 64 kB stops
    // the spool (or the output) part of the way.
    spit(path("in.tga"), file);
    ChildSetup small;
    small.fileSizeLimit = 64 << 10;
    ToolRun full = tool({"convert", "-q", "--raw", path("in.tga"), path("out3.tga")}, small);
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("out3.tga"), std::string::npos) << full.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "out.tga"}));

    // Stored bottom first, the rows need no spool: the save's own short
    // write is said in words, and --debug adds the save's verdict: not guessed at.
    spit(path("in.tga"), fileOf(s, 0x00, false));
    ToolRun shortWrite =
        tool({"convert", "-q", "--debug", "--raw", path("in.tga"), path("out4.tga")}, small);
    EXPECT_EQ(shortWrite.status, 1);
    EXPECT_NE(shortWrite.err.find("out4.tga: writing failed: the file is larger than the system "
                                  "allows"),
              std::string::npos)
        << shortWrite.err;
    EXPECT_NE(shortWrite.err.find("[fltSave: FLT_ERR_WRITE]"), std::string::npos) << shortWrite.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"in.tga", "out.tga"}));
}

// Decode of a run-length file stored bottom first, and every encode, go
// through a spool as well: nothing is left after success or failure.
TEST_F(StreamTest, DecodeAndEncodeSpoolsLeaveNothingBehind)
{
    Stored s = picture(2, 24, 0, 13);
    s.width = 300;
    s.height = 200;
    s.rows.clear();
    for (unsigned y = 0; y < s.height; ++y) s.rows.push_back(noise(s.width * 3u, y));
    const Bytes file = fileOf(s, 0x00, true);
    spit(path("in.tga"), file);
    ASSERT_EQ(tool({"decode", "-q", path("in.tga"), path("in.png")}).status, 0);
    ASSERT_EQ(tool({"encode", "-q", path("in.png"), path("back.tga")}).status, 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"back.tga", "in.png", "in.tga"}));
    PngLayout layout;
    EXPECT_EQ(pngRows(path("in.png"), layout), eachPixel(s, [](const uint8_t* p) {
                  return Bytes{p[2], p[1], p[0]};
              }));
    const Bytes saved = savedFile(24, s, s.rows);
    EXPECT_EQ(withoutTail(slurp(path("back.tga"))), std::string(saved.begin(), saved.end()));

    Bytes cut = file;
    cut.resize(file.size() / 2);
    spit(path("cut.tga"), cut);
    EXPECT_EQ(tool({"decode", "-q", path("cut.tga"), path("cut.png")}).status, 1);
    // 180 kB of rows: the spool or the output stops at 64 kB.
    ChildSetup small;
    small.fileSizeLimit = 64 << 10;
    ToolRun decode = tool({"decode", "-q", "--level", "0", path("in.tga"), path("big.png")}, small);
    EXPECT_EQ(decode.status, 1);
    EXPECT_NE(decode.err.find("big.png"), std::string::npos) << decode.err;
    ToolRun encode = tool({"encode", "-q", path("in.png"), path("big.tga")}, small);
    EXPECT_EQ(encode.status, 1);
    EXPECT_NE(encode.err.find("big.tga"), std::string::npos) << encode.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"back.tga", "cut.tga", "in.png", "in.tga"}));
}

}  // namespace
