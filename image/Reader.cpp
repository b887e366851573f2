#include "Reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "Errors.h"
#include "Problems.h"
#include "Platform.h"
#include "RowSpool.h"

namespace {

constexpr int32_t kReadBufferSize = 1 << 20;
// A strip read back to front holds at most this many bytes of stored rows
// (and at least one row).
constexpr size_t kStripBytes = size_t(4) << 20;
// rowCallback's answer that ends a load: the sink stopped taking rows, or
// every row wanted came (a run-length load decodes from the first row on).
constexpr FltStatus kLoadStopped = 2;

// A palette channel that the filter stored as a 5-bit value shifted left.
uint8_t widenShifted5(uint8_t value)
{
    return widen5(value >> 3);
}

// The filter places stored color map entry i at palette index i and leaves
// the entries below color_map_first empty; in the file, though, the first
// stored entry belongs to index color_map_first. For such maps the host reads
// the stored entries itself and puts each where the file means it. Called
// only once the filter has accepted the map (at most 256 entries, 1024 bytes).
bool readOffsetPalette(const ByteSource& source, const tgaimage_facts& f,
                       std::vector<Rgba>& palette)
{
    const unsigned entryBytes = (f.color_map_entry_size + 7u) / 8u;
    if (entryBytes < 2 || entryBytes > 4 || f.color_map_length > 256) return false;
    std::vector<uint8_t> stored(size_t(entryBytes) * f.color_map_length);
    if (!source.readAt(18u + f.id_length, stored.data(), stored.size())) return false;
    palette.assign(256, Rgba{0, 0, 0, 0});
    for (unsigned i = 0; i < f.color_map_length && f.color_map_first + i < 256; ++i) {
        const uint8_t* entry = &stored[size_t(i) * entryBytes];
        Rgba& out = palette[f.color_map_first + i];
        if (entryBytes == 2) {
            const unsigned w = entry[0] | (entry[1] << 8);
            out = Rgba{widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31), 255};
        } else {
            out = Rgba{entry[2], entry[1], entry[0], entryBytes == 4 ? entry[3] : uint8_t(255)};
        }
    }
    return true;
}

// The palette the filter stored into the bitmap, as R, G, B, A. Indexes past
// the stored entries have no color: transparent black where the map carries alpha.
std::vector<Rgba> filterPalette(const FltBitmap& bitmap, const tgaimage_facts& f)
{
    std::vector<Rgba> palette(256, Rgba{0, 0, 0, 0});
    const int entries = std::clamp(int(bitmap.paletteEntries), 0, 256);
    const bool fiveBit = f.color_map_entry_size == 15 || f.color_map_entry_size == 16;
    const bool fourBytes = f.color_map_entry_size == 32;
    for (int i = 0; i < entries; ++i) {
        const uint8_t* entry = bitmap.palette[i];
        Rgba& out = palette[size_t(i)];
        out = Rgba{entry[2], entry[1], entry[0], fourBytes ? entry[3] : uint8_t(255)};
        if (fiveBit)
            for (int c = 0; c < 3; ++c) out[size_t(c)] = widenShifted5(out[size_t(c)]);
    }
    return palette;
}

// Stored 8-bit rows as palette indexes, in the picture's own left-to-right order.
void placeIndexes(const uint8_t* stored, uint8_t* out, uint32_t width, bool mirrored)
{
    if (!mirrored) {
        if (width > 0) std::memcpy(out, stored, width);
        return;
    }
    for (uint32_t x = 0; x < width; ++x) out[x] = stored[width - 1 - x];
}

int channelsOf(tgaimage_layout layout)
{
    switch (layout) {
    case TGAIMAGE_LAYOUT_RGBA8: return 4;
    case TGAIMAGE_LAYOUT_RGB8: return 3;
    case TGAIMAGE_LAYOUT_GRAY8: return 1;
    case TGAIMAGE_LAYOUT_GRAY_ALPHA8: return 2;
    default: return 1;
    }
}

