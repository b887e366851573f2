// What the commands share: option words, output checks and the TGA save.

#include "Commands.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Batch.h"
#include "Messages.h"
#include "TgaMetadata.h"

// A word other than keep and drop gives Auto without complaint, and so does the default "auto".
AlphaMode alphaMode(const std::string& name) {
    if (name == "keep") return AlphaMode::Keep;
    if (name == "drop") return AlphaMode::Drop;
    return AlphaMode::Auto;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Refuses outputs that would replace an input or another output of the run.
bool checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    std::map<std::string, std::string> seen;
    // The two lists run in parallel: inputs[i] is the source of outputs[i], so inputs must be at
    // least as long.
    for (size_t i = 0; i < outputs.size(); ++i) {
        // Each output is held against all the inputs, since in a batch one file's result could
        // land on another file's source.
        for (const std::string& input : inputs) {
            if (outputs[i] == input || sameFile(outputs[i], input)) {
                std::fprintf(stderr, "%s: refusing to write over an input file\n", outputs[i].c_str());
                return false;
            }
        }
        // When the key is taken, emplace keeps the first entry, so it->second still names the
        // input that claimed the output first. With -o out, a/x.tga and b/x.tga both lead to
        // out/x.png.
        auto [it, fresh] = seen.emplace(outputs[i], inputs[i]);
        if (!fresh) {
            std::fprintf(stderr, "%s: both %s and %s would be written there\n", outputs[i].c_str(),
                         it->second.c_str(), inputs[i].c_str());
            return false;
        }
    }
    return true;
}

// The depth a TGA output gets by default from what the picture holds.
int defaultDepth(const Picture& picture) {
    if (picture.hasAlphaChannel()) return 32;
    if (picture.indexed || picture.gray()) return 8;
    return 24;
}

namespace {

// Says on stderr what a save at depth loses of the picture's alpha: all of it
// at 24 bits, all but one bit at 16 (bit 15 is set where alpha is 128 or more).
void warnOfAlphaLost(const std::string& path, const Picture& picture, int depth) {
    if (depth == 24 && picture.anyTransparency()) {
        std::fprintf(stderr, "%s\n", fileMessage(path, "24-bit output holds no alpha: transparent pixels are "
                                                  "written opaque (use --depth 32 to keep them)").c_str());
    } else if (depth == 16 && picture.hasAlphaChannel() && !picture.indexed) {
        const size_t step = size_t(picture.channels);
        for (size_t i = step - 1; i < picture.pixels.size(); i += step) {
            if (picture.pixels[i] != 0 && picture.pixels[i] != 255) {
                std::fprintf(stderr, "%s\n", fileMessage(path, "16-bit output holds one bit of alpha: alpha "
                                                          "below 128 is written transparent, the rest opaque "
                                                          "(use --depth 32 to keep it whole)").c_str());
                return;
            }
        }
    }
}

}  // namespace

// Saves picture at path (through a temporary file) at the given depth.
bool saveTga(const FilterLibrary& filter, const Picture& source, const std::string& path, int depth,
             bool runLength, bool dropAlpha, std::string& problem) {
    // The source is copied only when something in it has to change.
    const Picture* picture = &source;
    Picture changed;
    if (dropAlpha && source.hasAlphaChannel()) {
        changed = source;
        if (changed.indexed) {
            for (auto& entry : changed.palette) entry[3] = 255;
        } else {
            for (size_t i = size_t(changed.channels) - 1; i < changed.pixels.size(); i += size_t(changed.channels))
                changed.pixels[i] = 255;
        }
        picture = &changed;
    }
    if (depth == 8) {
        if (picture->anyTransparency()) {
            problem = kEightBitAlphaProblem;
            return false;
        }
        Picture indexed;
        if (!makeIndexed(*picture, indexed, problem)) return false;
        changed = std::move(indexed);
        picture = &changed;
    }
    warnOfAlphaLost(path, *picture, depth);
    // The filter's header declares no alpha for 16-bit pixels; the footer and
    // the descriptor's attribute bit, added after the save, do.
    const TgaMetadata metadata = metadataForSave(depth, depth == 16 && picture->hasAlphaChannel());
    return writeAtomically(path, [&](const std::string& temporary, std::string& why) {
        return saveTgaPicture(filter, temporary, *picture, depth, runLength, why) == FLT_SUCCESS &&
               appendTgaMetadata(temporary, metadata, why);
    }, problem);
}

void reportNotKept(const std::string& input, const std::string& output, const std::vector<std::string>& notKept) {
    if (notKept.empty()) return;
    std::string what;
    for (const std::string& item : notKept) what += (what.empty() ? "" : "; ") + item;
    std::fprintf(stderr, "%s\n", fileMessage(output, "not kept from " + escapeBytes(input) + ": " + what).c_str());
}
