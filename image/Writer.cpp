/*
 * Writes a TGA by letting fltSave pull rows through callbacks while the writer pushes rows into a
 * queue. ImageWriter checks the options and takes rows in put(); it either packs them straight
 * into the running save's queue or spools them until finish(), when they are read back in the
 * order the save wants. SaveSession owns the queue, the callbacks' state and the thread, and end()
 * turns the save's status into the caller's error. The calls go begin(), put() until the height is
 * reached, then finish(), which appends the metadata tail once the save has succeeded.
 */
#include "Writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "Errors.h"
#include "Platform.h"

namespace {

// getRowCallback's answer when the rows ended before the save's last row.
constexpr FltStatus kRowsEnded = 3;
// Rows waiting between their maker and the save: about this many bytes.
constexpr size_t kQueueBytes = size_t(1) << 20;

}  // namespace

// What the save's callbacks work with, all of it allocated before the save
// starts: a callback that threw would unwind through the filter.
struct SaveSession::State {
    // Borrowed from the session, which owns both the queue and this state.
    RowQueue* queue = nullptr;
    FltBitmap bitmap{};
    FltBitmap converted{};
    std::vector<uint8_t> row;
    std::vector<uint8_t> paletteBlock;  // 8 bytes of ours, then 256 entries B, G, R, 0
    // The next row number provideRow will accept; it goes up after a row has been copied.
    int32_t nextRow = 0;
};

namespace {

int32_t prepareRows(FltBitmap*, FltBitmap** convertedBitmap, int32_t bitsPerPixel, uint32_t*,
                    uint8_t** rowBuffer, int32_t, uint64_t userData1, uint64_t, void** paletteBlock)
{
    auto* state = reinterpret_cast<SaveSession::State*>(userData1);
    // Queued rows are already packed at the session's depth, so a filter asking for another depth
    // is refused before it reads a row.
    if (bitsPerPixel != state->converted.bitsPerPixel) return FLT_FAILURE;
    *convertedBitmap = &state->converted;
    *rowBuffer = state->row.data();
    *paletteBlock = state->paletteBlock.data();
    return FLT_SUCCESS;
}

int32_t releaseRows(FltBitmap*, FltBitmap** convertedBitmap, uint32_t*, uint8_t** rowBuffer,
                    void** paletteBlock)
{
    // The buffers belong to the session and go with it; the filter's
    // variables are only cleared.
    *convertedBitmap = nullptr;
    *rowBuffer = nullptr;
    *paletteBlock = nullptr;
    return FLT_SUCCESS;
}

// The bitmap says bottom-left, so row 0 is the bottom row and rows come in
// the order they are made.
int32_t provideRow(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                   uint64_t userData1, uint64_t, void*)
{
    auto* state = reinterpret_cast<SaveSession::State*>(userData1);
    // A popped row cannot be given again, so the filter must ask for 0, 1, 2 and so on; a skipped
    // or repeated number stops the save.
    if (row != state->nextRow) return FLT_FAILURE;
    const uint8_t* next = state->queue->front();
    if (next == nullptr) return kRowsEnded;
    // next points into the queue, so the row is copied out before pop() gives its slot back to the
    // maker.
    std::memcpy(rowBuffer, next, state->queue->rowBytes());
    state->queue->pop();
    ++state->nextRow;
    return FLT_SUCCESS;
}

// The words for a failed save. The sink is asked for a write failure because it knows the details
// that the filter's status does not carry.
std::string saveProblem(FltStatus status, int depth, const ByteSink& sink)
{
    switch (status) {
    case FLT_ERR_CREATE: return "cannot be created";
    case FLT_ERR_WRITE: return sink.writeProblem();
    case FLT_ERR_NO_MEMORY: return "out of memory";
    case FLT_ERR_BITS_PER_PIXEL: return std::to_string(depth) + "-bit pixels cannot be written";
    default: return "writing stopped (code " + std::to_string(status) + ")";
    }
}

// The C API's status for the same failure. Statuses without a case of their own, an unsupported
// depth among them, become TGAIMAGE_ERR_FILTER.
tgaimage_status saveStatus(FltStatus status)
{
    switch (status) {
    case FLT_ERR_CREATE: return TGAIMAGE_ERR_CREATE;
    case FLT_ERR_WRITE: return TGAIMAGE_ERR_WRITE;
    case FLT_ERR_NO_MEMORY: return TGAIMAGE_ERR_NO_MEMORY;
    default: return TGAIMAGE_ERR_FILTER;
    }
}

}  // namespace

