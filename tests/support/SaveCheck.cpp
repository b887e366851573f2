/*
 * Runs one save against the host and kernel doubles, gathers each broken rule as text, and turns
 * fuzzer bytes into such saves. The kernel log is searched for faults and for the order of the
 * closing calls; only a save that reported success goes on to have its file compared with bytes
 * built here from the same pixels. That file is then read back by two decoders. The kernel double
 * holds the file, the log and the armed faults in shared state, so a check has to reset it before
 * anything else.
 */
#include "SaveCheck.h"

#include <algorithm>
#include <cstring>

#include "HostDouble.h"
#include "ReferenceTga.h"
#include "Tessoral.h"
#include "TgaBuilder.h"

namespace tgacheck {

namespace {

constexpr const char* kFileName = "save.tga";
constexpr size_t kMaxViolations = 16;

// Keeps the first 16 texts and drops the rest, so a save that goes wrong in many places still
// gives a short report.
void note(std::vector<std::string>& violations, const std::string& text)
{
    if (violations.size() < kMaxViolations) violations.push_back(text);
}

std::string str(int64_t value)
{
    return std::to_string(value);
}

// Repeats the source until size is reached, or cuts it: {1, 2, 3} gives 1, 2, 3, 1, 2 for size 5
// and 1, 2 for size 2. An empty source gives zeros, as there is no remainder by zero to take.
Bytes cycled(const Bytes& source, size_t size)
{
    Bytes out(size, 0);
    if (!source.empty())
        for (size_t i = 0; i < size; ++i) out[i] = source[i % source.size()];
    return out;
}

// A failed allocation or a short write in the kernel's log so far.
bool faultInLog()
{
    // For a write, a is the size asked for and b the size taken, so b below a is a short write.
    // Failed opens are not looked for here; checkSave works those out from the open count.
    for (const kd::Call& call : kd::log()) {
        if (call.op == "alloc" && call.b == 0) return true;
        if (call.op == "write" && call.b < call.a) return true;
    }
    return false;
}

}  // namespace

SaveOutcome checkSave(const SaveParams& p)
{
    SaveOutcome out;
    auto& v = out.violations;
    const int pixelBytes = p.bitsPerPixel / 8;
    // Rows carry no padding: 5 pixels at 24 bits take 5 × 3 = 15 bytes.
    const size_t rowBytes = size_t(p.width) * size_t(pixelBytes);
    const bool runLength = p.format == TGA_FORMAT_RLE;
    const bool mapped = p.bitsPerPixel == 8;

    kd::reset();
    tgatest::SaveHost host;
    host.pixels = cycled(p.pixels, rowBytes * size_t(p.height));
    // Eight filler bytes stand ahead of the 256 four-byte entries, so the comparisons further down
    // find entry i at 8 + 4 * i.
    host.paletteBlock.assign(8, 0xEE);
    tgatest::appendBytes(host.paletteBlock, cycled(p.palette, 1024));
    bool rowAfterFault = false;
    // Answers success even after a fault, so that stopping is left to the filter and a late
    // request is recorded instead of refused.
    host.getRowAnswer = [&](int32_t) {
        if (faultInLog()) rowAfterFault = true;
        return FLT_SUCCESS;
    };
    FltSaveRequest request{};
    tgatest::prepareSave(host, request, kFileName, p.width, p.height, p.bitsPerPixel, p.format,
                         p.viewPerspective);
    host.note = kd::note;
    switch (p.fault) {
    case SaveFault::none: break;
    case SaveFault::alloc: kd::failAlloc(p.faultAt); break;
    case SaveFault::allocFromThenOn: kd::failAlloc(p.faultAt, 1 << 20); break;
    case SaveFault::write: kd::failWrite(p.faultAt, p.accept); break;
    case SaveFault::open: kd::failOpen(p.faultAt); break;
    }

    const FltStatus s = out.saveStatus = fltSave(&request);
    out.counts = kd::counts();
    out.file = kd::fileBytes(kFileName);
    for (const std::string& problem : kd::problemsAtEnd()) note(v, "save: " + problem);
    const std::string got =
        "fltSave returned " + str(s) + " after " + str(host.getRowCalls) + " rows";

    out.faultHit = p.fault != SaveFault::none && faultInLog();
    // With faultAt 3 and a save that opens one file, the fault never struck, faultHit stays false
    // and the save has to succeed.
    if (p.fault == SaveFault::open && out.counts.opens >= p.faultAt) out.faultHit = true;
    const bool allowed = s == FLT_SUCCESS || s == FLT_ERR_NO_MEMORY || s == FLT_ERR_WRITE ||
                         (p.fault == SaveFault::open && s == FLT_ERR_CREATE);
    if (!allowed) note(v, got + ", not a status the save allows here");
    // Equality is the violation here: success although a fault hit, or failure although none did.
    if ((s == FLT_SUCCESS) == out.faultHit)
        note(v, got + (out.faultHit ? " despite" : " without") + " a fault");
    if (host.prepareCalls != 1 || host.releaseCalls != 1 || !host.releaseArgumentsMatched)
        note(v, "prepare " + str(host.prepareCalls) + "×, release " + str(host.releaseCalls) +
                    "×, or their arguments differ");
    if (rowAfterFault) note(v, got + ": a row was asked for after the failure");
    // The way out: close the file, free what is still held, then release,
    // and nothing after that.
    const std::vector<kd::Call> calls = kd::log();
    bool opened = false, closed = false, released = false;
    for (const kd::Call& call : calls) {
        if (released) {
            note(v, "a " + call.op + " after releaseCallback");
        } else if (call.op == "release") {
            released = true;
            if (opened && !closed) note(v, "releaseCallback before the file was closed");
        } else if (call.op == "open") {
            // A failed open leaves opened false, so a release with no close before it is then
            // accepted.
            opened = call.handle != KERNEL_INVALID_HANDLE;
        } else if (call.op == "close") {
            closed = true;
        } else if (closed && call.op != "free") {
            note(v, "a " + call.op + " after the file was closed");
        }
    }
    if (s != FLT_SUCCESS) return out;

    // The rows asked for: the bottom row of the picture first.
    const bool bottomUp = p.viewPerspective == FLT_VIEW_BOTTOM_LEFT;
    std::vector<int32_t> order;
    // Three rows give 0, 1, 2 for the bottom-left view and 2, 1, 0 for any other view value.
    for (int32_t i = 0; i < p.height; ++i) order.push_back(bottomUp ? i : p.height - 1 - i);
    if (host.rowsAsked != order) note(v, "rows asked for in the wrong order");
    auto bitmapRow = [&](int32_t row) { return host.pixels.data() + size_t(row) * rowBytes; };

    const Bytes& f = out.file;
    const size_t mapBytes = mapped ? 768 : 0;
    const size_t dataAt = 18 + mapBytes;
    // The header and map comparisons read at fixed offsets, up to byte 18 + 768 = 786 in an 8-bit
    // file, so a shorter file has to end the check here.
    if (f.size() < dataAt) {
        note(v, "the file is " + str(int64_t(f.size())) + " bytes, shorter than its header");
        return out;
    }
    tgatest::HeaderFields fields;
    fields.colorMapType = mapped ? 1 : 0;
    fields.imageType = uint8_t(mapped ? (runLength ? 9 : 1) : (runLength ? 10 : 2));
    fields.colorMapLength = mapped ? 256 : 0;
    fields.colorMapEntrySize = mapped ? 24 : 0;
    fields.width = uint16_t(p.width);
    fields.height = uint16_t(p.height);
    fields.pixelDepth = uint8_t(p.bitsPerPixel);
    fields.imageDescriptor = p.bitsPerPixel == 32 ? 8 : 0;
    const Bytes wantHeader = tgatest::headerBytes(fields);
    if (!std::equal(wantHeader.begin(), wantHeader.end(), f.begin()))
        note(v, "header bytes differ");
    for (size_t i = 0; mapped && i < 256; ++i) {
        // The file keeps the first three bytes of each four-byte entry. The loop stops at the
        // first difference, since a shifted map would otherwise fill the report.
        if (std::memcmp(&f[18 + 3 * i], &host.paletteBlock[8 + 4 * i], 3) != 0) {
            note(v, "color map entry " + str(int64_t(i)) + " differs from the palette");
            break;
        }
    }
    Bytes wantData;
    for (int32_t row : order) {
        if (runLength)
            tgatest::appendBytes(
                wantData, tgatest::rlePackRow(bitmapRow(row), size_t(p.width), size_t(pixelBytes)));
        else
            wantData.insert(wantData.end(), bitmapRow(row), bitmapRow(row) + rowBytes);
    }
    // The sizes are compared first because std::equal reads wantData.size() bytes from the file
    // without knowing where it ends.
    if (f.size() != dataAt + wantData.size() ||
        !std::equal(wantData.begin(), wantData.end(), f.begin() + dataAt))
        note(v, std::string(runLength ? "packets" : "pixel data") +
                    " differ from the rows (file of " + str(int64_t(f.size())) +
                    " bytes, expected " + str(int64_t(dataAt + wantData.size())) + ")");

    // Two readers give back the rows: the plain reference and the filter.
    kd::failAlloc(0, 0);
    // A fault armed for a call number that the save never reached could otherwise strike during
    // the load back.
    kd::failWrite(0);
    kd::failOpen(0);
    const tgatest::ReferenceImage reference = tgatest::referenceDecode(f);
    tgatest::LoadSetup load;
    tgatest::prepareLoad(load, kFileName, p.bitsPerPixel, p.readBufferSize, 0, p.height);
    load.sink.rowBytes = rowBytes;
    out.loadStatus = fltLoad(&load.request);
    // Both row lists are indexed up to the height below, so their lengths must be right before the
    // loop starts.
    if (out.loadStatus != FLT_SUCCESS || load.sink.rows.size() != size_t(p.height) ||
        reference.rows.size() != size_t(p.height)) {
        note(v, "loading back gave " + str(out.loadStatus) + " after " +
                    str(int64_t(load.sink.rows.size())) + " rows; the reference reads " +
                    str(int64_t(reference.rows.size())));
        return out;
    }
    for (int32_t i = 0; i < p.height; ++i) {
        const uint8_t* want = bitmapRow(order[size_t(i)]);
        if (!std::equal(reference.rows[size_t(i)].begin(), reference.rows[size_t(i)].end(), want) ||
            !std::equal(load.sink.rows[size_t(i)].bytes.begin(),
                        load.sink.rows[size_t(i)].bytes.end(), want)) {
            note(v, "file row " + str(i) + " comes back different");
        }
    }
    if (mapped) {
        bool same = load.bitmap.colorCount == 256 && load.bitmap.paletteEntries == 256;
        for (size_t i = 0; same && i < 256; ++i) {
            // The fourth palette byte was not stored, so the loaded entry must hold 0 there
            // whatever the saved palette had.
            same = std::memcmp(load.bitmap.palette[i], &host.paletteBlock[8 + 4 * i], 3) == 0 &&
                   load.bitmap.palette[i][3] == 0;
        }
        if (!same) note(v, "the palette comes back different");
    }
    for (const std::string& problem : kd::problemsAtEnd()) note(v, "load back: " + problem);
    return out;
}

// Any input makes a request: parameter bytes that are missing count as 0, and with no bytes left
// over the pixels and palette are empty, which checkSave fills with zeros.
void splitSaveInput(const uint8_t* data, size_t size, SaveParams& p)
{
    constexpr size_t kParamBytes = 6;
    uint8_t b[kParamBytes] = {};
    const size_t taken = std::min(size, kParamBytes);
    if (taken > 0) std::memcpy(b, data, taken);  // data may be null when size is 0
    const Bytes rest(data + taken, data + size);

    // Byte 0: depth, format (262 and three others, which mean uncompressed), row order.
    static const int32_t kDepths[] = {8, 16, 24, 32};
    static const int32_t kFormats[] = {TGA_FORMAT_RAW, TGA_FORMAT_RLE, 0, TGA_FORMAT_RLE + 1};
    static const int32_t kViews[] = {FLT_VIEW_TOP_LEFT, FLT_VIEW_BOTTOM_LEFT, 0,
                                     FLT_VIEW_BOTTOM_LEFT};
    // Two bits make each choice. 0x15 has the pairs 01, 01 and 01 from the bottom up, giving 16
    // bits, run-length and the bottom-left view.
    p.bitsPerPixel = kDepths[b[0] & 3];
    p.format = kFormats[(b[0] >> 2) & 3];
    p.viewPerspective = kViews[(b[0] >> 4) & 3];
    // Bytes 1-3: a small size, so that every execution stays quick.
    p.width = 1 + (b[1] | (b[2] << 8)) % 300;
    // The remainder keeps the width within 1 to 300, while the height may be 0, a picture without
    // rows.
    p.height = b[3] % 8;
    // Byte 4: a kernel fault (0: none).
    static const SaveFault kFaults[] = {SaveFault::none, SaveFault::alloc,
                                        SaveFault::allocFromThenOn, SaveFault::write,
                                        SaveFault::open};
    p.fault = kFaults[b[4] % 5];
    // Byte 243 gives fault 243 % 5 = 3, a write; number 1 + 48 % 24 = 1; and accept 243 / 120 = 2.
    p.faultAt = 1 + b[4] / 5 % 24;
    p.accept = b[4] / 120;
    // Byte 5: the load back's read buffer.
    static const int32_t kBuffers[] = {4096, 1, 7, 64, 0, -1};
    // The sizes 0 and -1 are meant to work too: checkSave expects the load back to succeed
    // whichever is picked.
    p.readBufferSize = kBuffers[b[5] % 6];
    p.pixels = rest;
    // The palette is the same bytes backwards, so it differs from the start of the pixels without
    // needing input of its own.
    p.palette.assign(rest.rbegin(), rest.rend());
}

}  // namespace tgacheck
