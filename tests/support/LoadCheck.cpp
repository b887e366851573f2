#include "LoadCheck.h"

#include <algorithm>
#include <cstring>

#include "ReferenceTga.h"
#include "TgaBuilder.h"

namespace tgacheck {

namespace {

constexpr const char* kFileName = "load.tga";
constexpr uint64_t kUserData = 0x0123456789ABCDEFull;
constexpr size_t kMaxViolations = 16;

void note(std::vector<std::string>& violations, const std::string& text)
{
    if (violations.size() < kMaxViolations) violations.push_back(text);
}

std::string str(int64_t value)
{
    return std::to_string(value);
}

// What a reader that follows the header rules expects of a file, worked out
// from its bytes alone, without the filter's code.
struct Expectation {
    FltStatus info = FLT_FAILURE;  // the result of fltInfo
    FltStatus beforeRows =
        FLT_ERR_READ;  // a load's result if it stops before the rows; 1: it reaches them
    int imageType = 0, width = 0, height = 0, depth = 0, descriptor = 0;
    int colorMapType = 0, colorMapLength = 0;
    bool runLength = false;
    int32_t viewPerspective = 0, colorOrder = 0;
};

Expectation expect(const Bytes& file)
{
    Expectation e;
    if (file.size() < 18) return e;  // info 0, load -7
    const tgatest::HeaderFields h = tgatest::parseHeader(file);
    const int idLength = h.idLength;
    e.colorMapType = h.colorMapType;
    e.imageType = h.imageType;
    e.colorMapLength = h.colorMapLength;
    const int entryBits = h.colorMapEntrySize;
    e.width = h.width;
    e.height = h.height;
    e.depth = h.pixelDepth;
    e.descriptor = h.imageDescriptor;
    e.runLength = e.imageType > 8;

    const bool knownType = e.imageType == 1 || e.imageType == 2 || e.imageType == 3 ||
                           e.imageType == 9 || e.imageType == 10 || e.imageType == 11;
    const bool mapped = e.imageType == 1 || e.imageType == 9;
    bool valid = e.colorMapType <= 1 && knownType;
    if (valid && mapped) {
        if (e.colorMapType == 0 && e.colorMapLength != 0) e.colorMapType = 1;
        valid = e.depth == 8 && e.colorMapType == 1;
    }
    if (!valid) {
        e.info = e.beforeRows = FLT_ERR_FORMAT;
        return e;
    }
    const bool infoDepth = e.depth == 8 || e.depth == 16 || e.depth == 24 || e.depth == 32;
    e.info = infoDepth ? FLT_SUCCESS : FLT_FAILURE;
    e.viewPerspective =
        ((e.descriptor & 0x30) >> 4) == 2 ? FLT_VIEW_TOP_LEFT : FLT_VIEW_BOTTOM_LEFT;
    e.colorOrder = e.colorMapType == 1 && e.colorMapLength > 0 && e.depth <= 8 ? 0 : 1;

    if (file.size() < size_t(18) + idLength) return e;  // image ID cut short: -7
    if (e.colorMapType == 1 && e.colorMapLength > 0 && e.depth <= 8) {
        const size_t mapBytes = size_t((entryBits + 7) / 8) * e.colorMapLength;
        // A map over the fixed buffer, or one cut short, is a malformed file.
        if (mapBytes > 1024 || e.colorMapLength > 256 ||
            file.size() < size_t(18) + idLength + mapBytes) {
            e.beforeRows = FLT_ERR_FORMAT;
            return e;
        }
    }
    e.beforeRows = FLT_SUCCESS;
    return e;
}

bool isLoadableBitmapDepth(int32_t depth)
{
    return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

int32_t expectedFlags(int32_t fileRow, int32_t startRow, int32_t endRow, bool runLength)
{
    int32_t flags = 0x03;
    if (fileRow == startRow) flags |= 0x04;
    if (fileRow == endRow - 1) flags |= 0x08;
    if (!runLength) flags |= 0x20;
    return flags;
}

// rowCallback's view of the load: checks each row as it arrives.
struct Sink {
    const tgatest::ReferenceImage* reference = nullptr;
    FltBitmap* bitmap = nullptr;
    int32_t startRow = 0, endRow = 0;
    bool runLength = false;
    size_t rowBytes = 0;
    int32_t stopAtRow = -1, stopResult = 0;
    size_t calls = 0;
    int maxReadsSeen = 0;  // kernel reads made before the latest row was handed over
    std::vector<std::string>* violations = nullptr;
};

int32_t checkRow(uint64_t context, FltBitmap* bitmap, uint8_t* rowBuffer, int32_t rowFlags,
                 int32_t rowIndex, int32_t rowsPerCall, uint64_t userData)
{
    Sink& sink = *reinterpret_cast<Sink*>(context);
    const size_t call = sink.calls++;
    const int32_t answer = int32_t(call) == sink.stopAtRow ? sink.stopResult : FLT_SUCCESS;
    sink.maxReadsSeen = std::max(sink.maxReadsSeen, kd::counts().reads);
    auto& v = *sink.violations;
    const std::string at = "row call " + str(int64_t(call)) + ": ";
    if (bitmap != sink.bitmap || userData != kUserData || rowsPerCall != 1)
        note(v, at + "wrong bitmap, user data or rows per call");
    if (rowIndex != int32_t(call)) note(v, at + "rowIndex " + str(rowIndex));
    const int64_t fileRow = int64_t(sink.startRow) + int64_t(call);
    if (fileRow >= sink.endRow) {
        note(v, at + "a row past the requested range");
        return answer;
    }
    if (rowFlags != expectedFlags(int32_t(fileRow), sink.startRow, sink.endRow, sink.runLength))
        note(v, at + "rowFlags " + str(rowFlags));
    const auto& rows = sink.reference->rows;
    if (sink.rowBytes == 0) return answer;  // nothing to compare
    if (fileRow >= int64_t(rows.size())) {
        note(v,
             at + "file row " + str(fileRow) + " is not whole in the file, yet it was delivered");
    } else if (std::memcmp(rowBuffer, rows[size_t(fileRow)].data(), sink.rowBytes) != 0) {
        note(v, at + "file row " + str(fileRow) + " differs from the file's bytes");
    }
    return answer;
}

void checkInfo(const Bytes& file, const Expectation& e, LoadOutcome& out)
{
    auto& v = out.violations;
    kd::reset();
    kd::addFile(kFileName, file);
    const int64_t handle = kd::openHostFile(kFileName);
    FltFileInfo info;
    std::memset(&info, 0x5A, sizeof info);
    FltFileInfo before = info;
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    out.infoStatus = fltInfo(&request);
    if (out.infoStatus != e.info)
        note(v, "fltInfo returned " + str(out.infoStatus) + ", expected " + str(e.info));
    if (out.infoStatus != FLT_SUCCESS) {
        if (std::memcmp(&info, &before, sizeof info) != 0)
            note(v, "fltInfo failed but changed the file information");
    } else {
        const uint32_t rowBytes = ((uint32_t(e.width) * uint32_t(e.depth) + 31) / 32) * 4;
        if (info.width != e.width || info.height != e.height || info.bitsPerPixel != e.depth ||
            info.imageSize != int64_t(uint64_t(e.height) * rowBytes) ||
            info.format != (e.runLength ? TGA_FORMAT_RLE : TGA_FORMAT_RAW) ||
            info.viewPerspective != e.viewPerspective || info.colorOrder != e.colorOrder) {
            note(v, "fltInfo described the file wrongly");
        }
        if (kd::hostFilePosition(handle) != 18) note(v, "fltInfo left the file away from byte 18");
    }
    if (kd::counts().allocs != 0) note(v, "fltInfo allocated memory");
    for (const std::string& problem : kd::problemsAtEnd()) note(v, "info: " + problem);
    kd::closeHostFile(handle);
}

}  // namespace

LoadOutcome checkLoad(const Bytes& file, const LoadParams& p)
{
    LoadOutcome out;
    auto& v = out.violations;
    const Expectation e = expect(file);
    checkInfo(file, e, out);

    const tgatest::ReferenceImage reference = tgatest::referenceDecode(file);

    // The rows this request asks for, in file rows.
    int32_t firstRow = p.wholeImage ? 0 : p.firstRow;
    int32_t rowCount = p.wholeImage ? e.height : p.rowCount;
    bool rangeRefused = false;
    int32_t startRow = 0, endRow = e.height;
    if (!e.runLength) {
        rangeRefused = rowCount < 0 ||
                       (rowCount > 0 && (firstRow < 0 || int64_t(firstRow) + rowCount > e.height));
        if (rangeRefused || rowCount == 0) {
            endRow = 0;
        } else {
            startRow = e.viewPerspective == FLT_VIEW_BOTTOM_LEFT ? e.height - (firstRow + rowCount)
                                                                 : firstRow;
            endRow = startRow + rowCount;
        }
    }
    const int bytesPerPixel = (e.depth + 7) / 8;
    const int64_t widest = std::max<int64_t>(p.bitmapWidth, e.width) + 4;
    const int64_t rowBufferBytes = widest * ((std::max<int32_t>(e.depth, p.bitmapDepth) + 7) / 8);

    // What the load must come to when no fault is armed.
    FltStatus expected = FLT_SUCCESS;
    size_t expectedRows = 0;
    if (!isLoadableBitmapDepth(p.bitmapDepth)) {
        expected = FLT_ERR_BITS_PER_PIXEL;
    } else if (e.beforeRows != FLT_SUCCESS) {
        expected = e.beforeRows;
    } else if (rowBufferBytes > INT32_MAX) {
        expected = FLT_ERR_NO_MEMORY;
    } else if (rangeRefused) {
        expected = FLT_ERR_READ;
    } else {
        // Rows of no bytes are whole wherever the data would begin, except
        // that run-length rows of pixels without bytes still need their
        // packet headers.
        const bool noBytes = e.width == 0 || (bytesPerPixel == 0 && !e.runLength);
        const int64_t held = noBytes ? e.height : int64_t(reference.rows.size());
        const int64_t whole = std::max<int64_t>(0, held - startRow);
        const int64_t wanted = endRow - startRow;
        expectedRows = size_t(std::min(whole, wanted));
        expected = int64_t(expectedRows) == wanted ? FLT_SUCCESS : FLT_ERR_READ;
        if (p.stopAtRow >= 0 && p.stopResult != FLT_SUCCESS && size_t(p.stopAtRow) < expectedRows) {
            expectedRows = size_t(p.stopAtRow) + 1;
            expected = p.stopResult;
        }
    }
    out.rowsExpected = expectedRows;

    kd::reset();
    kd::addFile(kFileName, file);
    FltBitmap bitmap{};
    bitmap.bitsPerPixel = p.bitmapDepth;
    bitmap.width = p.bitmapWidth;
    Sink sink;
    sink.reference = &reference;
    sink.bitmap = &bitmap;
    sink.startRow = startRow;
    sink.endRow = endRow;
    sink.runLength = e.runLength;
    sink.rowBytes = size_t(e.width) * size_t(bytesPerPixel);
    sink.stopAtRow = p.stopAtRow;
    sink.stopResult = p.stopResult;
    sink.violations = &v;
    FltLoadRequest request{};
    request.fileName = kFileName;
    request.bitmap = &bitmap;
    request.rowCallback = checkRow;
    request.userData = kUserData;
    request.readBufferSize = p.readBufferSize;
    request.firstRow = firstRow;
    request.rowCount = rowCount;
    request.callbackContext = reinterpret_cast<uint64_t>(&sink);

    switch (p.fault) {
    case Fault::none: break;
    case Fault::alloc: kd::failAlloc(p.faultAt); break;
    case Fault::allocFromThenOn: kd::failAlloc(p.faultAt, 1 << 20); break;
    case Fault::read: kd::failRead(p.faultAt, p.deliver); break;
    case Fault::open: kd::failOpen(p.faultAt); break;
    }

    out.loadStatus = fltLoad(&request);
    out.rowsDelivered = sink.calls;
    out.counts = kd::counts();
    out.peakBytes = kd::peakBytes();
    out.bitmap = bitmap;
    for (const std::string& problem : kd::problemsAtEnd()) note(v, "load: " + problem);
    // The way out: a load that set up its reader frees it and the row buffer
    // and closes the file last; one that stopped before closes the file, then
    // frees the row buffer. Nothing else follows the close.
    const std::vector<kd::Call> calls = kd::log();
    const auto close = std::find_if(calls.begin(), calls.end(),
                                    [](const kd::Call& call) { return call.op == "close"; });
    if (close != calls.end()) {
        const auto after = calls.end() - close - 1;
        if (after > 1 || (after == 1 && close[1].op != "free")) {
            note(v, "a " + close[1].op + " after the file was closed");
        } else if (after == 1 && out.rowsDelivered > 0) {
            note(v, "the row buffer freed after the close, though the rows had begun");
        }
    }

    const FltStatus s = out.loadStatus;
    const std::string got =
        "fltLoad returned " + str(s) + " after " + str(int64_t(out.rowsDelivered)) + " rows";
    switch (p.fault) {
    case Fault::none: break;
    case Fault::alloc:
    case Fault::allocFromThenOn: out.faultHit = out.counts.allocs >= p.faultAt; break;
    case Fault::read: out.faultHit = out.counts.reads >= p.faultAt; break;
    case Fault::open: out.faultHit = out.counts.opens >= p.faultAt; break;
    }

    if (!out.faultHit) {
        if (s != expected || out.rowsDelivered != expectedRows) {
            note(v, got + ", expected " + str(expected) + " after " + str(int64_t(expectedRows)));
        }
        // Memory: one row buffer and one read buffer, whatever the header claims.
        const int64_t readBuffer = e.runLength ? 8192 : std::max<int64_t>(p.readBufferSize, 65536);
        if (s != FLT_ERR_NO_MEMORY && int64_t(out.peakBytes) > rowBufferBytes + readBuffer)
            note(v, "peak memory " + str(int64_t(out.peakBytes)) + " bytes");
    } else {
        const bool allowed = s == FLT_SUCCESS || s == FLT_FAILURE || s == FLT_ERR_NO_MEMORY ||
                             s == FLT_ERR_READ || s == FLT_ERR_FORMAT ||
                             (p.fault == Fault::open && s == FLT_ERR_OPEN) ||
                             (p.stopAtRow >= 0 && s == p.stopResult);
        if (!allowed) note(v, got + ", not a status this fault allows");
        if (out.rowsDelivered > expectedRows) note(v, got + ": more rows than without the fault");
        if (s == FLT_SUCCESS && out.rowsDelivered != expectedRows)
            note(v, got + ": success, rows missing");
        if (p.fault == Fault::open && (s != FLT_ERR_OPEN || out.counts.allocs != 0))
            note(v, got + " when the open failed");
        if (p.fault == Fault::alloc || p.fault == Fault::allocFromThenOn) {
            // Allocations all come before the first row: a failure that ends
            // the load ends it before any row; one that the run-length reader
            // absorbs by taking a smaller buffer changes nothing a host sees.
            const bool callbackEnded = p.stopAtRow >= 0 && s == p.stopResult &&
                                       out.rowsDelivered == size_t(p.stopAtRow) + 1;
            if ((s == FLT_ERR_NO_MEMORY || s == FLT_FAILURE) && !callbackEnded) {
                if (out.rowsDelivered != 0)
                    note(v, got + ": rows delivered before the allocation failure");
            } else if (s != expected || out.rowsDelivered != expectedRows) {
                note(v, got + ", expected " + str(expected) + " after " +
                            str(int64_t(expectedRows)) + " as without the fault");
            }
        }
        if (p.fault == Fault::read && p.deliver == 0 && !e.runLength) {
            // The failed read is the faultAt-th read logged; one that asked for
            // bytes ends an uncompressed load, and nothing may follow it. (A
            // run-length refill that delivers nothing ends the load only when
            // a byte is needed: a row inside a run carried over needs none,
            // and the next refill takes the file up where it stands. Its rows
            // are judged byte for byte above all the same.)
            int reads = 0;
            for (const kd::Call& call : kd::log()) {
                if (call.op != "read" || ++reads != p.faultAt) continue;
                if (call.a > 0 && sink.maxReadsSeen >= p.faultAt)
                    note(v, got + ": a row was delivered after the failed read");
                if (call.a > 0 && s == FLT_SUCCESS)
                    note(v, got + ": success despite a failed read");
            }
        }
    }

    if (s != FLT_ERR_BITS_PER_PIXEL && !isLoadableBitmapDepth(p.bitmapDepth))
        note(v, got + " for a bitmap depth of " + str(p.bitmapDepth));
    if (s == FLT_ERR_BITS_PER_PIXEL && out.counts.opens != 0)
        note(v, "opened a file for a refused depth");
    // Once the rows are reached the bitmap knows its orientation and color order.
    if (out.rowsDelivered > 0 &&
        (bitmap.viewPerspective != e.viewPerspective || bitmap.colorOrder != e.colorOrder)) {
        note(v, "bitmap viewPerspective " + str(bitmap.viewPerspective) + " colorOrder " +
                    str(bitmap.colorOrder));
    }
    return out;
}

std::string describe(const std::vector<std::string>& violations)
{
    std::string text;
    for (const std::string& line : violations) text += line + "\n";
    return text;
}

void splitLoadInput(const uint8_t* data, size_t size, LoadParams& p, Bytes& file)
{
    constexpr size_t kParamBytes = 12;
    uint8_t b[kParamBytes] = {};
    const size_t taken = std::min(size, kParamBytes);
    if (taken > 0) std::memcpy(b, data, taken);  // data may be null when size is 0
    file.assign(data + taken, data + size);

    // Byte 0: the bitmap depth, among those a host may ask for and some it may not.
    static const int32_t kDepths[] = {32, 24, 16, 8, 4, 1, 0, 2, 15, -1};
    p.bitmapDepth = kDepths[b[0] % 10];
    // Bytes 1-3: readBufferSize from -16 up to 1 MiB.
    const uint32_t buffer = b[1] | (b[2] << 8) | (uint32_t(b[3]) << 16);
    p.readBufferSize = int32_t(buffer % ((1u << 20) + 17)) - 16;
    // Byte 4: bit 0 takes the range from bytes 5-8, bits 1-7 pick a row at
    // which the callback ends the load (0: none).
    p.wholeImage = (b[4] & 1) == 0;
    p.firstRow = int16_t(b[5] | (b[6] << 8));
    p.rowCount = int16_t(b[7] | (b[8] << 8));
    static const int32_t kStops[] = {0, 2, -1, -7, -100};
    p.stopAtRow = (b[4] >> 1) == 0 ? -1 : (b[4] >> 1) - 1;
    p.stopResult = kStops[b[4] % 5];
    // Bytes 9-10: the bitmap's width, as the host set it.
    p.bitmapWidth = int16_t(b[9] | (b[10] << 8));
    // Byte 11: a kernel fault (0: none): kind in the low bits, call number above.
    static const Fault kFaults[] = {Fault::none, Fault::alloc, Fault::allocFromThenOn, Fault::read,
                                    Fault::read};
    p.fault = kFaults[b[11] % 5];
    p.faultAt = 1 + b[11] / 5 % 16;
    p.deliver = b[11] % 5 == 4 ? 1 + b[11] / 80 : 0;
}

}  // namespace tgacheck
