// The save driver behind fltSave, through the kernel double: header bytes,
// file sizes, row order, flags, callback results, what the host hands back,
// every failure with one release, fault sweeps and the round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FltHost.h"
#include "HostDouble.h"
#include "KernelDouble.h"
#include "ReferenceTga.h"
#include "TgaBuilder.h"

using tgatest::Bytes;
using tgatest::SaveHost;

namespace {

// Drives whole saves through fltSave against a host double and a kernel double, then checks the
// status, the file bytes and the order of the calls made. A test fills a SaveRun with setUp,
// changes the host or arms a kernel failure, calls save, and reads what both doubles recorded. The
// kernel double is shared state that setUp resets, so files, counts and log belong to the latest
// setUp only. The host's callbacks write into the same log, which lets saveTrail compare callbacks
// and kernel calls as one sequence.
constexpr const char* kOut = "out.tga";

// Keeps the host, the request and the result of one save together. Each case builds a new one, so
// that the host's call counts, which are compared with exact numbers, start afresh.
struct SaveRun {
    SaveHost host;
    FltSaveRequest request{};
    FltStatus status = 0;
};

// Starts by resetting the kernel double, so armed failures and files that should already exist
// must be added after this call. The view, seed and runny arguments matter only to tests that care
// about row order or about pixel content.
void setUp(SaveRun& run, int32_t width, int32_t height, int32_t depth, int32_t format,
           int32_t view = FLT_VIEW_TOP_LEFT, uint32_t seed = 1, bool runny = true)
{
    kd::reset();
    // The width is widened before the multiplication, so the pixel count is not computed in 32
    // bits. A depth below 8 still gets one byte per pixel, and a depth of 12 also gives one, as 12
    // / 8 rounds down.
    run.host.pixels =
        tgatest::patternPixels(size_t(width) * height, std::max(depth, 8) / 8, seed, runny);
    for (int i = 0; i < 256; ++i) {
        // distinct palette bytes, with a fourth byte the file must not carry
        run.host.paletteBlock.resize(8 + 1024);
        // The block is 8 bytes followed by 256 entries of 4 bytes. Entry 3 therefore starts at
        // byte 20 and holds 3, 252, 21, 0xEE. The third value wraps past 255: entry 40 gets 280 -
        // 256 = 24.
        run.host.paletteBlock[8 + 4 * i] = uint8_t(i);
        run.host.paletteBlock[8 + 4 * i + 1] = uint8_t(255 - i);
        run.host.paletteBlock[8 + 4 * i + 2] = uint8_t(i * 7);
        run.host.paletteBlock[8 + 4 * i + 3] = 0xEE;
    }
    tgatest::prepareSave(run.host, run.request, kOut, width, height, depth, format, view);
    // Sends the host's callbacks to the kernel double's log. Without it, "prepare", "getrow" and
    // "release" would be missing from the trails that saveTrail builds.
    run.host.note = kd::note;
}

void save(SaveRun& run)
{
    run.status = fltSave(&run.request);
}

// Asks the kernel double for problems left at the end and prints the first one. In a loop it has
// to run before the next case's setUp, which resets the double.
void expectClean()
{
    const auto problems = kd::problemsAtEnd();
    EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
}

// The rows of the picture, top row first, as the host holds them.
Bytes pictureRow(const SaveRun& run, int topDownRow)
{
    const size_t rowBytes = run.host.rowBuffer.size();
    const int height = run.host.bitmap.height;
    // Turns a row counted from the top into the index it is stored at. With 4 rows, top row 0 is
    // stored at 4 - 1 - 0 = 3 in a bottom-left bitmap and at 0 under any other perspective.
    const int stored = run.host.bitmap.viewPerspective == FLT_VIEW_BOTTOM_LEFT
                           ? height - 1 - topDownRow
                           : topDownRow;
    return Bytes(run.host.pixels.begin() + stored * rowBytes,
                 run.host.pixels.begin() + (stored + 1) * rowBytes);
}

// Runs both the raw and the run-length forms at each supported depth. Sizes are predicted only for
// uncompressed files; run-length files are checked by decoding them.
TEST(Save, HeaderFieldsAndExactSizesOfUncompressedFiles)
{
    struct Case {
        int32_t depth, format;
        uint8_t imageType, mapType, entrySize, descriptor;
    };
    // Types 1 and 2 are uncompressed color-mapped and true-color images, and 9 and 10 are their
    // run-length forms. Formats 0 and 7 are also expected to give the uncompressed type.
    // Descriptor 8 declares eight alpha bits, and its clear origin bits mean that the first row in
    // the file is the bottom one.
    const Case cases[] = {{8, TGA_FORMAT_RAW, 1, 1, 24, 0},
                          {16, TGA_FORMAT_RAW, 2, 0, 0, 0},
                          {24, 0, 2, 0, 0, 0},
                          {32, 7, 2, 0, 0, 8},
                          {8, TGA_FORMAT_RLE, 9, 1, 24, 0},
                          {16, TGA_FORMAT_RLE, 10, 0, 0, 0},
                          {24, TGA_FORMAT_RLE, 10, 0, 0, 0},
                          {32, TGA_FORMAT_RLE, 10, 0, 0, 8}};
    for (const Case& c : cases) {
        SaveRun run;
        setUp(run, 3, 2, c.depth, c.format);
        save(run);
        ASSERT_EQ(run.status, FLT_SUCCESS) << c.depth;
        const Bytes file = kd::fileBytes(kOut);
        ASSERT_GE(file.size(), 18u);
        const uint16_t mapLength = c.mapType ? 256 : 0;
        tgatest::HeaderFields expected;
        expected.colorMapType = c.mapType;
        expected.imageType = c.imageType;
        expected.colorMapLength = mapLength;
        expected.colorMapEntrySize = c.entrySize;
        expected.width = 3;
        expected.height = 2;
        expected.pixelDepth = uint8_t(c.depth);
        expected.imageDescriptor = c.descriptor;
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), tgatest::headerBytes(expected))
            << c.depth;
        // The map is 256 entries of 3 bytes. For the 3 by 2 picture, an 8-bit raw file is thus 18
        // + 768 + 6 = 792 bytes and a 24-bit one 18 + 18 = 36. A run-length file's size depends on
        // its pixels, so it is left out.
        const size_t mapBytes = c.mapType ? 768 : 0;
        if (c.format != TGA_FORMAT_RLE) {
            EXPECT_EQ(file.size(), 18 + mapBytes + 2 * 3 * size_t(c.depth / 8)) << c.depth;
        }
        if (c.mapType) {
            for (int i = 0; i < 256; ++i) {
                // Entries are 3 bytes apart in the file but 4 apart in the host's block. A fourth
                // byte that slipped through would shift every later entry and fail here from entry
                // 1 on.
                EXPECT_EQ(file[18 + 3 * i], uint8_t(i));
                EXPECT_EQ(file[18 + 3 * i + 1], uint8_t(255 - i));
                EXPECT_EQ(file[18 + 3 * i + 2], uint8_t(i * 7));
            }
        }
        // Bottom row of the picture first, rows exactly as the host gave them.
        const tgatest::ReferenceImage back = tgatest::referenceDecode(file);
        // Must stop the test on a wrong count, because the next two checks index both rows.
        ASSERT_EQ(back.rows.size(), 2u);
        EXPECT_EQ(back.rows[0], pictureRow(run, 1));
        EXPECT_EQ(back.rows[1], pictureRow(run, 0));
        // One write for the header, one for the map, one per row.
        EXPECT_EQ(kd::counts().writes, 1 + (c.mapType ? 1 : 0) + 2);
        EXPECT_EQ(run.host.releaseCalls, 1);
        EXPECT_TRUE(run.host.releaseArgumentsMatched);
        expectClean();
    }
}

