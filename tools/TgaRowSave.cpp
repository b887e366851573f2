/*
 * Saves a TGA through the filter while a second thread makes the rows. saveTgaRows runs the
 * producer on a worker and the filter's save on the calling thread, with a bounded ring of rows
 * between them. The producer repeats next and commit until the worker closes the queue; provideRow
 * answers the filter with front, a copy and pop. The mutex guards the counters and flags but not
 * the row bytes, which belong to one side at a time.
 */
#include "TgaRowSave.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {

// getRowCallback's answer when the producer ended before the save's last row.
constexpr FltStatus kRowsEnded = 3;

}  // namespace

// The budget sets the slot count, held between 2 and 1024: with 4 MiB, rows of 5760 bytes get 728
// slots, while rows over 2 MiB still get 2 and exceed the budget. slots_ is sized from capacity_,
// so the class must declare capacity_ first.
RowQueue::RowQueue(size_t rowBytes, size_t bytesBudget)
    : rowBytes_(rowBytes),
      capacity_(std::clamp<size_t>(rowBytes == 0 ? 2 : bytesBudget / rowBytes, 2, 1024)),
      slots_(capacity_ * rowBytes + 1)
{
}

// Waits while the ring is full and returns null only after cancel. The row is filled outside the
// lock; the consumer is not offered it until commit moves tail_.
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

// Rows committed before close are still handed out; null means closed and drained. The bytes hold
// until pop, after which the producer may overwrite the slot.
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

namespace {

constexpr size_t kQueueBytes = size_t(4) << 20;

// Lives on saveTgaRows's stack and reaches the callbacks as userData1, so the buffers lent to the
// filter outlast the save call.
struct SaveState {
    const SaveShape* shape = nullptr;
    RowQueue* queue = nullptr;
    FltBitmap converted{};
    std::vector<uint8_t> row;
    std::vector<uint8_t> paletteBlock;  // 8 bytes of ours, then 256 entries B, G, R, 0
    int32_t nextRow = 0;
};

int32_t prepareRows(FltBitmap*, FltBitmap** convertedBitmap, int32_t bitsPerPixel, uint32_t*,
                    uint8_t** rowBuffer, int32_t, uint64_t userData1, uint64_t, void** paletteBlock)
{
    auto* state = reinterpret_cast<SaveState*>(userData1);
    const SaveShape& shape = *state->shape;
    state->converted = FltBitmap{};
    state->converted.width = int32_t(shape.width);
    state->converted.height = int32_t(shape.height);
    state->converted.bitsPerPixel = bitsPerPixel;
    state->converted.viewPerspective = FLT_VIEW_BOTTOM_LEFT;
    state->row.assign(size_t(shape.width) * size_t(bitsPerPixel / 8) + 1, 0);
    state->paletteBlock.assign(8 + 256 * 4, 0);
    for (size_t i = 0; i < shape.palette.size() && i < 256; ++i) {
        // Color 1 starts at byte 12: R, G, B of 10, 20, 30 is stored as 30, 20, 10, 0. Entries
        // without a color stay black.
        uint8_t* entry = &state->paletteBlock[8 + 4 * i];
        entry[0] = shape.palette[i][2];
        entry[1] = shape.palette[i][1];
        entry[2] = shape.palette[i][0];
    }
    *convertedBitmap = &state->converted;
    *rowBuffer = state->row.data();
    *paletteBlock = state->paletteBlock.data();
    return FLT_SUCCESS;
}

int32_t releaseRows(FltBitmap*, FltBitmap** convertedBitmap, uint32_t*, uint8_t** rowBuffer,
                    void** paletteBlock)
{
    // The buffers belong to the save state and go with it; the filter's
    // variables are only cleared.
    *convertedBitmap = nullptr;
    *rowBuffer = nullptr;
    *paletteBlock = nullptr;
    return FLT_SUCCESS;
}

// The bitmap says bottom-left, so row 0 is the bottom row and rows come in
// the order the producer makes them.
int32_t provideRow(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                   uint64_t userData1, uint64_t, void*)
{
    auto* state = reinterpret_cast<SaveState*>(userData1);
    // The queue cannot skip or go back, so a row asked for out of turn stops the save.
    if (row != state->nextRow) return FLT_FAILURE;
    const uint8_t* next = state->queue->front();
    if (next == nullptr) return kRowsEnded;
    // The length comes from shape.depth, the buffer from the bitsPerPixel given to prepareRows;
    // the two must agree.
    std::memcpy(rowBuffer, next, state->queue->rowBytes());
    state->queue->pop();
    ++state->nextRow;
    return FLT_SUCCESS;
}

// The filter says only that a write came up short; the folder's free space
// tells a full disk from the other causes.
std::string writeProblem(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const std::filesystem::space_info space =
        std::filesystem::space(folder.empty() ? "." : folder, error);
    // Less than 1 MiB free counts as full; a failed query falls through to the general message.
    if (!error && space.available < (uintmax_t(1) << 20))
        return "writing failed: no space left on the device";
    return "writing failed: the system refused a write (a file size limit, a quota or a device "
           "error)";
}

std::string saveProblem(FltStatus status, int depth, const std::string& path)
{
    switch (status) {
    case FLT_SUCCESS: return "";
    case FLT_ERR_CREATE: return "cannot be created";
    case FLT_ERR_WRITE: return writeProblem(path);
    case FLT_ERR_NO_MEMORY: return "out of memory";
    case FLT_ERR_BITS_PER_PIXEL: return "the filter refused depth " + std::to_string(depth);
    default: return "the filter stopped with " + statusName(status);
    }
}

}  // namespace

SaveResult saveTgaRows(const FilterLibrary& filter, const std::string& path, const SaveShape& shape,
                       const RowProducer& producer)
{
    RowQueue queue(size_t(shape.width) * size_t(shape.depth / 8), kQueueBytes);
    bool produced = true;
    std::string producerProblem;
    std::thread worker([&] {
        produced = producer(queue, producerProblem);
        // Closing after a failed producer too lets front return null instead of waiting forever.
        queue.close();
    });

    SaveState state;
    state.shape = &shape;
    state.queue = &queue;
    FltBitmap bitmap{};
    bitmap.width = int32_t(shape.width);
    bitmap.height = int32_t(shape.height);
    bitmap.bitsPerPixel = shape.depth;
    bitmap.viewPerspective = FLT_VIEW_BOTTOM_LEFT;
    FltSaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = shape.depth;
    request.format = shape.runLength ? TGA_FORMAT_RLE : TGA_FORMAT_RAW;
    request.userData1 = reinterpret_cast<uint64_t>(&state);
    request.prepareCallback = prepareRows;
    request.releaseCallback = releaseRows;
    request.getRowCallback = provideRow;
    const FltStatus status = filter.save(&request);
    // A save that stops early can leave the producer waiting in next on a full ring; without the
    // cancel, join would never return. After join, produced and producerProblem can be read
    // without a lock.
    queue.cancel();
    worker.join();

    SaveResult result;
    result.status = status;
    // Even a save that succeeded becomes FLT_FAILURE here. A producer that returns false because
    // next gave null replaces the save's own error text with its own.
    if (!produced) {
        // The source failed: that is the cause, whatever the save made of it.
        result.status = status == FLT_SUCCESS ? FLT_FAILURE : status;
        result.problem = producerProblem;
        result.producerFailed = true;
    } else if (status == kRowsEnded) {
        result.problem = "the rows ended before the last one";
        result.producerFailed = true;
    } else {
        result.problem = saveProblem(status, shape.depth, path);
        result.verdict = FilterVerdict{"fltSave", status};
    }
    return result;
}
