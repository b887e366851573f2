// TGA to TGA through fltLoad and fltSave, row by row. The load pushes rows
// in file order on the caller's thread; the save pulls them bottom row first
// on its own. A source stored top first is read in strips back to front
// (uncompressed) or through a spool (run-length). Rows that need no change, or
// one fixed change per pixel, go from load to save as stored.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "Errors.h"
#include "Facts.h"
#include "Reader.h"
#include "Writer.h"

namespace {

// The depth that keeps everything a TGA holds: 15-bit and 16-bit stay 16,
// gray and mapped images stay 8 unless they carry alpha.
int sameDepth(const tgaimage_facts& f, const RowLayout& layout)
{
    const bool trueColor = f.kind == TGAIMAGE_KIND_TRUE_COLOR;
    if (layout.hasAlpha()) return f.pixel_depth == 16 && trueColor ? 16 : 32;
    if (layout.gray() || f.kind == TGAIMAGE_KIND_COLOR_MAPPED) return 8;
    if (f.pixel_depth <= 16) return 16;
    return f.pixel_depth;
}

// How rows can go from load to save as the file stores them, with at most a
// fixed change per pixel, instead of through a layout: each gives the bytes
// the way through the layout gives (left origins only, where stored rows
// need no mirroring).
enum class StoredPath {
    None,          // through the natural layout
    Copy,          // as stored: 24-bit, 32-bit whose fourth byte is alpha as it stands,
                   // 16-bit with straight alpha, 8-bit gray (its levels index the gray ramp)
    OpaqueBit16,   // 15/16-bit without alpha: the save sets bit 15 of every pixel
    OpaqueByte32,  // 32-bit without alpha: the save sets every fourth byte to 255
    Remap8,        // 8-bit color-mapped to 8 bits: indexes renumbered (IndexRemap)
};

StoredPath storedPath(const tgaimage_facts& f, bool alpha, tgaimage_alpha mode, int depth)
{
    if (!f.header_complete || rightOrigin(f)) return StoredPath::None;
    if (grayPixels(f) && f.pixel_depth == 8 && depth == 8) return StoredPath::Copy;
    if (f.kind == TGAIMAGE_KIND_COLOR_MAPPED && f.pixel_depth == 8 && depth == 8)
        return StoredPath::Remap8;
    if (f.kind != TGAIMAGE_KIND_TRUE_COLOR) return StoredPath::None;
    if (f.pixel_depth == 24 && depth == 24) return StoredPath::Copy;
    // Premultiplied colors are undone on the way through the layout, and the
    // output declares straight alpha: no stored path keeps them as they are.
    if ((f.pixel_depth == 15 || f.pixel_depth == 16) && depth == 16) {
        if (!alpha) return StoredPath::OpaqueBit16;
        if (!premultipliedInEffect(f, mode)) return StoredPath::Copy;
    }
    if (f.pixel_depth == 32 && depth == 32) {
        if (!alpha) return StoredPath::OpaqueByte32;
        const bool wholeByte = f.attribute_bits == 0 || f.attribute_bits >= 8;
        if (wholeByte && !premultipliedInEffect(f, mode)) return StoredPath::Copy;
    }
    return StoredPath::None;
}

void placeStored(StoredPath path, const IndexRemap& remap, const uint8_t* row, uint8_t* slot,
                 size_t bytes)
{
    switch (path) {
    case StoredPath::None:
    case StoredPath::Copy:
        if (bytes > 0) std::memcpy(slot, row, bytes);
        break;
    case StoredPath::OpaqueBit16:
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            slot[i] = row[i];
            slot[i + 1] = uint8_t(row[i + 1] | 0x80);
        }
        break;
    case StoredPath::OpaqueByte32:
        for (size_t i = 0; i + 3 < bytes; i += 4) {
            std::memcpy(slot + i, row + i, 3);
            slot[i + 3] = 255;
        }
        break;
    case StoredPath::Remap8:
        for (size_t i = 0; i < bytes; ++i) slot[i] = remap.to(row[i]);
        break;
    }
}