// The numbers are storage indices, and the file wants the picture's bottom row first. That row is
// index 0 in a bottom-left bitmap, so rows are asked upwards from 0; any other value, known or
// not, counts as top-left and is asked from the last index down.
TEST(Save, RowOrderFollowsTheBitmapPerspective)
{
    const std::pair<int32_t, std::vector<int32_t>> cases[] = {{FLT_VIEW_BOTTOM_LEFT, {0, 1, 2, 3}},
                                                              {FLT_VIEW_TOP_LEFT, {3, 2, 1, 0}},
                                                              {0, {3, 2, 1, 0}},
                                                              {7, {3, 2, 1, 0}},
                                                              {-4, {3, 2, 1, 0}}};
    for (const auto& [view, order] : cases) {
        SaveRun run;
        setUp(run, 2, 4, 24, TGA_FORMAT_RAW, view);
        save(run);
        EXPECT_EQ(run.status, FLT_SUCCESS);
        EXPECT_EQ(run.host.rowsAsked, order) << view;
    }
}

TEST(Save, FlagsCarryTheDeepBitAndComeBackFromPrepare)
{
    // A prepare result of 0 ends the save early, yet the host's change to the flags must still
    // reach the request. At 24 bits the host is handed 0x40001003 and the request ends as
    // 0x40001013; at 8 bits the deep bit stays clear and it ends as 0x40000013.
    for (const int32_t depth : {8, 16, 24, 32}) {
        for (const int32_t prepareResult : {1, 0}) {
            SaveRun run;
            setUp(run, 2, 2, depth, TGA_FORMAT_RAW);
            run.request.flags = 0x40000003;
            run.host.prepareResult = prepareResult;
            run.host.tamper = [](SaveHost& host, FltBitmap**, uint8_t**, void**) {
                *host.flagsAddress |= 0x10;  // the host changes the copy it was given
            };
            save(run);
            const uint32_t handed = 0x40000003u | (depth > 8 ? 0x1000u : 0u);
            EXPECT_EQ(run.host.flagsSeenByPrepare, handed) << depth;
            EXPECT_EQ(run.request.flags, handed | 0x10) << depth;
            // Each row request must see the flags as the host left them, not as they were first
            // handed out. When prepare answers 0 no row is asked for, so the loop has nothing to
            // check.
            for (const uint32_t seen : run.host.flagsSeenByGetRow) EXPECT_EQ(seen, handed | 0x10);
        }
    }
}

