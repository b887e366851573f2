// The TGA 2.0 tail the library writes after the filter's save: every field
// reads back as written, a save declares what its alpha bits are, a convert
// carries what the output can hold and names the rest, the postage stamp
// takes the output's order and depth, and an output that refuses bytes is a
// failure in words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Facts.h"
#include "Metadata.h"
#include "Sources.h"
#include "TgaFiles.h"
#include "tgaimage.h"

namespace {

using namespace toolfiles;

// The facts of bytes in memory, as a file of them gives them.
struct MemoryFacts {
    explicit MemoryFacts(const Bytes& b) : bytes(b)
    {
        EXPECT_EQ(source.openMemory(linkedFilter(), bytes.data(), bytes.size(), nullptr),
                  TGAIMAGE_OK);
        readFacts(linkedFilter(), source, facts);
    }
    Bytes bytes;
    ByteSource source;
    TgaFacts facts;
};

template <size_t N>
void setText(char (&field)[N], const char* text)
{
    const size_t n = std::min(std::strlen(text), N - 1);
    std::memcpy(field, text, n);
    field[n] = 0;
}

TgaMetadata everyField()
{
    TgaMetadata m;
    tgaimage_extension& e = m.extension;
    setText(e.author, "An author whose name is longer than forty");
    setText(e.comments[0], "one");
    setText(e.comments[1], "two");
    setText(e.comments[3], "four");
    e.month = 2;
    e.day = 29;
    e.year = 2024;
    e.hour = 23;
    e.minute = 59;
    e.second = 58;
    setText(e.job, "job");
    e.job_hours = 100;
    e.job_minutes = 59;
    e.job_seconds = 1;
    setText(e.software, "Painter");
    e.software_version = 250;
    e.version_letter = 'c';
    e.key_color = 0xFF102030;
    e.aspect_numerator = 10;
    e.aspect_denominator = 11;
    e.gamma_numerator = 18;
    e.gamma_denominator = 10;
    e.attributes_type = 3;
    m.postageStamp = {2, 1, 1, 2, 3, 4, 5, 6};  // two 24-bit pixels
    for (int i = 0; i < 2048; ++i) m.colorCorrection.push_back(uint8_t(i * 3));
    return m;
}

TEST(Metadata, WhatIsAppendedReadsBackFieldForField)
{
    Bytes file = header(2, 24, 2, 1, 0x20);
    file.insert(file.end(), {1, 2, 3, 4, 5, 6});
    const size_t end = file.size();
    const TgaMetadata m = everyField();
    const std::vector<uint8_t> tail = metadataBytes(m, end);
    file.insert(file.end(), tail.begin(), tail.end());
    EXPECT_EQ(file.size(), end + 495 + 8 + 2048 + 26);

    const MemoryFacts read(file);
    const tgaimage_facts& f = read.facts.record;
    EXPECT_EQ(f.tga_version, 2);
    EXPECT_EQ(f.extension_offset, end);
    EXPECT_EQ(f.developer_directory_offset, 0u);
    EXPECT_STREQ(f.footer_problem, "");
    ASSERT_TRUE(f.has_extension);
    const tgaimage_extension& e = f.extension;
    EXPECT_EQ(e.size, 495);
    EXPECT_EQ(std::string(e.author), std::string(m.extension.author).substr(0, 40));
    for (size_t line = 0; line < 4; ++line)
        EXPECT_STREQ(e.comments[line], m.extension.comments[line]);
    EXPECT_EQ(std::vector<int>({e.month, e.day, e.year, e.hour, e.minute, e.second}),
              std::vector<int>({2, 29, 2024, 23, 59, 58}));
    EXPECT_STREQ(e.job, "job");
    EXPECT_EQ(std::vector<int>({e.job_hours, e.job_minutes, e.job_seconds}),
              std::vector<int>({100, 59, 1}));
    EXPECT_STREQ(e.software, "Painter");
    EXPECT_EQ(e.software_version, 250);
    EXPECT_EQ(e.version_letter, 'c');
    EXPECT_EQ(e.key_color, 0xFF102030u);
    EXPECT_EQ(e.aspect_numerator * 100 + e.aspect_denominator, 1011);
    EXPECT_EQ(e.gamma_numerator * 100 + e.gamma_denominator, 1810);
    EXPECT_TRUE(f.has_attributes_type);
    EXPECT_EQ(e.attributes_type, 3);
    EXPECT_TRUE(f.has_postage_stamp);
    EXPECT_EQ(f.stamp_width, 2);
    EXPECT_EQ(f.stamp_height, 1);
    EXPECT_EQ(read.facts.stampPixels, Bytes(m.postageStamp.begin() + 2, m.postageStamp.end()));
    EXPECT_EQ(read.facts.colorCorrection, m.colorCorrection);
    EXPECT_FALSE(f.has_scan_line_table);
    // The pixels are where they were, and count as every row the file holds.
    EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 24), Bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(f.rows_known);
    EXPECT_EQ(f.rows_in_file, 1u);
}

