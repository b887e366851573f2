// A host for tests: fills requests, collects the rows the filter delivers,
// and serves rows for saves, with every callback call recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FltHost.h"

namespace tgatest {

// Where a host notes each callback as it runs (its name and a value: the row
// for "row" and "getrow", the result for "prepare"); a test passes the kernel
// double's kd::note to see callbacks and kernel calls in one trail. Null:
// nowhere.
using CallNote = void (*)(const char* callback, int64_t value);

struct DeliveredRow {
    std::vector<uint8_t> bytes;  // the first rowBytes bytes of the row buffer
    int32_t rowFlags = 0;
    int32_t rowIndex = 0;
    int32_t rowsPerCall = 0;
};

// Receives rows from a load. rowBytes says how many bytes of each row to keep.
struct RowSink {
    size_t rowBytes = 0;
    std::vector<DeliveredRow> rows;
    // Result for the n-th call (0-based); FLT_SUCCESS for every call not listed.
    std::function<int32_t(size_t call)> answer;
    uint64_t expectContext = 0, expectUserData = 0;
    FltBitmap* expectBitmap = nullptr;
    int wrongArguments = 0;
    CallNote note = nullptr;  // "row" with its rowIndex
};

// A load request wired to the sink, with callbackContext pointing at it.
struct LoadSetup {
    FltBitmap bitmap{};
    FltLoadRequest request{};
    RowSink sink;
};
void prepareLoad(LoadSetup& setup, const char* fileName, int32_t bitmapDepth = 32,
                 int32_t readBufferSize = 4096, int32_t firstRow = 0, int32_t rowCount = 0);

// A host that saves a bitmap: rows served from `pixels` (top row first in the
// picture when viewPerspective is 1, bottom row first when 4).
struct SaveHost {
    FltBitmap bitmap{};
    FltBitmap converted{};
    std::vector<uint8_t> pixels;  // height rows of rowBytes bytes
    std::vector<uint8_t> rowBuffer;
    std::vector<uint8_t> paletteBlock;  // 8 host bytes + 256 × 4
    int32_t prepareResult = 1;
    std::function<int32_t(int32_t row)> getRowAnswer;  // FLT_SUCCESS when empty
    // Changes the prepared data before handing it back (to hand back faults).
    std::function<void(SaveHost&, FltBitmap**, uint8_t**, void**)> tamper;
    int prepareCalls = 0, releaseCalls = 0, getRowCalls = 0;
    std::vector<int32_t> rowsAsked;
    uint32_t flagsSeenByPrepare = 0;
    std::vector<uint32_t> flagsSeenByGetRow;
    bool releaseArgumentsMatched = true;
    FltBitmap** convertedAddress = nullptr;
    uint32_t* flagsAddress = nullptr;
    uint8_t** rowBufferAddress = nullptr;
    void** paletteAddress = nullptr;
    CallNote note = nullptr;  // "prepare" (its result), "getrow" (the row), "release"
};
void prepareSave(SaveHost& host, FltSaveRequest& request, const char* fileName, int32_t width,
                 int32_t height, int32_t bitsPerPixel, int32_t format,
                 int32_t viewPerspective = FLT_VIEW_TOP_LEFT);

}  // namespace tgatest
