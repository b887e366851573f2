#include "TgaRowSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "Platform.h"
#include "RowSpool.h"

namespace {

constexpr int32_t kReadBufferSize = 1 << 20;
// A strip read back to front holds at most this many bytes of stored rows
// (and at least one row).
constexpr size_t kStripBytes = size_t(4) << 20;
// rowCallback's answer that ends a load because the sink stopped taking rows.
constexpr FltStatus kSinkStopped = 2;

// A palette channel that the filter stored as a 5-bit value shifted left.
uint8_t widenShifted5(uint8_t value)
{
    return uint8_t(value | (value >> 5));
}
uint8_t widen5(unsigned value)
{
    return uint8_t((value << 3) | (value >> 2));
}

// The filter places stored color map entry i at palette index i and leaves
// the entries below colorMapFirst empty; in the file, though, the first
// stored entry belongs to index colorMapFirst. For such maps the host reads
// the stored entries itself and puts each where the file means it. Called
// only once the filter has accepted the map (at most 256 entries, 1024 bytes).
bool readOffsetPalette(const std::string& path, const TgaFacts& facts, std::vector<Rgba>& palette)
{
    unsigned entryBytes = (facts.colorMapEntrySize + 7u) / 8u;
    if (entryBytes < 2 || entryBytes > 4 || facts.colorMapLength > 256) return false;
    std::vector<uint8_t> stored(size_t(entryBytes) * facts.colorMapLength);
    FILE* file = platform::openFile(path, "rb");
    if (!file) return false;
    bool ok = platform::seekFile(file, 18u + facts.idLength) &&
              std::fread(stored.data(), 1, stored.size(), file) == stored.size();
    std::fclose(file);
    if (!ok) return false;
    palette.assign(256, Rgba{0, 0, 0, 0});
    for (unsigned i = 0; i < facts.colorMapLength && facts.colorMapFirst + i < 256; ++i) {
        const uint8_t* entry = &stored[size_t(i) * entryBytes];
        Rgba& out = palette[facts.colorMapFirst + i];
        if (entryBytes == 2) {
            unsigned w = entry[0] | (entry[1] << 8);
            out = Rgba{widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31), 255};
        } else {
            out = Rgba{entry[2], entry[1], entry[0], entryBytes == 4 ? entry[3] : uint8_t(255)};
        }
    }
    return true;
}

// The palette the filter stored into the bitmap, as R, G, B, A.
// Indexes past the stored entries have no colour: transparent black where
// the map carries alpha.
std::vector<Rgba> filterPalette(const FltBitmap& bitmap, const TgaFacts& facts)
{
    std::vector<Rgba> palette(256, Rgba{0, 0, 0, 0});
    int entries = bitmap.paletteEntries;
    if (entries < 0) entries = 0;
    if (entries > 256) entries = 256;
    bool fiveBit = facts.colorMapEntrySize == 15 || facts.colorMapEntrySize == 16;
    bool fourBytes = facts.colorMapEntrySize == 32;
    for (int i = 0; i < entries; ++i) {
        const uint8_t* entry = bitmap.palette[i];
        Rgba& out = palette[size_t(i)];
        out = Rgba{entry[2], entry[1], entry[0], fourBytes ? entry[3] : uint8_t(255)};
        if (fiveBit)
            for (int c = 0; c < 3; ++c) out[size_t(c)] = widenShifted5(out[size_t(c)]);
    }
    return palette;
}

}  // namespace

// One fltLoad of a range of file rows; the bitmap keeps what the filter
// writes into it (palette, view) for the conversion of the rows.
struct TgaRowSource::Load {
    FltBitmap bitmap{};
    uint32_t firstFileRow = 0;
    uint32_t count = 0;
    int delivered = 0;
    std::function<bool(const uint8_t* stored, uint32_t fileRow)> row;
};