SaveSession::SaveSession() = default;

SaveSession::~SaveSession()
{
    // Joinable means start() launched the thread and end() has not joined it. Cancelling and
    // closing the queue come before the join so the save is not left waiting for rows. Without the
    // join, destroying a running std::thread would terminate the program, and the thread would
    // outlive the state it reads.
    if (thread_.joinable()) {
        queue_->cancel();
        queue_->close();
        thread_.join();
    }
}

// Runs on thread_, or inside end() in a build without threads. It sets status_ without a lock,
// because end() reads it after the join.
void SaveSession::save()
{
    FltSaveRequest request{};
    request.fileName = sink_->name();
    request.bitmap = &state_->bitmap;
    request.bitsPerPixel = shape_.depth;
    request.format = shape_.runLength ? TGA_FORMAT_RLE : TGA_FORMAT_RAW;
    // The callbacks are plain functions, so the state travels as an integer and each callback that
    // needs it casts it back.
    request.userData1 = reinterpret_cast<uint64_t>(state_.get());
    request.prepareCallback = prepareRows;
    request.releaseCallback = releaseRows;
    request.getRowCallback = provideRow;
    status_ = filter_->save(&request);
    // A maker still waiting for room is let go.
    queue_->cancel();
}

// Builds all the save needs and launches the thread last. Exceptions stop here and become an error
// with false; thread_ is then not joinable, so the session can simply be destroyed. The filter and
// sink are kept by pointer and must outlive the session.
bool SaveSession::start(const FilterBinding& filter, ByteSink& sink, const SaveShape& shape,
                        tgaimage_error* error)
{
    filter_ = &filter;
    sink_ = &sink;
    shape_ = shape;
    try {
        // Bytes of one packed row with no padding: 100 pixels at 24 bits give 100 * 3 = 300.
        const size_t rowBytes = size_t(shape.width) * size_t(shape.depth / 8);
        // Without threads the save runs at end(), once every row is made.
        queue_ = platform::kThreads
                     ? std::make_unique<RowQueue>(rowBytes, kQueueBytes, shape.height)
                     : RowQueue::keepingAll(rowBytes);
        state_ = std::make_unique<State>();
        State& s = *state_;
        s.queue = queue_.get();
        // Both bitmaps describe the same picture, since the rows need no conversion by the filter.
        // prepareRows compares the filter's depth with the one set here.
        s.bitmap.width = s.converted.width = int32_t(shape.width);
        s.bitmap.height = s.converted.height = int32_t(shape.height);
        s.bitmap.bitsPerPixel = s.converted.bitsPerPixel = shape.depth;
        s.bitmap.viewPerspective = s.converted.viewPerspective = FLT_VIEW_BOTTOM_LEFT;
        // The extra byte keeps the buffer from being empty even at width 0, so prepareRows has a
        // real pointer to give.
        s.row.assign(size_t(shape.width) * size_t(shape.depth / 8) + 1, 0);
        s.paletteBlock.assign(8 + 256 * 4, 0);
        for (size_t i = 0; i < shape.palette.size() && i < 256; ++i) {
            // Entry 2 starts at 8 + 4 * 2 = 16: blue goes to byte 16, green to 17, red to 18, and
            // byte 19 stays 0. Entries past the palette's end stay black.
            uint8_t* entry = &s.paletteBlock[8 + 4 * i];
            entry[0] = shape.palette[i][2];
            entry[1] = shape.palette[i][1];
            entry[2] = shape.palette[i][0];
        }
        // The thread reads queue_, state_ and shape_ at once, so this must stay the last step.
        if (platform::kThreads) thread_ = std::thread([this] { save(); });
    } catch (const std::bad_alloc&) {
        fail(error, TGAIMAGE_ERR_NO_MEMORY, "out of memory");
        return false;
    } catch (const std::system_error&) {
        fail(error, TGAIMAGE_ERR_NO_MEMORY, "cannot start a thread for the save");
        return false;
    }
    return true;
}