// A color-mapped stamp saved at 8 bits takes its numbers from the picture's
// save, so its colors are gathered with the picture's (after them, so that
// the picture's numbering stays as it is).
void addStampColors(const TgaFacts& facts, const std::vector<Rgba>& palette, bool remapped,
                    IndexRemap& remap, ColorTable& table)
{
    const tgaimage_facts& f = facts.record;
    if (f.kind != TGAIMAGE_KIND_COLOR_MAPPED || facts.stampPixels.empty() || f.pixel_depth != 8 ||
        palette.size() < 256)
        return;
    const uint64_t after = uint64_t(f.width) * f.height;
    if (remapped) {
        remap.addIndexes(facts.stampPixels.data(), facts.stampPixels.size(), after);
        return;
    }
    for (size_t i = 0; i < facts.stampPixels.size(); ++i) {
        const Rgba& c = palette[facts.stampPixels[i]];
        table.addColor(uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2], after + i);
    }
}

// The saved index of every stored one when the save numbered the picture's
// colors in a ColorTable.
const uint8_t* tableIndexes(const std::vector<Rgba>& palette, const ColorTable& table,
                            uint8_t (&map)[256])
{
    std::fill(std::begin(map), std::end(map), uint8_t{0});
    for (size_t i = 0; i < 256 && i < palette.size(); ++i)
        map[i] = table.indexOf(uint32_t(palette[i][0]) << 16 | uint32_t(palette[i][1]) << 8 |
                               palette[i][2]);
    return map;
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : "; ") + item;
    return text;
}

}  // namespace