namespace {

int32_t receiveRow(uint64_t, FltBitmap*, uint8_t* rowBuffer, int32_t, int32_t rowIndex, int32_t,
                   uint64_t userData)
{
    auto* load = reinterpret_cast<TgaRowSource::Load*>(userData);
    ++load->delivered;
    if (rowIndex < 0 || uint32_t(rowIndex) >= load->count) return FLT_SUCCESS;
    return load->row(rowBuffer, load->firstFileRow + uint32_t(rowIndex)) ? FLT_SUCCESS
                                                                         : kSinkStopped;
}

}  // namespace

LoadResult TgaRowSource::open(const FilterLibrary& filter, const std::string& path, AlphaMode mode)
{
    filter_ = &filter;
    path_ = path;
    mode_ = mode;
    LoadResult result;
    std::string error;
    if (!readTgaFacts(path, facts_, error)) {
        result.status = FLT_ERR_OPEN;
        result.toolRefused = true;
        result.problem = "cannot be read (" + error + ")";
        return result;
    }
    if (facts_.headerComplete && !tgaDepthExpandable(facts_)) {
        result.status = FLT_FAILURE;
        result.toolRefused = true;
        result.problem = std::to_string(facts_.pixelDepth) + "-bit " + imageKindName(facts_) +
                         " pixels are not a depth the tool converts";
        return result;
    }
    alpha_ = tgaAlphaInEffect(facts_, mode);
    return result;
}

PngLayout TgaRowSource::layout() const
{
    PngLayout layout;
    layout.width = facts_.width;
    layout.height = facts_.height;
    const bool gray = facts_.kind() == 3 || (facts_.kind() == 2 && facts_.pixelDepth == 8);
    layout.channels = gray ? (alpha_ ? 2 : 1) : (alpha_ ? 4 : 3);
    return layout;
}

LoadResult TgaRowSource::failure(FltStatus status, int rowsDelivered) const
{
    LoadResult result;
    result.status = status;
    result.rowsDelivered = rowsDelivered;
    result.problem = explainRefusal(facts_, status, "load", rowsDelivered);
    return result;
}

FltStatus TgaRowSource::loadRange(uint32_t firstFileRow, uint32_t count, Load& load)
{
    load.bitmap = FltBitmap{};
    load.bitmap.width = facts_.width;
    load.bitmap.height = facts_.height;
    load.bitmap.bitsPerPixel = 32;
    load.firstFileRow = firstFileRow;
    load.count = count;
    load.delivered = 0;
    FltLoadRequest request{};
    request.fileName = path_.c_str();
    request.bitmap = &load.bitmap;
    request.rowCallback = receiveRow;
    request.userData = reinterpret_cast<uint64_t>(&load);
    request.readBufferSize = kReadBufferSize;
    // The range counts from the top of the picture for a top-left file and
    // from the bottom otherwise (the filter's view of every other corner is
    // bottom-left); run-length files ignore it and come whole.
    const bool topLeftView = facts_.topOrigin() && !facts_.rightOrigin();
    request.firstRow = int32_t(topLeftView ? firstFileRow : facts_.height - (firstFileRow + count));
    request.rowCount = int32_t(count);
    return filter_->load(&request);
}

LoadResult TgaRowSource::check()
{
    Load load;
    load.row = [](const uint8_t*, uint32_t) { return true; };
    FltStatus status = loadRange(0, facts_.height, load);
    if (status != FLT_SUCCESS) return failure(status, load.delivered);
    LoadResult result;
    result.rowsDelivered = load.delivered;
    return result;
}

LoadResult TgaRowSource::rows(RowOrder order, const RowSink& sink, const std::string& spoolFolder,
                              const std::string& nameHint)
{
    return deliver(order, true, sink, spoolFolder, nameHint);
}

LoadResult TgaRowSource::storedRows(RowOrder order, const RowSink& sink,
                                    const std::string& spoolFolder, const std::string& nameHint)
{
    return deliver(order, false, sink, spoolFolder, nameHint);
}

