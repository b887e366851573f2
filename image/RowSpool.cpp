#include "RowSpool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform.h"

namespace {

constexpr size_t kSpoolBufferBytes = size_t(4) << 20;

std::string systemError()
{
    return std::strerror(errno);
}

}  // namespace

RowSpool::~RowSpool()
{
    if (fd_ >= 0) platform::closeDescriptor(fd_);
}

bool RowSpool::create(const std::string& folder, const std::string& nameHint, size_t rowBytes,
                      std::string& problem)
{
    folder_ = folder;
    rowBytes_ = rowBytes;
    int error = 0;
    fd_ = platform::createScratch(folder + "/." + nameHint + ".tgaimage-spool-XXXXXX", error);
    if (fd_ < 0) {
        problem = "cannot create a spool file in " + folder + " (" + std::strerror(error) + ")";
        return false;
    }
    buffer_.reserve(rowBytes > kSpoolBufferBytes ? rowBytes : kSpoolBufferBytes);
    return true;
}

uint64_t RowSpool::bytesHeld() const
{
    platform::PathInfo info;
    int error = 0;
    return fd_ >= 0 && platform::lookAtDescriptor(fd_, info, error) ? info.size : 0;
}

bool RowSpool::flush(std::string& problem)
{
    if (const int error = platform::writeAll(fd_, buffer_.data(), buffer_.size())) {
        problem = "cannot write the spool file in " + folder_ + " (" + std::strerror(error) + ")";
        return false;
    }
    buffer_.clear();
    return true;
}

bool RowSpool::append(const uint8_t* row, std::string& problem)
{
    if (buffer_.size() + rowBytes_ > buffer_.capacity() && !flush(problem)) return false;
    buffer_.insert(buffer_.end(), row, row + rowBytes_);
    ++rows_;
    return true;
}

bool RowSpool::readBackward(const std::function<bool(const uint8_t*, uint64_t)>& row,
                            std::string& problem)
{
    return readBack(true, row, problem);
}

bool RowSpool::readForward(const std::function<bool(const uint8_t*, uint64_t)>& row,
                           std::string& problem)
{
    return readBack(false, row, problem);
}

bool RowSpool::readBack(bool backward, const std::function<bool(const uint8_t*, uint64_t)>& row,
                        std::string& problem)
{
    if (!flush(problem)) return false;
    // Writing is over: its block goes before the reading block comes.
    std::vector<uint8_t>().swap(buffer_);
    const uint64_t chunkRows = rowBytes_ == 0
                                   ? (rows_ > 0 ? rows_ : 1)
                                   : std::max<uint64_t>(1, kSpoolBufferBytes / rowBytes_);
    std::vector<uint8_t> chunk(
        size_t(std::min(chunkRows, std::max<uint64_t>(rows_, 1)) * rowBytes_) + 1);
    for (uint64_t done = 0; done < rows_;) {
        const uint64_t count = std::min(chunkRows, rows_ - done);
        const uint64_t begin = backward ? rows_ - done - count : done;
        errno = 0;
        if (!platform::readAt(fd_, begin * rowBytes_, chunk.data(), size_t(count * rowBytes_))) {
            problem = "cannot read the spool file back (" +
                      (errno != 0 ? systemError() : std::string("it is shorter than written")) +
                      ")";
            return false;
        }
        // Read last first, the spool is done with what lies past begin: cut
        // off, those pages go back to the system at once, and the output being
        // written meanwhile takes them (pages just freed are much cheaper to
        // take than new ones), so the picture is in memory and on disk once,
        // not twice. A cut that fails only keeps them longer.
        if (backward) (void)platform::shortenDescriptor(fd_, begin * rowBytes_);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t r = backward ? begin + count - 1 - i : begin + i;
            if (!row(chunk.data() + size_t((r - begin) * rowBytes_), r)) return true;
        }
        done += count;
    }
    return true;
}
