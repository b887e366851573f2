// Handles of the shipped library on several threads at once: each thread
// opens files that every thread shares (the same bytes in memory, the same
// file by name), reads them in both row orders (so that strips and spools
// run side by side), writes what it read through a writer of its own, and
// converts to a file of its own; every result is checked against one read
// made before the threads start. Under ThreadSanitizer (the tsan preset,
// label threads) a race anywhere beneath the API fails the test.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ApiFiles.h"
#include "TgaFiles.h"
#include "tgaimage.h"

namespace {

using namespace apifiles;
namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kRounds = 6;

struct Shared {
    std::string path;
    Bytes bytes;
    std::vector<Bytes> rgba;  // top row first, as read before the threads start
};

std::vector<Bytes> rgbaOf(tgaimage_file* file, tgaimage_order order)
{
    const Rows rows = readRows(file, readOptions(TGAIMAGE_LAYOUT_RGBA8, order));
    if (rows.status != TGAIMAGE_OK) return {};
    return order == TGAIMAGE_ORDER_BOTTOM_FIRST
               ? std::vector<Bytes>(rows.rows.rbegin(), rows.rows.rend())
               : rows.rows;
}

// One round of one thread on one file; the number of results that differ.
int round(const Shared& s, const std::string& own)
{
    int wrong = 0;
    tgaimage_file* byMemory = nullptr;
    tgaimage_file* byPath = nullptr;
    if (tgaimage_open_memory(s.bytes.data(), s.bytes.size(), nullptr, &byMemory, nullptr) ||
        tgaimage_open_path(s.path.c_str(), nullptr, &byPath, nullptr))
        return 100;
    for (tgaimage_file* file : {byMemory, byPath}) {
        wrong += rgbaOf(file, TGAIMAGE_ORDER_TOP_FIRST) != s.rgba;
        wrong += rgbaOf(file, TGAIMAGE_ORDER_BOTTOM_FIRST) != s.rgba;
    }
    // Written back at 32 bits, run-length, top row first (through a spool).
    const uint32_t width = uint32_t(s.rgba[0].size() / 4), height = uint32_t(s.rgba.size());
    tgaimage_write_options o;
    tgaimage_write_options_init(&o);
    o.width = width;
    o.height = height;
    o.depth = 32;
    o.run_length = 1;
    Bytes written;
    tgaimage_writer* writer = nullptr;
    if (tgaimage_writer_open_function(
            [](void* user, const void* data, size_t count) {
                auto* out = static_cast<Bytes*>(user);
                out->insert(out->end(), static_cast<const uint8_t*>(data),
                            static_cast<const uint8_t*>(data) + count);
                return 0;
            },
            &written, &o, &writer, nullptr) != TGAIMAGE_OK)
        return wrong + 100;
    for (const Bytes& row : s.rgba)
        wrong += tgaimage_writer_put_rows(writer, row.data(), 1, row.size(), nullptr) != 0;
    wrong += tgaimage_writer_finish(writer, nullptr, nullptr) != TGAIMAGE_OK;
    tgaimage_writer_close(writer);
    tgaimage_file* back = nullptr;
    if (tgaimage_open_memory(written.data(), written.size(), nullptr, &back, nullptr) == 0)
        wrong += rgbaOf(back, TGAIMAGE_ORDER_TOP_FIRST) != s.rgba;
    else
        ++wrong;
    tgaimage_close(back);
    // Converted to a file of the thread's own, at the depth that keeps it.
    wrong += tgaimage_convert_to_path(byMemory, own.c_str(), nullptr, nullptr, nullptr) != 0;
    tgaimage_file* converted = nullptr;
    if (tgaimage_open_path(own.c_str(), nullptr, &converted, nullptr) == 0)
        wrong += rgbaOf(converted, TGAIMAGE_ORDER_TOP_FIRST) != s.rgba;
    else
        ++wrong;
    tgaimage_close(converted);
    tgaimage_close(byMemory);
    tgaimage_close(byPath);
    return wrong;
}

TEST(Threads, HandlesOnSeveralThreadsWorkSideBySide)
{
    std::string folder = (fs::temp_directory_path() / "tgaimage-threads-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::vector<Shared> files;
    const uint8_t corners[] = {kTopLeft, kBottomLeft, kTopRight, kBottomRight};
    for (size_t k = 0; k < everyKind().size(); ++k) {
        Shared s;
        s.path = folder + "/in-" + std::to_string(k) + ".tga";
        s.bytes = tgaOf(makePicture(everyKind()[k], 61, 33, uint32_t(k)), corners[k % 4], k % 2);
        toolfiles::spit(s.path, s.bytes);
        tgaimage_file* file = nullptr;
        ASSERT_EQ(tgaimage_open_memory(s.bytes.data(), s.bytes.size(), nullptr, &file, nullptr),
                  TGAIMAGE_OK);
        s.rgba = rgbaOf(file, TGAIMAGE_ORDER_TOP_FIRST);
        tgaimage_close(file);
        ASSERT_EQ(s.rgba.size(), 33u) << everyKind()[k].name;
        files.push_back(std::move(s));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string own = folder + "/out-" + std::to_string(t) + ".tga";
            for (int r = 0; r < kRounds; ++r)
                wrong += round(files[size_t(t + r * kThreads) % files.size()], own);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << "results that differ from the one read before the threads";
    // No spool is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              long(files.size() + kThreads));
    fs::remove_all(folder);
}

}  // namespace
