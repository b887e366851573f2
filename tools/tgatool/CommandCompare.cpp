// tgatool compare: whether two pictures (TGA or PNG, either side) hold the
// same pixels, for checking conversions in asset pipelines. Both are read as
// RGBA rows top first, side by side, in memory of a few rows; a TGA's alpha
// follows --alpha, and --alpha drop makes both sides opaque.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "Pictures.h"
#include "StandardStreams.h"

namespace {

// Gives the four bytes as decimal R,G,B,A, so an opaque red pixel reads "255,0,0,255".
std::string pixelText(const uint8_t* p)
{
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
           std::to_string(p[3]);
}

}  // namespace

// The exit code tells the outcomes apart: kExitDone for equal pixels, kExitFailed for a difference
// in size or pixels, kExitUsage for wrong arguments or a picture that cannot be read. Differences
// go to stdout, problems to stderr.
int runCompare(Filter filter, const std::vector<std::string>& files, const Settings& settings)
{
    if (files.size() != 2) {
        std::fprintf(stderr,
                     "tgatool compare: give two pictures, A and B; see tgatool help compare\n");
        return kExitUsage;
    }
    std::string message;
    const auto a = openRgbaRows(filter, files[0], settings.alpha, message);
    // B is opened only once A has opened, so message still holds A's problem when A fails.
    const auto b = a ? openRgbaRows(filter, files[1], settings.alpha, message) : nullptr;
    if (!a || !b) {
        reportLine(message);
        return kExitUsage;
    }
    const std::string names =
        escapeName(shownName(files[0])) + " and " + escapeName(shownName(files[1]));
    // Equal sizes are a precondition of the loop below, which indexes both rows by A's width and
    // height.
    if (a->width() != b->width() || a->height() != b->height()) {
        std::printf("%s differ in size: %ux%u and %ux%u\n", names.c_str(), a->width(), a->height(),
                    b->width(), b->height());
        return kExitFailed;
    }
    const size_t rowBytes = size_t(a->width()) * 4;
    // The extra byte keeps the buffers from being empty at width 0; it is never compared.
    std::vector<uint8_t> rowA(rowBytes + 1), rowB(rowBytes + 1);
    uint64_t differing = 0;
    std::string first;
    for (uint32_t y = 0; y < a->height(); ++y) {
        // A read failure ends the comparison as unreadable, even when differing pixels were
        // already counted.
        if (!a->next(rowA.data(), message) || !b->next(rowB.data(), message)) {
            reportLine(message);
            return kExitUsage;
        }
        // Equal rows are passed over whole; only a differing row is searched pixel by pixel.
        if (std::memcmp(rowA.data(), rowB.data(), rowBytes) == 0) continue;
        for (uint32_t x = 0; x < a->width(); ++x) {
            const uint8_t* p = &rowA[size_t(x) * 4];
            const uint8_t* q = &rowB[size_t(x) * 4];
            if (std::memcmp(p, q, 4) == 0) continue;
            // The count is tested before it grows, so only the topmost, then leftmost, difference
            // is described.
            if (differing++ == 0)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): " + pixelText(p) +
                        " and " + pixelText(q);
        }
    }
    if (differing == 0) {
        if (settings.talk.verbose) std::printf("%s hold the same pixels\n", names.c_str());
        return kExitDone;
    }
    // The product is taken in 64 bits: 100000 x 100000 pixels would overflow 32.
    std::printf("%s differ in %llu of %llu pixels; the first at %s (R,G,B,A, top row 0)\n",
                names.c_str(), static_cast<unsigned long long>(differing),
                static_cast<unsigned long long>(uint64_t(a->width()) * a->height()), first.c_str());
    return kExitFailed;
}
