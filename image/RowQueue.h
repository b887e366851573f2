// Rows handed from one thread to another, in order, through a ring of a
// few megabytes: the load of one side and the save of the other (fltLoad
// pushes rows, fltSave pulls them) each run on a thread of their own and
// neither waits for the whole picture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class RowQueue {
public:
    // At most about bytesBudget bytes of rows wait, never fewer than 2 rows
    // and never more than the rows that will come (rows, when known).
    RowQueue(size_t rowBytes, size_t bytesBudget, uint64_t rows = UINT64_MAX);
    size_t rowBytes() const { return rowBytes_; }

    // Producer: the slot for the next row, null once the consumer stopped.
    uint8_t* next();
    // Producer: the slot from next() holds its row.
    void commit();
    // Producer: no more rows will come.
    void close();

    // Consumer: the oldest row, null once the producer closed and every row was taken.
    const uint8_t* front();
    // Consumer: done with the row from front().
    void pop();
    // Consumer: takes no more rows; a waiting producer is let go.
    void cancel();

private:
    uint8_t* slot(uint64_t index) { return &slots_[size_t(index % capacity_) * rowBytes_]; }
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
};
