// tgatool convert: TGA to TGA through fltLoad and fltSave, row by row. The
// load pushes rows in file order on a thread of its own; the save pulls them
// bottom row first. A source stored top first is read in strips back to
// front (uncompressed) or through a spool (run-length).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "OutputFile.h"
#include "Messages.h"
#include "RowFormats.h"
#include "RowSpool.h"
#include "TgaRowSave.h"
#include "TgaRowSource.h"
#include "TgaMetadata.h"

namespace {

// The depth that keeps everything a TGA holds: 15-bit and 16-bit stay 16,
// gray and mapped images stay 8 unless they carry alpha.
int sameDepth(const TgaFacts& facts, const PngLayout& layout)
{
    if (layoutHasAlpha(layout)) return facts.pixelDepth == 16 && facts.kind() == 2 ? 16 : 32;
    if (layoutGray(layout) || facts.kind() == 1) return 8;
    if (facts.pixelDepth <= 16) return 16;
    return facts.pixelDepth;
}

// How a convert's rows can go from load to save as the file stores them,
// with at most a fixed change per pixel, instead of through the tool's layout:
// each gives the bytes the way through the layout gives (left origins only,
// where stored rows need no mirroring).
enum class StoredPath {
    None,          // through the tool's layout
    Copy,          // as stored: 24-bit, 32-bit whose fourth byte is alpha as it stands,
                   // 16-bit with alpha, 8-bit gray (its levels index the gray ramp)
    OpaqueBit16,   // 15/16-bit without alpha: the save sets bit 15 of every pixel
    OpaqueByte32,  // 32-bit without alpha: the save sets every fourth byte to 255
    Remap8,        // 8-bit color-mapped to 8 bits: indexes renumbered (see IndexRemap)
};

StoredPath storedPath(const TgaRowSource& source, AlphaMode mode, int depth)
{
    const TgaFacts& f = source.facts();
    if (!f.headerComplete || f.rightOrigin()) return StoredPath::None;
    const bool gray8 = (f.kind() == 3 || f.kind() == 2) && f.pixelDepth == 8;
    if (gray8 && depth == 8) return StoredPath::Copy;
    if (f.kind() == 1 && f.pixelDepth == 8 && depth == 8) return StoredPath::Remap8;
    if (f.kind() != 2) return StoredPath::None;
    if (f.pixelDepth == 24 && depth == 24) return StoredPath::Copy;
    if ((f.pixelDepth == 15 || f.pixelDepth == 16) && depth == 16)
        return source.alpha() ? StoredPath::Copy : StoredPath::OpaqueBit16;
    if (f.pixelDepth == 32 && depth == 32) {
        if (!source.alpha()) return StoredPath::OpaqueByte32;
        const bool wholeByte = f.attributeBits() == 0 || f.attributeBits() >= 8;
        const bool premultiplied = f.attributesType == 4 && mode == AlphaMode::Auto;
        if (wholeByte && !premultiplied) return StoredPath::Copy;
    }
    return StoredPath::None;
}

// An 8-bit save of an 8-bit color-mapped picture numbers its colours in the
// order they first appear from the top row down; the stored indexes map to
// those numbers one to one, learnt from where each index first appears.
struct IndexRemap {
    IndexRemap() { std::fill(std::begin(first), std::end(first), kNever); }

    uint8_t to[256] = {};
    std::vector<Rgba> palette;  // the save's color map
    bool transparent = false;   // a pixel whose colour is not opaque (alpha in effect)

    void addRow(const uint8_t* row, uint32_t y, uint32_t width)
    {
        const uint64_t start = uint64_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) first[row[x]] = std::min(first[row[x]], start + x);
    }
    void finish(const std::vector<Rgba>& source, bool alpha)
    {
        // Colours, as the layout sees them, by where they first appear.
        std::map<uint32_t, uint64_t> colourFirst;
        for (unsigned i = 0; i < 256; ++i) {
            if (first[i] == kNever) continue;
            const Rgba& c = source[i];
            if (alpha && c[3] != 255) transparent = true;
            const uint32_t key = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
            auto [it, fresh] = colourFirst.emplace(key, first[i]);
            if (!fresh) it->second = std::min(it->second, first[i]);
        }
        std::vector<std::pair<uint64_t, uint32_t>> order;
        for (const auto& [key, at] : colourFirst) order.push_back({at, key});
        std::sort(order.begin(), order.end());
        std::map<uint32_t, uint8_t> number;
        for (const auto& [at, key] : order) {
            number[key] = uint8_t(palette.size());
            palette.push_back(Rgba{uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key), 255});
        }
        for (unsigned i = 0; i < 256; ++i) {
            if (first[i] == kNever) continue;
            const Rgba& c = source[i];
            to[i] = number[uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]];
        }
    }

private:
    static constexpr uint64_t kNever = ~uint64_t{0};
    uint64_t first[256];
};

// The message for a load that failed, or for its spool (which is the output's
// folder's problem).
std::string loadProblem(const std::string& input, const std::string& output, const LoadResult& r)
{
    if (r.spoolFailed) return fileMessage(output, r.problem);
    return loadMessage(input, r);
}

}  // namespace