// Call this once after a successful start(): the thread can be joined a single time. With
// producerFailed set, the caller must already have filled error, as its status is returned
// unchanged; a null error gives TGAIMAGE_ERR_FILTER.
tgaimage_status SaveSession::end(bool producerFailed, tgaimage_error* error)
{
    queue_->close();
    if (platform::kThreads) {
        // After the join status_ is final, and this thread alone uses the sink.
        thread_.join();
    } else if (queue_->exhausted()) {
        // With no thread taking rows away, the queue holds the whole picture and can run out of
        // memory; the save is then not run.
        return fail(error, TGAIMAGE_ERR_NO_MEMORY, "out of memory for the picture's rows");
    } else if (!producerFailed) {
        save();
    }
    // The save's last rows may wait in the sink's buffer: writing them is
    // still the save's writing, and a failure there is the save's failure
    // to write, as it would have been a row at a time.
    if (status_ == FLT_SUCCESS && !sink_->flush()) status_ = FLT_ERR_WRITE;
    // A failed source is the cause, whatever the save made of it; the
    // caller has said so.
    if (producerFailed) return error != nullptr ? error->status : TGAIMAGE_ERR_FILTER;
    // provideRow's own code comes back through fltSave. It is tested before the general failure so
    // that missing rows are not reported as a filter error.
    if (status_ == kRowsEnded)
        return fail(error, TGAIMAGE_ERR_ROWS_MISSING, "the rows ended before the last one");
    if (status_ != FLT_SUCCESS)
        return failByFilter(error, saveStatus(status_), saveProblem(status_, shape_.depth, *sink_),
                            "fltSave", status_);
    return TGAIMAGE_OK;
}

// Call this after end() has succeeded, so that the filter's bytes are all in the sink.
tgaimage_status appendTail(ByteSink& sink, const TgaMetadata& metadata, tgaimage_error* error)
{
    try {
        // The tail is built for the position it will land on, so nothing may be appended between
        // reading written() and the append below.
        const std::vector<uint8_t> bytes = metadataBytes(metadata, sink.written());
        if (!sink.append(bytes.data(), bytes.size()) || !sink.flush())
            return fail(error, TGAIMAGE_ERR_WRITE, sink.writeProblem());
    } catch (const std::bad_alloc&) {
        return fail(error, TGAIMAGE_ERR_NO_MEMORY, "out of memory");
    }
    return TGAIMAGE_OK;
}

// --- the writer ---------------------------------------------------------------------

namespace {

// Bytes per pixel of a layout the writer accepts; 0 marks one that begin() refuses.
int channelsOfLayout(tgaimage_layout layout)
{
    switch (layout) {
    case TGAIMAGE_LAYOUT_RGBA8: return 4;
    case TGAIMAGE_LAYOUT_RGB8: return 3;
    case TGAIMAGE_LAYOUT_GRAY_ALPHA8: return 2;
    case TGAIMAGE_LAYOUT_GRAY8:
    case TGAIMAGE_LAYOUT_INDEXED8: return 1;
    default: return 0;
    }
}

// The depth an output gets by default from what the picture holds.
int defaultDepth(const RowLayout& layout, bool drop)
{
    // Kept alpha needs 32 bits even for gray, since 8-bit output holds none. Dropped alpha leaves
    // 8 bits for gray and 24 for color.
    if (drop && layout.hasAlpha()) return layout.gray() ? 8 : 24;
    if (layout.hasAlpha()) return 32;
    if (layout.indexed || layout.gray()) return 8;
    return 24;
}

}  // namespace

