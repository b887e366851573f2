// Every TGA file of the shared corpus (real files from other projects' test
// suites, read in place) through fltInfo and fltLoad with the kernel double:
// a status from the tables, nothing leaked, every file closed, every
// delivered row equal to what a plain independent reading of the file gives,
// and each file's outcome as tests/golden/corpus.tsv records it, so that a
// change in any file's outcome shows in review as one changed line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FltHost.h"
#include "HostDouble.h"
#include "KernelDouble.h"
#include "ReferenceTga.h"

namespace {

// The walk goes into subfolders and keeps regular files only. A missing corpus directory gives an
// empty list instead of an exception, which the test turns into a skip.
std::vector<std::filesystem::path> corpusFiles()
{
    std::vector<std::filesystem::path> files;
    const std::filesystem::path root(TGA_CORPUS_DIR);
    if (!std::filesystem::is_directory(root)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string ext = entry.path().extension().string();
        // The extension is lowered before it is compared, so "A.TGA" and "a.tga" are both taken.
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext == ".tga" || ext == ".icb" || ext == ".vda" || ext == ".vst")
            files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting keeps the rows of a newly written table
    // in a stable order.
    std::sort(files.begin(), files.end());
    return files;
}

// Binary mode and stream buffer iterators keep every byte, whitespace and line ends included. A
// file that cannot be opened reads as empty, with no error raised here.
std::vector<uint8_t> readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// FNV-1a over the bytes of every delivered row, in order.
uint64_t hashRows(const std::vector<tgatest::DeliveredRow>& rows)
{
    // With no rows the hash stays at this start value. Row boundaries do not enter it: rows
    // {1,2},{3} and {1},{2,3} hash alike, which is why the table also carries the row count.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const auto& row : rows) {
        for (const uint8_t byte : row.bytes) hash = (hash ^ byte) * 0x100000001b3ull;
    }
    return hash;
}

// The fields and their order must match the heading line that starts the table in the test below,
// and the checked-in file, because lines are compared as whole strings.
std::string tableLine(const std::string& file, FltStatus info, FltStatus load,
                      const std::vector<tgatest::DeliveredRow>& rows)
{
    // Sixteen hex digits for 64 bits, plus the terminator.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016" PRIx64, hashRows(rows));
    return file + "\t" + std::to_string(info) + "\t" + std::to_string(load) + "\t" +
           std::to_string(rows.size()) + "\t" + hash;
}

// A missing file gives no lines, so a lost golden table shows up as every line being new.
std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Corpus, EveryFileLoadsSafelyAndExactly)
{
    const auto files = corpusFiles();
    if (files.empty()) GTEST_SKIP() << "no shared corpus at " << TGA_CORPUS_DIR;
    // Information has the shorter list: a header that cannot be read in full is FLT_FAILURE there,
    // so FLT_ERR_READ from fltInfo counts as an error.
    const std::vector<FltStatus> infoStatuses = {FLT_SUCCESS, FLT_FAILURE, FLT_ERR_FORMAT};
    const std::vector<FltStatus> loadStatuses = {FLT_SUCCESS, FLT_FAILURE, FLT_ERR_NO_MEMORY,
                                                 FLT_ERR_READ, FLT_ERR_FORMAT};
    int loaded = 0, refused = 0, damaged = 0;
    std::vector<std::string> table{"file\tinfo\tload\trows\trows hash"};
    for (const auto& path : files) {
        const std::vector<uint8_t> bytes = readAll(path);
        const std::string name = path.string();
        // Starting afresh for each file ties the problems collected at the end of the pass to that
        // file alone.
        kd::reset();
        kd::addFile(name, bytes);

        FltFileInfo info{};
        FltInfoRequest infoRequest{};
        infoRequest.fileHandle = kd::openHostFile(name);
        infoRequest.fileInfo = &info;
        const FltStatus infoStatus = fltInfo(&infoRequest);
        EXPECT_NE(std::find(infoStatuses.begin(), infoStatuses.end(), infoStatus),
                  infoStatuses.end())
            << name;
        // fltInfo works on a handle that the host opened, so the host closes it here; the load
        // below is given the file's name instead.
        kd::closeHostFile(infoRequest.fileHandle);

        // The reference decodes the same bytes without the filter. Its height and row size also
        // set up the sink, so they have to be known before fltLoad runs.
        const tgatest::ReferenceImage ref = tgatest::referenceDecode(bytes);
        tgatest::LoadSetup setup;
        tgatest::prepareLoad(setup, name.c_str(), 32, 1 << 16, 0, ref.height);
        setup.sink.rowBytes = size_t(ref.width) * ref.bytesPerPixel;
        const FltStatus status = fltLoad(&setup.request);
        EXPECT_NE(std::find(loadStatuses.begin(), loadStatuses.end(), status), loadStatuses.end())
            << name << ": " << status;
        const auto& rows = setup.sink.rows;
        // A read error after some rows counts as damaged; the same error with no rows counts as
        // refused, like the other failures. Only a full success must deliver every row.
        if (status == FLT_SUCCESS) {
            ++loaded;
            EXPECT_EQ(int(rows.size()), ref.height) << name;
        } else if (status == FLT_ERR_READ && !rows.empty()) {
            ++damaged;
        } else {
            ++refused;
        }
        // This has to stop the test, because the loop below indexes the reference rows by the
        // number of delivered rows.
        ASSERT_LE(rows.size(), ref.rows.size()) << name;
        for (size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(rows[r].bytes, ref.rows[r]) << name << " row " << r;
            // One differing row is enough to report; the rest of a badly decoded image would only
            // flood the output.
            if (rows[r].bytes != ref.rows[r]) break;
        }
        const auto problems = kd::problemsAtEnd();
        EXPECT_TRUE(problems.empty()) << name << ": " << (problems.empty() ? "" : problems.front());
        // Relative paths with forward slashes keep the table independent of where the corpus lies
        // and of the platform's separator.
        const std::string relative =
            std::filesystem::relative(path, TGA_CORPUS_DIR).generic_string();
        table.push_back(tableLine(relative, infoStatus, status, rows));
    }
    std::printf(
        "corpus: %zu files, %d loaded whole, %d damaged (rows up to the damage), %d refused\n",
        files.size(), loaded, damaged, refused);

    // Every line that differs from the checked-in table, both ways; the whole
    // new table goes beside the test for review.
    const std::vector<std::string> golden = readLines(TGA_GOLDEN_CORPUS);
    // Lines are looked up by content, not by position, so a changed outcome gives one "-" line
    // with the old values and one "+" line with the new, while a mere change of order gives none.
    std::ostringstream differences;
    for (const std::string& line : golden) {
        if (std::find(table.begin(), table.end(), line) == table.end())
            differences << "- " << line << "\n";
    }
    for (const std::string& line : table) {
        if (std::find(golden.begin(), golden.end(), line) == golden.end())
            differences << "+ " << line << "\n";
    }
    if (!differences.str().empty()) {
        std::ofstream out("corpus.tsv");
        for (const std::string& line : table) out << line << "\n";
        ADD_FAILURE() << "outcomes differ from " << TGA_GOLDEN_CORPUS << " (the new table is "
                      << std::filesystem::absolute("corpus.tsv") << "):\n"
                      << differences.str();
    }
}

}  // namespace
