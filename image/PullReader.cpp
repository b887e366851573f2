/*
 * Turns a read that pushes rows into one the caller pulls from. A worker thread copies each row
 * and its place into a queue slot, and the caller copies them out and frees the slot. The worker's
 * status and error stay in members until the queue runs dry. A successful start must come before
 * the first pull, which uses the queue it makes.
 */
#include "PullReader.h"

#include <cstring>
#include <new>
#include <system_error>

#include "Errors.h"

namespace {

// Rows waiting for the caller: about this many bytes.
constexpr size_t kAheadBytes = size_t(1) << 20;

}  // namespace

PullReader::PullReader(Reader& reader) : reader_(reader) {}

PullReader::~PullReader()
{
    // Cancelling comes before the join, since a worker waiting for a free slot would otherwise
    // never end. After a finished read the thread is already joined and this is skipped.
    if (thread_.joinable()) {
        queue_->cancel();
        thread_.join();
    }
}

bool PullReader::start(const ReadRequest& request, tgaimage_error* error)
{
    if (reader_.shape(request, shape_, error) != TGAIMAGE_OK) return false;
    // Each slot holds a row and, after it, its place.
    const size_t slotBytes = shape_.rowBytes() + sizeof(uint32_t);
    try {
        queue_ = std::make_unique<RowQueue>(slotBytes, kAheadBytes);
        thread_ = std::thread([this, request, slotBytes] {
            status_ = reader_.read(
                request,
                [&](const uint8_t* row, uint32_t y) {
                    uint8_t* slot = queue_->next();
                    if (slot == nullptr) return false;  // the caller stopped
                    // The place follows the pixels: a 40-byte row makes a 44-byte slot with y at
                    // offset 40. A row without bytes leaves only y.
                    if (slotBytes > sizeof y) std::memcpy(slot, row, slotBytes - sizeof y);
                    std::memcpy(slot + slotBytes - sizeof y, &y, sizeof y);
                    queue_->commit();
                    return true;
                },
                &error_);
            queue_->close();
        });
    } catch (const std::bad_alloc&) {
        fail(error, TGAIMAGE_ERR_NO_MEMORY, "out of memory");
        return false;
    } catch (const std::system_error&) {
        fail(error, TGAIMAGE_ERR_NO_MEMORY, "a thread could not be started");
        return false;
    }
    return true;
}

tgaimage_status PullReader::next(uint8_t* row, uint32_t* y, bool& hasRow, tgaimage_error* error)
{
    hasRow = false;
    if (!ended_) {
        if (const uint8_t* slot = queue_->front()) {
            const size_t rowBytes = shape_.rowBytes();
            if (rowBytes > 0) std::memcpy(row, slot, rowBytes);
            uint32_t place = 0;
            std::memcpy(&place, slot + rowBytes, sizeof place);
            if (y != nullptr) *y = place;
            queue_->pop();
            hasRow = true;
            succeed(error);
            return TGAIMAGE_OK;
        }
        // The join must precede the use of status_ and error_, which the worker writes. Later
        // calls skip it and repeat the same result.
        thread_.join();
        ended_ = true;
    }
    if (error != nullptr) *error = error_;
    return status_;
}
