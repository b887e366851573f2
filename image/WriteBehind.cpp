#include "WriteBehind.h"

#include <system_error>

#include "Platform.h"

namespace {

// A stretch is large enough that the requests cost nothing beside the
// bytes, and small enough that the disk starts while the writer is at the
// start of a picture: 4 MiB is 20 rows of a 65535-pixel 32-bit row, about
// 1 % of a 4096 x 4096 picture.
constexpr uint64_t kStretchBytes = uint64_t(4) << 20;

}  // namespace

WriteBehind::~WriteBehind()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (helper_.joinable()) helper_.join();
}

void WriteBehind::written(uint64_t total)
{
    written_ = total;
    if (written_ - asked_ < kStretchBytes) return;
    // Whole stretches only: the last, partial one is the flush's.
    const uint64_t upTo = written_ - written_ % kStretchBytes;
    if (alone_) {
        platform::startWriteBack(fd_, asked_, upTo - asked_);
        asked_ = upTo;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_ = upTo;
    }
    if (!helper_.joinable()) {
        // A system short of threads gets the requests made by the writer.
        try {
            helper_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            alone_ = true;
            platform::startWriteBack(fd_, 0, upTo);
            return;
        }
    }
    wake_.notify_one();
}

void WriteBehind::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || asked_ > started_; });
        // Stretches handed over are asked for even when the writer is done:
        // the writer finishes before the flush, so dropping them would leave
        // to the flush what was meant to be on its way.
        if (asked_ == started_) return;
        const uint64_t from = started_, to = asked_;
        lock.unlock();
        platform::startWriteBack(fd_, from, to - from);
        lock.lock();
        started_ = to;
    }
}
