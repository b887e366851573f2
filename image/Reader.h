// The rows of a TGA through fltLoad, one at a time, in the order and layout
// the caller asks for. The filter delivers rows in file order only; the other
// order comes from strips of rows read back to front through the load's row
// range (uncompressed files) or from a spool on disk (run-length files, which
// can only be read front to back). Memory stays a few rows or one bounded
// strip whatever the picture's size, and nothing is allocated on the
// header's word before the file's rows back it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Facts.h"
#include "Filter.h"
#include "RowFormats.h"
#include "Sources.h"
#include "tgaimage.h"

// Takes one row and its place counted from the top of the picture; false stops the rows.
using RowSink = std::function<bool(const uint8_t* row, uint32_t y)>;

struct ReadRequest {
    tgaimage_layout layout = TGAIMAGE_LAYOUT_NATURAL;
    tgaimage_alpha alpha = TGAIMAGE_ALPHA_AUTO;
    tgaimage_order order = TGAIMAGE_ORDER_TOP_FIRST;
    uint32_t firstRow = 0;  // counted from the top
    uint32_t rowCount = 0;  // 0: every row from firstRow on
    std::string spoolFolder;
};

// What a request resolves to before any row is read.
struct ReadShape {
    tgaimage_layout layout = TGAIMAGE_LAYOUT_NATURAL;  // NATURAL resolved
    bool alpha = false;                                // the rows carry alpha
    bool unpremultiply = false;                        // premultiplied alpha is undone
    int channels = 0;                                  // bytes a pixel
    uint32_t firstRow = 0, rows = 0;                   // the range, from the top
    uint32_t width = 0;
    size_t rowBytes() const { return size_t(width) * size_t(channels); }
};

class Reader {
public:
    Reader(const FilterBinding& filter, const ByteSource& source, const TgaFacts& facts);

    // Checks the request against the file and resolves it; fills error and
    // returns its status when the file or the request cannot be read so.
    tgaimage_status shape(const ReadRequest& request, ReadShape& shape,
                          tgaimage_error* error) const;
    // Every row asked for, in order. On a damaged file the rows that decode
    // whole, then the error (error->rows_delivered counts them).
    tgaimage_status read(const ReadRequest& request, const RowSink& sink, tgaimage_error* error);
    // Loads every row in file order and keeps none: whether the file loads whole.
    tgaimage_status check(tgaimage_error* error);

    // A color-mapped file's palette, R, G, B, A by index (256 entries), as
    // the rows use it; filled by the time the first row is handed over, empty
    // before and for other files.
    const std::vector<Rgba>& palette() const { return palette_; }

    struct Load;  // one fltLoad of a range of file rows; the reader's own

private:
    FltStatus loadRange(uint32_t firstFileRow, uint32_t count, Load& load);
    tgaimage_status failure(FltStatus status, uint32_t rowsDelivered, tgaimage_error* error) const;
    tgaimage_status refuseUndecodable(tgaimage_error* error);
    void takePalette(const FltBitmap& bitmap);
    class Delivery;
    tgaimage_status deliver(const ReadShape& shape, tgaimage_order order, bool stored,
                            const std::string& spoolFolder, const RowSink& sink,
                            tgaimage_error* error);
    tgaimage_status deliverForward(uint32_t fileBegin, uint32_t fileEnd, Delivery& delivery,
                                   tgaimage_error* error);
    tgaimage_status deliverStrips(uint32_t fileBegin, uint32_t fileEnd, Delivery& delivery,
                                  tgaimage_error* error);
    tgaimage_status deliverSpooled(uint32_t fileBegin, uint32_t fileEnd,
                                   const std::string& spoolFolder, Delivery& delivery,
                                   tgaimage_error* error);

    const FilterBinding& filter_;
    const ByteSource& source_;
    const tgaimage_facts& facts_;
    std::vector<Rgba> palette_;
};