int runConvert(const FilterLibrary& filter, const Options& o)
{
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    if (!checkOutputs({input}, {output})) return kExitUsage;
    const AlphaMode mode = alphaMode(o.alpha);
    TgaRowSource source;
    LoadResult opened = source.open(filter, input, mode);
    if (opened.status != FLT_SUCCESS) {
        reportLine(loadProblem(input, output, opened));
        return kExitFailed;
    }
    const TgaFacts& facts = source.facts();
    const PngLayout layout = source.layout();
    const int depth = o.depth != 0 ? o.depth : sameDepth(facts, layout);
    const bool runLength = o.rle || (!o.raw && facts.runLength());
    const std::string folder = spoolFolderFor(output);
    const std::string hint = baseName(output);

    // An 8-bit save needs its color map before the first row: one pass over
    // the rows gathers it (and finds any transparency, which 8 bits lose).
    // A color-mapped picture needs only where each index first appears.
    const StoredPath path = storedPath(source, mode, depth);
    ColourTable table(layout);
    IndexRemap remap;
    if (depth == 8 &&
        (path == StoredPath::Remap8 || layoutHasAlpha(layout) || !layoutGray(layout))) {
        LoadResult pass = path == StoredPath::Remap8 ? source.storedRows(
                                                           RowOrder::File,
                                                           [&](const uint8_t* row, uint32_t y) {
                                                               remap.addRow(row, y, facts.width);
                                                               return true;
                                                           },
                                                           folder, hint)
                                                     : source.rows(
                                                           RowOrder::File,
                                                           [&](const uint8_t* row, uint32_t y) {
                                                               table.addRow(row, y);
                                                               return true;
                                                           },
                                                           folder, hint);
        if (pass.status != FLT_SUCCESS) {
            reportLine(loadProblem(input, output, pass));
            return kExitFailed;
        }
        if (path == StoredPath::Remap8) remap.finish(source.palette(), source.alpha());
        const bool transparent =
            path == StoredPath::Remap8 ? remap.transparent : table.transparent();
        if (transparent || table.tooMany()) {
            reportLine(
                fileMessage(output, transparent ? kEightBitAlphaProblem : kEightBitColoursProblem));
            return kExitFailed;
        }
        table.finish();
    }

    const RowPacker packer(layout, depth, false, &table);
    SaveShape shape;
    shape.width = facts.width;
    shape.height = facts.height;
    shape.depth = depth;
    shape.runLength = runLength;
    if (depth == 8) shape.palette = path == StoredPath::Remap8 ? remap.palette : packer.palette();
    LoadResult loaded;
    auto produce = [&](RowQueue& rows, std::string& problem) {
        auto push = [&](const uint8_t* row, uint32_t) {
            uint8_t* slot = rows.next();
            if (slot == nullptr) return false;
            const size_t bytes = rows.rowBytes();
            switch (path) {
            case StoredPath::None: packer.pack(row, slot); break;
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
                for (size_t i = 0; i < bytes; ++i) slot[i] = remap.to[row[i]];
                break;
            }
            rows.commit();
            return true;
        };
        loaded = path == StoredPath::None
                     ? source.rows(RowOrder::BottomFirst, push, folder, hint)
                     : source.storedRows(RowOrder::BottomFirst, push, folder, hint);
        problem = loaded.problem;
        return loaded.status == FLT_SUCCESS;
    };
    // The filter writes header, map and pixels; the tail the input had, and
    // the attributes type of what the output holds, follow its save, once the
    // rows have shown that the input loads.
    std::vector<std::string> notKept;
    if (depth == 24 && layoutHasAlpha(layout))
        reportLine(fileMessage(output,
                               "24-bit output holds no alpha: the input's alpha is "
                               "dropped (use --depth 32 to keep it)"));
    SaveResult saved;
    std::string problem;
    const bool written = writeAtomically(
        output,
        [&](const std::string& temporary, std::string& why) {
            saved = saveTgaRows(filter, temporary, shape, produce);
            why = saved.problem;
            if (saved.status != FLT_SUCCESS) return false;
            const TgaMetadata metadata = carriedMetadata(
                facts, depth, depth == 16 && layoutHasAlpha(layout), source.alpha(),
                source.alpha() && facts.attributesType == 4 && mode == AlphaMode::Auto, notKept);
            return appendTgaMetadata(temporary, metadata, why);
        },
        problem);
    if (!written) {
        if (saved.producerFailed && loaded.status != FLT_SUCCESS)
            reportLine(loadProblem(input, output, loaded));
        else
            reportLine(fileMessage(output, problem,
                                   saved.status != FLT_SUCCESS ? saved.verdict : FilterVerdict{}));
        return kExitFailed;
    }
    reportNotKept(input, output, notKept);
    if (!o.quiet)
        std::fprintf(stderr, "converted %s to %s (%d-bit, %s)\n",
                     escapeBytes(shownName(input)).c_str(), escapeBytes(shownName(output)).c_str(),
                     depth, runLength ? "run-length" : "uncompressed");
    return kExitDone;
}