// The writer owns the sink but only refers to the filter binding, which must outlive it.
ImageWriter::ImageWriter(const FilterBinding& filter, std::unique_ptr<ByteSink> sink)
    : filter_(filter), sink_(std::move(sink))
{
}

// Refuses bad options before changing any member, then settles layout, depth and metadata in that
// order, as each depends on the one before. It ends by opening a spool or by starting the save at
// once.
tgaimage_status ImageWriter::begin(const tgaimage_write_options& o, tgaimage_error* error)
{
    const int channels = channelsOfLayout(o.layout);
    if (channels == 0)
        return fail(error, TGAIMAGE_ERR_ARGUMENT,
                    "rows to write come as RGBA8, RGB8, GRAY8, GRAY_ALPHA8 or INDEXED8");
    // A TGA header stores width and height in 16-bit fields.
    if (o.width > 65535 || o.height > 65535)
        return fail(error, TGAIMAGE_ERR_LIMIT,
                    std::to_string(o.width) + "x" + std::to_string(o.height) +
                        " pixels; a TGA holds at most 65535x65535");
    if (o.depth != 0 && o.depth != 8 && o.depth != 16 && o.depth != 24 && o.depth != 32)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "a TGA is written at 8, 16, 24 or 32 bits");
    // The header gives the ID's length in one byte.
    if (o.image_id_bytes > 255)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "an image ID holds at most 255 bytes");
    // An index is one byte, so entries past 256 could not be reached.
    if (o.layout == TGAIMAGE_LAYOUT_INDEXED8 &&
        (o.palette == nullptr || o.palette_entries == 0 || o.palette_entries > 256))
        return fail(error, TGAIMAGE_ERR_ARGUMENT,
                    "indexed rows need a palette of 1 to 256 entries");
    if (o.order != TGAIMAGE_ORDER_TOP_FIRST && o.order != TGAIMAGE_ORDER_BOTTOM_FIRST)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "rows come top first or bottom first");
    layout_.width = o.width;
    layout_.height = o.height;
    layout_.channels = channels;
    layout_.indexed = o.layout == TGAIMAGE_LAYOUT_INDEXED8;
    if (layout_.indexed)
        for (uint32_t i = 0; i < o.palette_entries; ++i)
            layout_.palette.push_back(
                Rgba{o.palette[i][0], o.palette[i][1], o.palette[i][2], o.palette[i][3]});
    drop_ = o.alpha == TGAIMAGE_ALPHA_DROP;
    // defaultDepth asks the layout about alpha, so the palette must be filled in before this.
    depth_ = o.depth != 0 ? o.depth : defaultDepth(layout_, drop_);
    runLength_ = o.run_length != 0;
    order_ = o.order;
    // The filter's header declares no alpha for 16-bit pixels; the footer and
    // the descriptor's attribute bit, added around the save, do.
    const bool alphaKept = layout_.hasAlpha() && !(drop_ && layout_.indexed);
    metadata_ = metadataForSave(depth_, depth_ == 16 && alphaKept, o.extension, o.software,
                                o.software_version);
    // The attribute bits and image ID must reach the sink before startSession(), because the save
    // may begin writing the header immediately.
    sink_->setAttributeBits(metadata_.attributeBits);
    if (o.image_id != nullptr) sink_->setImageId(o.image_id, o.image_id_bytes);
    table_ = std::make_unique<ColorTable>(layout_);
    // An 8-bit output of colors numbers them from the top row down before
    // the first row is saved: every row waits in the spool first.
    const bool gathers = depth_ == 8 && !layout_.indexed && !layout_.gray();
    if (order_ == TGAIMAGE_ORDER_TOP_FIRST || gathers) {
        std::string folder = o.spool_folder != nullptr ? o.spool_folder : sink_->folder();
        if (folder.empty()) folder = platform::temporaryFolder();
        spool_ = std::make_unique<RowSpool>();
        std::string problem;
        if (!spool_->create(folder, "rows", layout_.rowBytes(), problem)) {
            fail(error, TGAIMAGE_ERR_SPOOL, problem);
            if (error != nullptr) error->output_problem = 1;
            return TGAIMAGE_ERR_SPOOL;
        }
        return TGAIMAGE_OK;
    }
    // Rows that come bottom first and need no color numbering match the save's order, so the save
    // starts now and put() feeds it directly.
    packer_ = std::make_unique<RowPacker>(layout_, depth_, drop_, table_.get());
    return startSession(error);
}

