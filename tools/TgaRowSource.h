// The rows of a TGA file through fltLoad, one at a time, in the order the
// caller needs: top row first (a PNG), bottom row first (a TGA save) or as
// the file stores them. The filter delivers rows in file order only; the
// other order comes from strips of rows read back to front through the
// load's row range (uncompressed files) or from a spool on disk (run-length
// files, which can only be read front to back). Memory stays a few rows or
// one bounded strip whatever the picture's size, and nothing is allocated on
// the header's word before the file's rows back it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FilterHost.h"
#include "RowFormats.h"
#include "TgaFacts.h"

struct LoadResult {
    FltStatus status = FLT_SUCCESS;  // the filter's, or FLT_FAILURE for the tool's own refusal
    std::string problem;             // in words, without the file name
    int rowsDelivered = 0;
    bool toolRefused = false;  // the tool's own refusal: no filter call gave status
    bool spoolFailed = false;  // the problem is the spool's, not the input's
    bool stopped = false;      // the row sink asked to stop; problem is the sink's
};

enum class RowOrder {
    File,         // as stored: cheapest, for work that does not care
    TopFirst,     // the top row of the picture first
    BottomFirst,  // the bottom row first
};

// Takes one row and its place counted from the top of the picture; false stops the rows.
using RowSink = std::function<bool(const uint8_t* row, uint32_t y)>;

class TgaRowSource {
public:
    // Reads the header facts of path and checks that the tool converts its
    // pixels. Reads nothing of the pixels and allocates nothing by the header.
    LoadResult open(const FilterLibrary& filter, const std::string& path, AlphaMode mode);

    const TgaFacts& facts() const { return facts_; }
    bool alpha() const { return alpha_; }
    // The layout of the converted rows: gray, gray and alpha, RGB or RGBA.
    PngLayout layout() const;

    // Every row converted to layout(), in order. A spool, when one is
    // needed, goes in spoolFolder under a name that starts with nameHint.
    LoadResult rows(RowOrder order, const RowSink& sink, const std::string& spoolFolder,
                    const std::string& nameHint);
    // Every row as the file stores it (the file's pixel bytes, right-origin
    // rows unmirrored), in order.
    LoadResult storedRows(RowOrder order, const RowSink& sink, const std::string& spoolFolder,
                          const std::string& nameHint);
    // Loads every row in file order and keeps none: whether the file loads whole.
    LoadResult check();
    // A color-mapped file's palette, R, G, B, A by index (256 entries), once
    // rows or storedRows has delivered a row; empty before and for other files.
    const std::vector<Rgba>& palette() const { return palette_; }

    struct Load;  // one fltLoad of a range of rows; the source's own

private:
    LoadResult deliver(RowOrder order, bool convert, const RowSink& sink,
                       const std::string& spoolFolder, const std::string& nameHint);
    FltStatus loadRange(uint32_t firstFileRow, uint32_t count, Load& load);
    LoadResult failure(FltStatus status, int rowsDelivered) const;

    const FilterLibrary* filter_ = nullptr;
    std::string path_;
    AlphaMode mode_ = AlphaMode::Auto;
    TgaFacts facts_;
    bool alpha_ = false;
    std::vector<Rgba> palette_;
};
