// The spool that turns rows around: every row appended comes back, last
// first or first first, whole and with its index, across the spool's
// reading chunks and rows larger than its buffer (read last first, each
// chunk leaves the disk once it is read); a row function can stop it
// early; it leaves no file in its folder even while open; and a folder it
// cannot create a file in, or a disk that refuses its rows, is a problem in
// words.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "RowSpool.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;

// What the spool reads and writes at a time.
constexpr uint64_t kChunkBytes = uint64_t(4) << 20;

class RowSpoolTest : public TempFolderTest {
protected:
    size_t filesInFolder() const
    {
        return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }
};

uint8_t byteOf(uint64_t row, size_t i)
{
    return uint8_t(row * 131 + i * 7 + (i >> 9));
}

void fillRow(std::vector<uint8_t>& row, uint64_t index)
{
    for (size_t i = 0; i < row.size(); ++i) row[i] = byteOf(index, i);
}

bool rowIs(const uint8_t* row, size_t bytes, uint64_t index)
{
    for (size_t i = 0; i < bytes; ++i)
        if (row[i] != byteOf(index, i)) return false;
    return true;
}

TEST_F(RowSpoolTest, EveryRowComesBackInEitherOrder)
{
    struct Case {
        size_t rowBytes;
        uint64_t rows;
    };
    // The spool writes and reads 4 MiB at a time: many rows a chunk, three
    // rows and a remainder, rows larger than a chunk, rows of no bytes.
    const Case cases[] = {{1000, 9000}, {(size_t(1) << 20) + 3, 10}, {size_t(5) << 20, 3}, {0, 5}};
    for (const Case& c : cases) {
        for (const bool backward : {true, false}) {
            SCOPED_TRACE(std::to_string(c.rowBytes) + "-byte rows, " +
                         (backward ? "backward" : "forward"));
            RowSpool spool;
            std::string problem;
            ASSERT_TRUE(spool.create(dir_, "test", c.rowBytes, problem)) << problem;
            EXPECT_EQ(filesInFolder(), 0u) << "the spool's file is removed once made";
            std::vector<uint8_t> row(c.rowBytes);
            for (uint64_t r = 0; r < c.rows; ++r) {
                fillRow(row, r);
                ASSERT_TRUE(spool.append(row.data(), problem)) << problem;
            }
            EXPECT_EQ(spool.rows(), c.rows);
            std::vector<uint64_t> order;
            uint64_t wrong = 0, heldTooMuch = 0;
            const auto take = [&](const uint8_t* bytes, uint64_t index) {
                order.push_back(index);
                if (!rowIs(bytes, c.rowBytes, index)) ++wrong;
                // Read last first, the rows handed back leave the disk: the
                // file holds the rows not yet handed back and one chunk more.
                if (backward && spool.bytesHeld() > index * c.rowBytes + kChunkBytes) ++heldTooMuch;
                return true;
            };
            ASSERT_TRUE(backward ? spool.readBackward(take, problem)
                                 : spool.readForward(take, problem))
                << problem;
            std::vector<uint64_t> want;
            for (uint64_t r = 0; r < c.rows; ++r) want.push_back(backward ? c.rows - 1 - r : r);
            EXPECT_EQ(order, want);
            EXPECT_EQ(wrong, 0u) << "rows that differ from those appended";
            EXPECT_EQ(heldTooMuch, 0u) << "rows kept on disk after they were handed back";
        }
    }
}

TEST_F(RowSpoolTest, ARowFunctionStopsItEarly)
{
    for (const bool backward : {true, false}) {
        RowSpool spool;
        std::string problem;
        ASSERT_TRUE(spool.create(dir_, "test", 100, problem)) << problem;
        std::vector<uint8_t> row(100);
        for (uint64_t r = 0; r < 50; ++r) {
            fillRow(row, r);
            ASSERT_TRUE(spool.append(row.data(), problem)) << problem;
        }
        std::vector<uint64_t> seen;
        const auto take = [&](const uint8_t*, uint64_t index) {
            seen.push_back(index);
            return seen.size() < 3;
        };
        EXPECT_TRUE(backward ? spool.readBackward(take, problem) : spool.readForward(take, problem))
            << "a stop is not a failure of the spool";
        EXPECT_EQ(seen, backward ? (std::vector<uint64_t>{49, 48, 47})
                                 : (std::vector<uint64_t>{0, 1, 2}));
    }
}

TEST_F(RowSpoolTest, AFolderThatTakesNoFileIsAProblemInWords)
{
    const std::string missing = dir_ + "/missing";
    const std::string file = dir_ + "/file";
    FILE* made = std::fopen(file.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    struct Case {
        std::string folder;
        int error;
    };
    for (const Case& c : {Case{missing, ENOENT}, Case{file, ENOTDIR}}) {
        RowSpool spool;
        std::string problem;
        EXPECT_FALSE(spool.create(c.folder, "test", 10, problem));
        EXPECT_EQ(problem, "cannot create a spool file in " + c.folder + " (" +
                               std::strerror(c.error) + ")");
    }
}

// A disk that stops taking bytes (here a file-size limit, in a child of its
// own) fails the append that fills the buffer, or the read that writes its rest.
TEST_F(RowSpoolTest, ADiskThatRefusesTheRowsIsAProblemInWords)
{
    for (const bool whileAppending : {true, false}) {
        SCOPED_TRACE(whileAppending ? "while appending" : "before reading back");
        const auto spoolUnderALimit = [&] {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            RowSpool spool;
            std::string problem;
            if (!spool.create(dir_, "test", 4096, problem)) _exit(1);
            const std::vector<uint8_t> row(4096, 1);
            // 8 MiB of rows fill the 4 MiB buffer once; 2 MiB never do.
            const int rows = whileAppending ? 2048 : 512;
            bool appended = true;
            for (int r = 0; r < rows && appended; ++r) appended = spool.append(row.data(), problem);
            if (appended == whileAppending) _exit(2);
            if (!whileAppending &&
                spool.readBackward([](const uint8_t*, uint64_t) { return true; }, problem))
                _exit(3);
            std::fprintf(stderr, "%s\n", problem.c_str());
            _exit(0);
        };
        EXPECT_EXIT(spoolUnderALimit(), ::testing::ExitedWithCode(0),
                    "cannot write the spool file in " + dir_ + " \\(File too large\\)");
    }
}

}  // namespace
