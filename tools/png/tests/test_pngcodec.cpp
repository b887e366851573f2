// The PNG codec on its own, with no other PNG library: these tests run on
// Linux and, built with mingw-w64, under Wine, so that both platforms are
// shown to decode the same pixels. test_pngstream.cpp checks the same
// codec against libpng, Pillow and ImageMagick on Linux.

#include <fcntl.h>
#include <zlib.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PngStream.h"
#include "PngTestFiles.h"

namespace {

using namespace pngtest;

const std::string kFixtures = PNG_FIXTURES;

// ---------------------------------------------------------------- round trips

struct Layout {
    const char* name;
    int channels;
    bool indexed;
    uint32_t width, height;
};

// Every layout the writer takes, small and over several strips: the reader
// gives back the rows, and the file is the same for any number of workers.
TEST(Codec, RoundTripsEveryLayoutWithTheSameBytesForAnyWorkerCount)
{
    const Layout layouts[] = {{"gray", 1, false, 1, 1},
                              {"grayalpha", 2, false, 300, 70},
                              {"rgb", 3, false, 1024, 900},
                              {"rgba", 4, false, 700, 800},
                              {"palette", 1, true, 513, 9}};
    for (const Layout& c : layouts) {
        SCOPED_TRACE(c.name);
        PngLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.channels = c.channels;
        layout.indexed = c.indexed;
        if (c.indexed)
            for (int i = 0; i < 256; ++i)
                layout.palette.push_back(
                    {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), uint8_t(i % 5 ? 255 : i)});
        Bytes pixels(layout.rowBytes() * c.height);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                for (int k = 0; k < c.channels; ++k)
                    pixels[(size_t(y) * c.width + x) * size_t(c.channels) + size_t(k)] =
                        uint8_t(x < c.width / 2 ? x + y * 3 + uint32_t(k) * 50 : sampleAt(x, y, k));
        PngWriteOptions options;
        options.threads = 1;
        const Bytes one = writeWithWriter(layout, pixels, options);
        ASSERT_FALSE(one.empty());
        for (unsigned threads : {3u, 0u}) {
            options.threads = threads;
            EXPECT_TRUE(writeWithWriter(layout, pixels, options) == one) << threads << " workers";
        }
        const std::string path = tempPath(std::string(c.name) + ".png");
        spit(path, one);
        PngLayout got;
        Bytes rows;
        std::string problem;
        ASSERT_TRUE(readWithReader(path, got, rows, problem)) << problem;
        std::remove(path.c_str());
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.height, c.height);
        EXPECT_EQ(got.channels, c.channels);
        EXPECT_EQ(got.indexed, c.indexed);
        EXPECT_TRUE(got.palette == layout.palette);
        EXPECT_TRUE(rows == pixels);
    }
}

TEST(Codec, HigherLevelsMakeSmallerFilesAndLevelZeroStores)
{
    PngLayout layout;
    layout.width = 512;
    layout.height = 256;
    layout.channels = 3;
    Bytes pixels(layout.rowBytes() * layout.height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i / 3 % 512 / 4 + (sampleAt(uint32_t(i), 0, 0) & 15));
    size_t sizes[3];
    const int levels[3] = {0, 1, 9};
    for (int i = 0; i < 3; ++i) {
        PngWriteOptions options;
        options.level = levels[i];
        sizes[i] = writeWithWriter(layout, pixels, options).size();
    }
    EXPECT_GT(sizes[0], pixels.size());
    EXPECT_LT(sizes[2], sizes[1]);
    EXPECT_LT(sizes[1], sizes[0]);
}