tgaimage_layout layoutOf(int channels)
{
    switch (channels) {
    case 1: return TGAIMAGE_LAYOUT_GRAY8;
    case 2: return TGAIMAGE_LAYOUT_GRAY_ALPHA8;
    case 3: return TGAIMAGE_LAYOUT_RGB8;
    default: return TGAIMAGE_LAYOUT_RGBA8;
    }
}

}  // namespace

// One fltLoad of a range of file rows; the bitmap keeps what the filter
// writes into it (the palette) for the conversion of the rows.
struct Reader::Load {
    FltBitmap bitmap{};
    uint32_t firstFileRow = 0;
    uint32_t count = 0;
    bool wholeFile = false;  // run-length: every row comes, from the first
    uint32_t delivered = 0;  // rows of the range handed on
    uint32_t arrived = 0;    // rows the filter handed over
    bool done = false;       // every row of the range came
    std::function<bool(const uint8_t* stored, uint32_t fileRow)> row;
};

namespace {

int32_t receiveRow(uint64_t, FltBitmap*, uint8_t* rowBuffer, int32_t, int32_t rowIndex, int32_t,
                   uint64_t userData)
{
    auto* load = reinterpret_cast<Reader::Load*>(userData);
    ++load->arrived;
    if (rowIndex < 0) return FLT_SUCCESS;
    uint32_t fileRow = uint32_t(rowIndex);
    if (load->wholeFile) {
        if (fileRow < load->firstFileRow) return FLT_SUCCESS;
    } else {
        if (fileRow >= load->count) return FLT_SUCCESS;
        fileRow += load->firstFileRow;
    }
    if (fileRow >= load->firstFileRow + load->count) return FLT_SUCCESS;
    ++load->delivered;
    if (!load->row(rowBuffer, fileRow)) return kLoadStopped;
    if (fileRow + 1 == load->firstFileRow + load->count) {
        load->done = true;
        return kLoadStopped;
    }
    return FLT_SUCCESS;
}

}  // namespace

Reader::Reader(const FilterBinding& filter, const ByteSource& source, const TgaFacts& facts)
    : filter_(filter), source_(source), facts_(facts.record)
{
}

tgaimage_status Reader::shape(const ReadRequest& request, ReadShape& shape,
                              tgaimage_error* error) const
{
    const tgaimage_facts& f = facts_;
    if (request.firstRow > f.height || request.rowCount > f.height - request.firstRow)
        return fail(error, TGAIMAGE_ERR_ARGUMENT,
                    "rows " + std::to_string(request.firstRow) + " to " +
                        std::to_string(uint64_t(request.firstRow) + request.rowCount) +
                        " lie outside the picture's " + std::to_string(f.height));
    shape.width = f.width;
    shape.firstRow = request.firstRow;
    shape.rows = request.rowCount != 0 ? request.rowCount : f.height - request.firstRow;
    shape.alpha = f.decodable == TGAIMAGE_OK && alphaInEffect(f, request.alpha);
    shape.unpremultiply = shape.alpha && premultipliedInEffect(f, request.alpha);
    shape.layout = request.layout;
    switch (request.layout) {
    case TGAIMAGE_LAYOUT_NATURAL:
        shape.channels = naturalChannels(f, shape.alpha);
        shape.layout = layoutOf(shape.channels);
        break;
    case TGAIMAGE_LAYOUT_STORED: shape.channels = int(storedPixelBytes(f)); break;
    case TGAIMAGE_LAYOUT_INDEXED8:
        if (f.decodable == TGAIMAGE_OK && f.pixel_depth != 8)
            return fail(error, TGAIMAGE_ERR_UNSUPPORTED,
                        "indexed rows come from 8-bit color-mapped and gray files only");
        shape.channels = 1;
        break;
    case TGAIMAGE_LAYOUT_RGBA8:
    case TGAIMAGE_LAYOUT_RGB8:
    case TGAIMAGE_LAYOUT_GRAY8:
    case TGAIMAGE_LAYOUT_GRAY_ALPHA8:
        shape.channels = channelsOf(request.layout);
        // Premultiplied colors are undone before the alpha is dropped, so
        // that every layout gives the colors RGBA8 gives.
        shape.alpha = shape.alpha && (shape.channels == 2 || shape.channels == 4);
        break;
    default: return fail(error, TGAIMAGE_ERR_ARGUMENT, "no such layout");
    }
    return TGAIMAGE_OK;
}

