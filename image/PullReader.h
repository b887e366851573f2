// Rows pulled one at a time from a read that pushes them: the read runs on a
// thread of its own and hands its rows (each with its place) through a
// bounded queue, so that the caller takes them when it wants them and memory
// stays a few rows.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "Reader.h"
#include "RowQueue.h"
#include "tgaimage.h"

class PullReader {
public:
    explicit PullReader(Reader& reader);
    ~PullReader();  // stops the read where it is
    PullReader(const PullReader&) = delete;
    PullReader& operator=(const PullReader&) = delete;

    // Starts the read; false (error filled) when the request cannot be read
    // so or no thread can be had.
    bool start(const ReadRequest& request, tgaimage_error* error);
    // The next row into row, its place into y; hasRow false once every row
    // came, and then the read's own status.
    tgaimage_status next(uint8_t* row, uint32_t* y, bool& hasRow, tgaimage_error* error);

private:
    Reader& reader_;
    ReadShape shape_;
    std::unique_ptr<RowQueue> queue_;
    std::thread thread_;
    tgaimage_status status_ = TGAIMAGE_OK;
    tgaimage_error error_{};
    bool ended_ = false;
};