tgaimage_status convertTga(const FilterBinding& filter, const ByteSource& source,
                           const TgaFacts& facts, ByteSink& sink, const tgaimage_convert_options& o,
                           tgaimage_write_result* result, tgaimage_error* error)
{
    succeed(error);
    const tgaimage_facts& f = facts.record;
    if (o.depth != 0 && o.depth != 8 && o.depth != 16 && o.depth != 24 && o.depth != 32)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "a TGA is written at 8, 16, 24 or 32 bits");
    Reader reader(filter, source, facts);
    ReadRequest request;
    request.alpha = o.alpha;
    request.spoolFolder = o.spool_folder != nullptr ? o.spool_folder : sink.folder();
    ReadShape shape;
    if (const tgaimage_status status = reader.shape(request, shape, error)) return status;
    if (f.decodable != TGAIMAGE_OK) return reader.check(error);
    RowLayout layout;
    layout.width = f.width;
    layout.height = f.height;
    layout.channels = shape.channels;
    const int depth = o.depth != 0 ? o.depth : sameDepth(f, layout);
    const bool runLength = o.run_length < 0 ? f.run_length != 0 : o.run_length != 0;

    // An 8-bit save needs its color map before the first row: one pass over
    // the rows gathers it (and finds any transparency, which 8 bits lose).
    // A color-mapped picture needs only where each index first appears.
    const StoredPath path = storedPath(f, shape.alpha, o.alpha, depth);
    ColorTable table(layout);
    IndexRemap remap;
    if (depth == 8 && (path == StoredPath::Remap8 || layout.hasAlpha() || !layout.gray())) {
        ReadRequest pass = request;
        pass.order = TGAIMAGE_ORDER_FILE;
        if (path == StoredPath::Remap8) pass.layout = TGAIMAGE_LAYOUT_STORED;
        const tgaimage_status read = reader.read(
            pass,
            [&](const uint8_t* row, uint32_t y) {
                if (path == StoredPath::Remap8)
                    remap.addRow(row, y, f.width);
                else
                    table.addRow(row, y);
                return true;
            },
            error);
        if (read != TGAIMAGE_OK) return read;
        addStampColors(facts, reader.palette(), path == StoredPath::Remap8, remap, table);
        if (path == StoredPath::Remap8) remap.finish(reader.palette(), shape.alpha);
        const bool transparent =
            path == StoredPath::Remap8 ? remap.transparent() : table.transparent();
        if (transparent)
            return fail(error, TGAIMAGE_ERR_ALPHA_NOT_HELD,
                        "8-bit output holds no alpha and the image has transparent pixels");
        if (table.tooMany())
            return fail(error, TGAIMAGE_ERR_TOO_MANY_COLORS,
                        "8-bit output holds at most 256 colours and the image has more");
        table.finish();
    }

    const RowPacker packer(layout, depth, false, &table);
    SaveShape save;
    save.width = f.width;
    save.height = f.height;
    save.depth = depth;
    save.runLength = runLength;
    if (depth == 8) save.palette = path == StoredPath::Remap8 ? remap.palette() : packer.palette();
    // The filter writes header, map and pixels; the tail the input had, and
    // the attributes type of what the output holds, follow its save, once the
    // rows have shown that the input loads.
    const bool alphaKept = depth == 16 && layout.hasAlpha();
    sink.setAttributeBits(attributeBitsFor(depth, alphaKept));
    if (f.image_id_complete) sink.setImageId(f.image_id, f.image_id_bytes);
    SaveSession session;
    if (!session.start(filter, sink, save, error))
        return error ? error->status : TGAIMAGE_ERR_NO_MEMORY;
    RowQueue& rows = session.queue();
    ReadRequest load = request;
    load.order = TGAIMAGE_ORDER_BOTTOM_FIRST;
    load.layout = path == StoredPath::None ? TGAIMAGE_LAYOUT_NATURAL : TGAIMAGE_LAYOUT_STORED;
    bool saveEnded = false;
    uint32_t rowsSaved = 0;
    // 24 bits keep no alpha and 16 bits one bit of it: whether any pixel
    // had something to lose (these depths take alpha through the layout).
    const bool watchAlpha =
        (depth == 16 || depth == 24) && path == StoredPath::None && layout.hasAlpha();
    bool transparent = false, partialAlpha = false;
    tgaimage_error loadError{};
    const tgaimage_status loaded = reader.read(
        load,
        [&](const uint8_t* row, uint32_t) {
            uint8_t* slot = rows.next();
            if (slot == nullptr) {
                saveEnded = true;
                return false;
            }
            if (watchAlpha && !partialAlpha) {
                const size_t step = size_t(layout.channels);
                for (size_t i = step - 1; i < layout.rowBytes(); i += step) {
                    transparent |= row[i] != 255;
                    partialAlpha |= row[i] != 0 && row[i] != 255;
                }
            }
            if (path == StoredPath::None)
                packer.pack(row, slot);
            else
                placeStored(path, remap, row, slot, rows.rowBytes());
            rows.commit();
            if (o.progress != nullptr) o.progress(o.progress_user, ++rowsSaved, f.height);
            return true;
        },
        &loadError);
    const bool loadFailed = loaded != TGAIMAGE_OK && !saveEnded;
    if (loadFailed && error != nullptr) *error = loadError;
    if (const tgaimage_status saved = session.end(loadFailed, error)) return saved;
    // The stamp's colors are the picture's: known once the rows were read.
    uint8_t tableMap[256];
    const uint8_t* indexMap = nullptr;
    if (depth == 8 && f.kind == TGAIMAGE_KIND_COLOR_MAPPED)
        indexMap = path == StoredPath::Remap8 ? remap.map()
                                              : tableIndexes(reader.palette(), table, tableMap);
    std::vector<std::string> notKept;
    TgaMetadata metadata =
        carriedMetadata(facts, depth, alphaKept, shape.alpha, shape.unpremultiply, reader.palette(),
                        indexMap, o.software, o.software_version, notKept);
    if (o.fields != nullptr) setFields(metadata.extension, *o.fields, o.set_fields);
    if (const tgaimage_status status = appendTail(sink, metadata, error)) return status;
    if (result != nullptr) {
        std::memset(result, 0, sizeof *result);
        result->depth = depth;
        result->run_length = runLength;
        result->alpha_dropped = depth == 24 && transparent;
        result->alpha_to_one_bit = depth == 16 && partialAlpha;
        copyText(result->not_kept, joined(notKept));
    }
    return TGAIMAGE_OK;
}
