// tgatool encode: PNG to TGA through fltSave.

#include <cstdio>
#include <string>

#include "Commands.h"
#include "Picture.h"
#include "PngIo.h"

namespace {

// The depth a TGA output gets by default from what the picture holds.
int defaultDepth(const Picture& picture) {
    // Alpha is tested first, so an indexed picture with alpha gets 32 bits, not 8.
    if (picture.hasAlphaChannel()) return 32;
    if (picture.indexed || picture.gray()) return 8;
    return 24;
}

}  // namespace

int runEncode(const FilterLibrary& filter, const Options& o) {
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    // Checked before the PNG is read, so a refused output costs no decoding.
    if (!checkOutputs({input}, {output})) return kExitUsage;
    Picture picture;
    std::string problem;
    if (!readPng(input, picture, problem)) {
        std::fprintf(stderr, "%s: %s\n", input.c_str(), problem.c_str());
        return kExitFailed;
    }
    const bool drop = alphaMode(o.alpha) == AlphaMode::Drop;
    int depth = o.depth;
    // An explicit depth wins. Otherwise, dropping alpha leaves 8 bits for a gray picture and 24
    // for any other, where defaultDepth would have answered 32 because the channel is still
    // present in the picture at this point.
    if (depth == 0) depth = drop && picture.hasAlphaChannel() ? (picture.gray() ? 8 : 24) : defaultDepth(picture);
    if (!saveTga(filter, picture, output, depth, o.rle, drop, problem)) {
        std::fprintf(stderr, "%s: %s\n", output.c_str(), problem.c_str());
        return kExitFailed;
    }
    if (!o.quiet) std::fprintf(stderr, "encoded %s to %s (%d-bit, %s)\n", input.c_str(), output.c_str(),
                               depth, o.rle ? "run-length" : "uncompressed");
    return kExitDone;
}
