// The streamed PNG writer and reader. libpng, used here without transforms,
// is the independent side: it reads what the writer wrote and writes the
// files, of every color type, depth and interlace, that the reader gets.

#include <fcntl.h>
#include <png.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PngFormat.h"
#include "PngStream.h"
#include "PngTestFiles.h"
#include "ToolProcess.h"

namespace {

using namespace pngtest;

void onError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// libpng's warnings (an ignored chunk, a bad CRC on an ancillary one) are
// verdicts the tests compare, not news.
void onWarning(png_structp, png_const_charp) {}

// ---------------------------------------------------------------- writer

// What libpng finds in a file, raw: header fields, palette, tRNS, rows.
struct Decoded {
    uint32_t width = 0, height = 0;
    int colorType = -1, bitDepth = 0;
    std::vector<png_color> palette;
    Bytes trns;
    Bytes pixels;
};

bool decodeWithLibpng(const std::string& path, Decoded& d)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    d.width = png_get_image_width(png, info);
    d.height = png_get_image_height(png, info);
    d.colorType = png_get_color_type(png, info);
    d.bitDepth = png_get_bit_depth(png, info);
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &entries, &count)) d.palette.assign(entries, entries + count);
    png_bytep alphas = nullptr;
    png_color_16p unused = nullptr;
    if (png_get_tRNS(png, info, &alphas, &count, &unused) && alphas)
        d.trns.assign(alphas, alphas + count);
    const size_t rowBytes = png_get_rowbytes(png, info);
    d.pixels.resize(rowBytes * d.height);
    for (uint32_t y = 0; y < d.height; ++y) png_read_row(png, &d.pixels[y * rowBytes], nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

struct WriteCase {
    const char* name;
    int channels;
    bool indexed;
    bool translucentPalette;
    uint32_t width, height;
    int level;
    unsigned threads;
};

class WriterTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriterTest, LibpngReadsBackTheRowsGiven)
{
    const WriteCase& c = GetParam();
    PngLayout layout;
    layout.width = c.width;
    layout.height = c.height;
    layout.channels = c.channels;
    layout.indexed = c.indexed;
    if (c.indexed)
        for (int i = 0; i < 200; ++i)
            layout.palette.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7),
                                      uint8_t(c.translucentPalette && i % 3 == 0 ? i : 255)});
    Bytes pixels(layout.rowBytes() * c.height);
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x)
            for (int k = 0; k < c.channels; ++k) {
                // Smooth stretches and noise both, so that filters matter.
                uint32_t v = x < c.width / 2 ? (x + y + k * 40) : sampleAt(x, y, k);
                pixels[(size_t(y) * c.width + x) * c.channels + k] =
                    uint8_t(c.indexed ? v % 200 : v);
            }

    const std::string path = tempPath(std::string(c.name) + ".png");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string problem;
    {
        PngRowWriter writer;
        PngWriteOptions options;
        options.level = c.level;
        options.threads = c.threads;
        ASSERT_TRUE(writer.begin(fd, layout, options, problem)) << problem;
        // Uneven batches: one row, then the rest in thirds.
        uint32_t done = 0, batch = 1;
        while (done < c.height) {
            uint32_t n = std::min(batch, c.height - done);
            ASSERT_TRUE(writer.writeRows(&pixels[size_t(done) * layout.rowBytes()], n, problem))
                << problem;
            done += n;
            batch = c.height / 3 + 1;
        }
        ASSERT_TRUE(writer.finish(problem)) << problem;
    }
    close(fd);

    Decoded d;
    ASSERT_TRUE(decodeWithLibpng(path, d));
    std::remove(path.c_str());
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.bitDepth, 8);
    static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                 PNG_COLOR_TYPE_RGB_ALPHA};
    EXPECT_EQ(d.colorType, c.indexed ? PNG_COLOR_TYPE_PALETTE : kTypes[c.channels - 1]);
    EXPECT_TRUE(d.pixels == pixels);
    if (c.indexed) {
        ASSERT_EQ(d.palette.size(), layout.palette.size());
        for (size_t i = 0; i < d.palette.size(); ++i) {
            EXPECT_EQ(d.palette[i].red, layout.palette[i][0]);
            EXPECT_EQ(d.palette[i].green, layout.palette[i][1]);
            EXPECT_EQ(d.palette[i].blue, layout.palette[i][2]);
        }
        // tRNS only when some entry is not opaque, and then up to the last such.
        if (!c.translucentPalette) {
            EXPECT_TRUE(d.trns.empty());
        } else {
            ASSERT_EQ(d.trns.size(), 199u);
            for (size_t i = 0; i < d.trns.size(); ++i) EXPECT_EQ(d.trns[i], layout.palette[i][3]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WriterTest,
                         ::testing::Values(WriteCase{"gray", 1, false, false, 37, 5, 6, 0},
                                           WriteCase{"grayalpha", 2, false, false, 300, 70, 6, 0},
                                           WriteCase{"rgb", 3, false, false, 1, 1, 6, 0},
                                           WriteCase{"rgb_stored", 3, false, false, 513, 130, 0, 0},
                                           WriteCase{"rgba_fast", 4, false, false, 700, 300, 1, 3},
                                           WriteCase{"rgb_strips", 3, false, false, 1024, 900, 6,
                                                     0},
                                           WriteCase{"rgba_small", 4, false, false, 257, 3, 9, 1},
                                           WriteCase{"palette", 1, true, false, 64, 64, 6, 0},
                                           WriteCase{"palette_alpha", 1, true, true, 99, 17, 6, 2}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Writer, SaysWhenTheDescriptorRefusesTheBytes)
{
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    PngLayout layout;
    layout.width = 300;
    layout.height = 300;
    layout.channels = 4;
    Bytes rows(layout.rowBytes() * layout.height);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(sampleAt(uint32_t(i), 0, 0));
    std::string problem;
    PngRowWriter writer;
    bool ok = writer.begin(fd, layout, {}, problem) &&
              writer.writeRows(rows.data(), layout.height, problem) && writer.finish(problem);
    close(fd);
    EXPECT_FALSE(ok);
    EXPECT_NE(problem.find("No space"), std::string::npos) << problem;
}

// ---------------------------------------------------------------- reader

struct ReadCase {
    int colorType;
    int bitDepth;
    bool interlaced;
    bool trns;
};

std::string caseName(const ReadCase& c)
{
    static const char* kNames[] = {"gray", "?", "rgb", "palette", "grayalpha", "?", "rgba"};
    return std::string(kNames[c.colorType]) + std::to_string(c.bitDepth) +
           (c.interlaced ? "_adam7" : "") + (c.trns ? "_trns" : "");
}

int channelsOf(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
    }
}

constexpr int kPaletteSize = 13;

// Sample of the fixture at its own depth; palette pictures use kPaletteSize
// entries (within what the depth can index).
uint32_t fixtureSample(const ReadCase& c, uint32_t x, uint32_t y, int k)
{
    const uint32_t max = (1u << c.bitDepth) - 1;
    if (c.colorType == PNG_COLOR_TYPE_PALETTE)
        return sampleAt(x, y, k) % std::min<uint32_t>(kPaletteSize, max + 1);
    // Every third pixel takes the transparent colour (0x..05 in every channel).
    if (c.trns && (x + y) % 3 == 0) return 5 & max;
    return sampleAt(x, y, k) & max;
}

// Writes the fixture with libpng, packing samples into rows by hand.
void writeFixture(const std::string& path, const ReadCase& c, uint32_t width, uint32_t height)
{
    const int channels = channelsOf(c.colorType);
    const size_t rowBytes = (size_t(width) * channels * c.bitDepth + 7) / 8;
    std::vector<Bytes> rows(height, Bytes(rowBytes, 0));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int k = 0; k < channels; ++k) {
                const uint32_t v = fixtureSample(c, x, y, k);
                const size_t bit = (size_t(x) * channels + k) * c.bitDepth;
                if (c.bitDepth == 16) {
                    rows[y][bit / 8] = uint8_t(v >> 8);
                    rows[y][bit / 8 + 1] = uint8_t(v);
                } else {
                    rows[y][bit / 8] |= uint8_t(v << (8 - c.bitDepth - bit % 8));
                }
            }
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    std::vector<png_color> palette;
    for (int i = 0; i < kPaletteSize; ++i)
        palette.push_back({uint8_t(i * 19), uint8_t(200 - i), uint8_t(i)});
    png_byte alphas[kPaletteSize];
    for (int i = 0; i < kPaletteSize; ++i) alphas[i] = uint8_t(i * 20);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        FAIL() << "libpng could not write the fixture";
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, c.bitDepth, c.colorType,
                 c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
        const int entries = int(std::min<uint32_t>(kPaletteSize, 1u << c.bitDepth));
        png_set_PLTE(png, info, palette.data(), entries);
        if (c.trns) png_set_tRNS(png, info, alphas, std::min(entries - 1, 7), nullptr);
    } else if (c.trns) {
        png_color_16 key{};
        key.gray = key.red = key.green = key.blue = png_uint_16(5 & ((1u << c.bitDepth) - 1));
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

class ReaderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReaderTest, GivesRowsInTheToolsLayout)
{
    const ReadCase& c = GetParam();
    const uint32_t width = 21, height = 11;  // not a multiple of any Adam7 step
    const std::string path = tempPath(caseName(c) + ".png");
    writeFixture(path, c, width, height);
    if (HasFatalFailure()) return;

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    PngRowReader reader;
    std::string problem;
    ASSERT_TRUE(reader.begin(fd, problem)) << problem;
    const PngLayout& layout = reader.layout();
    const bool palette = c.colorType == PNG_COLOR_TYPE_PALETTE;
    const bool gray = (c.colorType & PNG_COLOR_MASK_COLOR) == 0;
    const bool fileAlpha = (c.colorType & PNG_COLOR_MASK_ALPHA) != 0;
    const int fileChannels = channelsOf(c.colorType);
    EXPECT_EQ(layout.width, width);
    EXPECT_EQ(layout.height, height);
    EXPECT_EQ(layout.interlaced, c.interlaced);
    EXPECT_EQ(layout.indexed, palette);
    ASSERT_EQ(layout.channels, palette ? 1 : (gray ? 1 : 3) + (fileAlpha || c.trns ? 1 : 0));
    if (palette) {
        ASSERT_EQ(layout.palette.size(),
                  size_t(std::min<uint32_t>(kPaletteSize, 1u << c.bitDepth)));
        for (size_t i = 0; i < layout.palette.size(); ++i) {
            EXPECT_EQ(layout.palette[i][0], uint8_t(i * 19));
            EXPECT_EQ(layout.palette[i][3],
                      c.trns && i < std::min<size_t>(layout.palette.size() - 1, 7) ? uint8_t(i * 20)
                                                                                   : 255);
        }
    }

    // Rows one at a time for the top half, the rest in one call.
    Bytes got(layout.rowBytes() * height);
    for (uint32_t y = 0; y < height / 2; ++y)
        ASSERT_TRUE(reader.readRows(&got[y * layout.rowBytes()], 1, problem)) << problem;
    ASSERT_TRUE(
        reader.readRows(&got[(height / 2) * layout.rowBytes()], height - height / 2, problem))
        << problem;
    close(fd);
    std::remove(path.c_str());

    const uint32_t max = (1u << c.bitDepth) - 1;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            bool transparent = c.trns && !palette;
            for (int k = 0; k < fileChannels; ++k) {
                const uint32_t v = fixtureSample(c, x, y, k);
                transparent = transparent && v == (5 & max);
                uint32_t want = palette ? v : c.bitDepth == 16 ? v >> 8 : v * 255 / max;
                ASSERT_EQ(got[(size_t(y) * width + x) * layout.channels + k], want)
                    << "pixel " << x << "," << y << " channel " << k;
            }
            if (c.trns && !palette) {
                ASSERT_EQ(got[(size_t(y) * width + x) * layout.channels + fileChannels],
                          transparent ? 0 : 255)
                    << "alpha of pixel " << x << "," << y;
            }
        }
}

