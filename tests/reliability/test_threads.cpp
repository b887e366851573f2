// The shipped filter on several threads at once, loaded at run time as a host
// loads it and working through the real kernel layer on files in a scratch
// folder: every thread saves and loads files of its own and loads files that
// all threads share, and every result is checked. Under ThreadSanitizer (the
// tsan preset) any race in the filter or the kernel layer fails the test.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "FltHost.h"
#include "HostDouble.h"
#include "ReferenceTga.h"
#include "TgaBuilder.h"

using tgatest::Bytes;

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 8;
// Also the stride of the case number in oneRound. 24 is a multiple of both 8 (depth with format)
// and 3 (view), so one thread's rounds meet every mix of depth, format and view at least once.
constexpr int kRounds = 24;

// Both pointers stay null when the library cannot be opened, and a pointer is null when its symbol
// is not found.
struct Filter {
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
};

const Filter& filter()
{
    // Static initialisation runs once even when several threads arrive together. The handle is
    // never closed, so the two pointers stay valid until the process ends.
    static const Filter f = [] {
        Filter found;
        void* library = dlopen(TGAFILTER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return found;
        found.load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
        found.save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
        return found;
    }();
    return f;
}

fs::path scratch()
{
    static const fs::path dir = [] {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Clearing it first drops leftovers from an earlier process that had the same id.
        const fs::path d =
            fs::temp_directory_path() / ("tgafilter-threads-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

Bytes readFile(const fs::path& path)
{
    // A file that cannot be opened gives empty bytes rather than an error, so a missing file shows
    // up as a failed comparison in the caller.
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes)
{
    // The stream is a temporary that flushes and closes at the end of this statement, so the whole
    // file is on disk before anyone loads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Files that every thread loads: each kind of file, with their rows as the
// reference reader finds them.
struct SharedFile {
    std::string path;
    tgatest::ReferenceImage reference;
    // Bits per pixel in the file, not the depth asked for when loading; it gives the length of the
    // rows to compare.
    int32_t depth = 0;
};

// Runs on the main thread before any worker starts. Afterwards the files and the vector are only
// read, so the workers need no lock.
std::vector<SharedFile> sharedFiles()
{
    struct Kind {
        uint8_t type, depth;
        uint16_t width, height;
        uint8_t descriptor;
    };
    // The descriptor 0x20 makes a top-left file and 0 a bottom-left one; types above 8 are packed
    // as run-length below.
    const Kind kinds[] = {{2, 24, 301, 40, 0},     {2, 32, 64, 64, 0x20}, {10, 24, 301, 40, 0},
                          {10, 16, 129, 70, 0x20}, {11, 8, 500, 30, 0},   {3, 16, 77, 20, 0}};
    std::vector<SharedFile> files;
    for (const Kind& k : kinds) {
        tgatest::HeaderFields f;
        f.imageType = k.type;
        f.pixelDepth = k.depth;
        f.width = k.width;
        f.height = k.height;
        f.imageDescriptor = k.descriptor;
        const int bytesPerPixel = k.depth / 8;
        const Bytes pixels =
            tgatest::patternPixels(size_t(k.width) * k.height, bytesPerPixel, k.type, true);
        const Bytes file = tgatest::tgaFile(
            f, {}, k.type > 8 ? tgatest::rlePack(pixels, bytesPerPixel, k.width, true) : pixels);
        SharedFile shared;
        shared.path = (scratch() / ("shared-" + std::to_string(files.size()) + ".tga")).string();
        writeFile(shared.path, file);
        shared.reference = tgatest::referenceDecode(file);
        shared.depth = k.depth;
        files.push_back(std::move(shared));
    }
    return files;
}

// Saves one picture, loads it back, and checks both; then loads a shared
// file over part of its rows. Adds a line to `failures` for anything wrong.
void oneRound(int thread, int round, const std::vector<SharedFile>& shared,
              std::vector<std::string>& failures)
{
    // Unique to each thread and round, from 0 to 191, and every choice below derives from it, so a
    // failure can be repeated from its message. Thread 1 round 5 gives n = 29: 16 bits,
    // run-length, 174 × 13, top-left view.
    const int n = thread * kRounds + round;
    const std::string at =
        "thread " + std::to_string(thread) + " round " + std::to_string(round) + ": ";
    const int32_t depth = 8 * (1 + n % 4);
    // Flips every four numbers while the depth changes with each one, so eight numbers in a row
    // cover all pairs of depth and format.
    const int32_t format = n / 4 % 2 ? TGA_FORMAT_RLE : TGA_FORMAT_RAW;
    const int32_t width = 1 + n * 37 % 300;
    const int32_t height = 1 + n % 17;
    const int32_t view = n % 3 == 0 ? FLT_VIEW_BOTTOM_LEFT : FLT_VIEW_TOP_LEFT;
    const size_t rowBytes = size_t(width) * size_t(depth / 8);
    const std::string path =
        (scratch() / ("t" + std::to_string(thread) + "-" + std::to_string(round) + ".tga"))
            .string();

    tgatest::SaveHost host;
    host.pixels =
        tgatest::patternPixels(size_t(width) * height, depth / 8, uint32_t(n), n % 2 == 0);
    host.paletteBlock = tgatest::patternPixels(8 + 1024, 1, uint32_t(n) + 1, false);
    FltSaveRequest save{};
    tgatest::prepareSave(host, save, path.c_str(), width, height, depth, format, view);
    const FltStatus saved = filter().save(&save);
    // Success alone is not enough: the host must also have been asked to release exactly once.
    // Without a good save there is nothing to load back, so the round ends.
    if (saved != FLT_SUCCESS || host.releaseCalls != 1) {
        failures.push_back(at + "save gave " + std::to_string(saved));
        return;
    }
    // Row i of the file is the picture's bottom row first.
    auto pictureRow = [&](int32_t fileRow) {
        // A top-left view holds its rows in the opposite order to the file: with 13 rows, file row
        // 0 is picture row 12.
        const int32_t row = view == FLT_VIEW_BOTTOM_LEFT ? fileRow : height - 1 - fileRow;
        return Bytes(host.pixels.begin() + long(size_t(row) * rowBytes),
                     host.pixels.begin() + long(size_t(row + 1) * rowBytes));
    };
    // Decoding the saved file with the reference reader as well catches a mistake that the
    // filter's save and load would cancel out between them.
    const tgatest::ReferenceImage written = tgatest::referenceDecode(readFile(path));
    tgatest::LoadSetup load;
    tgatest::prepareLoad(load, path.c_str(), depth, 1 + n % 5000, 0, height);
    // Rows are compared as whole vectors, so the sink must record exactly the pixel bytes of a
    // row.
    load.sink.rowBytes = rowBytes;
    const FltStatus loaded = filter().load(&load.request);
    // Both row counts are checked before the loop below indexes by height.
    if (loaded != FLT_SUCCESS || load.sink.rows.size() != size_t(height) ||
        written.rows.size() != size_t(height)) {
        failures.push_back(at + "load back gave " + std::to_string(loaded));
        return;
    }
    for (int32_t r = 0; r < height; ++r) {
        if (load.sink.rows[size_t(r)].bytes != pictureRow(r) ||
            written.rows[size_t(r)] != pictureRow(r))
            failures.push_back(at + "row " + std::to_string(r) + " came back different");
    }

    const SharedFile& file = shared[size_t(n) % shared.size()];
    const int32_t fileHeight = file.reference.height;
    const int32_t first = n % fileHeight;
    // first is below fileHeight, so the divisor is at least 1 and first + count never passes the
    // end. For n = 29 the file has 20 rows, giving first 9 and count 8.
    const int32_t count = 1 + n % (fileHeight - first);
    tgatest::LoadSetup part;
    tgatest::prepareLoad(part, file.path.c_str(), 32, 64 + n, first, count);
    // The request asks for 32 bits, but the rows are compared in the file's own depth, as the
    // reference holds them.
    part.sink.rowBytes = size_t(file.reference.width) * size_t(file.depth / 8);
    const FltStatus partStatus = filter().load(&part.request);
    // Uncompressed files deliver the range (bottom-left: counted from the
    // bottom), run-length files every row.
    int32_t startRow = 0, rows = fileHeight;
    if (!file.reference.runLength) {
        const bool topLeft =
            (tgatest::parseHeader(readFile(file.path)).imageDescriptor & 0x30) == 0x20;
        // With 20 rows, first 9 and count 8, a bottom-left file starts at stored row 20 - 17 = 3
        // and delivers rows 3 to 10.
        startRow = topLeft ? first : fileHeight - (first + count);
        rows = count;
    }
    if (partStatus != FLT_SUCCESS || part.sink.rows.size() != size_t(rows)) {
        failures.push_back(at + "shared load gave " + std::to_string(partStatus));
        return;
    }
    for (int32_t i = 0; i < rows; ++i) {
        if (part.sink.rows[size_t(i)].bytes != file.reference.rows[size_t(startRow + i)])
            failures.push_back(at + "shared row " + std::to_string(startRow + i) + " differs");
    }
}

TEST(Threads, ManyLoadsAndSavesAtOnceThroughTheShippedLibrary)
{
    // This first call also loads the library on the main thread, before any worker needs it.
    ASSERT_NE(filter().load, nullptr) << dlerror();
    const std::vector<SharedFile> shared = sharedFiles();
    // Sized in full beforehand and never resized, so each thread can append to its own list
    // without a lock.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs; the rest is
        // captured by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) oneRound(t, r, shared, failures[size_t(t)]);
        });
    }
    // The lists may be read only after every thread has finished.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(failures[size_t(t)].empty())
            << failures[size_t(t)].size()
            << " failures, the first: " << failures[size_t(t)].front();
    }
}

#ifdef TGATOOL_PATH
// Returns the command's exit code, or -1 if it did not exit normally. Each call overwrites the
// same log, so calls must not overlap.
int run(const std::string& command, std::string* output = nullptr)
{
    const fs::path log = scratch() / "tool.log";
    const int status = std::system((command + " >" + log.string() + " 2>&1").c_str());
    if (output != nullptr) {
        const Bytes bytes = readFile(log);
        output->assign(bytes.begin(), bytes.end());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reference host's parallel workers give exactly what one worker gives,
// and report exactly the damaged files.
TEST(Threads, ToolWorkersGiveWhatOneWorkerGives)
{
    const fs::path dir = scratch() / "tool";
    fs::create_directories(dir / "many");
    fs::create_directories(dir / "one");
    std::string files, damaged;
    for (int i = 0; i < 48; ++i) {
        tgatest::HeaderFields f;
        // Odd files are run-length and even ones raw. The damaged ones, 7, 15 and so on to 47, are
        // all odd, so every cut falls in run-length data.
        f.imageType = i % 2 ? 10 : 2;
        f.pixelDepth = i % 3 ? 24 : 32;
        f.width = uint16_t(1 + i * 13 % 200);
        f.height = uint16_t(1 + i % 23);
        const int bytesPerPixel = f.pixelDepth / 8;
        const Bytes pixels =
            tgatest::patternPixels(size_t(f.width) * f.height, bytesPerPixel, uint32_t(i), true);
        Bytes file = tgatest::tgaFile(
            f, {},
            f.imageType > 8 ? tgatest::rlePack(pixels, bytesPerPixel, f.width, true) : pixels);
        const fs::path path = dir / ("in" + std::to_string(i) + ".tga");
        if (i % 8 == 7) {
            file.resize(file.size() - 2);  // cut inside the last row
            damaged += " " + path.string();
        } else {
            // Whole and damaged files are listed apart: decoding gets only whole ones and must
            // exit with 0, while verifying gets both.
            files += " " + path.string();
        }
        writeFile(path, file);
    }
    const std::string tool = std::string(TGATOOL_PATH) + " --filter " + TGAFILTER_PATH;
    ASSERT_EQ(run(tool + " decode --quiet -j 8 -o " + (dir / "many").string() + files), 0);
    ASSERT_EQ(run(tool + " decode --quiet -j 1 -o " + (dir / "one").string() + files), 0);
    int compared = 0;
    for (const auto& entry : fs::directory_iterator(dir / "one")) {
        // An output that the eight workers did not write reads as empty and so differs from its
        // counterpart.
        EXPECT_EQ(readFile(entry.path()), readFile(dir / "many" / entry.path().filename()))
            << entry.path().filename();
        ++compared;
    }
    // 48 files less the 6 damaged ones. The count also keeps an empty folder from passing as
    // equal.
    EXPECT_EQ(compared, 42);

    std::string report;
    EXPECT_EQ(run(tool + " verify --quiet -j 8" + files + damaged, &report), 1) << report;
    for (int i = 7; i < 48; i += 8) {
        EXPECT_NE(report.find("in" + std::to_string(i) + ".tga"), std::string::npos)
            << "in" << i << ".tga not reported:\n"
            << report;
    }
    // An intact file must not be named. The search cannot hit in10.tga or in40.tga by accident,
    // since there another digit follows "in".
    EXPECT_EQ(report.find("in0.tga"), std::string::npos) << report;
}
#endif

}  // namespace
