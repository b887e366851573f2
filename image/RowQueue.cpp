#include "RowQueue.h"

#include <algorithm>
#include <new>

namespace {

// Keeping all: rows are taken in blocks of about this many bytes.
constexpr size_t kBlockBytes = size_t(1) << 20;

}  // namespace

RowQueue::RowQueue(size_t rowBytes, size_t bytesBudget, uint64_t rows)
    : rowBytes_(rowBytes),
      capacity_(size_t(std::clamp<uint64_t>(
          std::min<uint64_t>(rowBytes == 0 ? 2 : bytesBudget / rowBytes, rows), 2, 1024))),
      slots_(new uint8_t[capacity_ * rowBytes + 1])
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

// A row handed over wakes the other side only when it sleeps: a futex call
// per row costs more than the row's copy, and most rows find the other side
// busy. Keeping all, nobody ever sleeps.
void RowQueue::wakeConsumer(std::unique_lock<std::mutex>& lock)
{
    const bool waits = consumerWaits_;
    lock.unlock();
    if (waits) changed_.notify_all();
}

void RowQueue::wakeProducer(std::unique_lock<std::mutex>& lock)
{
    const bool waits = producerWaits_;
    lock.unlock();
    if (waits) changed_.notify_all();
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
    if (!cancelled_ && tail_ - head_ >= capacity_) {
        producerWaits_ = true;
        changed_.wait(lock, [&] { return cancelled_ || tail_ - head_ < capacity_; });
        producerWaits_ = false;
    }
    return cancelled_ ? nullptr : slot(tail_);
}

void RowQueue::commit()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++tail_;
    wakeConsumer(lock);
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
    if (!keepAll_ && !closed_ && head_ == tail_) {
        consumerWaits_ = true;
        changed_.wait(lock, [&] { return closed_ || head_ < tail_; });
        consumerWaits_ = false;
    }
    return head_ < tail_ ? slot(head_) : nullptr;
}

void RowQueue::pop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++head_;
    // A block whose rows were all taken goes back at once.
    if (keepAll_ && head_ % blockRows_ == 0) blocks_[size_t(head_ / blockRows_ - 1)].reset();
    wakeProducer(lock);
}

void RowQueue::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}
