// tgatool encode: PNG to TGA through fltSave. The PNG gives its rows top
// first and the save takes the bottom row first, so the rows wait in a spool
// beside the output and are handed to the save from the last one back.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "OutputFile.h"
#include "Platform.h"
#include "PngStream.h"
#include "RowFormats.h"
#include "RowSpool.h"
#include "TgaMetadata.h"
#include "TgaRowSave.h"

namespace {

// Rows waiting between the inflate and the spool: about this many bytes.
constexpr size_t kReadBytes = size_t(4) << 20;

// The depth a TGA output gets by default from what the picture holds.
int defaultDepth(const PngLayout& layout, bool drop)
{
    if (drop && layoutHasAlpha(layout)) return layoutGray(layout) ? 8 : 24;
    if (layoutHasAlpha(layout)) return 32;
    if (layout.indexed || layoutGray(layout)) return 8;
    return 24;
}

// The PNG file, open for reading, closed at the end.
class InputFile {
public:
    explicit InputFile(const std::string& path) : fd_(platform::openDescriptor(path, O_RDONLY)) {}
    ~InputFile()
    {
        if (fd_ >= 0) platform::closeDescriptor(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace

int runEncode(const FilterLibrary& filter, const Options& o)
{
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    if (!checkOutputs({input}, {output})) return kExitUsage;
    auto fail = [](const std::string& file, const std::string& problem) {
        reportLine(fileMessage(file, problem));
        return kExitFailed;
    };

    std::string problem;
    InputFile png(input);
    if (png.fd() < 0)
        return fail(input, std::string("cannot be read (") + std::strerror(errno) + ")");
    PngRowReader reader;
    // A TGA header holds 16 bits of each size: a larger PNG is refused at
    // its header, before the reader starts its thread or spools the passes
    // of an interlaced file.
    const PngLimits tgaSize{65535, 65535};
    if (!reader.begin(png.fd(), problem, tgaSize)) return fail(input, problem);
    const PngLayout layout = reader.layout();
    const bool drop = alphaMode(o.alpha) == AlphaMode::Drop;
    const int depth = o.depth != 0 ? o.depth : defaultDepth(layout, drop);

    // The output first: a place that cannot take it is said before any work.
    OutputFile file;
    if (!file.open(output, OutputFile::Access::Named, problem)) return fail(output, problem);

    // Every row into the spool, top first; an 8-bit save also learns its
    // colours (and whether 8 bits would lose transparency) on the way, and
    // 24 and 16 bits what of the alpha they lose.
    ColourTable table(layout);
    bool transparent = false, partialAlpha = false;
    const bool alphaChannel = !layout.indexed && layoutHasAlpha(layout);
    RowSpool spool;
    const std::string folder =
        spoolFolderFor(file.target().isStandardOutput() ? "-" : file.target().path);
    if (!spool.create(folder, baseName(output), layout.rowBytes(), problem))
        return fail(output, problem);
    // The PNG is inflated on a thread of its own while this one fills the
    // spool, so that the spool's writes cost no time of the inflate's.
    RowQueue decoded(layout.rowBytes(), kReadBytes);
    bool readFailed = false;
    std::string readProblem;
    std::thread inflate([&] {
        for (uint32_t y = 0; y < layout.height; ++y) {
            uint8_t* slot = decoded.next();
            if (slot == nullptr) break;
            if (!reader.readRows(slot, 1, readProblem)) {
                readFailed = true;
                break;
            }
            decoded.commit();
        }
        decoded.close();
    });
    bool spoolFailed = false;
    for (uint32_t y = 0; y < layout.height; ++y) {
        const uint8_t* row = decoded.front();
        if (row == nullptr) break;
        if (depth == 8 || (depth == 24 && layout.indexed)) table.addRow(row, y);
        if (alphaChannel && !drop && (depth == 24 || depth == 16)) {
            const size_t step = size_t(layout.channels);
            for (size_t i = step - 1; i < layout.rowBytes(); i += step) {
                transparent |= row[i] != 255;
                partialAlpha |= row[i] != 0 && row[i] != 255;
            }
        }
        if (!spool.append(row, problem)) {
            spoolFailed = true;
            break;
        }
        decoded.pop();
    }
    decoded.cancel();
    inflate.join();
    if (readFailed) return fail(input, readProblem);
    if (spoolFailed) return fail(output, problem);
    if (spool.rows() != layout.height) return fail(input, "the PNG's rows ended early");
    if (depth == 8) {
        if (!drop && table.transparent()) return fail(output, kEightBitAlphaProblem);
        if (table.tooMany()) return fail(output, kEightBitColoursProblem);
        table.finish();
    }

    if (depth == 24 && !drop && (transparent || table.transparent()))
        reportLine(fileMessage(output,
                               "24-bit output holds no alpha: transparent pixels are "
                               "written opaque (use --depth 32 to keep them)"));
    if (depth == 16 && partialAlpha)
        reportLine(fileMessage(output,
                               "16-bit output holds one bit of alpha: alpha below 128 "
                               "is written transparent, the rest opaque (use --depth 32 "
                               "to keep it whole)"));
    // The filter's header declares no alpha for 16-bit pixels; the footer and
    // the descriptor's attribute bit, added after the save, do.
    const bool alphaKept = layoutHasAlpha(layout) && !(drop && layout.indexed);
    const TgaMetadata metadata = metadataForSave(depth, depth == 16 && alphaKept);
    const RowPacker packer(layout, depth, drop, &table);
    SaveShape shape;
    shape.width = layout.width;
    shape.height = layout.height;
    shape.depth = depth;
    shape.runLength = o.rle;
    if (depth == 8) shape.palette = packer.palette();
    auto produce = [&](RowQueue& rows, std::string& why) {
        return spool.readBackward(
            [&](const uint8_t* row, uint64_t) {
                uint8_t* slot = rows.next();
                if (slot == nullptr) return false;
                packer.pack(row, slot);
                rows.commit();
                return true;
            },
            why);
    };
    const SaveResult saved = saveTgaRows(filter, file.path(), shape, produce);
    if (saved.status != FLT_SUCCESS) {
        reportLine(fileMessage(output, saved.problem, saved.verdict));
        return kExitFailed;
    }
    if (!appendTgaMetadata(file.path(), metadata, problem)) return fail(output, problem);
    if (!commitOutput(file, problem)) return fail(output, problem);
    if (!o.quiet)
        std::fprintf(stderr, "encoded %s to %s (%d-bit, %s)\n",
                     escapeBytes(shownName(input)).c_str(), escapeBytes(shownName(output)).c_str(),
                     depth, o.rle ? "run-length" : "uncompressed");
    return kExitDone;
}
