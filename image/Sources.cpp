/*
 * Serves the filter's input and output through kernel streams, so it opens a stream name rather
 * than a file. An open call on a source or sink sets up its descriptor, memory or function, then
 * attach registers a stream whose context is the object itself. Reads go through readStream to
 * readAt, which can also be called directly. Filter writes go through take, which completes and
 * patches the header, then through append, which buffers for descriptors. A descriptor's output is
 * complete only after a final flush, and the filter binding must outlive both objects, since their
 * destructors use it.
 */
#include "Sources.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "Errors.h"
#include "Platform.h"

namespace {

uint32_t readStream(void* context, uint64_t offset, void* buffer, uint32_t count)
{
    // The kernel never asks past the size, so a short read is a failure.
    return static_cast<const ByteSource*>(context)->readAt(offset, buffer, count) ? count : 0;
}

}  // namespace

// Keeps a root separator, so "/a.tga" gives "/" where cutting before the slash would leave an
// empty string; "out/a.tga" gives "out".
std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of(platform::kPathSeparators);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// --- sources -------------------------------------------------------------------

ByteSource::~ByteSource()
{
    // An empty name means no stream was registered, and then filter_ may still be null. The stream
    // goes before the descriptor it reads from is closed.
    if (name_[0] != 0) filter_->streamRemove(name_);
    if (ownsFd_) platform::closeDescriptor(fd_);
}

// Needs size_ and the descriptor or memory set beforehand: the stream is given the size here, and
// the object's address as its context.
tgaimage_status ByteSource::attach(const FilterBinding& filter, tgaimage_error* error)
{
    filter_ = &filter;
    const KernelStream stream{this, readStream, nullptr, size_};
    if (filter.streamAdd(&stream, name_, sizeof name_) != 0) {
        name_[0] = 0;
        return fail(error, TGAIMAGE_ERR_NO_MEMORY, "out of memory");
    }
    return TGAIMAGE_OK;
}

tgaimage_status ByteSource::openPath(const FilterBinding& filter, const char* path,
                                     tgaimage_error* error)
{
    const platform::PathKind kind = platform::pathKind(path);
    if (kind == platform::PathKind::Folder)
        return fail(error, TGAIMAGE_ERR_OPEN, "cannot be read (it is a folder)");
    if (kind == platform::PathKind::Other)
        return fail(error, TGAIMAGE_ERR_OPEN, "cannot be read (not a regular file)");
    fd_ = platform::openDescriptor(path, O_RDONLY);
    if (fd_ < 0)
        return fail(error, TGAIMAGE_ERR_OPEN,
                    std::string("cannot be read (") + std::strerror(errno) + ")");
    // Set before openDescriptor, so that the destructor closes the file even when a later step
    // fails.
    ownsFd_ = true;
    folder_ = folderOf(path);
    const tgaimage_status status = openDescriptor(filter, fd_, error);
    return status;
}

tgaimage_status ByteSource::openDescriptor(const FilterBinding& filter, int fd,
                                           tgaimage_error* error)
{
    platform::PathInfo info;
    int why = 0;
    // A negative fd skips the lookup and leaves why at 0, so EBADF stands in for the reason.
    if (fd < 0 || !platform::lookAtDescriptor(fd, info, why))
        return fail(error, TGAIMAGE_ERR_OPEN,
                    std::string("cannot be read (") + std::strerror(fd < 0 ? EBADF : why) + ")");
    // Positioned reads need a file that has an offset: a pipe has none.
    if (info.kind != platform::PathInfo::File)
        return fail(error, TGAIMAGE_ERR_OPEN, "cannot be read (not a regular file)");
    fd_ = fd;
    size_ = info.size;
    return attach(filter, error);
}

tgaimage_status ByteSource::openMemory(const FilterBinding& filter, const void* bytes, size_t size,
                                       tgaimage_error* error)
{
    if (bytes == nullptr && size != 0) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no bytes given");
    static const uint8_t kNone = 0;
    // A non-null memory_ is what sends readAt to memory instead of a descriptor, so an empty input
    // given as null points at a static byte. That byte is never read, because size_ is 0.
    memory_ = bytes != nullptr ? static_cast<const uint8_t*>(bytes) : &kNone;
    size_ = size;
    return attach(filter, error);
}

bool ByteSource::readAt(uint64_t offset, void* buffer, size_t count) const
{
    // Compares by subtraction because offset + count could wrap around. With size_ 100 and offset
    // 90, 10 bytes remain and a count of 20 is refused.
    if (offset > size_ || count > size_ - offset) return false;
    if (count == 0) return true;
    if (memory_ != nullptr) {
        std::memcpy(buffer, memory_ + offset, count);
        return true;
    }
    return platform::readAt(fd_, offset, buffer, count);
}

// --- sinks ---------------------------------------------------------------------

ByteSink::~ByteSink()
{
    writeBehind_.reset();  // done with the descriptor before it closes
    if (name_[0] != 0) filter_->streamRemove(name_);
    if (ownsFd_) platform::closeDescriptor(fd_);
}

tgaimage_status ByteSink::attach(const FilterBinding& filter, tgaimage_error* error)
{
    filter_ = &filter;
    const KernelStream stream{this, nullptr, take, 0};
    if (filter.streamAdd(&stream, name_, sizeof name_) != 0) {
        name_[0] = 0;
        return fail(error, TGAIMAGE_ERR_NO_MEMORY, "out of memory");
    }
    return TGAIMAGE_OK;
}