// packer_ must exist before this is called: an 8-bit save takes its color map from it.
tgaimage_status ImageWriter::startSession(tgaimage_error* error)
{
    SaveShape shape;
    shape.width = layout_.width;
    shape.height = layout_.height;
    shape.depth = depth_;
    shape.runLength = runLength_;
    if (depth_ == 8) shape.palette = packer_->palette();
    session_ = std::make_unique<SaveSession>();
    if (!session_->start(filter_, *sink_, shape, error))
        return error ? error->status : TGAIMAGE_ERR_NO_MEMORY;
    return TGAIMAGE_OK;
}

void ImageWriter::lookAtAlpha(const uint8_t* row)
{
    // Just 24-bit and 16-bit outputs report lost alpha in finish(); 8-bit output relies on the
    // color table instead.
    if (drop_ || (depth_ != 24 && depth_ != 16) || !layout_.hasAlpha()) return;
    if (layout_.indexed) {
        // The alpha of indexed rows is their entries'.
        for (uint32_t x = 0; x < layout_.width; ++x) {
            // An index beyond the palette counts as opaque.
            const uint8_t a = row[x] < layout_.palette.size() ? layout_.palette[row[x]][3] : 255;
            transparent_ |= a != 255;
            partialAlpha_ |= a != 0 && a != 255;
        }
        return;
    }
    const size_t step = size_t(layout_.channels);
    // Alpha is the last channel: four-channel rows are read at offsets 3, 7, 11, two-channel rows
    // at 1, 3, 5.
    for (size_t i = step - 1; i < layout_.rowBytes(); i += step) {
        transparent_ |= row[i] != 255;
        partialAlpha_ |= row[i] != 0 && row[i] != 255;
    }
}

tgaimage_status ImageWriter::put(const uint8_t* rows, uint32_t count, size_t stride,
                                 tgaimage_error* error)
{
    if (failed_ || finished_)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "the writer is finished or has failed");
    // rowsPut_ never exceeds the height, so the subtraction cannot wrap, whereas rowsPut_ + count
    // could. With 7 of 10 rows put, a count of 3 passes and 4 is refused whole.
    if (count > layout_.height - rowsPut_)
        return fail(error, TGAIMAGE_ERR_ARGUMENT,
                    "more rows than the picture's " + std::to_string(layout_.height));
    if (rows == nullptr && count > 0) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no rows given");
    for (uint32_t k = 0; k < count; ++k, ++rowsPut_) {
        const uint8_t* row = rows + size_t(k) * stride;
        // y counts from the top in both orders: in a picture of height 4, the first row given
        // bottom first has y = 3.
        const uint32_t y =
            order_ == TGAIMAGE_ORDER_TOP_FIRST ? rowsPut_ : layout_.height - 1 - rowsPut_;
        // Runs before the spool branch, so the table has seen all the rows by the time finish()
        // questions it.
        if (depth_ == 8 || (depth_ == 24 && layout_.indexed)) table_->addRow(row, y);
        lookAtAlpha(row);
        if (spooled()) {
            std::string problem;
            if (!spool_->append(row, problem)) {
                failed_ = true;
                fail(error, TGAIMAGE_ERR_SPOOL, problem);
                if (error != nullptr) error->output_problem = 1;
                return TGAIMAGE_ERR_SPOOL;
            }
            continue;
        }
        uint8_t* slot = session_->queue().next();
        if (slot == nullptr) {
            // The save ended early: its own verdict says why.
            failed_ = true;
            // end() joins the stopped save and fills in the reason. failed_ is already set, so
            // finish() will not end the session a second time.
            const tgaimage_status status = session_->end(false, error);
            return status != TGAIMAGE_OK ? status
                                         : fail(error, TGAIMAGE_ERR_FILTER, "the save ended early");
        }
        // The row is packed straight into the queue's slot; commit() then hands it to the save, so
        // the slot must be complete by that point.
        packer_->pack(row, slot);
        session_->queue().commit();
    }
    return TGAIMAGE_OK;
}