TEST(Metadata, ASaveDeclaresWhetherTheAlphaBitsAreAlpha)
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
        const TgaMetadata m = metadataForSave(c.depth, c.alphaKept, nullptr, "maker", 7);
        EXPECT_EQ(m.extension.attributes_type, c.attributesType);
        EXPECT_EQ(m.attributeBits, c.attributeBits);
        EXPECT_STREQ(m.extension.software, "maker");
        EXPECT_EQ(m.extension.software_version, 7);
    }
    // Fields given are kept, the software they name too.
    tgaimage_extension given{};
    setText(given.author, "me");
    setText(given.software, "theirs");
    const TgaMetadata m = metadataForSave(24, false, &given, "maker", 7);
    EXPECT_STREQ(m.extension.author, "me");
    EXPECT_STREQ(m.extension.software, "theirs");
    EXPECT_EQ(m.extension.software_version, 0);
}

TEST(Metadata, AConvertCarriesWhatTheOutputCanHoldAndNamesTheRest)
{
    const MemoryFacts full(fullFile().bytes);
    struct Case {
        int depth;
        bool stampKept;
        std::vector<std::string> notKept;
    };
    const std::string scanLines = "the scan-line table (it points into the input's rows)";
    const std::string developer = "the developer area (2 tags)";
    const Case cases[] = {
        {24, true, {scanLines, developer}},
        {32, true, {scanLines, developer}},
        {8,
         false,
         {"the postage stamp (the 8-bit output's palette holds the picture's colors only)",
          scanLines, developer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        std::vector<std::string> notKept;
        const TgaMetadata m = carriedMetadata(full.facts, c.depth, c.depth == 32, false, false, {},
                                              nullptr, "maker", 7, notKept);
        EXPECT_EQ(notKept, c.notKept);
        EXPECT_STREQ(m.extension.author, "Ann Author");
        EXPECT_STREQ(m.extension.software, "Painter");
        EXPECT_EQ(m.extension.software_version, 413);
        EXPECT_EQ(m.extension.attributes_type, c.depth == 32 ? 3 : 0)
            << "the output's pixels decide";
        EXPECT_EQ(m.colorCorrection, full.facts.colorCorrection);
        EXPECT_EQ(m.postageStamp.empty(), !c.stampKept);
    }
    // A file without a tail gets the writer's own, and loses nothing.
    Bytes plain = header(2, 24, 1, 1);
    plain.insert(plain.end(), {1, 2, 3});
    std::vector<std::string> notKept;
    const TgaMetadata m = carriedMetadata(MemoryFacts(plain).facts, 24, false, false, false, {},
                                          nullptr, "maker", 7, notKept);
    EXPECT_TRUE(notKept.empty());
    EXPECT_STREQ(m.extension.software, "maker");
}

// The stamp is stored the way its image is; the output's is stored the way
// the filter saves (bottom row first, left to right), at the output's depth.
TEST(Metadata, ThePostageStampTakesTheOutputsOrderAndDepth)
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
        Bytes tail = metadataBytes(TgaMetadata{}, file.size());
        put32(tail, 486, stampAt);
        file.insert(file.end(), tail.begin(), tail.end());
        const MemoryFacts read(file);
        ASSERT_EQ(read.facts.stampPixels.size(), 12u);
        for (const Case& k : depths) {
            SCOPED_TRACE("origin " + std::to_string(origin) + " to " + std::to_string(k.depth));
            std::vector<std::string> notKept;
            const TgaMetadata m = carriedMetadata(read.facts, k.depth, false, false, false, {},
                                                  nullptr, "maker", 7, notKept);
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

// An output that stops taking bytes fails the write in words, at whatever
// byte it stops: in the header, in the rows or in the tail.
TEST(Metadata, AnOutputThatRefusesBytesIsAFailureInWords)
{
    struct Output {
        size_t room;
        size_t taken = 0;
        static int write(void* user, const void*, size_t count)
        {
            auto* out = static_cast<Output*>(user);
            if (count > out->room - out->taken) return 1;
            out->taken += count;
            return 0;
        }
    };
    const Bytes rgb(4 * 3 * 2, 0x55);
    for (size_t room : {size_t(0), size_t(10), size_t(18 + 12), size_t(18 + 24 + 100)}) {
        SCOPED_TRACE(room);
        Output output{room};
        tgaimage_write_options options;
        tgaimage_write_options_init(&options);
        options.width = 4;
        options.height = 2;
        options.layout = TGAIMAGE_LAYOUT_RGB8;
        options.order = TGAIMAGE_ORDER_BOTTOM_FIRST;
        tgaimage_writer* writer = nullptr;
        tgaimage_error error;
        ASSERT_EQ(tgaimage_writer_open_function(Output::write, &output, &options, &writer, &error),
                  TGAIMAGE_OK)
            << error.message;
        tgaimage_status status = tgaimage_writer_put_rows(writer, rgb.data(), 2, 12, &error);
        if (status == TGAIMAGE_OK) status = tgaimage_writer_finish(writer, nullptr, &error);
        tgaimage_writer_close(writer);
        EXPECT_EQ(status, TGAIMAGE_ERR_WRITE);
        EXPECT_STREQ(error.message, "writing failed: the output refused the bytes");
        EXPECT_LE(output.taken, room);
    }
}

// --- a convert through the C API carries the tail as the picture goes ---

// body (header, map, pixels) with an extension area that fill() sets and,
// when stamp is not empty, a postage stamp (width, height, pixels) after it.
Bytes withTail(Bytes body, const std::function<void(Bytes& file, size_t area)>& fill,
               const Bytes& stamp = {})
{
    const size_t area = body.size();
    body.resize(area + 495, 0);
    put16(body, area, 495);
    fill(body, area);
    if (!stamp.empty()) {
        put32(body, area + 486, body.size());
        body.insert(body.end(), stamp.begin(), stamp.end());
    }
    const size_t footer = body.size();
    body.resize(footer + 26, 0);
    put32(body, footer, area);
    putText(body, footer + 8, "TRUEVISION-XFILE.");
    return body;
}

// The convert of bytes at depth (0: the same) through the C API, read back.
struct Converted {
    tgaimage_status status = TGAIMAGE_ERR_ARGUMENT;
    tgaimage_write_result result{};
    Bytes bytes;
};

Converted convert(const Bytes& input, int depth, const std::string& path)
{
    Converted c;
    tgaimage_file* file = nullptr;
    if (tgaimage_open_memory(input.data(), input.size(), nullptr, &file, nullptr) != TGAIMAGE_OK)
        return c;
    tgaimage_convert_options options;
    tgaimage_convert_options_init(&options);
    options.depth = depth;
    options.software = "maker";
    options.software_version = 7;
    tgaimage_error error;
    c.status = tgaimage_convert_to_path(file, path.c_str(), &options, &c.result, &error);
    EXPECT_EQ(c.status, TGAIMAGE_OK) << error.message;
    tgaimage_close(file);
    const std::string written = slurp(path);
    c.bytes.assign(written.begin(), written.end());
    return c;
}

std::string scratch(const char* name)
{
    return (std::filesystem::temp_directory_path() / name).string();
}

// A 2 x 1 color-mapped picture of blue and green (indexes 2 and 1 of a map of
// red, green, blue), and a stamp of red and blue (indexes 0 and 2). Saved at
// 8 bits the picture's colors are numbered anew (blue 0, green 1); the
// stamp's must follow them, red taking the next number, or the thumbnail
// shows other colors than the picture.
TEST(Metadata, AColorMappedStampSavedAtEightBitsTakesTheSavesNumbers)
{
    Bytes body = header(1, 8, 2, 1);
    body[1] = 1;        // a color map
    put16(body, 5, 3);  // of three entries
    body[7] = 24;       // of 24 bits, stored B, G, R
    body.insert(body.end(), {0, 0, 255, 0, 255, 0, 255, 0, 0, 2, 1});
    const Bytes file = withTail(body, [](Bytes&, size_t) {}, {2, 1, 0, 2});
    const Converted out = convert(file, 8, scratch("tgaimage-stamp8.tga"));
    ASSERT_EQ(out.status, TGAIMAGE_OK);
    const MemoryFacts read(out.bytes);
    ASSERT_EQ(read.facts.stampPixels.size(), 2u);
    // The output's map follows its header: 256 entries of 24 bits.
    auto color = [&](uint8_t index) {
        const size_t at = 18 + size_t(index) * 3;
        return Bytes(out.bytes.begin() + long(at), out.bytes.begin() + long(at) + 3);
    };
    EXPECT_EQ(color(read.facts.stampPixels[0]), Bytes({0, 0, 255})) << "red";
    EXPECT_EQ(color(read.facts.stampPixels[1]), Bytes({255, 0, 0})) << "blue";
    EXPECT_EQ(color(out.bytes[18 + 768]), Bytes({255, 0, 0})) << "the picture still blue";
}

// A 32-bit picture whose extension area calls its alpha bits undefined is
// written opaque (and declares alpha, as every 32-bit save does): so is its
// stamp, or the thumbnail would be fully transparent.
TEST(Metadata, AStampIsOpaqueWhereThePictureIs)
{
    Bytes body = header(2, 32, 1, 1, 0x08);
    body.insert(body.end(), {10, 20, 30, 0});
    const Bytes file =
        withTail(body, [](Bytes& b, size_t area) { b[area + 494] = 2; }, {1, 1, 40, 50, 60, 0});
    const Converted out = convert(file, 32, scratch("tgaimage-stamp32.tga"));
    ASSERT_EQ(out.status, TGAIMAGE_OK);
    const MemoryFacts read(out.bytes);
    EXPECT_EQ(read.facts.record.extension.attributes_type, 3);
    EXPECT_EQ(Bytes(out.bytes.begin() + 18, out.bytes.begin() + 22), Bytes({10, 20, 30, 255}));
    EXPECT_EQ(read.facts.stampPixels, Bytes({40, 50, 60, 255}));
}

// Text fields go through as the input holds them: the image ID, blanks at
// the end, and an empty software field; a field that fills its whole space
// (no zero byte) loses its last character and says so.
TEST(Metadata, TextFieldsGoThroughAsTheyStand)
{
    Bytes body = header(2, 24, 1, 1, 0, 4);
    body.insert(body.end(), {'I', 0, 'D', 9, 1, 2, 3});
    const std::string full(81, 'c');
    const Bytes file = withTail(body, [&](Bytes& b, size_t area) {
        putText(b, area + 2, "Ann ");
        putText(b, area + 43, full);
    });
    const Converted out = convert(file, 0, scratch("tgaimage-text.tga"));
    ASSERT_EQ(out.status, TGAIMAGE_OK);
    const MemoryFacts read(out.bytes);
    const tgaimage_extension& e = read.facts.record.extension;
    EXPECT_EQ(Bytes(read.facts.record.image_id, read.facts.record.image_id + 4),
              Bytes({'I', 0, 'D', 9}));
    EXPECT_EQ(Bytes(out.bytes.begin() + 22, out.bytes.begin() + 25), Bytes({1, 2, 3}))
        << "the pixels after the ID";
    EXPECT_STREQ(e.author, "Ann ");
    EXPECT_EQ(std::string(e.comments[0]), full.substr(0, 80));
    EXPECT_STREQ(e.software, "") << "the input's area named no software";
    EXPECT_EQ(e.software_version, 0);
    EXPECT_NE(std::string(out.result.not_kept).find("the last character of comment line 1"),
              std::string::npos)
        << out.result.not_kept;
}

}  // namespace
