// The invariants of one save request and of loading back what it wrote,
// judged through the host double, the kernel double's books and the plain
// reference reader. The save fuzzer, the fault sweeps and the regression
// replays all judge a save through this one function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FltHost.h"
#include "KernelDouble.h"

namespace tgacheck {

using Bytes = std::vector<uint8_t>;

enum class SaveFault {
    none,
    alloc,            // allocation number faultAt fails
    allocFromThenOn,  // allocation faultAt and every later one fail
    write,            // write number faultAt takes at most `accept` bytes
    open,             // open number faultAt (the create) fails
};

struct SaveParams {
    int32_t width = 1, height = 1;  // width 1 to 65535
    int32_t bitsPerPixel = 24;      // 8, 16, 24 or 32
    int32_t format = TGA_FORMAT_RAW;
    int32_t viewPerspective = FLT_VIEW_TOP_LEFT;
    Bytes pixels;                   // bitmap rows in bitmap order; cycled or cut to fit
    Bytes palette;                  // the 256 × 4 palette entries; cycled or cut to fit
    int32_t readBufferSize = 4096;  // for the load back
    SaveFault fault = SaveFault::none;
    int faultAt = 0;
    uint32_t accept = 0;
};

struct SaveOutcome {
    FltStatus saveStatus = 0;
    FltStatus loadStatus = 0;  // of the load back, when the save succeeded
    bool faultHit = false;
    kd::Counts counts;  // kernel calls of the save
    Bytes file;         // what the save left
    std::vector<std::string> violations;
};

// Saves the bitmap through fltSave and checks:
// - the status is one the save tables allow, and 1 exactly when no fault hit;
// - prepareCallback once, releaseCallback exactly once after it, with the
//   same addresses; no row asked for after a failed allocation or write;
//   nothing written or allocated after the file is closed; nothing leaks;
// - without a fault: every row asked for in bottom-first order, the header
//   fields, the exact size of an uncompressed file, and for run-length files
//   packets that never reach past their row and never hold equal neighbours
//   in a raw packet;
// - the reference reader and fltLoad both give back exactly the rows, and an
//   8-bit load gives back the palette.
SaveOutcome checkSave(const SaveParams& params);

// Reads fuzzer bytes as a save request: 6 bytes of parameters, then pixel
// and palette bytes.
void splitSaveInput(const uint8_t* data, size_t size, SaveParams& params);

}  // namespace tgacheck
