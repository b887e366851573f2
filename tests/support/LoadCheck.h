// The invariants of one info request and one load request on arbitrary bytes,
// judged against the plain reference reader and the kernel double's books.
// The load fuzzer, the hostile-file tests, the fault sweeps and the regression
// replays all judge a load through this one function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FltHost.h"
#include "KernelDouble.h"

namespace tgacheck {

using Bytes = std::vector<uint8_t>;

enum class Fault {
    none,
    alloc,            // allocation number faultAt fails
    allocFromThenOn,  // allocation faultAt and every later one fail
    read,             // read number faultAt moves at most `deliver` bytes
    open,             // open number faultAt fails
};

struct LoadParams {
    int32_t bitmapDepth = 32;
    int32_t bitmapWidth = 0;
    int32_t readBufferSize = 4096;
    bool wholeImage = true;  // firstRow 0 and rowCount the header's height
    int32_t firstRow = 0;
    int32_t rowCount = 0;
    int32_t stopAtRow = -1;  // rowCallback answers stopResult on this call (from 0)
    int32_t stopResult = 0;
    Fault fault = Fault::none;
    int faultAt = 0;
    uint32_t deliver = 0;
};

struct LoadOutcome {
    FltStatus infoStatus = 0;
    FltStatus loadStatus = 0;
    size_t rowsDelivered = 0;
    size_t rowsExpected = 0;              // what a load without a fault delivers
    bool faultHit = false;                // the armed fault was reached
    uint64_t peakBytes = 0;               // the filter's peak of live blocks during the load
    kd::Counts counts;                    // kernel calls of the load
    FltBitmap bitmap{};                   // as the load left it
    std::vector<std::string> violations;  // empty when every invariant held
};

// Runs fltInfo on `file` as a host-opened file, then fltLoad on it by name,
// with a fresh kernel double each time, and checks:
// - every status is one the tables allow (or the callback's own), and without
//   a fault exactly the one the file and request call for;
// - fltInfo allocates nothing, never closes the host's file, and leaves the
//   record untouched unless it succeeds;
// - every delivered row is, byte for byte, the row the reference reader finds
//   in the file; rows come in order with the right index and flags, and
//   without a fault every row that the file holds whole is delivered;
// - nothing leaks, no file stays open, no bad free or bad tag; the close
//   comes last, or only the row buffer's free follows it when the load
//   stopped before its reader was set up;
// - peak memory stays within a row buffer and a read buffer;
// - under a fault: no row after a failed read of uncompressed data, no row
//   when an allocation failure ends the load.
LoadOutcome checkLoad(const Bytes& file, const LoadParams& params);

// The violations, one a line, for a test message or a fuzzer's abort.
std::string describe(const std::vector<std::string>& violations);

// Reads fuzzer bytes as a load request: the first 12 bytes are parameters (a
// shorter input gives defaults), the rest is the file. An input that begins
// with 12 zero bytes loads the whole image into a 32-bit bitmap.
void splitLoadInput(const uint8_t* data, size_t size, LoadParams& params, Bytes& file);

}  // namespace tgacheck