TEST(Save, UnsupportedDepthIsRefusedBeforeAnyCallback)
{
    for (const int32_t depth : {0, 1, 4, 15, 48, -8}) {
        SaveRun run;
        // The host is set up for a valid 24 bits and only the request's depth is replaced, so the
        // depth alone can cause the refusal. The flags must keep 0x77 exactly: not even the deep
        // bit may be added for 48.
        setUp(run, 2, 2, 24, TGA_FORMAT_RAW);
        run.request.bitsPerPixel = depth;
        run.request.flags = 0x77;
        save(run);
        EXPECT_EQ(run.status, FLT_ERR_BITS_PER_PIXEL);
        EXPECT_EQ(run.host.prepareCalls + run.host.releaseCalls + run.host.getRowCalls, 0);
        EXPECT_EQ(run.request.flags, 0x77u);
        EXPECT_FALSE(kd::hasFile(kOut));
    }
}

TEST(Save, PrepareResultsAndReleaseOnce)
{
    // Any positive answer lets the save go on and ends as FLT_SUCCESS, while zero and negative
    // answers become the save's status unchanged. The release is expected either way, since the
    // host was asked to prepare.
    const std::pair<int32_t, FltStatus> cases[] = {
        {2, FLT_SUCCESS}, {99, FLT_SUCCESS}, {0, 0}, {-5, -5}, {-1000, -1000}};
    for (const auto& [answer, status] : cases) {
        SaveRun run;
        setUp(run, 4, 3, 16, TGA_FORMAT_RLE);
        run.host.prepareResult = answer;
        save(run);
        EXPECT_EQ(run.status, status) << answer;
        EXPECT_EQ(run.host.prepareCalls, 1);
        EXPECT_EQ(run.host.releaseCalls, 1) << answer;
        EXPECT_EQ(kd::hasFile(kOut), status == FLT_SUCCESS) << answer;
        EXPECT_EQ(run.host.getRowCalls, status == FLT_SUCCESS ? 3 : 0);
        expectClean();
    }
}

