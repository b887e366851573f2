// Saving a TGA through fltSave, and the writer of the C API on top of it.
//
// The save pulls rows through getRowCallback, always the picture's bottom
// row first, and runs on a thread of its own (a SaveSession); whoever makes
// the rows (the caller's put, a spool read back, a load through fltLoad,
// which pushes rows) hands them over through a small bounded queue, so that
// neither side waits for the whole picture and memory stays a few rows.
// Requests on different threads do not meet inside the filter. A build
// without threads keeps every row made and runs the save when they end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Filter.h"
#include "Metadata.h"
#include "RowFormats.h"
#include "RowQueue.h"
#include "RowSpool.h"
#include "Sources.h"
#include "tgaimage.h"

struct SaveShape {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 24;  // 8, 16, 24 or 32
    bool runLength = false;
    std::vector<Rgba> palette;  // 8-bit saves: the color map, up to 256 entries
};

// One fltSave into a sink, on a thread of its own, fed through queue().
class SaveSession {
public:
    SaveSession();
    ~SaveSession();  // a session not ended is cancelled
    SaveSession(const SaveSession&) = delete;
    SaveSession& operator=(const SaveSession&) = delete;

    // Starts the save; false (error filled) when its thread or buffers
    // cannot be had.
    bool start(const FilterBinding& filter, ByteSink& sink, const SaveShape& shape,
               tgaimage_error* error);
    // The rows, bottom first, each packed at the save's depth.
    RowQueue& queue() { return *queue_; }
    // No more rows: waits for the save and gives its status (error filled on
    // failure). producerFailed: the rows ended because their source failed.
    tgaimage_status end(bool producerFailed, tgaimage_error* error);

    struct State;

private:
    void save();  // the fltSave, on the session's thread (or at end(), without threads)

    const FilterBinding* filter_ = nullptr;
    ByteSink* sink_ = nullptr;
    SaveShape shape_;
    std::unique_ptr<RowQueue> queue_;
    std::unique_ptr<State> state_;
    std::thread thread_;
    FltStatus status_ = FLT_SUCCESS;
};

// Appends the TGA 2.0 tail of metadata to a sink the filter has written.
tgaimage_status appendTail(ByteSink& sink, const TgaMetadata& metadata, tgaimage_error* error);

// The writer of the C API: rows in a layout, top or bottom first, to a TGA.
class ImageWriter {
public:
    ImageWriter(const FilterBinding& filter, std::unique_ptr<ByteSink> sink);

    tgaimage_status begin(const tgaimage_write_options& options, tgaimage_error* error);
    tgaimage_status put(const uint8_t* rows, uint32_t count, size_t stride, tgaimage_error* error);
    tgaimage_status finish(tgaimage_write_result* result, tgaimage_error* error);

private:
    bool spooled() const { return spool_ != nullptr; }
    void lookAtAlpha(const uint8_t* row);
    tgaimage_status saveFromSpool(tgaimage_error* error);
    tgaimage_status startSession(tgaimage_error* error);

    const FilterBinding& filter_;
    std::unique_ptr<ByteSink> sink_;
    RowLayout layout_;
    int depth_ = 24;
    bool runLength_ = false;
    bool drop_ = false;
    tgaimage_order order_ = TGAIMAGE_ORDER_TOP_FIRST;
    TgaMetadata metadata_;
    std::unique_ptr<ColorTable> table_;
    std::unique_ptr<RowPacker> packer_;
    std::unique_ptr<RowSpool> spool_;
    std::unique_ptr<SaveSession> session_;
    uint32_t rowsPut_ = 0;
    bool failed_ = false;
    bool finished_ = false;
    bool transparent_ = false;   // an alpha below 255 in the rows (24 and 16-bit outputs)
    bool partialAlpha_ = false;  // an alpha strictly between 0 and 255
};

// tgaimage_convert_*: input's picture as a new TGA into sink.
tgaimage_status convertTga(const FilterBinding& filter, const ByteSource& source,
                           const struct TgaFacts& facts, ByteSink& sink,
                           const tgaimage_convert_options& options, tgaimage_write_result* result,
                           tgaimage_error* error);
