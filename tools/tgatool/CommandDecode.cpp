// tgatool decode: TGA to PNG through the library, row by row: the PNG takes
// its top row first, which the library gives whatever the file's order (a
// file stored bottom first is read in strips back to front, or through a
// spool beside the output when it is run-length).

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

namespace {

std::string withExtension(const std::string& path, const std::string& extension)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + extension;
}

// The folder where a decode's spool goes: the output's, so that its bytes
// go to the disk the output goes to and not to a memory-backed /tmp.
std::string spoolFolderOf(const OutputFile& file)
{
    return spoolFolderFor(file.target().isStandardOutput() ? "-" : file.target().path);
}

// Decodes input to a PNG at output; problems go to batch in the one form.
bool decodeFile(Filter filter, const std::string& input, const std::string& output,
                tgaimage_alpha mode, const PngWriteOptions& png, Batch& batch)
{
    const tgaimage::File file = openInput(filter, input);
    if (!file) return false;
    tgaimage_error error;
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.alpha = mode;
    tgaimage_row_format format;
    const tgaimage_facts& facts = *tgaimage_get_facts(file.get());
    if (facts.decodable != TGAIMAGE_OK ||
        tgaimage_get_row_format(file.get(), &options, &format, &error) != TGAIMAGE_OK) {
        tgaimage_check(file.get(), &error);
        batch.error(errorMessage(input, error));
        return false;
    }
    if (format.width == 0 || format.rows == 0) {
        // The file is judged first, as for any other picture.
        if (tgaimage_check(file.get(), &error) != TGAIMAGE_OK) {
            batch.error(errorMessage(input, error));
            return false;
        }
        batch.error(fileMessage(output, "the image has no pixels (" + std::to_string(format.width) +
                                            "x" + std::to_string(format.rows) +
                                            "); PNG cannot hold it"));
        return false;
    }
    PngLayout layout;
    layout.width = format.width;
    layout.height = format.rows;
    layout.channels = int(format.channels);
    OutputFile out;
    PngRowWriter writer;
    std::string problem;
    if (!out.open(output, OutputFile::Access::Stream, problem) ||
        !writer.begin(out.fd(), layout, png, problem)) {
        batch.error(fileMessage(output, problem));
        return false;
    }
    const std::string spoolFolder = spoolFolderOf(out);
    options.spool_folder = spoolFolder.c_str();
    bool written = true;
    const tgaimage_status read = tgaimage::readRows(
        file.get(), options,
        [&](const uint8_t* row, uint32_t) { return written = writer.writeRows(row, 1, problem); },
        &error);
    if (read != TGAIMAGE_OK && written) {
        batch.error(error.output_problem ? errorMessage(output, error)
                                         : errorMessage(input, error));
        return false;
    }
    if (!written || !writer.finish(problem) || !commitOutput(out, problem)) {
        batch.error(fileMessage(output, problem));
        return false;
    }
    return true;
}

}  // namespace

int runDecode(Filter filter, const Options& o)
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
    const tgaimage_alpha mode = alphaMode(o.alpha);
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