tgaimage_status ByteSink::openPath(const FilterBinding& filter, const char* path,
                                   tgaimage_error* error)
{
    if (platform::pathKind(path) == platform::PathKind::Folder)
        return fail(error, TGAIMAGE_ERR_CREATE, "cannot be created (it is a folder)");
    fd_ = platform::openDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ < 0)
        return fail(error, TGAIMAGE_ERR_CREATE,
                    std::string("cannot be created (") + std::strerror(errno) + ")");
    // Owned from here on, so a failed attach still gets the file closed by the destructor.
    ownsFd_ = true;
    folder_ = folderOf(path);
    // Without threads (WebAssembly) there is no disk to hand bytes to early.
    if (platform::kThreads) writeBehind_ = std::make_unique<WriteBehind>(fd_);
    return attach(filter, error);
}

tgaimage_status ByteSink::openDescriptor(const FilterBinding& filter, int fd, tgaimage_error* error)
{
    if (fd < 0) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no descriptor given");
    fd_ = fd;
    return attach(filter, error);
}

tgaimage_status ByteSink::openFunction(const FilterBinding& filter, tgaimage_write_fn write,
                                       void* user, tgaimage_error* error)
{
    if (write == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no write function given");
    function_ = write;
    user_ = user;
    return attach(filter, error);
}

namespace {

constexpr size_t kSinkBufferBytes = size_t(256) << 10;

}  // namespace

// A function gets each piece at once and nothing is buffered for it. For a descriptor, success may
// only mean that the bytes were copied into the buffer.
bool ByteSink::append(const void* bytes, size_t count)
{
    if (count == 0) return true;
    if (function_ != nullptr) {
        if (function_(user_, bytes, count) != 0) {
            lastError_ = 0;
            return false;
        }
        written_ += count;
        return true;
    }
    // Waiting bytes go out first, which keeps the order. With 200000 bytes waiting, 100000 more
    // would pass 262144, so the buffer is flushed and then holds 100000. A piece of 262144 or more
    // bypasses the buffer, which is empty by then.
    if (buffered_ + count > kSinkBufferBytes && !flush()) return false;
    if (count >= kSinkBufferBytes) {
        if (const int why = platform::writeAll(fd_, bytes, count)) {
            lastError_ = why;
            return false;
        }
        flushed_ += count;
        if (writeBehind_) writeBehind_->written(flushed_);
    } else {
        // Reached from the filter's write callback, which must not throw.
        if (!buffer_) buffer_.reset(new (std::nothrow) uint8_t[kSinkBufferBytes]);
        if (!buffer_) {
            lastError_ = ENOMEM;
            return false;
        }
        std::memcpy(buffer_.get() + buffered_, bytes, count);
        buffered_ += count;
    }
    written_ += count;
    return true;
}

bool ByteSink::flush()
{
    if (buffered_ == 0) return true;
    if (const int why = platform::writeAll(fd_, buffer_.get(), buffered_)) {
        lastError_ = why;
        return false;
    }
    // Write-behind is told of flushed_, not written_, since buffered bytes have not reached the
    // file yet.
    flushed_ += buffered_;
    buffered_ = 0;
    if (writeBehind_) writeBehind_->written(flushed_);
    return true;
}

// Accepts any split of the bytes. Calls of 10 and 20 bytes hold 10, then take 8 to complete the
// header and pass on the other 12. Attribute bits and image ID must be set before the header is
// whole, as they are applied once, at that moment.
uint32_t ByteSink::take(void* context, const void* bytes, uint32_t count)
{
    auto* sink = static_cast<ByteSink*>(context);
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t left = count;
    constexpr size_t kHeaderBytes = sizeof sink->header_;
    if (sink->headerHeld_ < kHeaderBytes) {
        const size_t n = std::min(kHeaderBytes - sink->headerHeld_, left);
        std::memcpy(sink->header_ + sink->headerHeld_, in, n);
        sink->headerHeld_ += n;
        in += n;
        left -= n;
        // Held bytes count as accepted, since returning less would signal a failure.
        if (sink->headerHeld_ < kHeaderBytes) return count;
        uint8_t& descriptor = sink->header_[17];
        // Only the low four bits change: 0x20 with 8 attribute bits becomes 0x28, and the high
        // bits, which hold the row and column order, stay.
        if (sink->attributeBits_ >= 0)
            descriptor = uint8_t((descriptor & 0xF0) | (sink->attributeBits_ & 0x0F));
        // The length byte must match the ID appended after the header; setImageId's cap of 255
        // makes it fit.
        sink->header_[0] = uint8_t(sink->imageId_.size());
        if (!sink->append(sink->header_, kHeaderBytes) ||
            !sink->append(sink->imageId_.data(), sink->imageId_.size()))
            return 0;
    }
    return sink->append(in, left) ? count : 0;
}

std::string ByteSink::writeProblem() const
{
    if (function_ != nullptr) return "writing failed: the output refused the bytes";
    if (lastError_ == ENOSPC) return "writing failed: no space left on the device";
    // The second test keeps an error of 0 from matching should the platform's quota constant be 0.
    if (lastError_ == platform::kErrorQuota && lastError_ != 0)
        return "writing failed: the disk quota is used up";
    if (lastError_ == EFBIG) return "writing failed: the file is larger than the system allows";
    return std::string("writing failed (") + std::strerror(lastError_ != 0 ? lastError_ : EIO) +
           ")";
}