FltStatus Reader::loadRange(uint32_t firstFileRow, uint32_t count, Load& load)
{
    load.bitmap = FltBitmap{};
    load.bitmap.width = facts_.width;
    load.bitmap.height = facts_.height;
    load.bitmap.bitsPerPixel = 32;
    load.firstFileRow = firstFileRow;
    load.count = count;
    load.wholeFile = facts_.run_length;
    load.delivered = load.arrived = 0;
    load.done = false;
    FltLoadRequest request{};
    request.fileName = source_.name();
    request.bitmap = &load.bitmap;
    request.rowCallback = receiveRow;
    request.userData = reinterpret_cast<uint64_t>(&load);
    request.readBufferSize = kReadBufferSize;
    // The range counts from the top of the picture for a top-left file and
    // from the bottom otherwise (the filter's view of every other corner is
    // bottom-left); run-length files ignore it and come whole.
    const bool topLeftView = topOrigin(facts_) && !rightOrigin(facts_);
    request.firstRow = int32_t(topLeftView ? firstFileRow : facts_.height - (firstFileRow + count));
    request.rowCount = int32_t(count);
    const FltStatus status = filter_.load(&request);
    return status == kLoadStopped && load.done ? FLT_SUCCESS : status;
}

tgaimage_status Reader::failure(FltStatus status, uint32_t rowsDelivered,
                                tgaimage_error* error) const
{
    failByFilter(error, statusOfRefusal(facts_, status),
                 explainRefusal(facts_, status, FilterStage::Load, rowsDelivered), "fltLoad",
                 status);
    return statusOfRefusal(facts_, status);
}

// A file that the library does not convert, or one beyond the caller's
// limits, is refused in the library's own words; one whose header the filter
// refuses gets the filter's verdict, from a load that stops at the header.
tgaimage_status Reader::refuseUndecodable(tgaimage_error* error)
{
    if (facts_.decodable != TGAIMAGE_ERR_NOT_TGA)
        return fail(error, facts_.decodable, facts_.problem);
    Load load;
    load.row = [](const uint8_t*, uint32_t) { return false; };
    const FltStatus status = loadRange(0, facts_.height, load);
    if (status == FLT_SUCCESS || status == kLoadStopped)
        return fail(error, facts_.decodable, facts_.problem);
    return failure(status, 0, error);
}

void Reader::takePalette(const FltBitmap& bitmap)
{
    if (facts_.kind != TGAIMAGE_KIND_COLOR_MAPPED || !palette_.empty()) return;
    if (facts_.color_map_first == 0 || !readOffsetPalette(source_, facts_, palette_))
        palette_ = filterPalette(bitmap, facts_);
}

tgaimage_status Reader::check(tgaimage_error* error)
{
    succeed(error);
    if (facts_.decodable != TGAIMAGE_OK) return refuseUndecodable(error);
    Load load;
    load.row = [](const uint8_t*, uint32_t) { return true; };
    const FltStatus status = loadRange(0, facts_.height, load);
    const tgaimage_status result =
        status == FLT_SUCCESS ? TGAIMAGE_OK : failure(status, load.delivered, error);
    if (error != nullptr) error->rows_delivered = load.delivered;
    return result;
}

tgaimage_status Reader::read(const ReadRequest& request, const RowSink& sink, tgaimage_error* error)
{
    succeed(error);
    ReadShape s;
    if (const tgaimage_status status = shape(request, s, error)) return status;
    if (facts_.decodable != TGAIMAGE_OK) return refuseUndecodable(error);
    return deliver(s, request.order, request.layout == TGAIMAGE_LAYOUT_STORED, request.spoolFolder,
                   sink, error);
}

// One read's rows on their way to the sink: each stored row is converted to
// the read's layout (the palette is in the bitmap by the time a row exists)
// and handed on with its place from the top.
class Reader::Delivery {
public:
    Delivery(Reader& reader, const ReadShape& shape, bool stored, const RowSink& sink)
        : reader_(reader), f_(reader.facts_), shape_(shape), stored_(stored), sink_(sink)
    {
    }

