#include "RowQueue.h"

#include <algorithm>

RowQueue::RowQueue(size_t rowBytes, size_t bytesBudget)
    : rowBytes_(rowBytes),
      capacity_(std::clamp<size_t>(rowBytes == 0 ? 2 : bytesBudget / rowBytes, 2, 1024)),
      slots_(capacity_ * rowBytes + 1)
{
}

uint8_t* RowQueue::next()
{
    std::unique_lock<std::mutex> lock(mutex_);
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
    changed_.wait(lock, [&] { return closed_ || head_ < tail_; });
    return head_ < tail_ ? slot(head_) : nullptr;
}

void RowQueue::pop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++head_;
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
