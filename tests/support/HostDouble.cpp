/*
 * Builds load and save requests for tests and plays the host behind them, recording what each
 * callback is given. The callbacks are plain functions, so they find their state through integers
 * in the request: the sink's address in callbackContext, the save host's in userData1. A save goes
 * through prepare, getRow and release, which share one SaveHost. The requests hold raw addresses
 * of the setup objects, so those must stay in place and alive until the filter has returned.
 */
#include "HostDouble.h"

#include <cstring>

namespace tgatest {

namespace {

int32_t sinkRow(uint64_t context, FltBitmap* bitmap, uint8_t* rowBuffer, int32_t rowFlags,
                int32_t rowIndex, int32_t rowsPerCall, uint64_t userData)
{
    auto* sink = reinterpret_cast<RowSink*>(context);
    if (sink->note) sink->note("row", rowIndex);
    // A mismatch is only counted; the row is still recorded and answered, so one bad argument does
    // not hide later calls.
    if (bitmap != sink->expectBitmap || userData != sink->expectUserData) ++sink->wrongArguments;
    DeliveredRow row;
    // Reads exactly rowBytes bytes, so a test must not set it above the size of the row it
    // expects; at the default 0 the row is recorded without bytes.
    row.bytes.assign(rowBuffer, rowBuffer + sink->rowBytes);
    row.rowFlags = rowFlags;
    row.rowIndex = rowIndex;
    row.rowsPerCall = rowsPerCall;
    // Taken before the push, so the first row is call 0.
    const size_t call = sink->rows.size();
    sink->rows.push_back(std::move(row));
    return sink->answer ? sink->answer(call) : FLT_SUCCESS;
}

SaveHost* hostOf(uint64_t userData1)
{
    return reinterpret_cast<SaveHost*>(userData1);
}

constexpr uint64_t kUserData2 = 0x1122334455667788ull;

int32_t prepare(FltBitmap* bitmap, FltBitmap** converted, int32_t bitsPerPixel, uint32_t* flags,
                uint8_t** rowBuffer, int32_t rowsPerCall, uint64_t userData1, uint64_t userData2,
                void** paletteBlock)
{
    SaveHost* host = hostOf(userData1);
    ++host->prepareCalls;
    host->flagsSeenByPrepare = *flags;
    // The addresses of the caller's variables are kept, not their contents, so that release can
    // tell whether it was given the very same variables.
    host->convertedAddress = converted;
    host->flagsAddress = flags;
    host->rowBufferAddress = rowBuffer;
    host->paletteAddress = paletteBlock;
    // The three output slots must arrive null. Prepare, getRow and release all lower this one
    // flag, and none of them raises it again.
    if (bitmap != &host->bitmap || rowsPerCall != 1 || userData2 != kUserData2 ||
        *converted != nullptr || *rowBuffer != nullptr || *paletteBlock != nullptr) {
        host->releaseArgumentsMatched = false;
    }
    // The copy differs from the source bitmap only in depth, which becomes the one the filter
    // asked for.
    host->converted = host->bitmap;
    host->converted.bitsPerPixel = bitsPerPixel;
    *converted = &host->converted;
    *rowBuffer = host->rowBuffer.data();
    *paletteBlock = host->paletteBlock.data();
    // Runs once the slots are filled, so it can replace any of them, and before prepareResult is
    // read, so it can change the result too.
    if (host->tamper) host->tamper(*host, converted, rowBuffer, paletteBlock);
    if (host->note) host->note("prepare", host->prepareResult);
    return host->prepareResult;
}

int32_t release(FltBitmap* bitmap, FltBitmap** converted, uint32_t* flags, uint8_t** rowBuffer,
                void** paletteBlock)
{
    // The release callback carries no user data; the host keeps a pointer to
    // itself in its own bytes of the bitmap.
    SaveHost* host = nullptr;
    std::memcpy(&host, bitmap->reserved00, sizeof host);
    ++host->releaseCalls;
    if (host->note) host->note("release", 0);
    if (converted != host->convertedAddress || flags != host->flagsAddress ||
        rowBuffer != host->rowBufferAddress || paletteBlock != host->paletteAddress) {
        host->releaseArgumentsMatched = false;
    }
    return 1;
}

int32_t getRow(FltBitmap* bitmap, FltBitmap* converted, uint8_t* rowBuffer, int32_t row,
               int32_t rowsPerCall, uint32_t flags, uint64_t userData1, uint64_t userData2,
               void* paletteBlock)
{
    SaveHost* host = hostOf(userData1);
    ++host->getRowCalls;
    if (host->note) host->note("getrow", row);
    // Recorded before the answer is chosen, so rows that are then refused appear here as well.
    host->rowsAsked.push_back(row);
    host->flagsSeenByGetRow.push_back(flags);
    if (bitmap != &host->bitmap || converted != &host->converted || rowsPerCall != 1 ||
        userData2 != kUserData2 || paletteBlock != host->paletteBlock.data() ||
        rowBuffer != host->rowBuffer.data()) {
        host->releaseArgumentsMatched = false;
    }
    const int32_t answer = host->getRowAnswer ? host->getRowAnswer(row) : FLT_SUCCESS;
    // On any other answer the row buffer keeps its earlier contents.
    if (answer == FLT_SUCCESS) {
        const size_t rowBytes = host->rowBuffer.size();
        // Rows lie back to back without padding: with 15-byte rows, row 2 starts at byte 30.
        std::memcpy(rowBuffer, host->pixels.data() + static_cast<size_t>(row) * rowBytes, rowBytes);
    }
    return answer;
}

}  // namespace

void prepareLoad(LoadSetup& setup, const char* fileName, int32_t bitmapDepth,
                 int32_t readBufferSize, int32_t firstRow, int32_t rowCount)
{
    setup.bitmap = FltBitmap{};
    setup.bitmap.bitsPerPixel = bitmapDepth;
    setup.request = FltLoadRequest{};
    setup.request.fileName = fileName;
    setup.request.bitmap = &setup.bitmap;
    setup.request.rowCallback = sinkRow;
    setup.request.userData = 0xABCDEF0123456789ull;
    setup.request.readBufferSize = readBufferSize;
    setup.request.firstRow = firstRow;
    setup.request.rowCount = rowCount;
    setup.request.callbackContext = reinterpret_cast<uint64_t>(&setup.sink);
    // The sink compares against these two values; its recorded rows and counters are not cleared
    // here.
    setup.sink.expectBitmap = &setup.bitmap;
    setup.sink.expectUserData = setup.request.userData;
}

void prepareSave(SaveHost& host, FltSaveRequest& request, const char* fileName, int32_t width,
                 int32_t height, int32_t bitsPerPixel, int32_t format, int32_t viewPerspective)
{
    // Only the bitmap and the row buffer start afresh: call counts, recorded rows and the match
    // flag carry over if a host is used again.
    host.bitmap = FltBitmap{};
    host.bitmap.width = width;
    host.bitmap.height = height;
    host.bitmap.bitsPerPixel = bitsPerPixel;
    host.bitmap.viewPerspective = viewPerspective;
    SaveHost* self = &host;
    // Must follow the reset of the bitmap, which would wipe the pointer that release reads back.
    std::memcpy(host.bitmap.reserved00, &self, sizeof self);
    // Five pixels at 24 bits give 15 bytes. A negative depth counts as 0, since it would turn into
    // a huge size in the unsigned product.
    const size_t rowBytes = static_cast<size_t>(width) * (bitsPerPixel > 0 ? bitsPerPixel : 0) / 8;
    host.rowBuffer.assign(rowBytes, 0);
    // Only ever grows, so pixels a test filled in beforehand survive and any missing tail reads as
    // zero.
    if (host.pixels.size() < rowBytes * height) host.pixels.resize(rowBytes * height);
    if (host.paletteBlock.empty()) host.paletteBlock.assign(8 + 256 * 4, 0);
    request = FltSaveRequest{};
    request.fileName = fileName;
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = bitsPerPixel;
    request.format = format;
    request.userData1 = reinterpret_cast<uint64_t>(&host);
    request.userData2 = kUserData2;
    request.prepareCallback = prepare;
    request.releaseCallback = release;
    request.getRowCallback = getRow;
}

}  // namespace tgatest