std::vector<ReadCase> everyLayout()
{
    std::vector<ReadCase> cases;
    const struct {
        int type;
        std::vector<int> depths;
    } kinds[] = {{PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                 {PNG_COLOR_TYPE_RGB, {8, 16}},
                 {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},
                 {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                 {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}}};
    for (const auto& kind : kinds)
        for (int depth : kind.depths)
            for (bool interlaced : {false, true})
                for (bool trns : {false, true})
                    if (!trns || (kind.type & PNG_COLOR_MASK_ALPHA) == 0)
                        cases.push_back({kind.type, depth, interlaced, trns});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, ReaderTest, ::testing::ValuesIn(everyLayout()),
                         [](const auto& test) { return caseName(test.param); });

// ---------------------------------------------------------------- strips

// ---------------------------------------------------------------- hostile files

// Caps the address space at what the process maps now and more bytes;
// false when that cannot be read or set.
bool limitAddressSpace(size_t more)
{
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return false;
    const bool read = std::fscanf(statm, "%ld", &pages) == 1;
    std::fclose(statm);
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(more);
    const rlimit limit{cap, cap};
    return read && setrlimit(RLIMIT_AS, &limit) == 0;
}

// The sanitizers' shadow memory takes far more address space than any limit
// a test could set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressLimits = false;
#else
constexpr bool kAddressLimits = true;
#endif

TEST(Reader, AHeaderThatClaimsTooMuchFailsWithoutTakingMemory)
{
#ifdef __SANITIZE_THREAD__
    // The reader starts a thread in the forked child; the thread sanitizer
    // allows no new thread after a fork of a process that has some (the
    // writers' pool).
    GTEST_SKIP() << "threads after fork under the thread sanitizer";
#endif
    const struct {
        const char* what;
        uint32_t width, height;
        bool interlaced;
    } claims[] = {
        {"2^31 wide and high", 0x7fffffffu, 0x7fffffffu, false},
        {"2^31 wide and high, interlaced", 0x7fffffffu, 0x7fffffffu, true},
        {"2^31 high", 64, 0x7fffffffu, false},
        // A pass row of 2^28 pixels: 1 GiB in the caller's layout, which
        // must not be taken before its data have inflated.
        {"2^31 wide, one row, interlaced", 0x7fffffffu, 1, true},
    };
    for (const auto& claim : claims) {
        const std::string path = tempPath("claim.png");
        spit(path, claimingFile(claim.width, claim.height, 16, 6, claim.interlaced));
        pid_t pid = fork();
        if (pid == 0) try {
                // The caller's row, as a tool would take it, is mapped before the
                // limit; the reader itself then gets 64 MiB more at most.
                const size_t row = size_t(claim.width) * 4;
                void* rows = mmap(nullptr, row, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (rows == MAP_FAILED) _exit(3);
                if (kAddressLimits && !limitAddressSpace(size_t(64) << 20)) _exit(3);
                int fd = open(path.c_str(), O_RDONLY);
                std::string problem;
                bool ok = false;
                {
                    PngRowReader reader;
                    // The data hold a few rows: the read must stop there.
                    ok = reader.begin(fd, problem);
                    for (int y = 0; ok && y < 100; ++y)
                        ok = reader.readRows(static_cast<uint8_t*>(rows), 1, problem);
                }
                const bool refused = problem.find("end early") != std::string::npos ||
                                     problem.find("too large") != std::string::npos;
                if (ok || !refused) std::fprintf(stderr, "%s\n", problem.c_str());
                _exit(!ok && refused ? 0 : 1);
            } catch (...) {
                _exit(2);  // an allocation failed under the limit
            }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << claim.what << ": status " << status;
        std::remove(path.c_str());
    }
}

// Destroying a reader stops its thread inside the inflate of a long row (16
// MiB, stored), not at the end of the row: the thread takes no more of the
// file than a buffer once the destruction has begun. The file comes through
// a socket that the test feeds, so that how far the thread read shows in
// what the socket took.
TEST(Reader, StopsInsideTheInflateOfARowWhenDestroyed)
{
    const Bytes file = pngtest::zeroFile(16u << 20, 1, 1, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 64 << 10;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const size_t head = size_t(1) << 20;  // fed before the reader is destroyed
    std::atomic<size_t> sent{0};
    std::atomic<bool> destroying{false};
    std::thread feeder([&] {
        while (sent < file.size()) {
            if (sent >= head)
                while (!destroying) std::this_thread::yield();
            const size_t piece = std::min<size_t>(file.size() - sent, 16 << 10);
            const ssize_t n = send(pair[1], file.data() + sent, piece, MSG_NOSIGNAL);
            if (n <= 0) break;  // the reading side was closed
            sent += size_t(n);
        }
    });
    {
        PngRowReader reader;
        std::string problem;
        EXPECT_TRUE(reader.begin(pair[0], problem)) << problem;
        while (sent < head) std::this_thread::yield();
        destroying = true;
    }
    close(pair[0]);
    feeder.join();
    close(pair[1]);
    EXPECT_LT(sent.load(), head + (size_t(4) << 20)) << "of " << file.size() << " bytes";
}

// A helper thread of the codec that runs out of memory fails its file in
// words and leaves the process running. Each case runs in a process of its
// own (the writers' pool of workers cannot be forked), under an address
// space of a few MiB more than it maps; malloc is told to map every large
// block, so that each counts against the limit.
template <typename Body>
void failsInWordsUnderALimit(Body body)
{
    if (!kAddressLimits) GTEST_SKIP() << "no address space limit under a sanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            mallopt(M_MMAP_THRESHOLD, 64 << 10);
            body();
        },
        ::testing::ExitedWithCode(0), "");
}

// The reader's thread cannot hold the one row (256 MiB) of a valid file:
// readRows says "out of memory".
TEST(Reader, ItsThreadOutOfMemoryFailsTheFileInWords)
{
    failsInWordsUnderALimit([] {
        const std::string path = tempPath("oom-reader.png");
        spit(path, pngtest::zeroFile(256u << 20, 1, 1, 1));
        int fd = open(path.c_str(), O_RDONLY);
        std::remove(path.c_str());
        void* row = mmap(nullptr, 256u << 20, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (fd < 0 || row == MAP_FAILED || !limitAddressSpace(size_t(48) << 20)) _exit(3);
        std::string problem;
        PngRowReader reader;
        const bool ok =
            reader.begin(fd, problem) && reader.readRows(static_cast<uint8_t*>(row), 1, problem);
        std::fprintf(stderr, "%s\n", problem.c_str());
        _exit(!ok && problem == "out of memory" ? 0 : 1);
    });
}

// No room for the reader's thread (its stack cannot be mapped): begin says
// so in words.
TEST(Reader, AThreadThatCannotStartFailsTheFileInWords)
{
    failsInWordsUnderALimit([] {
        const std::string path = tempPath("no-thread.png");
        spit(path, pngtest::zeroFile(64, 64, 1, 6));
        int fd = open(path.c_str(), O_RDONLY);
        std::remove(path.c_str());
        if (fd < 0 || !limitAddressSpace(size_t(1) << 20)) _exit(3);
        std::string problem;
        PngRowReader reader;
        const bool ok = reader.begin(fd, problem);
        std::fprintf(stderr, "%s\n", problem.c_str());
        _exit(!ok && problem.rfind("cannot start the PNG reader's thread (", 0) == 0 ? 0 : 1);
    });
}

// The writer's workers cannot hold the second of two strips of 16 MiB
// rows: the file fails as "writing the PNG failed (out of memory)".
TEST(Writer, ItsWorkersOutOfMemoryFailTheFileInWords)
{
    failsInWordsUnderALimit([] {
        PngLayout layout;
        layout.width = 4u << 20;
        layout.height = 2;
        layout.channels = 4;
        const Bytes row(layout.rowBytes(), 7);
        int fd = open("/dev/null", O_WRONLY);
        std::string problem;
        PngRowWriter writer;
        PngWriteOptions options;
        options.threads = 2;
        // The first row's strip is handed to a worker and the second one's
        // is taken before the limit; the second is compressed under it.
        if (!writer.begin(fd, layout, options, problem) ||
            !writer.writeRows(row.data(), 1, problem) || !limitAddressSpace(size_t(8) << 20))
            _exit(3);
        const bool ok = writer.writeRows(row.data(), 1, problem) && writer.finish(problem);
        std::fprintf(stderr, "%s\n", problem.c_str());
        _exit(!ok && problem == "writing the PNG failed (out of memory)" ? 0 : 1);
    });
}

// A row of more than 8 GiB in the file (16-bit RGBA, 2^30 pixels) reads
// whole: zlib's 32-bit counts are given in steps, never a size cut to 32
// bits (which made 4 GiB of the row count as inflated when it was not).
// It needs about 20 GB of memory, so it runs only when TGA_PNG_HUGE_TESTS
// is set in the environment.
TEST(Reader, ReadsARowOfMoreThan8GiB)
{
    if (!std::getenv("TGA_PNG_HUGE_TESTS")) GTEST_SKIP() << "set TGA_PNG_HUGE_TESTS=1 to run";
    const std::string path = tempPath("huge.png");
    spit(path, pngtest::zeroFile(1u << 30, 1, 8, 1));
    PngLayout layout;
    Bytes rows;
    std::string problem;
    const bool ok = readWithReader(path, layout, rows, problem);
    std::remove(path.c_str());
    ASSERT_TRUE(ok) << problem;
    EXPECT_EQ(layout.rowBytes(), size_t(4) << 30);
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](uint8_t v) { return v == 0; }));
}