TEST(Save, GetRowFailureLeavesHeaderAndTheRowsBefore)
{
    for (const int32_t depth : {8, 24}) {
        for (const int32_t answer : {0, 2, -7}) {
            SaveRun run;
            setUp(run, 5, 6, depth, TGA_FORMAT_RAW);
            int calls = 0;
            // Fails the third request, after two rows were written. The file must then hold 18 + 2
            // * 15 = 48 bytes at 24 bits, or 18 + 768 + 10 = 796 at 8 bits. An answer of 2 also
            // stops the save: unlike prepare, a row request succeeds only with 1.
            run.host.getRowAnswer = [&calls, answer](int32_t) { return ++calls == 3 ? answer : 1; };
            save(run);
            EXPECT_EQ(run.status, answer);
            EXPECT_EQ(kd::fileBytes(kOut).size(),
                      18 + (depth == 8 ? 768u : 0u) + 2 * 5 * size_t(depth / 8));
            EXPECT_EQ(run.host.releaseCalls, 1);
            expectClean();
        }
    }
}

TEST(Save, EmptyBitmapGivesHeaderOnly)
{
    for (const int32_t depth : {8, 32}) {
        SaveRun run;
        setUp(run, 7, 0, depth, TGA_FORMAT_RLE);
        save(run);
        EXPECT_EQ(run.status, FLT_SUCCESS);
        EXPECT_EQ(run.host.getRowCalls, 0);
        // The color map is written even when there are no rows, so the 8-bit file is 786 bytes
        // long.
        EXPECT_EQ(kd::fileBytes(kOut).size(), depth == 8 ? 18u + 768u : 18u);
        expectClean();
    }
}

// What prepareCallback hands back sizes the header and the writes; anything
// that does not match the request is refused before a file exists.
TEST(Save, WhatPrepareHandsBackIsCheckedBeforeUse)
{
    using Tamper = std::function<void(SaveHost&, FltBitmap**, uint8_t**, void**)>;
    struct Case {
        const char* what;
        int32_t depth;
        Tamper tamper;
    };
    // Each entry changes what prepare hands back, through the pointers to the bitmap, row buffer
    // and palette or through the converted bitmap itself. The palette case needs depth 8, the only
    // depth here that writes a color map.
    const std::vector<Case> cases = {
        {"no bitmap", 24, [](SaveHost&, FltBitmap** b, uint8_t**, void**) { *b = nullptr; }},
        {"no row buffer", 24, [](SaveHost&, FltBitmap**, uint8_t** r, void**) { *r = nullptr; }},
        {"no palette at 8 bits", 8,
         [](SaveHost&, FltBitmap**, uint8_t**, void** p) { *p = nullptr; }},
        {"other depth", 24,
         [](SaveHost& h, FltBitmap**, uint8_t**, void**) { h.converted.bitsPerPixel = 32; }},
        {"wider", 24, [](SaveHost& h, FltBitmap**, uint8_t**, void**) { h.converted.width = 5; }},
        {"narrower", 24,
         [](SaveHost& h, FltBitmap**, uint8_t**, void**) { h.converted.width = 3; }},
        {"taller", 24, [](SaveHost& h, FltBitmap**, uint8_t**, void**) { h.converted.height = 3; }},
        {"negative width", 24,
         [](SaveHost& h, FltBitmap**, uint8_t**, void**) {
             // The host's own bitmap is changed along with the converted one so that the two still
             // agree. Only a check of the range can then refuse the size, not the comparison
             // between them.
             h.converted.width = h.bitmap.width = -4;
         }},
        {"beyond 16 bits", 24,
         [](SaveHost& h, FltBitmap**, uint8_t**, void**) {
             // One more than a 16-bit header field can hold; cut to 16 bits it would be written as
             // width 0.
             h.converted.width = h.bitmap.width = 65536;
         }},
        {"negative height", 24,
         [](SaveHost& h, FltBitmap**, uint8_t**, void**) {
             h.converted.height = h.bitmap.height = -1;
         }},
        {"height beyond 16 bits", 24,
         [](SaveHost& h, FltBitmap**, uint8_t**, void**) {
             // Cut to 16 bits, this height would be written as 70000 - 65536 = 4464.
             h.converted.height = h.bitmap.height = 70000;
         }},
    };
    for (const Case& c : cases) {
        for (const int32_t format : {TGA_FORMAT_RAW, TGA_FORMAT_RLE}) {
            SaveRun run;
            setUp(run, 4, 2, c.depth, format);
            run.host.tamper = c.tamper;
            save(run);
            EXPECT_EQ(run.status, FLT_FAILURE) << c.what;
            EXPECT_EQ(run.host.releaseCalls, 1) << c.what;
            EXPECT_EQ(run.host.getRowCalls, 0) << c.what;
            EXPECT_FALSE(kd::hasFile(kOut)) << c.what;
            // Counts attempts to open, so it also rules out a file that was created and then
            // removed.
            EXPECT_EQ(kd::counts().opens, 0) << c.what;
            expectClean();
        }
    }
    // The largest size the header holds passes the check.
    SaveRun run;
    setUp(run, 65535, 1, 8, TGA_FORMAT_RLE);
    save(run);
    EXPECT_EQ(run.status, FLT_SUCCESS);
    expectClean();
}

