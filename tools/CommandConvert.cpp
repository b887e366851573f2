// tgatool convert: TGA to TGA through fltLoad and fltSave, row by row. The
// load pushes rows in file order on a thread of its own; the save pulls them
// bottom row first. A source stored top first is read in strips back to
// front (uncompressed) or through a spool (run-length).

#include <cstdio>
#include <cstring>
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
int sameDepth(const TgaFacts& facts, const PngLayout& layout) {
    if (layoutHasAlpha(layout)) return facts.pixelDepth == 16 && facts.kind() == 2 ? 16 : 32;
    if (layoutGray(layout) || facts.kind() == 1) return 8;
    if (facts.pixelDepth <= 16) return 16;
    return facts.pixelDepth;
}

// Whether a save at depth writes the file's stored rows byte for byte, so
// that they can pass from load to save untouched: true-color with a left
// origin at the same depth, 24-bit, or 32-bit whose fourth byte is kept as
// alpha as it stands.
bool storedRowsKept(const TgaRowSource& source, AlphaMode mode, int depth) {
    const TgaFacts& f = source.facts();
    if (!f.headerComplete || f.kind() != 2 || f.rightOrigin() || f.pixelDepth != depth) return false;
    if (depth == 24) return true;
    const bool wholeByte = f.attributeBits() == 0 || f.attributeBits() >= 8;
    const bool premultiplied = f.attributesType == 4 && mode == AlphaMode::Auto;
    return depth == 32 && source.alpha() && wholeByte && !premultiplied;
}

// The message for a load that failed, or for its spool (which is the output's
// folder's problem).
std::string loadProblem(const std::string& input, const std::string& output, const LoadResult& r) {
    if (r.spoolFailed) return fileMessage(output, r.problem);
    return loadMessage(input, r);
}

}  // namespace

int runConvert(const FilterLibrary& filter, const Options& o) {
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
    ColourTable table(layout);
    if (depth == 8 && (layoutHasAlpha(layout) || !layoutGray(layout))) {
        LoadResult pass = source.rows(RowOrder::File, [&](const uint8_t* row, uint32_t y) {
            table.addRow(row, y);
            return true;
        }, folder, hint);
        if (pass.status != FLT_SUCCESS) {
            reportLine(loadProblem(input, output, pass));
            return kExitFailed;
        }
        if (table.transparent() || table.tooMany()) {
            reportLine(fileMessage(output, table.transparent() ? kEightBitAlphaProblem
                                                                              : kEightBitColoursProblem));
            return kExitFailed;
        }
        table.finish();
    }

    const bool stored = storedRowsKept(source, mode, depth);
    const RowPacker packer(layout, depth, false, &table);
    SaveSpec spec;
    spec.width = facts.width;
    spec.height = facts.height;
    spec.depth = depth;
    spec.runLength = runLength;
    if (depth == 8) spec.palette = packer.palette();
    LoadResult loaded;
    auto produce = [&](RowQueue& rows, std::string& problem) {
        auto push = [&](const uint8_t* row, uint32_t) {
            uint8_t* slot = rows.next();
            if (slot == nullptr) return false;
            if (stored) {
                if (rows.rowBytes() > 0) std::memcpy(slot, row, rows.rowBytes());
            } else {
                packer.pack(row, slot);
            }
            rows.commit();
            return true;
        };
        loaded = stored ? source.storedRows(RowOrder::BottomFirst, push, folder, hint)
                        : source.rows(RowOrder::BottomFirst, push, folder, hint);
        problem = loaded.problem;
        return loaded.status == FLT_SUCCESS;
    };
    // The filter writes header, map and pixels; the tail the input had, and
    // the attributes type of what the output holds, follow its save.
    std::vector<std::string> notKept;
    const TgaMetadata metadata =
        carriedMetadata(facts, depth, depth == 16 && layoutHasAlpha(layout), source.alpha(),
                        source.alpha() && facts.attributesType == 4 && mode == AlphaMode::Auto, notKept);
    if (depth == 24 && layoutHasAlpha(layout))
        reportLine(fileMessage(output, "24-bit output holds no alpha: the input's alpha is "
                                                        "dropped (use --depth 32 to keep it)"));
    SaveResult saved;
    std::string problem;
    const bool written = writeAtomically(output, [&](const std::string& temporary, std::string& why) {
        saved = saveTgaRows(filter, temporary, spec, produce);
        why = saved.problem;
        return saved.status == FLT_SUCCESS && appendTgaMetadata(temporary, metadata, why);
    }, problem);
    if (!written) {
        if (saved.producerFailed && loaded.status != FLT_SUCCESS)
            reportLine(loadProblem(input, output, loaded));
        else
            reportLine(fileMessage(output, problem));
        return kExitFailed;
    }
    reportNotKept(input, output, notKept);
    if (!o.quiet) std::fprintf(stderr, "converted %s to %s (%d-bit, %s)\n", escapeBytes(shownName(input)).c_str(),
                               escapeBytes(shownName(output)).c_str(),
                               depth, runLength ? "run-length" : "uncompressed");
    return kExitDone;
}
