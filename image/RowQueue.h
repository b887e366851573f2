// Rows handed from one thread to another, in order, through a ring of a
// few megabytes: the load of one side and the save of the other (fltLoad
// pushes rows, fltSave pulls them) each run on a thread of their own and
// neither waits for the whole picture.
//
// A build without threads (WebAssembly) runs the consumer after the
// producer, on one thread: its queue keeps every row instead, in blocks
// taken as the rows come, so that memory follows the rows made rather than
// the size a picture claims.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class RowQueue {
public:
    // At most about bytesBudget bytes of rows wait, never fewer than 2 rows
    // and never more than the rows that will come (rows, when known).
    RowQueue(size_t rowBytes, size_t bytesBudget, uint64_t rows = UINT64_MAX);
    // Every row waits until it is taken; nothing ever blocks.
    static std::unique_ptr<RowQueue> keepingAll(size_t rowBytes);
    size_t rowBytes() const { return rowBytes_; }

    // Producer: the slot for the next row, null once the consumer stopped
    // (or, keeping all, when memory for it ran out: see exhausted()).
    uint8_t* next();
    // Producer: the slot from next() holds its row.
    void commit();
    // Producer: no more rows will come.
    void close();

    // Consumer: the oldest row, null once the producer closed and every row
    // was taken (keeping all: once every row made so far was taken).
    const uint8_t* front();
    // Consumer: done with the row from front().
    void pop();
    // Consumer: takes no more rows; a waiting producer is let go.
    void cancel();

    // Keeping all: a row could not be kept for want of memory.
    bool exhausted() const { return exhausted_; }

private:
    struct KeepAll {};
    RowQueue(size_t rowBytes, KeepAll);
    uint8_t* slot(uint64_t index);
    // Wakes the other side when it waits, and only then.
    void wakeConsumer(std::unique_lock<std::mutex>& lock);
    void wakeProducer(std::unique_lock<std::mutex>& lock);

    size_t rowBytes_;
    size_t capacity_;
    // Not cleared: every slot is written before it is read, and a ring that
    // is never filled costs no memory where it is not reached.
    std::unique_ptr<uint8_t[]> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t head_ = 0;  // next row the consumer takes
    uint64_t tail_ = 0;  // next row the producer fills
    bool closed_ = false;
    bool cancelled_ = false;
    bool producerWaits_ = false;
    bool consumerWaits_ = false;
    // Keeping all: blocks of blockRows_ rows each, released once taken.
    bool keepAll_ = false;
    bool exhausted_ = false;
    size_t blockRows_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};