TEST(Codec, RefusesWhatPngCannotHoldAndMisusedCounts)
{
    std::string problem;
    PngLayout empty;
    empty.width = 10;
    empty.channels = 3;
    PngRowWriter none;
    EXPECT_FALSE(none.begin(-1, empty, {}, problem));
    EXPECT_NE(problem.find("no pixels"), std::string::npos) << problem;

    const std::string path = tempPath("counts.png");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
    ASSERT_GE(fd, 0);
    PngLayout layout;
    layout.width = 4;
    layout.height = 2;
    layout.channels = 3;
    Bytes rows(layout.rowBytes() * 3);
    {
        PngRowWriter tooMany;
        ASSERT_TRUE(tooMany.begin(fd, layout, {}, problem)) << problem;
        EXPECT_FALSE(tooMany.writeRows(rows.data(), 3, problem));
        EXPECT_FALSE(tooMany.finish(problem));
    }
    {
        PngRowWriter tooFew;
        ASSERT_TRUE(tooFew.begin(fd, layout, {}, problem)) << problem;
        ASSERT_TRUE(tooFew.writeRows(rows.data(), 1, problem)) << problem;
        EXPECT_FALSE(tooFew.finish(problem));
        EXPECT_NE(problem.find("fewer rows"), std::string::npos) << problem;
    }
    close(fd);
    std::remove(path.c_str());
}

// ---------------------------------------------------------------- other writers' files

// Every fixture (each color type, depth and interlace, from Pillow and
// ImageMagick) decodes to the checksums in decodes.txt, which libpng's
// decodes match too (test_pngstream.cpp): the same pixels on every platform.
TEST(Codec, DecodesTheFixturesToTheirKnownPixels)
{
    std::ifstream table(kFixtures + "/decodes.txt");
    ASSERT_TRUE(table) << kFixtures;
    std::string line;
    size_t files = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name;
        uint32_t width = 0, height = 0;
        int channels = 0, indexed = 0, interlaced = 0;
        unsigned long rowsCrc = 0, paletteCrc = 0;
        fields >> name >> width >> height >> channels >> indexed >> interlaced >> std::hex >>
            rowsCrc >> paletteCrc;
        SCOPED_TRACE(name);
        PngLayout layout;
        Bytes rows;
        std::string problem;
        ASSERT_TRUE(readWithReader(kFixtures + "/" + name, layout, rows, problem)) << problem;
        EXPECT_EQ(layout.width, width);
        EXPECT_EQ(layout.height, height);
        EXPECT_EQ(layout.channels, channels);
        EXPECT_EQ(layout.indexed, indexed != 0);
        EXPECT_EQ(layout.interlaced, interlaced != 0);
        Bytes palette;
        for (const auto& entry : layout.palette)
            palette.insert(palette.end(), entry.begin(), entry.end());
        EXPECT_EQ(crc32(0, rows.data(), uInt(rows.size())), rowsCrc);
        EXPECT_EQ(crc32(0, palette.data(), uInt(palette.size())), paletteCrc);
        ++files;
    }
    EXPECT_GT(files, 0u) << "decodes.txt lists no file";
}

