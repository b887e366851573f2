// tgatool decode: TGA to PNG through fltLoad, row by row: the PNG takes its
// top row first, so a file stored top first goes straight through, and one
// stored bottom first is read in strips back to front (uncompressed) or
// through a spool beside the output (run-length).

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "OutputFile.h"
#include "Platform.h"
#include "PngStream.h"
#include "RowSpool.h"
#include "TgaRowSource.h"

namespace {

std::string withExtension(const std::string& path, const std::string& extension)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + extension;
}

// Decodes input to a PNG at output; problems go to batch in the one form.
bool decodeFile(const FilterLibrary& filter, const std::string& input, const std::string& output,
                AlphaMode mode, const PngWriteOptions& png, Batch& batch)
{
    TgaRowSource source;
    LoadResult loaded = source.open(filter, input, mode);
    if (loaded.status != FLT_SUCCESS) {
        batch.error(loadMessage(input, loaded));
        return false;
    }
    const PngLayout layout = source.layout();
    std::string problem;
    if (layout.width == 0 || layout.height == 0) {
        // The file is judged first, as for any other picture.
        loaded = source.check();
        if (loaded.status != FLT_SUCCESS) {
            batch.error(loadMessage(input, loaded));
            return false;
        }
        batch.error(fileMessage(output, "the image has no pixels (" + std::to_string(layout.width) +
                                            "x" + std::to_string(layout.height) +
                                            "); PNG cannot hold it"));
        return false;
    }
    OutputFile file;
    PngRowWriter writer;
    if (!file.open(output, OutputFile::Access::Stream, problem) ||
        !writer.begin(file.fd(), layout, png, problem)) {
        batch.error(fileMessage(output, problem));
        return false;
    }
    bool written = true;
    loaded = source.rows(
        RowOrder::TopFirst,
        [&](const uint8_t* row, uint32_t) {
            written = writer.writeRows(row, 1, problem);
            return written;
        },
        spoolFolderFor(file.target().isStandardOutput() ? "-" : file.target().path),
        baseName(output));
    if (loaded.status != FLT_SUCCESS) {
        batch.error(loaded.spoolFailed ? fileMessage(output, loaded.problem)
                                       : loadMessage(input, loaded));
        return false;
    }
    if (!written || !writer.finish(problem) || !commitOutput(file, problem)) {
        batch.error(fileMessage(output, problem));
        return false;
    }
    return true;
}

}  // namespace

int runDecode(const FilterLibrary& filter, const Options& o)
{
    std::vector<std::string> inputs, outputs;
    if (o.outDir.empty()) {
        if (o.files.size() > 2 || o.files.empty()) {
            std::fprintf(stderr, "decode: give IN.tga [OUT.png], or -o DIR FILE...\n");
            return kExitUsage;
        }
        inputs.push_back(o.files[0]);
        outputs.push_back(o.files.size() == 2 ? o.files[1] : withExtension(o.files[0], ".png"));
    } else {
        std::string why;
        if (!platform::makeFolders(o.outDir, why)) {
            std::fprintf(stderr, "%s: cannot create the output folder (%s)\n", o.outDir.c_str(),
                         why.c_str());
            return kExitUsage;
        }
        for (const std::string& file : o.files) {
            inputs.push_back(file);
            outputs.push_back(o.outDir + "/" + withExtension(baseName(file), ".png"));
        }
    }
    if (!checkOutputs(inputs, outputs)) return kExitUsage;
    const AlphaMode mode = alphaMode(o.alpha);
    // Files decoded side by side share the cores: each PNG writer gets its
    // part of them, so that a batch neither oversubscribes the machine nor
    // holds a core's worth of strips per file (the writers' strips share one
    // budget of fixed size, which keeps a decode within 64 MiB on any machine).
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t sideBySide =
        std::min<size_t>(o.jobs != 0 ? o.jobs : cores, std::max<size_t>(inputs.size(), 1));
    const PngWriteOptions png{o.level, std::max(1u, unsigned(cores / sideBySide))};
    Batch batch(inputs.size(), o.jobs, o.quiet, "decoded");
    size_t failed = batch.run(
        [&](size_t i) { return decodeFile(filter, inputs[i], outputs[i], mode, png, batch); },
        [&](size_t i) { return inputs[i]; });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
