// Saving a TGA through fltSave from rows made elsewhere. The save pulls rows
// through getRowCallback, always the picture's bottom row first; a producer
// on a thread of its own makes them (a load through fltLoad, which pushes
// rows, or a spool read back) and hands them over through a small bounded
// queue, so that neither side waits for the whole picture and memory stays a
// few rows. Requests on different threads do not meet inside the filter.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FilterHost.h"
#include "Messages.h"
#include "RowFormats.h"

// Rows handed from one producer thread to one consumer, in order.
class RowQueue {
public:
    // At most about bytesBudget bytes of rows wait, and never fewer than 2 rows.
    RowQueue(size_t rowBytes, size_t bytesBudget);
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

    size_t rowBytes_;
    size_t capacity_;
    std::vector<uint8_t> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t head_ = 0;  // next row the consumer takes
    uint64_t tail_ = 0;  // next row the producer fills
    bool closed_ = false;
    bool cancelled_ = false;
};

struct SaveShape {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 24;  // 8, 16, 24 or 32
    bool runLength = false;
    std::vector<Rgba> palette;  // 8-bit saves: the color map, up to 256 entries
};

// Fills rows with the picture's rows, bottom row first, each packed at the
// save's depth (RowQueue::next, then commit). Returns false and says why when
// its source fails; once next() gives null it just returns.
using RowProducer = std::function<bool(RowQueue& rows, std::string& problem)>;

struct SaveResult {
    FltStatus status = FLT_SUCCESS;
    std::string problem;          // in words, without the file name
    bool producerFailed = false;  // the problem is the producer's (its input), not the output's
    FilterVerdict verdict;        // fltSave's status when the filter's answer is the cause
};

// Saves a TGA at path from the producer's rows; the producer runs on its own
// thread while fltSave runs on this one.
SaveResult saveTgaRows(const FilterLibrary& filter, const std::string& path, const SaveShape& shape,
                       const RowProducer& producer);