// The pixel data cut into IDAT chunks of 0 to 6 bytes, as some writers do:
// the same rows as from the file as it was.
TEST(Codec, ReadsPixelDataSplitIntoTinyChunks)
{
    for (const char* name :
         {"magick-type6-16.png", "magick-type2-8-adam7.png", "pillow-palette2-trns.png"}) {
        SCOPED_TRACE(name);
        const Bytes whole = slurp(kFixtures + "/" + name);
        ASSERT_FALSE(whole.empty());
        Bytes data, before, after;  // the IDAT payload; the chunks before and after them
        for (size_t at = 8; at + 12 <= whole.size();) {
            const size_t length = size_t(whole[at]) << 24 | size_t(whole[at + 1]) << 16 |
                                  size_t(whole[at + 2]) << 8 | whole[at + 3];
            const bool idat =
                std::equal(whole.begin() + long(at) + 4, whole.begin() + long(at) + 8, "IDAT");
            const auto first = whole.begin() + long(at), last = first + long(12 + length);
            if (idat)
                data.insert(data.end(), first + 8, last - 4);
            else
                (data.empty() ? before : after)
                    .insert((data.empty() ? before : after).end(), first, last);
            at += 12 + length;
        }
        Bytes split(whole.begin(), whole.begin() + 8);
        split.insert(split.end(), before.begin(), before.end());
        for (size_t at = 0, piece = 0; at <= data.size(); at += piece, piece = (piece + 1) % 7) {
            const size_t take = std::min(piece, data.size() - at);
            Bytes chunk = {uint8_t(take >> 24),
                           uint8_t(take >> 16),
                           uint8_t(take >> 8),
                           uint8_t(take),
                           'I',
                           'D',
                           'A',
                           'T'};
            chunk.insert(chunk.end(), data.begin() + long(at), data.begin() + long(at + take));
            const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(take + 4)));
            for (int k = 0; k < 4; ++k) chunk.push_back(uint8_t(crc >> (24 - 8 * k)));
            split.insert(split.end(), chunk.begin(), chunk.end());
            if (at == data.size()) break;
        }
        split.insert(split.end(), after.begin(), after.end());
        const std::string path = tempPath(std::string("split-") + name);
        spit(path, split);
        PngLayout want, got;
        Bytes wantRows, gotRows;
        std::string problem;
        ASSERT_TRUE(readWithReader(kFixtures + "/" + name, want, wantRows, problem)) << problem;
        ASSERT_TRUE(readWithReader(path, got, gotRows, problem)) << problem;
        std::remove(path.c_str());
        EXPECT_EQ(got.channels, want.channels);
        EXPECT_TRUE(gotRows == wantRows);
    }
}

// ---------------------------------------------------------------- damage

// Every byte of two small files (one interlaced, both with ancillary chunks),
// in turn, cut off or changed, with the chunk's CRC made right again so that
// the damage reaches the decoding itself: the reader says "damaged PNG" or
// "not a PNG file", or gives every row, and never strays out of its buffers
// (the sanitizer builds run this too).
TEST(Codec, EveryCutAndEveryChangedByteOfSmallFiles)
{
    for (const char* name : {"pillow-palette4-trns.png", "magick-type3-2-adam7.png"}) {
        SCOPED_TRACE(name);
        const Bytes whole = slurp(kFixtures + "/" + name);
        ASSERT_FALSE(whole.empty());
        const std::string path = tempPath(std::string("sweep-") + name);
        // Where each byte's chunk starts, to put its CRC right.
        std::vector<size_t> chunkOf(whole.size(), 0);
        for (size_t at = 8; at + 12 <= whole.size();) {
            const size_t length = size_t(whole[at]) << 24 | size_t(whole[at + 1]) << 16 |
                                  size_t(whole[at + 2]) << 8 | whole[at + 3];
            for (size_t i = at; i < at + 12 + length && i < whole.size(); ++i) chunkOf[i] = at;
            at += 12 + length;
        }
        for (size_t keep = 0; keep < whole.size(); ++keep) {
            spit(path, Bytes(whole.begin(), whole.begin() + long(keep)));
            PngLayout layout;
            Bytes rows;
            std::string problem;
            EXPECT_FALSE(readWithReader(path, layout, rows, problem)) << "cut at " << keep;
        }
        for (size_t i = 0; i < whole.size(); ++i)
            for (uint8_t change : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff)}) {
                Bytes bytes = whole;
                bytes[i] ^= change;
                const size_t at = chunkOf[i];
                if (at && i >= at + 4) {
                    const size_t length = size_t(bytes[at]) << 24 | size_t(bytes[at + 1]) << 16 |
                                          size_t(bytes[at + 2]) << 8 | bytes[at + 3];
                    if (at + 12 + length <= bytes.size() && i < at + 8 + length) {
                        const uint32_t crc =
                            uint32_t(crc32(0, bytes.data() + at + 4, uInt(length + 4)));
                        for (int k = 0; k < 4; ++k)
                            bytes[at + 8 + length + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
                    }
                }
                spit(path, bytes);
                PngLayout layout;
                Bytes rows;
                std::string problem;
                if (!readWithReader(path, layout, rows, problem)) {
                    EXPECT_TRUE(problem.rfind("damaged PNG", 0) == 0 || problem == "not a PNG file")
                        << "byte " << i << " ^ " << int(change) << ": " << problem;
                }
            }
        std::remove(path.c_str());
    }
}

