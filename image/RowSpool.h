// A spool of rows on disk, for rows that arrive in the opposite order to the
// one they are needed in (a run-length file stored bottom first, decoded to a
// PNG that wants its top row first; a PNG read top first, saved bottom first).
// Rows are appended in the order they come and handed back last first. The
// file is removed from its folder the moment it is created, so that no way
// out of the process, a crash or kill -9 included, leaves it behind; it holds the
// rows once on disk and a few megabytes in memory. (On Windows the file
// deletes itself when its handle closes.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class RowSpool {
public:
    RowSpool() = default;
    ~RowSpool();
    RowSpool(const RowSpool&) = delete;
    RowSpool& operator=(const RowSpool&) = delete;

    // Creates the spool in folder (beside the output, so that its rows go to
    // the disk the output goes to, not to a memory-backed /tmp); rows of
    // rowBytes bytes each. nameHint starts the file's name.
    bool create(const std::string& folder, const std::string& nameHint, size_t rowBytes,
                std::string& problem);
    bool append(const uint8_t* row, std::string& problem);
    uint64_t rows() const { return rows_; }
    // The bytes the spool's file holds on disk now.
    uint64_t bytesHeld() const;
    // Hands every row back, the last appended first: row(bytes, index) with
    // index counted from the first appended. A false from row stops it; the
    // result is false only when the spool itself fails. The spool is cut
    // behind the reading (rows handed back are gone from it), so it is read
    // backward once.
    bool readBackward(const std::function<bool(const uint8_t*, uint64_t)>& row,
                      std::string& problem);
    // The same, the first appended first.
    bool readForward(const std::function<bool(const uint8_t*, uint64_t)>& row,
                     std::string& problem);

private:
    bool flush(std::string& problem);
    bool readBack(bool backward, const std::function<bool(const uint8_t*, uint64_t)>& row,
                  std::string& problem);

    int fd_ = -1;
    std::string folder_;
    size_t rowBytes_ = 0;
    uint64_t rows_ = 0;
    std::vector<uint8_t> buffer_;  // rows not yet written
};
