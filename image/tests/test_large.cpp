// Pictures of 16384 x 16384 pixels read and written in bounded memory: each
// run happens in a child whose address space is held to what it already
// maps plus 64 MiB (threads share one malloc arena, so that reserved but
// unused arenas do not count), where a whole picture (256 MiB at one byte a
// pixel) does not fit. The reads take the ways that reorder rows: strips of
// an uncompressed file read back to front, and a spool on disk for a
// run-length file; the write goes top row first, through its spool.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TgaBuilder.h"
#include "TgaFiles.h"
#include "TempFolder.h"
#include "tgaimage.h"

namespace {

namespace fs = std::filesystem;
using tgatest::Bytes;

constexpr uint16_t kSide = 16384;

class LargeTest : public TempFolderTest {};

// In the child: what it maps now and 64 MiB more, unless a sanitizer's
// shadow memory (terabytes of address space) makes any bound meaningless.
void boundMemory()
{
    mallopt(M_ARENA_MAX, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    std::ifstream status("/proc/self/status");
    std::string line;
    long mapped = -1;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) mapped = std::stol(line.substr(7)) * 1024;
    if (mapped < 0) _exit(10);
    const rlim_t bound = rlim_t(mapped) + (rlim_t(64) << 20);
    const rlimit limit{bound, bound};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(11);
    // A whole picture must not fit: otherwise the bound proves nothing.
    if (void* whole = std::malloc(size_t(kSide) * kSide)) {
        std::free(whole);
        _exit(12);
    }
#endif
}

[[noreturn]] void failWith(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    _exit(1);
}

// The levels of row y of the run-length pictures: 127 runs of one level,
// then one run of another.
uint8_t firstLevel(uint32_t y)
{
    return uint8_t(y * 7);
}
uint8_t lastLevel(uint32_t y)
{
    return uint8_t(y);
}
bool rowOfLevels(const uint8_t* row, uint32_t y)
{
    for (uint32_t x = 0; x < kSide; ++x)
        if (row[x] != (x < kSide - 128 ? firstLevel(y) : lastLevel(y))) return false;
    return true;
}

// Reads every row of path in a layout and order; each row must satisfy check.
void readEveryRow(const std::string& path, tgaimage_order order,
                  bool (*check)(const uint8_t*, uint32_t), const std::string& spoolFolder)
{
    tgaimage_file* file = nullptr;
    tgaimage_error error;
    if (tgaimage_open_path(path.c_str(), nullptr, &file, &error) != TGAIMAGE_OK)
        failWith(std::string("open: ") + error.message);
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = TGAIMAGE_LAYOUT_GRAY8;
    options.order = order;
    options.spool_folder = spoolFolder.c_str();
    struct Seen {
        bool (*check)(const uint8_t*, uint32_t);
        uint32_t rows = 0, wrong = 0, misplaced = 0;
        bool bottomFirst;
    } seen{check, 0, 0, 0, order == TGAIMAGE_ORDER_BOTTOM_FIRST};
    const tgaimage_status status = tgaimage_read_rows(
        file, &options,
        [](void* user, const uint8_t* row, uint32_t y) {
            Seen& s = *static_cast<Seen*>(user);
            const uint32_t want = s.bottomFirst ? kSide - 1 - s.rows : s.rows;
            s.misplaced += y != want;
            s.wrong += !s.check(row, y);
            ++s.rows;
            return 0;
        },
        &seen, &error);
    tgaimage_close(file);
    if (status != TGAIMAGE_OK) failWith(std::string("read: ") + error.message);
    if (seen.rows != kSide || seen.wrong != 0 || seen.misplaced != 0)
        failWith(std::to_string(seen.rows) + " rows, " + std::to_string(seen.wrong) + " wrong, " +
                 std::to_string(seen.misplaced) + " out of place");
}

TEST_F(LargeTest, AStoredBottomFirstRunLengthPictureReadsTopFirstInBoundedMemory)
{
    // 4 MiB on disk: 128 packets of 128 pixels a row, the bottom row first.
    Bytes file = toolfiles::header(11, 8, kSide, kSide, 0x00);
    for (uint32_t r = 0; r < kSide; ++r) {
        const uint32_t y = kSide - 1 - r;
        for (int k = 0; k < 127; ++k) file.insert(file.end(), {0xFF, firstLevel(y)});
        file.insert(file.end(), {0xFF, lastLevel(y)});
    }
    toolfiles::spit(path("tall.tga"), file);
    const auto read = [&] {
        boundMemory();
        readEveryRow(path("tall.tga"), TGAIMAGE_ORDER_TOP_FIRST, rowOfLevels, dir_);
        _exit(0);
    };
    EXPECT_EXIT(read(), ::testing::ExitedWithCode(0), "");
}

// Rows 0, 9000 and the last hold a mark; the rest are zeros of a sparse file.
bool markedRow(const uint8_t* row, uint32_t y)
{
    const bool marked = y == 0 || y == 9000 || y == kSide - 1;
    for (uint32_t x = 0; x < kSide; ++x)
        if (row[x] != (marked ? uint8_t(x * 13 + y) : 0)) return false;
    return true;
}

TEST_F(LargeTest, AStoredTopFirstPictureReadsBottomFirstInBoundedMemory)
{
    const int fd = open(path("wide.tga").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    const Bytes header = toolfiles::header(3, 8, kSide, kSide, 0x20);
    ASSERT_EQ(ftruncate(fd, off_t(18) + off_t(kSide) * kSide), 0);
    ASSERT_EQ(pwrite(fd, header.data(), 18, 0), 18);
    for (const uint32_t y : {0u, 9000u, kSide - 1u}) {
        Bytes row(kSide);
        for (uint32_t x = 0; x < kSide; ++x) row[x] = uint8_t(x * 13 + y);
        ASSERT_EQ(pwrite(fd, row.data(), kSide, off_t(18) + off_t(y) * kSide), kSide);
    }
    ASSERT_EQ(close(fd), 0);
    const auto read = [&] {
        boundMemory();
        readEveryRow(path("wide.tga"), TGAIMAGE_ORDER_BOTTOM_FIRST, markedRow, dir_);
        _exit(0);
    };
    EXPECT_EXIT(read(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LargeTest, APictureWrittenTopFirstGoesThroughInBoundedMemory)
{
    const auto write = [&] {
        boundMemory();
        tgaimage_write_options options;
        tgaimage_write_options_init(&options);
        options.width = kSide;
        options.height = kSide;
        options.layout = TGAIMAGE_LAYOUT_GRAY8;
        options.run_length = 1;
        options.order = TGAIMAGE_ORDER_TOP_FIRST;
        tgaimage_writer* writer = nullptr;
        tgaimage_error error;
        if (tgaimage_writer_open_path(path("out.tga").c_str(), &options, &writer, &error) !=
            TGAIMAGE_OK)
            failWith(std::string("open: ") + error.message);
        std::vector<uint8_t> row(kSide);
        for (uint32_t y = 0; y < kSide; ++y) {
            std::memset(row.data(), firstLevel(y), kSide - 128);
            std::memset(row.data() + kSide - 128, lastLevel(y), 128);
            if (tgaimage_writer_put_rows(writer, row.data(), 1, kSide, &error) != TGAIMAGE_OK)
                failWith(std::string("put: ") + error.message);
        }
        if (tgaimage_writer_finish(writer, nullptr, &error) != TGAIMAGE_OK)
            failWith(std::string("finish: ") + error.message);
        tgaimage_writer_close(writer);
        // Read back as stored, bottom row first: no spool.
        readEveryRow(path("out.tga"), TGAIMAGE_ORDER_BOTTOM_FIRST, rowOfLevels, dir_);
        _exit(0);
    };
    EXPECT_EXIT(write(), ::testing::ExitedWithCode(0), "");
    // The spool went with the writer: only the output is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