// Limits set by the caller refuse a header at once, naming both sizes: the
// files end after IHDR, so that a reader that went on would say that the
// file ends early instead. A picture within the limits begins.
TEST(Codec, RefusesAPictureBeyondTheCallersLimitsAtItsHeader)
{
    const struct {
        uint32_t width, height;
        bool interlaced;
        PngLimits limits;
        const char* says;  // null: begins
    } cases[] = {
        {65536,
         16384,
         true,
         {65535, 65535},
         "65536x16384 pixels, more than the 65535x65535 allowed"},
        {100, 70000, false, {65535, 65535}, "100x70000 pixels, more than the 65535x65535 allowed"},
        {10, 10, false, {9, 100}, "10x10 pixels, more than the 9x100 allowed"},
        {10, 10, false, {10, 10}, nullptr},
        {0x7fffffffu, 1, false, {}, nullptr},
    };
    const std::string path = tempPath("limits.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes header = pngtest::imageHeader(c.width, c.height, 8, 2, c.interlaced);
        spit(path, c.says ? pngtest::pngOf({pngtest::chunk("IHDR", header)})
                          : pngtest::claimingFile(c.width, c.height, 8, 2, c.interlaced));
        int fd = open(path.c_str(), O_RDONLY | O_BINARY);
        ASSERT_GE(fd, 0);
        std::string problem;
        bool begun = false;
        {
            PngRowReader reader;
            begun = reader.begin(fd, problem, c.limits);
        }
        close(fd);
        EXPECT_EQ(begun, c.says == nullptr) << problem;
        EXPECT_EQ(problem, c.says ? c.says : "");
    }
    std::remove(path.c_str());
}

TEST(Codec, RefusesWhatIsNotAWholePng)
{
    const Bytes whole = slurp(kFixtures + "/pillow-rgb8.png");
    ASSERT_FALSE(whole.empty());
    struct Damage {
        const char* what;
        size_t keep;       // bytes kept from the start
        size_t flip;       // byte to invert, or SIZE_MAX
        const char* says;  // the problem, or how it begins
    };
    const Damage damages[] = {
        {"empty", 0, SIZE_MAX, "not a PNG file"},
        {"signature", whole.size(), 1, "not a PNG file"},
        {"inside the header", 20, SIZE_MAX, "damaged PNG (the file ends early)"},
        {"inside the pixels", whole.size() / 2, SIZE_MAX, "damaged PNG (the file ends early)"},
        {"before IEND", whole.size() - 12, SIZE_MAX, "damaged PNG (the file ends early)"},
        // Rows stream before the chunk's CRC is reached: the damage may show
        // first in the rows.
        {"a pixel byte", whole.size(), whole.size() / 2, "damaged PNG ("},
    };
    const std::string path = tempPath("cut.png");
    for (const Damage& d : damages) {
        Bytes bytes(whole.begin(), whole.begin() + long(d.keep));
        if (d.flip != SIZE_MAX) bytes[d.flip] ^= 0xff;
        spit(path, bytes);
        PngLayout layout;
        Bytes rows;
        std::string problem;
        EXPECT_FALSE(readWithReader(path, layout, rows, problem)) << d.what;
        EXPECT_EQ(problem.substr(0, std::strlen(d.says)), d.says) << d.what << ": " << problem;
    }
    std::remove(path.c_str());
}

}  // namespace
