// tgatool decode: TGA to PNG through fltLoad.

#include <cstdio>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "Picture.h"
#include "Platform.h"
#include "PngIo.h"

namespace {

// A dot counts only after the last separator: "x/pic.tga" becomes "x/pic.png", while "a.b/pic" has
// its dot in the folder name and becomes "a.b/pic.png".
std::string withExtension(const std::string& path, const std::string& extension) {
    size_t slash = path.find_last_of(platform::kPathSeparators);
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + extension;
}

}  // namespace

int runDecode(const FilterLibrary& filter, const Options& o) {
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
            std::fprintf(stderr, "%s: cannot create the output folder (%s)\n", o.outDir.c_str(), why.c_str());
            return kExitUsage;
        }
        for (const std::string& file : o.files) {
            inputs.push_back(file);
            // Only the base name is kept, so inputs from different folders can meet at one output:
            // "a/x.tga" and "b/x.tga" both map to "x.png". checkOutputs refuses such a run before
            // anything is decoded.
            outputs.push_back(o.outDir + "/" + withExtension(baseName(file), ".png"));
        }
    }
    if (!checkOutputs(inputs, outputs)) return kExitUsage;
    const AlphaMode mode = alphaMode(o.alpha);
    Batch batch(inputs.size(), o.jobs, o.quiet, "decoded");
    size_t failed = batch.run([&](size_t i) {
        // Declared inside the job, so each worker decodes into its own picture and frees it when
        // the job ends.
        Picture picture;
        LoadResult loaded = loadTgaPicture(filter, inputs[i], mode, picture);
        if (loaded.status != FLT_SUCCESS) {
            // Goes through the batch, not straight to stderr, so that the message does not land in
            // the middle of the progress bar. The other files still run.
            batch.error(loadMessage(inputs[i], loaded));
            return false;
        }
        std::string problem;
        if (!writeAtomically(outputs[i], [&](const std::string& temporary, std::string& why) {
                return writePng(temporary, picture, why, PngWriteOptions{o.level, 0});
            }, problem)) {
            batch.error(outputs[i] + ": " + problem);
            return false;
        }
        return true;
    });
    batch.summary();
    // One failed file is enough for a failing exit code, though the rest were written.
    return failed == 0 ? kExitDone : kExitFailed;
}