LoadResult TgaRowSource::deliver(RowOrder order, bool convert, const RowSink& sink,
                                 const std::string& spoolFolder, const std::string& nameHint)
{
    const bool top = facts_.topOrigin();
    const uint32_t height = facts_.height;
    const size_t storedRowBytes = size_t(facts_.width) * ((facts_.pixelDepth + 7u) / 8u);
    // Without rows every order is the same; the load still judges the file.
    const bool forward =
        order == RowOrder::File || (order == RowOrder::TopFirst) == top || height == 0;

    Load load;
    std::optional<TgaRowExpander> expander;
    std::vector<uint8_t> converted;
    LoadResult result;
    // Converts one stored row (the palette is in the bitmap by the time a
    // row exists) and hands it on.
    auto emit = [&](const uint8_t* stored, uint32_t fileRow) {
        const uint32_t y = top ? fileRow : height - 1 - fileRow;
        if (facts_.kind() == 1 && palette_.empty() &&
            (facts_.colorMapFirst == 0 || !readOffsetPalette(path_, facts_, palette_)))
            palette_ = filterPalette(load.bitmap, facts_);
        bool more = true;
        if (!convert) {
            more = sink(stored, y);
        } else {
            if (!expander) {
                const bool premultiplied =
                    alpha_ && facts_.attributesType == 4 && mode_ == AlphaMode::Auto;
                expander.emplace(facts_, alpha_, premultiplied, palette_);
                converted.resize(expander->rowBytes() + 1);
            }
            expander->expand(stored, converted.data());
            more = sink(converted.data(), y);
        }
        if (!more) result.stopped = true;
        return more;
    };

    if (forward) {
        load.row = emit;
        FltStatus status = loadRange(0, height, load);
        if (status != FLT_SUCCESS && !result.stopped) return failure(status, load.delivered);
        result.rowsDelivered = load.delivered;
        return result;
    }

    if (!facts_.runLength()) {
        // Strips back to front, each one load of its range of rows.
        const uint32_t stripRows =
            storedRowBytes == 0 ? std::max<uint32_t>(height, 1)
                                : uint32_t(std::clamp<size_t>(kStripBytes / storedRowBytes, 1,
                                                              std::max<uint32_t>(height, 1)));
        std::vector<uint8_t> strip(size_t(stripRows) * storedRowBytes + 1);
        for (uint32_t end = height; end > 0;) {
            const uint32_t begin = end > stripRows ? end - stripRows : 0;
            load.row = [&](const uint8_t* stored, uint32_t fileRow) {
                if (storedRowBytes > 0)
                    std::memcpy(&strip[size_t(fileRow - begin) * storedRowBytes], stored,
                                storedRowBytes);
                return true;
            };
            FltStatus status = loadRange(begin, end - begin, load);
            if (status != FLT_SUCCESS || uint32_t(load.delivered) != end - begin) {
                // The verdict, and the count of rows in its words, is the one a
                // load front to back gives.
                LoadResult whole = check();
                return whole.status != FLT_SUCCESS ? whole : failure(status, 0);
            }
            for (uint32_t r = end; r > begin; --r)
                if (!emit(&strip[size_t(r - 1 - begin) * storedRowBytes], r - 1)) return result;
            result.rowsDelivered += load.delivered;
            end = begin;
        }
        return result;
    }

    // A run-length file reads front to back only: its rows wait in a spool.
    RowSpool spool;
    std::string problem;
    if (!spool.create(spoolFolder, nameHint, storedRowBytes, problem)) {
        result.status = FLT_ERR_CREATE;
        result.problem = problem;
        result.spoolFailed = true;
        return result;
    }
    bool spoolFailed = false;
    load.row = [&](const uint8_t* stored, uint32_t) {
        if (spool.append(stored, problem)) return true;
        spoolFailed = true;
        return false;
    };
    FltStatus status = loadRange(0, height, load);
    if (spoolFailed || (status == FLT_SUCCESS && !spool.readBackward(
                                                     [&](const uint8_t* row, uint64_t index) {
                                                         return emit(row, uint32_t(index));
                                                     },
                                                     problem))) {
        result.status = FLT_ERR_WRITE;
        result.problem = problem;
        result.spoolFailed = true;
        return result;
    }
    if (status != FLT_SUCCESS) return failure(status, load.delivered);
    result.rowsDelivered = load.delivered;
    return result;
}
