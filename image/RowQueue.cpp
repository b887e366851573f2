#include "RowQueue.h"

#include <algorithm>

RowQueue::RowQueue(size_t rowBytes, size_t bytesBudget, uint64_t rows)
    : rowBytes_(rowBytes),
      capacity_(std::clamp<size_t>(
          std::min<uint64_t>(rowBytes == 0 ? 2 : bytesBudget / rowBytes, rows), 2, 1024)),
      slots_(new uint8_t[capacity_ * rowBytes + 1])
{
}

// A row handed over wakes the other side only when it sleeps: a futex call
// per row costs more than the row's copy, and most rows find the other side
// busy.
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
    if (!closed_ && head_ == tail_) {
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