TEST(Save, NullFileNameIsACreateFailureAfterOneRelease)
{
    SaveRun run;
    setUp(run, 2, 2, 24, TGA_FORMAT_RAW);
    run.request.fileName = nullptr;
    save(run);
    // The missing name is noticed only when the file is to be created, after prepare has run,
    // which is why one release is still due.
    EXPECT_EQ(run.status, FLT_ERR_CREATE);
    EXPECT_EQ(run.host.releaseCalls, 1);
    EXPECT_EQ(run.host.getRowCalls, 0);
    expectClean();
}

TEST(Save, CreateFailureAndSavingOverALongerFile)
{
    SaveRun run;
    setUp(run, 2, 2, 24, TGA_FORMAT_RAW);
    kd::failOpen(1);
    save(run);
    EXPECT_EQ(run.status, FLT_ERR_CREATE);
    EXPECT_EQ(run.host.releaseCalls, 1);

    SaveRun over;
    setUp(over, 2, 2, 24, TGA_FORMAT_RAW);
    // Added after setUp, whose reset would remove it. The saved file must end at 18 + 2 * 2 * 3 =
    // 30 bytes, with none of the 5000 old ones left behind.
    kd::addFile(kOut, Bytes(5000, 0xAB));
    save(over);
    EXPECT_EQ(over.status, FLT_SUCCESS);
    EXPECT_EQ(kd::fileBytes(kOut).size(), 18u + 12u);
    const auto opens = kd::log("open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_NE(opens[0].find(" 258 128"), std::string::npos) << opens[0];  // flags 0x102, mode 0x80
}

// The host's callbacks and the kernel calls of a save, in order, as one
// trail: failed allocations, short writes and failed opens marked.
std::vector<std::string> saveTrail()
{
    // Relies on what each log entry carries: for an allocation, b is zero on failure; for a write,
    // a is the size asked and b the size moved; for an open, the handle is -1 on failure. Other
    // entries, the host's callbacks among them, keep their own names.
    std::vector<std::string> trail;
    for (const kd::Call& call : kd::log()) {
        if (call.op == "alloc")
            trail.push_back(call.b ? "alloc" : "alloc-failed");
        else if (call.op == "write")
            trail.push_back(call.b == call.a ? "write" : "write-short");
        else if (call.op == "open")
            trail.push_back(call.handle == -1 ? "open-failed" : "open");
        else
            trail.push_back(call.op);
    }
    return trail;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Each row of the save's failure table, and its ways to succeed: the status
// and the whole trail. However the save ends once the host was asked to
// prepare, it closes the file, then frees the packet block, then releases.
TEST(Save, FailureTableStatusesAndTrails)
{
    using Trail = std::vector<std::string>;
    const Trail begin{"prepare", "open", "write"};  // the header (24 bits)
    const Trail rawRow{"getrow", "write"};
    // A run-length row: its packet block, the encoder's three working blocks,
    // one write, the encoder's blocks back, the packet block back.
    const Trail rleRow{"getrow", "alloc", "alloc", "alloc", "alloc",
                       "write",  "free",  "free",  "free",  "free"};
    // Holds for saves with no packet block outstanding. If the encoder fails, the block is still
    // held, so those trails spell out "close", "free", "release" instead.
    const Trail end{"close", "release"};
    struct Case {
        const char* what;
        int32_t depth, format, height;
        std::function<void(SaveRun&)> arm;
        FltStatus status;
        Trail trail;
    };
    // Failure numbers count calls from the start of the save. Write 1 is the header; write 2 is
    // the color map at 8 bits but the first row at 24. A run-length row takes four blocks, so
    // allocation 5 is the second row's packet block and allocation 2 the encoder's first. With two
    // top-left rows, index 1 is asked first, so an answer for index 0 concerns the second request.
    const std::vector<Case> cases = {
        {"depth 12", 12, TGA_FORMAT_RAW, 2, [](SaveRun&) {}, FLT_ERR_BITS_PER_PIXEL, {}},
        {"prepare 0",
         24,
         TGA_FORMAT_RAW,
         2,
         [](SaveRun& r) { r.host.prepareResult = 0; },
         0,
         {"prepare", "release"}},
        {"prepare -5",
         24,
         TGA_FORMAT_RLE,
         2,
         [](SaveRun& r) { r.host.prepareResult = -5; },
         -5,
         {"prepare", "release"}},
        {"prepared bitmap refused",
         24,
         TGA_FORMAT_RAW,
         2,
         [](SaveRun& r) {
             r.host.tamper = [](SaveHost&, FltBitmap** b, uint8_t**, void**) { *b = nullptr; };
         },
         FLT_FAILURE,
         {"prepare", "release"}},
        {"create fails",
         24,
         TGA_FORMAT_RAW,
         2,
         [](SaveRun&) { kd::failOpen(1); },
         FLT_ERR_CREATE,
         {"prepare", "open-failed", "release"}},
        {"header short",
         24,
         TGA_FORMAT_RAW,
         2,
         [](SaveRun&) { kd::failWrite(1, 17); },
         FLT_ERR_WRITE,
         {"prepare", "open", "write-short", "close", "release"}},
        {"color map short",
         8,
         TGA_FORMAT_RAW,
         2,
         [](SaveRun&) { kd::failWrite(2, 0); },
         FLT_ERR_WRITE,
         {"prepare", "open", "write", "write-short", "close", "release"}},
        {"getRow 0 for the second row", 24, TGA_FORMAT_RAW, 2,
         [](SaveRun& r) { r.host.getRowAnswer = [](int32_t row) { return row == 0 ? 0 : 1; }; }, 0,
         joined({begin, rawRow, {"getrow"}, end})},
        {"getRow 2 for the first run-length row", 24, TGA_FORMAT_RLE, 2,
         [](SaveRun& r) { r.host.getRowAnswer = [](int32_t) { return 2; }; }, 2,
         joined({begin, {"getrow"}, end})},
        {"raw row short", 24, TGA_FORMAT_RAW, 2, [](SaveRun&) { kd::failWrite(3, 1); },
         FLT_ERR_WRITE, joined({begin, rawRow, {"getrow", "write-short"}, end})},
        {"packet block", 24, TGA_FORMAT_RLE, 2, [](SaveRun&) { kd::failAlloc(5); },
         FLT_ERR_NO_MEMORY, joined({begin, rleRow, {"getrow", "alloc-failed"}, end})},
        {"encoder block", 24, TGA_FORMAT_RLE, 2, [](SaveRun&) { kd::failAlloc(2); },
         FLT_ERR_NO_MEMORY,
         joined({begin, {"getrow", "alloc", "alloc-failed", "close", "free", "release"}})},
        {"encoded row short", 24, TGA_FORMAT_RLE, 2, [](SaveRun&) { kd::failWrite(2, 1); },
         FLT_ERR_WRITE,
         joined({begin,
                 {"getrow", "alloc", "alloc", "alloc", "alloc", "write-short", "free", "free",
                  "free", "close", "free", "release"}})},
        {"raw", 24, TGA_FORMAT_RAW, 2, [](SaveRun&) {}, FLT_SUCCESS,
         joined({begin, rawRow, rawRow, end})},
        {"run-length", 24, TGA_FORMAT_RLE, 2, [](SaveRun&) {}, FLT_SUCCESS,
         joined({begin, rleRow, rleRow, end})},
        {"prepare 2", 24, TGA_FORMAT_RAW, 1, [](SaveRun& r) { r.host.prepareResult = 2; },
         FLT_SUCCESS, joined({begin, rawRow, end})},
        // No row to overwrite the prepare result: the save still answers 1.
        {"height 0, prepare 2", 24, TGA_FORMAT_RLE, 0, [](SaveRun& r) { r.host.prepareResult = 2; },
         FLT_SUCCESS, joined({begin, end})},
        {"height 0 at 8 bits, prepare 7",
         8,
         TGA_FORMAT_RAW,
         0,
         [](SaveRun& r) { r.host.prepareResult = 7; },
         FLT_SUCCESS,
         {"prepare", "open", "write", "write", "close", "release"}},
    };
    for (const Case& c : cases) {
        SaveRun run;
        setUp(run, 3, c.height, c.depth, c.format);
        // Has to follow setUp, which resets the kernel double and would drop a failure armed
        // earlier.
        c.arm(run);
        save(run);
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_EQ(saveTrail(), c.trail) << c.what;
        EXPECT_TRUE(run.host.releaseArgumentsMatched) << c.what;
        expectClean();
    }
}

// Any image saved, then loaded: the rows come back exactly, bottom row first.
TEST(Save, RoundTripThroughLoad)
{
    for (const int32_t depth : {8, 16, 24, 32}) {
        // The widths lie on both sides of 128, the most pixels one packet can carry: 127 and 128
        // fit in a single packet, while 129 needs a second.
        for (const int32_t width : {1, 2, 3, 127, 128, 129, 300, 1000}) {
            for (const int32_t format : {TGA_FORMAT_RAW, TGA_FORMAT_RLE}) {
                for (const bool runny : {false, true}) {
                    SaveRun run;
                    setUp(run, width, 5, depth, format, FLT_VIEW_TOP_LEFT, uint32_t(width + depth),
                          runny);
                    if (width == 300) {
                        // alternations and long runs across the whole row
                        for (size_t i = 0; i < run.host.pixels.size(); ++i)
                            run.host.pixels[i] = uint8_t((i / (depth / 8)) % 2 ? 0x11 : 0x22);
                    }
                    save(run);
                    ASSERT_EQ(run.status, FLT_SUCCESS);

                    tgatest::LoadSetup load;
                    tgatest::prepareLoad(load, kOut, 32, 4096, 0, 5);
                    load.sink.rowBytes = run.host.rowBuffer.size();
                    // Reads the file the save has just left in the kernel double, so the double
                    // must not be reset between the two.
                    ASSERT_EQ(fltLoad(&load.request), FLT_SUCCESS);
                    ASSERT_EQ(load.sink.rows.size(), 5u);
                    for (int r = 0; r < 5; ++r) {
                        // The load delivers rows in file order, bottom first: row 0 is compared
                        // with picture row 4, and row 4 with the top row.
                        EXPECT_EQ(load.sink.rows[r].bytes, pictureRow(run, 4 - r))
                            << depth << "/" << width << "/" << format << " row " << r;
                    }
                    if (depth == 8) {
                        EXPECT_EQ(load.bitmap.colorCount, 256);
                        EXPECT_EQ(load.bitmap.paletteEntries, 256);
                        EXPECT_EQ(load.bitmap.palette[3][0], 3);
                        EXPECT_EQ(load.bitmap.palette[3][1], 252);
                        // The host's fourth byte was 0xEE. The file carries three bytes per entry,
                        // so that value cannot come back and the loader leaves 0.
                        EXPECT_EQ(load.bitmap.palette[3][3], 0);
                    }
                    expectClean();
                }
            }
        }
    }
}

}  // namespace