    bool emit(const uint8_t* row, uint32_t fileRow, const FltBitmap& bitmap)
    {
        const uint32_t y = topOrigin(f_) ? fileRow : f_.height - 1 - fileRow;
        reader_.takePalette(bitmap);
        const uint8_t* out = row;
        if (shape_.layout == TGAIMAGE_LAYOUT_INDEXED8) {
            converted_.resize(shape_.rowBytes() + 1);
            placeIndexes(row, converted_.data(), f_.width, rightOrigin(f_));
            out = converted_.data();
        } else if (!stored_) {
            out = expand(row);
        }
        ++handed_;
        if (!sink_(out, y)) stopped_ = true;
        return !stopped_;
    }

    // The read's end: the sink's stop, the filter's verdict or success.
    tgaimage_status finish(FltStatus status, uint32_t rowsForWords, tgaimage_error* error) const
    {
        tgaimage_status result = TGAIMAGE_OK;
        if (stopped_)
            result = fail(error, TGAIMAGE_ERR_STOPPED, "the rows were not taken further");
        else if (status != FLT_SUCCESS)
            result = reader_.failure(status, rowsForWords, error);
        if (error != nullptr) error->rows_delivered = handed_;
        return result;
    }

    bool stopped() const { return stopped_; }
    uint32_t handed() const { return handed_; }

private:
    const uint8_t* expand(const uint8_t* row)
    {
        if (!expander_) {
            expander_.emplace(f_, shape_.alpha || shape_.unpremultiply, shape_.unpremultiply,
                              reader_.palette_);
            expanded_.resize(expander_->rowBytes() + 1);
            converted_.resize(shape_.rowBytes() + 1);
        }
        if (shape_.channels == 4 && expander_->rgbaInOnePass()) {
            expander_->expandRgba(row, converted_.data());
            return converted_.data();
        }
        expander_->expand(row, expanded_.data());
        if (expander_->channels() == shape_.channels) return expanded_.data();
        convertChannels(expanded_.data(), expander_->channels(), converted_.data(), shape_.channels,
                        f_.width);
        return converted_.data();
    }

    Reader& reader_;
    const tgaimage_facts& f_;
    const ReadShape& shape_;
    const bool stored_;
    const RowSink& sink_;
    std::optional<RowExpander> expander_;
    std::vector<uint8_t> expanded_, converted_;
    bool stopped_ = false;
    uint32_t handed_ = 0;
};

tgaimage_status Reader::deliver(const ReadShape& s, tgaimage_order order, bool stored,
                                const std::string& spoolFolder, const RowSink& sink,
                                tgaimage_error* error)
{
    const tgaimage_facts& f = facts_;
    const bool top = topOrigin(f);
    // The file rows of the range: the same rows counted from the file's first.
    const uint32_t fileBegin = top ? s.firstRow : f.height - (s.firstRow + s.rows);
    const uint32_t fileEnd = fileBegin + s.rows;
    Delivery delivery(*this, s, stored, sink);
    // Without rows every order is the same; the load still judges the file.
    if (order == TGAIMAGE_ORDER_FILE || (order == TGAIMAGE_ORDER_TOP_FIRST) == top || s.rows == 0)
        return deliverForward(fileBegin, fileEnd, delivery, error);
    if (!f.run_length) return deliverStrips(fileBegin, fileEnd, delivery, error);
    return deliverSpooled(fileBegin, fileEnd, spoolFolder, delivery, error);
}

tgaimage_status Reader::deliverForward(uint32_t fileBegin, uint32_t fileEnd, Delivery& delivery,
                                       tgaimage_error* error)
{
    Load load;
    load.row = [&](const uint8_t* row, uint32_t fileRow) {
        return delivery.emit(row, fileRow, load.bitmap);
    };
    const FltStatus status = loadRange(fileBegin, fileEnd - fileBegin, load);
    // A run-length load's words count the rows that came whole from the first.
    const uint32_t rowsForWords = facts_.run_length ? load.arrived : load.delivered;
    return delivery.finish(delivery.stopped() ? FLT_SUCCESS : status, rowsForWords, error);
}

