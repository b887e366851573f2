#include "RowQueue.h"

#include <algorithm>
#include <new>

namespace {

// Keeping all: rows are taken in blocks of about this many bytes.
constexpr size_t kBlockBytes = size_t(1) << 20;

}  // namespace

RowQueue::RowQueue(size_t rowBytes, size_t bytesBudget)
    : rowBytes_(rowBytes),
      capacity_(std::clamp<size_t>(rowBytes == 0 ? 2 : bytesBudget / rowBytes, 2, 1024)),
      slots_(capacity_ * rowBytes + 1)
{
}

RowQueue::RowQueue(size_t rowBytes, KeepAll)
    : rowBytes_(rowBytes),
      capacity_(0),
      keepAll_(true),
      blockRows_(std::max<size_t>(1, kBlockBytes / std::max<size_t>(rowBytes, 1)))
{
}

std::unique_ptr<RowQueue> RowQueue::keepingAll(size_t rowBytes)
{
    return std::unique_ptr<RowQueue>(new RowQueue(rowBytes, KeepAll{}));
}

uint8_t* RowQueue::slot(uint64_t index)
{
    if (!keepAll_) return &slots_[size_t(index % capacity_) * rowBytes_];
    return &blocks_[size_t(index / blockRows_)][size_t(index % blockRows_) * rowBytes_];
}

uint8_t* RowQueue::next()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (keepAll_) {
        if (cancelled_ || exhausted_) return nullptr;
        if (tail_ / blockRows_ >= blocks_.size()) {
            // The whole picture's rows may not fit: running out is an answer.
            try {
                blocks_.emplace_back(new uint8_t[blockRows_ * rowBytes_ + 1]);
            } catch (const std::bad_alloc&) {
                exhausted_ = true;
                return nullptr;
            }
        }
        return slot(tail_);
    }
    changed_.wait(lock, [&] { return cancelled_ || tail_ - head_ < capacity_; });
    return cancelled_ ? nullptr : slot(tail_);
}

void RowQueue::commit()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++tail_;
    }
    changed_.notify_all();
}

void RowQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

const uint8_t* RowQueue::front()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!keepAll_) changed_.wait(lock, [&] { return closed_ || head_ < tail_; });
    return head_ < tail_ ? slot(head_) : nullptr;
}

void RowQueue::pop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++head_;
        // A block whose rows were all taken goes back at once.
        if (keepAll_ && head_ % blockRows_ == 0) blocks_[size_t(head_ / blockRows_ - 1)].reset();
    }
    changed_.notify_all();
}

void RowQueue::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}