// tgatool encode sets the reader's limits to what a TGA holds: a PNG of
// more is refused at its header, naming both sizes, before the reader
// spools an interlaced file or takes memory by the header's word. The
// reader's temporary folder does not exist, so that a spool begun would
// show in the words; the address space is capped too.
class Encode : public tooltest::ToolFixture {};

TEST_F(Encode, RefusesAPictureLargerThanATgaAtItsHeader)
{
    const struct {
        const char* what;
        uint32_t width, height;
        bool interlaced;
        const char* says;
    } cases[] = {
        {"a width of 65536", 65536, 1, false, "65536x1 pixels"},
        {"65536 x 16384, interlaced", 65536, 16384, true, "65536x16384 pixels"},
        {"2^31 x 1, interlaced", 0x7fffffffu, 1, true, "2147483647x1 pixels"},
    };
    tooltest::ChildSetup setup;
    setup.env = {"TMPDIR=/nonexistent-folder"};
    if (kAddressLimits) setup.addressSpaceLimit = 512L << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path("in.png"), claimingFile(c.width, c.height, 16, 6, c.interlaced));
        const tooltest::ToolRun run = tool({"encode", path("in.png"), path("out.tga")}, setup);
        const std::string words = std::string(c.says) + ", more than the 65535x65535 allowed";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(path("in.png") + ": " + words), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.tga")));
    }
}