// Strips back to front, each one load of its range of rows. When a strip
// fails, a load front to back gives the verdict (and the count of rows in its
// words) and says how many rows load whole; those of the range still come,
// last first, before the error.
tgaimage_status Reader::deliverStrips(uint32_t fileBegin, uint32_t fileEnd, Delivery& delivery,
                                      tgaimage_error* error)
{
    const size_t rowBytes = storedRowBytes(facts_);
    const uint32_t rows = std::max<uint32_t>(fileEnd - fileBegin, 1);
    const uint32_t stripRows =
        rowBytes == 0 ? rows : uint32_t(std::clamp<size_t>(kStripBytes / rowBytes, 1, rows));
    std::vector<uint8_t> strip(size_t(stripRows) * rowBytes + 1);
    Load load;
    tgaimage_status verdict = TGAIMAGE_OK;
    uint32_t end = fileEnd;
    while (end > fileBegin) {
        const uint32_t begin = end - fileBegin > stripRows ? end - stripRows : fileBegin;
        load.row = [&](const uint8_t* row, uint32_t fileRow) {
            if (rowBytes > 0)
                std::memcpy(&strip[size_t(fileRow - begin) * rowBytes], row, rowBytes);
            return true;
        };
        const FltStatus status = loadRange(begin, end - begin, load);
        const bool whole = status == FLT_SUCCESS && load.delivered == end - begin;
        // Rows that loaded whole once and not again: nothing more is trusted.
        if (!whole && verdict != TGAIMAGE_OK) break;
        if (!whole) {
            tgaimage_error front{};
            verdict = check(&front);
            if (verdict == TGAIMAGE_OK) verdict = failure(status, 0, &front);
            if (error != nullptr) *error = front;
            // The rows that load whole end where the load front to back stopped.
            end = std::min(end, std::max(fileBegin, front.rows_delivered));
            continue;
        }
        for (uint32_t r = end; r > begin; --r)
            if (!delivery.emit(&strip[size_t(r - 1 - begin) * rowBytes], r - 1, load.bitmap))
                return verdict != TGAIMAGE_OK ? verdict : delivery.finish(FLT_SUCCESS, 0, error);
        end = begin;
    }
    if (verdict == TGAIMAGE_OK) return delivery.finish(FLT_SUCCESS, 0, error);
    if (error != nullptr) error->rows_delivered = delivery.handed();
    return verdict;
}

// A run-length file reads front to back only: its rows wait in a spool.
tgaimage_status Reader::deliverSpooled(uint32_t fileBegin, uint32_t fileEnd,
                                       const std::string& spoolFolder, Delivery& delivery,
                                       tgaimage_error* error)
{
    auto spoolFailure = [&](const std::string& problem) {
        fail(error, TGAIMAGE_ERR_SPOOL, problem);
        if (error != nullptr) error->output_problem = 1;
        return TGAIMAGE_ERR_SPOOL;
    };
    RowSpool spool;
    std::string problem;
    const std::string folder = spoolFolder.empty() ? platform::temporaryFolder() : spoolFolder;
    if (!spool.create(folder, "rows", storedRowBytes(facts_), problem))
        return spoolFailure(problem);
    bool spoolFailed = false;
    Load load;
    load.row = [&](const uint8_t* row, uint32_t) {
        if (spool.append(row, problem)) return true;
        spoolFailed = true;
        return false;
    };
    const FltStatus status = loadRange(fileBegin, fileEnd - fileBegin, load);
    // The rows that decoded whole before any damage come, last first, then
    // the load's verdict.
    if (!spoolFailed) {
        spoolFailed = !spool.readBackward(
            [&](const uint8_t* row, uint64_t index) {
                return delivery.emit(row, fileBegin + uint32_t(index), load.bitmap);
            },
            problem);
    }
    if (spoolFailed) return spoolFailure(problem);
    return delivery.finish(status, load.arrived, error);
}