// Runs from finish() when all rows are spooled. The session starts first and the spool is then
// read into its queue, so the save consumes rows while they are being read.
tgaimage_status ImageWriter::saveFromSpool(tgaimage_error* error)
{
    // Colors must have their final numbers before the packer is made, since it supplies the
    // palette and turns pixels into indexes.
    if (depth_ == 8 && !layout_.indexed && !layout_.gray()) table_->finish();
    packer_ = std::make_unique<RowPacker>(layout_, depth_, drop_, table_.get());
    if (const tgaimage_status status = startSession(error)) return status;
    RowQueue& queue = session_->queue();
    std::string problem;
    auto produce = [&](const uint8_t* row, uint64_t) {
        uint8_t* slot = queue.next();
        // No slot means the save has stopped taking rows, so returning false stops the reading
        // too.
        if (slot == nullptr) return false;
        packer_->pack(row, slot);
        queue.commit();
        return true;
    };
    // The save takes the bottom row first: rows given top first come back last first.
    const bool read = order_ == TGAIMAGE_ORDER_TOP_FIRST ? spool_->readBackward(produce, problem)
                                                         : spool_->readForward(produce, problem);
    if (!read) {
        fail(error, TGAIMAGE_ERR_SPOOL, problem);
        if (error != nullptr) error->output_problem = 1;
    }
    // The session is ended even after a failed read, which joins the thread and keeps the spool's
    // error as the cause.
    return session_->end(!read, error);
}

tgaimage_status ImageWriter::finish(tgaimage_write_result* result, tgaimage_error* error)
{
    succeed(error);
    if (failed_ || finished_)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "the writer is finished or has failed");
    // Set before the checks below, so a finish() that fails cannot be tried again.
    finished_ = true;
    if (rowsPut_ != layout_.height) {
        failed_ = true;
        return fail(error, TGAIMAGE_ERR_ROWS_MISSING,
                    std::to_string(rowsPut_) + " of " + std::to_string(layout_.height) +
                        " rows were given");
    }
    // The 8-bit checks come before a spooled save starts. If a direct save is already running,
    // returning here leaves it to the session's destructor to cancel.
    if (depth_ == 8 && !drop_ && table_->transparent())
        return fail(error, TGAIMAGE_ERR_ALPHA_NOT_HELD,
                    "8-bit output holds no alpha and the image has transparent pixels");
    if (depth_ == 8 && table_->tooMany())
        return fail(error, TGAIMAGE_ERR_TOO_MANY_COLORS,
                    "8-bit output holds at most 256 colours and the image has more");
    const tgaimage_status saved = spooled() ? saveFromSpool(error) : session_->end(false, error);
    if (saved != TGAIMAGE_OK) return saved;
    // The tail goes after the pixels, so it waits for a successful save.
    if (const tgaimage_status status = appendTail(*sink_, metadata_, error)) return status;
    if (result != nullptr) {
        std::memset(result, 0, sizeof *result);
        result->depth = depth_;
        result->run_length = runLength_;
        // Reported when transparency was lost without the caller asking for it; with
        // TGAIMAGE_ALPHA_DROP it stays false.
        result->alpha_dropped = depth_ == 24 && !drop_ && (transparent_ || table_->transparent());
        // One bit holds 0 and 255 exactly, so an alpha such as 128 sets this while a mask of 0 and
        // 255 does not. Dropped alpha is never examined, so the flag stays false there.
        result->alpha_to_one_bit = depth_ == 16 && partialAlpha_;
    }
    return TGAIMAGE_OK;
}
