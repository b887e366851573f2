/*
 * Holds picture rows in a temporary file so that they can be handed back last row first without
 * keeping the picture in memory. create has to succeed first; append then gathers rows in a buffer
 * that flush empties into the file, and readBackward flushes the rest and reads the file in blocks
 * from its end. spoolFolderFor chooses a folder to go with an output path.
 */
#include "RowSpool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSpoolBufferBytes = size_t(4) << 20;

std::string systemError() { return std::strerror(errno); }

}  // namespace

RowSpool::~RowSpool() {
    if (fd_ >= 0) close(fd_);
}

bool RowSpool::create(const std::string& folder, const std::string& nameHint, size_t rowBytes,
                      std::string& problem) {
    folder_ = folder;
    rowBytes_ = rowBytes;
    std::string pattern = folder + "/." + nameHint + ".tgatool-spool-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    if (fd_ < 0) {
        problem = "cannot create a spool file in " + folder + " (" + systemError() + ")";
        return false;
    }
    // The file loses its name at once, so nothing is left behind however the program ends; the
    // descriptor keeps the data reachable until it is closed.
    unlink(name.data());
    // The capacity reserved here is the limit append checks against. It holds at least one row, so
    // after a flush the next row fits without the buffer growing.
    buffer_.reserve(rowBytes > kSpoolBufferBytes ? rowBytes : kSpoolBufferBytes);
    return true;
}

bool RowSpool::flush(std::string& problem) {
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t wrote = write(fd_, buffer_.data() + done, buffer_.size() - done);
        // Interrupted before writing anything, so the same bytes are tried again.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            problem = "cannot write the spool file in " + folder_ + " (" +
                      (wrote < 0 ? systemError() : std::string("disk full?")) + ")";
            return false;
        }
        done += size_t(wrote);
    }
    // clear keeps the capacity, which append relies on.
    buffer_.clear();
    return true;
}

bool RowSpool::append(const uint8_t* row, std::string& problem) {
    if (buffer_.size() + rowBytes_ > buffer_.capacity() && !flush(problem)) return false;
    buffer_.insert(buffer_.end(), row, row + rowBytes_);
    ++rows_;
    return true;
}

bool RowSpool::readBackward(const std::function<bool(const uint8_t*, uint64_t)>& row,
                            std::string& problem) {
    // Rows still in the buffer are not in the file yet, and pread below would miss them.
    if (!flush(problem)) return false;
    // Whole rows per block, at least one: rows of 12000 bytes go 349 at a time. Rows of zero bytes
    // would divide by zero, so they all form one block.
    const uint64_t chunkRows = rowBytes_ == 0 ? (rows_ > 0 ? rows_ : 1)
                                              : std::max<uint64_t>(1, kSpoolBufferBytes / rowBytes_);
    // A short picture gets a block of only its own size; the extra byte keeps the vector from
    // being empty when rows have no bytes.
    std::vector<uint8_t> chunk(size_t(std::min(chunkRows, std::max<uint64_t>(rows_, 1)) * rowBytes_) + 1);
    for (uint64_t end = rows_; end > 0;) {
        // With 10 rows and 4 to a block, the blocks are rows 6 to 9, 2 to 5 and 0 to 1.
        const uint64_t begin = end > chunkRows ? end - chunkRows : 0;
        const size_t bytes = size_t((end - begin) * rowBytes_);
        size_t done = 0;
        while (done < bytes) {
            ssize_t got = pread(fd_, chunk.data() + done, bytes - done, off_t(begin * rowBytes_ + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                problem = "cannot read the spool file back (" +
                          (got < 0 ? systemError() : std::string("it is shorter than written")) + ")";
                return false;
            }
            done += size_t(got);
        }
        // Rows inside a block are stored forward and so are visited from the end. A callback that
        // returns false stops the reading early, which still counts as success.
        for (uint64_t r = end; r > begin; --r)
            if (!row(chunk.data() + size_t((r - 1 - begin) * rowBytes_), r - 1)) return true;
        end = begin;
    }
    return true;
}

std::string spoolFolderFor(const std::string& path) {
    // With "-" there is no output folder to use, so the temporary folder serves.
    if (path == "-") {
        const char* temporary = std::getenv("TMPDIR");
        return temporary && *temporary ? temporary : "/tmp";
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a.tga" gives "/", since cutting at the slash would leave an empty name; "out/a.tga" gives
    // "out".
    return slash == 0 ? "/" : path.substr(0, slash);
}