// ---------------------------------------------------------------- other programs

// Runs png_oracle.py with a command on a folder; its exit status.
int runOracle(const std::string& command, const std::string& folder)
{
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string line =
        python + " '" + PNG_ORACLE_SCRIPT + "' " + command + " '" + folder + "'";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string freshFolder(const char* name)
{
    const std::string folder =
        std::string(::testing::TempDir()) + "pngstream-" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Pillow and ImageMagick read what the writer wrote, in every layout the
// writer takes, over more than one strip.
TEST(Writer, PillowAndImageMagickReadItsFiles)
{
    const std::string folder = freshFolder("writer-oracle");
    const struct {
        const char* name;
        int channels;
        bool indexed;
        uint32_t width, height;
        int level;
    } layouts[] = {{"gray", 1, false, 333, 41, 6},  {"grayalpha", 2, false, 40, 30, 1},
                   {"rgb", 3, false, 700, 600, 6},  {"rgba", 4, false, 640, 500, 9},
                   {"palette", 1, true, 50, 20, 6}, {"rgb-stored", 3, false, 30, 20, 0}};
    for (const auto& c : layouts) {
        PngLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.channels = c.channels;
        layout.indexed = c.indexed;
        if (c.indexed)
            for (int i = 0; i < 16; ++i)
                layout.palette.push_back({uint8_t(i * 16), uint8_t(255 - i), uint8_t(i * 3),
                                          uint8_t(i < 4 ? i * 60 : 255)});
        Bytes pixels(layout.rowBytes() * c.height), rgba;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                uint8_t* p = &pixels[(size_t(y) * c.width + x) * size_t(c.channels)];
                for (int k = 0; k < c.channels; ++k)
                    p[k] = uint8_t(c.indexed ? sampleAt(x, y, 0) % 16
                                             : x * (k + 1) + y + (sampleAt(x, y, k) & 3));
                std::array<uint8_t, 4> px;
                if (c.indexed)
                    px = layout.palette[p[0]];
                else if (c.channels <= 2)
                    px = {p[0], p[0], p[0], c.channels == 2 ? p[1] : uint8_t(255)};
                else
                    px = {p[0], p[1], p[2], c.channels == 4 ? p[3] : uint8_t(255)};
                rgba.insert(rgba.end(), px.begin(), px.end());
            }
        PngWriteOptions options;
        options.level = c.level;
        const Bytes file = writeWithWriter(layout, pixels, options, c.name);
        ASSERT_FALSE(file.empty()) << c.name;
        spit(folder + "/" + c.name + ".png", file);
        spit(folder + "/" + c.name + ".rgba", rgba);
    }
    const int status = runOracle("check", folder);
    if (status == 77) GTEST_SKIP() << "neither Pillow nor ImageMagick installed";
    EXPECT_EQ(status, 0) << "files kept in " << folder;
    if (status == 0) std::filesystem::remove_all(folder);
}

// What libpng makes of a file with the conversions the reader promises.
bool referenceDecode(const std::string& path, PngLayout& layout, Bytes& pixels)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const int colorType = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    layout = PngLayout{};
    layout.width = png_get_image_width(png, info);
    layout.height = png_get_image_height(png, info);
    layout.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (depth == 16) png_set_strip_16(png);
    if (depth < 8) png_set_packing(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        layout.indexed = true;
        layout.channels = 1;
        png_colorp entries = nullptr;
        int count = 0, alphaCount = 0;
        png_get_PLTE(png, info, &entries, &count);
        png_bytep alphas = nullptr;
        png_color_16p unused = nullptr;
        if (png_get_valid(png, info, PNG_INFO_tRNS))
            png_get_tRNS(png, info, &alphas, &alphaCount, &unused);
        for (int i = 0; i < count; ++i)
            layout.palette.push_back({entries[i].red, entries[i].green, entries[i].blue,
                                      i < alphaCount ? alphas[i] : png_byte(255)});
    } else {
        const bool gray = (colorType & PNG_COLOR_MASK_COLOR) == 0;
        bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
        if (gray && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS)) {
            png_set_tRNS_to_alpha(png);
            alpha = true;
        }
        layout.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // What libpng's expansion gives: a tRNS it drops (one before the PLTE of
    // an RGB picture) leaves no alpha channel.
    if (colorType != PNG_COLOR_TYPE_PALETTE) layout.channels = png_get_channels(png, info);
    pixels.assign(layout.rowBytes() * layout.height, 0);
    for (uint32_t y = 0; y < layout.height; ++y) rows.push_back(&pixels[y * layout.rowBytes()]);
    png_read_image(png, rows.data());
    png_read_end(png, info);  // as a whole read does: the chunks after the pixels are judged too
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

// The fixtures, files of every color type, depth and interlace from Pillow
// and ImageMagick (png_oracle.py make): the reader gives what libpng gives,
// and libpng's decodes have the checksums of decodes.txt, which the
// portable test holds the reader to on every platform.
TEST(Reader, AgreesWithLibpngOnFilesOfOtherWriters)
{
    std::ifstream table(PNG_FIXTURES "/decodes.txt");
    ASSERT_TRUE(table);
    std::vector<std::string> kinds;  // color type, depth and interlace met
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::string name = line.substr(0, line.find(' '));
        const std::string path = std::string(PNG_FIXTURES) + "/" + name;
        SCOPED_TRACE(name);
        PngLayout want, got;
        Bytes wantPixels, gotPixels;
        std::string problem;
        ASSERT_TRUE(referenceDecode(path, want, wantPixels));
        ASSERT_TRUE(readWithReader(path, got, gotPixels, problem)) << problem;
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.channels, want.channels);
        EXPECT_EQ(got.indexed, want.indexed);
        EXPECT_EQ(got.interlaced, want.interlaced);
        EXPECT_TRUE(got.palette == want.palette);
        EXPECT_TRUE(gotPixels == wantPixels);
        Bytes palette;
        for (const auto& entry : want.palette)
            palette.insert(palette.end(), entry.begin(), entry.end());
        char expected[160];
        std::snprintf(expected, sizeof expected, "%s %u %u %d %d %d %08lx %08lx", name.c_str(),
                      want.width, want.height, want.channels, int(want.indexed),
                      int(want.interlaced), crc32(0, wantPixels.data(), uInt(wantPixels.size())),
                      crc32(0, palette.data(), uInt(palette.size())));
        EXPECT_EQ(line, expected);
        const Bytes bytes = slurp(path);
        kinds.push_back(std::to_string(bytes[25]) + "/" + std::to_string(bytes[24]) +
                        (bytes[28] ? "/adam7" : ""));
    }
    // The fixtures reach every kind of PNG, plain and interlaced.
    for (const char* kind :
         {"0/1",  "0/2",       "0/4",        "0/8",        "0/16",      "2/8",       "2/16",
          "3/1",  "3/2",       "3/4",        "3/8",        "4/8",       "4/16",      "6/8",
          "6/16", "0/1/adam7", "0/16/adam7", "2/16/adam7", "3/2/adam7", "4/8/adam7", "6/16/adam7"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
}

// ---------------------------------------------------------------- chunk order

// A 3 x 2 picture of 8-bit samples, palette (4 entries), gray or RGB, told
// as a list of chunk names: IHDR, PLTE, tRNS and IEND as the picture has
// them; IDAT with all the pixel data, IDAT< and IDAT> with its two halves,
// IDAT+ with bytes past the end of the stream; tEXt and gAMA; prVt and CRIT,
// unknown ancillary and critical chunks; and chunks that do not fit: PLTE256
// and tRNS257 (a full palette and a tRNS one entry longer), PLTE5, tRNS2 (of
// a gray key), tRNS0 (empty) and IEND+ (with a byte of data). A name ending in '!' has its
// CRC wrong.
Bytes pictureOf(int colorType, const std::vector<std::string>& names)
{
    const int channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : 1;
    Bytes raw;
    for (int y = 0; y < 2; ++y) {
        raw.push_back(0);  // filter: none
        for (int i = 0; i < 3 * channels; ++i)
            raw.push_back(
                uint8_t(colorType == PNG_COLOR_TYPE_PALETTE ? (y * 3 + i) % 4 : 10 * (y * 9 + i)));
    }
    Bytes packed(compressBound(uLong(raw.size())));
    uLongf size = packed.size();
    compress(packed.data(), &size, raw.data(), raw.size());
    packed.resize(size);
    const long half = long(packed.size() / 2);
    Bytes palette, full;
    for (int i = 0; i < 4 * 3; ++i) palette.push_back(uint8_t(40 * i));
    for (int i = 0; i < 256 * 3; ++i) full.push_back(uint8_t(i));
    // Pixel 1 of the top row is the key of gray and RGB pictures.
    const Bytes trns = colorType == PNG_COLOR_TYPE_PALETTE ? Bytes{0, 100}
                       : colorType == PNG_COLOR_TYPE_GRAY  ? Bytes{0, 10}
                                                           : Bytes{0, 30, 0, 40, 0, 50};
    const struct {
        const char* name;
        const char* type;
        Bytes data;
    } kinds[] = {
        {"IHDR", "IHDR", {0, 0, 0, 3, 0, 0, 0, 2, 8, uint8_t(colorType), 0, 0, 0}},
        {"PLTE", "PLTE", palette},
        {"PLTE256", "PLTE", full},
        {"PLTE5", "PLTE", {1, 2, 3, 4, 5}},
        {"tRNS", "tRNS", trns},
        {"tRNS257", "tRNS", Bytes(257, 7)},
        {"tRNS2", "tRNS", {0, 10}},
        {"tRNS0", "tRNS", {}},
        {"IDAT", "IDAT", packed},
        {"IDAT<", "IDAT", Bytes(packed.begin(), packed.begin() + half)},
        {"IDAT>", "IDAT", Bytes(packed.begin() + half, packed.end())},
        {"IDAT+", "IDAT", {1, 2, 3}},
        {"IEND", "IEND", {}},
        {"IEND+", "IEND", {1}},
        {"gAMA", "gAMA", {0, 0, 0xb1, 0x8f}},
        {"tEXt", "tEXt", {'a', 0, 'b'}},
        {"prVt", "prVt", {1, 2}},
        {"CRIT", "CRIT", {1, 2}},
    };
    Bytes file(png::kSignature, png::kSignature + 8);
    for (std::string name : names) {
        const bool badCrc = name.back() == '!';
        if (badCrc) name.pop_back();
        const auto* kind = std::find_if(std::begin(kinds), std::end(kinds),
                                        [&](const auto& k) { return name == k.name; });
        if (kind == std::end(kinds)) ADD_FAILURE() << "no chunk named " << name;
        if (kind == std::end(kinds)) return {};
        Bytes c = chunk(kind->type, kind->data);
        if (badCrc) c.back() ^= 0xff;
        file.insert(file.end(), c.begin(), c.end());
    }
    return file;
}

// The PNG rules of chunk order, checksums and transparency, case by case:
// the reader's verdict is the one given here, and libpng's with its default
// settings (which ignores what does not fit and refuses what it cannot read)
// is the same, with the same pixels and palette when the file is read.
TEST(Reader, TakesChunkOrderAndChecksumsAsLibpngDoes)
{
    constexpr int kPal = PNG_COLOR_TYPE_PALETTE, kGray = PNG_COLOR_TYPE_GRAY,
                  kRgb = PNG_COLOR_TYPE_RGB;
    const struct {
        const char* what;
        int colorType;
        std::vector<std::string> chunks;
        bool read;  // false: "damaged PNG"
    } cases[] = {
        {"in order", kPal, {"IHDR", "gAMA", "PLTE", "tRNS", "IDAT", "tEXt", "IEND"}, true},
        {"tRNS before PLTE", kPal, {"IHDR", "tRNS", "PLTE", "IDAT", "IEND"}, true},
        {"tRNS after IDAT", kPal, {"IHDR", "PLTE", "IDAT", "tRNS", "IEND"}, true},
        {"two tRNS", kPal, {"IHDR", "PLTE", "tRNS", "tRNS257", "IDAT", "IEND"}, true},
        {"tRNS longer than the palette", kPal, {"IHDR", "PLTE", "tRNS257", "IDAT", "IEND"}, true},
        {"257 tRNS on 256 entries", kPal, {"IHDR", "PLTE256", "tRNS257", "IDAT", "IEND"}, true},
        {"tRNS on gray", kGray, {"IHDR", "tRNS", "IDAT", "IEND"}, true},
        {"tRNS on RGB before PLTE", kRgb, {"IHDR", "tRNS", "PLTE", "IDAT", "IEND"}, true},
        {"tRNS on RGB", kRgb, {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"}, true},
        {"tRNS of gray length on RGB", kRgb, {"IHDR", "tRNS2", "IDAT", "IEND"}, true},
        {"tRNS before and after PLTE",
         kPal,
         {"IHDR", "tRNS", "PLTE", "tRNS", "IDAT", "IEND"},
         true},
        {"tRNS that does not fit, then one that does",
         kPal,
         {"IHDR", "PLTE", "tRNS257", "tRNS", "IDAT", "IEND"},
         true},
        {"empty tRNS, then one that fits",
         kPal,
         {"IHDR", "PLTE", "tRNS0", "tRNS", "IDAT", "IEND"},
         true},
        {"tRNS with a bad CRC, then a good one",
         kPal,
         {"IHDR", "PLTE", "tRNS!", "tRNS", "IDAT", "IEND"},
         true},
        {"two PLTE", kPal, {"IHDR", "PLTE", "PLTE", "IDAT", "IEND"}, false},
        {"no PLTE", kPal, {"IHDR", "IDAT", "IEND"}, false},
        {"PLTE only after IDAT", kPal, {"IHDR", "IDAT", "PLTE", "IEND"}, false},
        {"PLTE again after IDAT", kPal, {"IHDR", "PLTE", "IDAT", "PLTE", "IEND"}, false},
        {"PLTE after IDAT in RGB", kRgb, {"IHDR", "IDAT", "PLTE", "IEND"}, true},
        {"PLTE again after IDAT in gray", kGray, {"IHDR", "PLTE", "IDAT", "PLTE", "IEND"}, false},
        {"invalid PLTE in RGB", kRgb, {"IHDR", "PLTE5", "IDAT", "IEND"}, true},
        {"invalid PLTE", kPal, {"IHDR", "PLTE5", "IDAT", "IEND"}, false},
        {"PLTE in gray", kGray, {"IHDR", "PLTE", "IDAT", "IEND"}, true},
        {"PLTE256 in gray", kGray, {"IHDR", "PLTE256", "IDAT", "IEND"}, true},
        {"gAMA after PLTE", kPal, {"IHDR", "PLTE", "gAMA", "IDAT", "IEND"}, true},
        {"chunk before IHDR", kGray, {"tEXt", "IHDR", "IDAT", "IEND"}, false},
        {"two IHDR", kGray, {"IHDR", "IHDR", "IDAT", "IEND"}, false},
        {"IHDR after IDAT", kGray, {"IHDR", "IDAT", "IHDR", "IEND"}, false},
        {"IEND before IDAT", kGray, {"IHDR", "IEND", "IDAT", "IEND"}, false},
        {"no IEND", kGray, {"IHDR", "IDAT"}, false},
        {"bytes after IEND", kGray, {"IHDR", "IDAT", "IEND", "tEXt"}, true},
        {"IDAT in two", kGray, {"IHDR", "IDAT<", "IDAT>", "IEND"}, true},
        {"IDAT split by tEXt", kGray, {"IHDR", "IDAT<", "tEXt", "IDAT>", "IEND"}, false},
        {"IDAT past the stream", kGray, {"IHDR", "IDAT", "IDAT+", "IEND"}, true},
        {"IDAT after tEXt", kGray, {"IHDR", "IDAT", "tEXt", "IDAT+", "IEND"}, true},
        {"IDAT after tEXt, bad CRC", kGray, {"IHDR", "IDAT", "tEXt", "IDAT+!", "IEND"}, false},
        {"IEND with data", kGray, {"IHDR", "IDAT", "IEND+"}, true},
        {"unknown ancillary", kRgb, {"IHDR", "prVt", "IDAT", "prVt", "IEND"}, true},
        {"unknown critical before IDAT", kRgb, {"IHDR", "CRIT", "IDAT", "IEND"}, false},
        {"unknown critical after IDAT", kRgb, {"IHDR", "IDAT", "CRIT", "IEND"}, false},
        {"bad CRC: IHDR", kGray, {"IHDR!", "IDAT", "IEND"}, false},
        {"bad CRC: PLTE", kPal, {"IHDR", "PLTE!", "IDAT", "IEND"}, false},
        {"bad CRC: IDAT", kGray, {"IHDR", "IDAT!", "IEND"}, false},
        {"bad CRC: IEND", kGray, {"IHDR", "IDAT", "IEND!"}, false},
        {"bad CRC: PLTE in RGB", kRgb, {"IHDR", "PLTE!", "IDAT", "IEND"}, false},
        {"bad CRC: PLTE after IDAT in RGB", kRgb, {"IHDR", "IDAT", "PLTE!", "IEND"}, false},
        {"bad CRC: tRNS", kPal, {"IHDR", "PLTE", "tRNS!", "IDAT", "IEND"}, true},
        {"bad CRC: tEXt before IDAT", kGray, {"IHDR", "tEXt!", "IDAT", "IEND"}, true},
        {"bad CRC: tEXt after IDAT", kGray, {"IHDR", "IDAT", "tEXt!", "IEND"}, true},
        {"bad CRC: unknown ancillary", kGray, {"IHDR", "IDAT", "prVt!", "IEND"}, true},
    };
    const std::string path = tempPath("order.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, pictureOf(c.colorType, c.chunks));
        PngLayout got, want;
        Bytes gotRows, wantRows;
        std::string problem;
        const bool read = readWithReader(path, got, gotRows, problem);
        EXPECT_EQ(read, c.read) << problem;
        if (!read) {
            EXPECT_EQ(problem.rfind("damaged PNG (", 0), 0u) << problem;
        }
        const bool libpngRead = referenceDecode(path, want, wantRows);
        EXPECT_EQ(libpngRead, c.read) << "libpng";
        if (read && libpngRead) {
            EXPECT_EQ(got.channels, want.channels);
            EXPECT_TRUE(got.palette == want.palette);
            EXPECT_TRUE(gotRows == wantRows);
        }
    }
    std::remove(path.c_str());
}

}  // namespace
