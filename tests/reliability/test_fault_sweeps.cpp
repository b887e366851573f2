// Fault sweeps over every kind of load and save: the k-th allocation, read,
// write or open fails (or every allocation from the k-th on), for k = 1, 2,
// ... until the request passes without meeting the fault. checkLoad and
// checkSave judge each outcome: a status the tables allow, nothing leaked,
// every file closed, no row delivered or asked for after the failure, and
// releaseCallback exactly once after prepareCallback.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "KernelDouble.h"
#include "LoadCheck.h"
#include "SaveCheck.h"
#include "TgaBuilder.h"
#include "hostile.h"

using tgacheck::Fault;
using tgacheck::SaveFault;
using tgatest::Bytes;

namespace {

constexpr int kMaxK = 400;  // far beyond what any of these requests reaches

struct LoadKind {
    std::string name;
    Bytes file;
    int32_t readBufferSize;
};

LoadKind image(uint8_t imageType, uint8_t depth, uint16_t width, uint16_t height, int32_t buffer)
{
    tgatest::HeaderFields f;
    f.imageType = imageType;
    f.pixelDepth = depth;
    f.width = width;
    f.height = height;
    const int bytesPerPixel = (depth + 7) / 8;
    const Bytes pixels = tgatest::patternPixels(size_t(width) * height, bytesPerPixel, depth, true);
    const Bytes data =
        imageType > 8 ? tgatest::rlePack(pixels, bytesPerPixel, width, true) : pixels;
    return {"type " + std::to_string(imageType) + " at " + std::to_string(depth) + " bits",
            tgatest::tgaFile(f, {}, data, "an image ID"), buffer};
}

// Every kind the filter reads: raw and run-length, each depth, gray, 8-bit
// mapped with each entry size. Small read buffers make many reads; the
// 64 × 40 run-length images take several refills of the smallest buffer.
std::vector<LoadKind> loadKinds()
{
    std::vector<LoadKind> kinds;
    for (const uint8_t type : {uint8_t{2}, uint8_t{10}}) {
        for (const uint8_t depth : {uint8_t{8}, uint8_t{15}, uint8_t{16}, uint8_t{24}, uint8_t{32}})
            kinds.push_back(image(type, depth, 13, 6, 64));
        kinds.push_back(image(type, 32, 64, 40, 0));
    }
    for (const uint8_t type : {uint8_t{3}, uint8_t{11}})
        for (const uint8_t depth : {uint8_t{8}, uint8_t{16}})
            kinds.push_back(image(type, depth, 13, 6, 64));
    for (const uint8_t entryBits : {uint8_t{15}, uint8_t{16}, uint8_t{24}, uint8_t{32}}) {
        for (const bool runLength : {false, true}) {
            kinds.push_back({std::string(runLength ? "run-length" : "raw") + " mapped with " +
                                 std::to_string(entryBits) + "-bit entries",
                             hostile::mappedFile(entryBits, 200, 3, runLength, 13, 6), 16});
        }
    }
    return kinds;
}

struct Sweep {
    const char* name;
    Fault fault;
    uint32_t deliver;
};

const Sweep kLoadSweeps[] = {
    {"allocation k", Fault::alloc, 0},
    {"every allocation from k on", Fault::allocFromThenOn, 0},
    {"read k delivers nothing", Fault::read, 0},
    {"read k delivers 1 byte", Fault::read, 1},
    {"read k delivers 5 bytes", Fault::read, 5},
    {"open k", Fault::open, 0},
};

TEST(FaultSweep, LoadsOfEveryKind)
{
    int injected = 0;
    for (const LoadKind& kind : loadKinds()) {
        for (const Sweep& sweep : kLoadSweeps) {
            for (const bool partial : {false, true}) {
                tgacheck::LoadParams p;
                p.readBufferSize = kind.readBufferSize;
                p.wholeImage = !partial;  // a partial range skips rows of raw files
                p.firstRow = 2;
                p.rowCount = 3;
                p.fault = sweep.fault;
                p.deliver = sweep.deliver;
                bool passed = false;
                for (p.faultAt = 1; p.faultAt <= kMaxK && !passed; ++p.faultAt) {
                    const tgacheck::LoadOutcome out = tgacheck::checkLoad(kind.file, p);
                    ASSERT_TRUE(out.violations.empty())
                        << kind.name << ", " << sweep.name << ", k = " << p.faultAt << "\n"
                        << tgacheck::describe(out.violations);
                    if (out.faultHit) {
                        ++injected;
                        continue;
                    }
                    passed = true;
                    EXPECT_EQ(out.loadStatus, FLT_SUCCESS) << kind.name << ", " << sweep.name;
                }
                EXPECT_TRUE(passed) << kind.name << ", " << sweep.name;
            }
        }
    }
    std::cout << "[ sweep ] loads: " << loadKinds().size() << " kinds, " << injected
              << " faults injected\n";
    RecordProperty("loadFaults", injected);
}

struct SaveSweep {
    const char* name;
    SaveFault fault;
    uint32_t accept;
};

const SaveSweep kSaveSweeps[] = {
    {"allocation k", SaveFault::alloc, 0},
    {"every allocation from k on", SaveFault::allocFromThenOn, 0},
    {"write k takes nothing", SaveFault::write, 0},
    {"write k takes 1 byte", SaveFault::write, 1},
    {"write k takes 17 bytes", SaveFault::write, 17},
    {"open k", SaveFault::open, 0},
};

TEST(FaultSweep, SavesOfEveryKind)
{
    int injected = 0, kinds = 0;
    for (const int32_t depth : {8, 16, 24, 32}) {
        for (const int32_t format : {TGA_FORMAT_RAW, TGA_FORMAT_RLE}) {
            // A short image, and rows whose literal stretches pass 128 pixels.
            for (const int32_t width : {9, 300}) {
                ++kinds;
                tgacheck::SaveParams p;
                p.width = width;
                p.height = 4;
                p.bitsPerPixel = depth;
                p.format = format;
                p.viewPerspective = width == 9 ? FLT_VIEW_BOTTOM_LEFT : FLT_VIEW_TOP_LEFT;
                p.pixels =
                    tgatest::patternPixels(size_t(width) * 4, depth / 8, uint32_t(width), true);
                p.palette = tgatest::patternPixels(256, 4, 3, false);
                for (const SaveSweep& sweep : kSaveSweeps) {
                    p.fault = sweep.fault;
                    p.accept = sweep.accept;
                    bool passed = false;
                    for (p.faultAt = 1; p.faultAt <= kMaxK && !passed; ++p.faultAt) {
                        const tgacheck::SaveOutcome out = tgacheck::checkSave(p);
                        ASSERT_TRUE(out.violations.empty())
                            << depth << "-bit " << format << " × " << width << ", " << sweep.name
                            << ", k = " << p.faultAt << "\n"
                            << tgacheck::describe(out.violations);
                        if (out.faultHit) {
                            ++injected;
                            EXPECT_NE(out.saveStatus, FLT_SUCCESS);
                            continue;
                        }
                        passed = true;
                    }
                    EXPECT_TRUE(passed) << depth << "-bit " << format << ", " << sweep.name;
                }
            }
        }
    }
    std::cout << "[ sweep ] saves: " << kinds << " kinds, " << injected << " faults injected\n";
    RecordProperty("saveFaults", injected);
}

// fltInfo reads one header from the host's file: a read cut anywhere gives 0
// and leaves the record alone; the host's file stays open.
TEST(FaultSweep, InfoWithTheHeaderReadCutShort)
{
    const Bytes file = image(10, 24, 5, 5, 0).file;
    for (uint32_t deliver = 0; deliver < 18; ++deliver) {
        kd::reset();
        kd::addFile("info.tga", file);
        const int64_t handle = kd::openHostFile("info.tga");
        FltFileInfo info;
        std::memset(&info, 0x3C, sizeof info);
        const FltFileInfo before = info;
        FltInfoRequest request{};
        request.fileHandle = handle;
        request.fileInfo = &info;
        kd::failRead(1, deliver);
        EXPECT_EQ(fltInfo(&request), FLT_FAILURE) << deliver;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << deliver;
        EXPECT_TRUE(kd::errors().empty()) << deliver;
        EXPECT_EQ(kd::counts().allocs, 0);
        kd::closeHostFile(handle);
    }
}

}  // namespace
