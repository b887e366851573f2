// tgatool convert: TGA to TGA through fltLoad and fltSave.

#include <cstdio>
#include <string>

#include "Batch.h"
#include "Commands.h"
#include "Picture.h"
#include "TgaFacts.h"

namespace {

// The depth that keeps everything a TGA holds: 15-bit and 16-bit stay 16,
// gray and mapped images stay 8 unless they carry alpha.
int sameDepth(const TgaFacts& facts, const Picture& picture) {
    if (picture.hasAlphaChannel()) return facts.pixelDepth == 16 && facts.kind() == 2 ? 16 : 32;
    if (picture.gray() || facts.kind() == 1) return 8;
    if (facts.pixelDepth <= 16) return 16;
    return facts.pixelDepth;
}
}  // namespace

int runConvert(const FilterLibrary& filter, const Options& o) {
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    if (!checkOutputs({input}, {output})) return kExitUsage;
    TgaFacts facts;
    std::string problem;
    readTgaFacts(input, facts, problem);
    if (convertKeepsStoredRows(facts, o.depth != 0 ? o.depth : 24)) {
        // Nothing to convert: the stored rows go straight from load to save.
        const bool runLength = o.rle || (!o.raw && facts.runLength());
        bool loadFailed = false;
        const bool saved = writeAtomically(output, [&](const std::string& temporary, std::string& why) {
            return convertStoredRows(filter, input, facts, temporary, runLength, why, loadFailed) ==
                   FLT_SUCCESS;
        }, problem);
        if (!saved) {
            std::fprintf(stderr, "%s: %s\n", (loadFailed ? input : output).c_str(), problem.c_str());
            return kExitFailed;
        }
        if (!o.quiet) std::fprintf(stderr, "converted %s to %s (24-bit, %s)\n", input.c_str(),
                                   output.c_str(), runLength ? "run-length" : "uncompressed");
        return kExitDone;
    }
    Picture picture;
    LoadResult loaded = loadTgaPicture(filter, input, alphaMode(o.alpha), picture);
    if (loaded.status != FLT_SUCCESS) {
        std::fprintf(stderr, "%s: %s [%s]\n", input.c_str(), loaded.problem.c_str(),
                     statusName(loaded.status).c_str());
        return kExitFailed;
    }
    int depth = o.depth != 0 ? o.depth : sameDepth(facts, picture);
    bool runLength = o.rle || (!o.raw && facts.runLength());
    if (!saveTga(filter, picture, output, depth, runLength, false, problem)) {
        std::fprintf(stderr, "%s: %s\n", output.c_str(), problem.c_str());
        return kExitFailed;
    }
    if (!o.quiet) std::fprintf(stderr, "converted %s to %s (%d-bit, %s)\n", input.c_str(), output.c_str(),
                               depth, runLength ? "run-length" : "uncompressed");
    return kExitDone;
}
