// The commands of tgatool, one file each (CommandInfo.cpp, CommandDecode.cpp,
// CommandEncode.cpp, CommandConvert.cpp, CommandVerify.cpp), and what they
// share. tgatool.cpp parses the command line into Options and calls one.
#pragma once

#include <string>
#include <vector>

#include "FilterHost.h"
#include "RowFormats.h"
#include "TgaMetadata.h"

constexpr int kExitDone = 0;    // every file done
constexpr int kExitFailed = 1;  // some file failed
constexpr int kExitUsage = 2;   // the command line or the environment is wrong

struct Options {
    std::string filterPath;
    unsigned jobs = 0;
    bool quiet = false;
    bool json = false;
    std::string alpha = "auto";
    std::vector<std::string> files;
    std::string outDir;
    int depth = 0;
    bool rle = false;
    bool raw = false;
    int level = 6;  // PNG compression, zlib's scale
};

// Each returns the exit status of the command.
int runInfo(const FilterLibrary& filter, const Options& o);
int runDecode(const FilterLibrary& filter, const Options& o);
int runEncode(const FilterLibrary& filter, const Options& o);
int runConvert(const FilterLibrary& filter, const Options& o);
int runVerify(const FilterLibrary& filter, const Options& o);

// --alpha's words as a mode.
AlphaMode alphaMode(const std::string& name);

// The last part of a path.
std::string baseName(const std::string& path);

// Why an 8-bit save cannot hold a picture.
inline constexpr const char* kEightBitAlphaProblem =
    "8-bit output holds no alpha and the image has transparent pixels; use --depth 32 or --alpha "
    "drop";
inline constexpr const char* kEightBitColoursProblem =
    "8-bit output holds at most 256 colours and the image has more; use --depth 24";

// Refuses outputs that would replace an input or another output of the run,
// saying so on stderr.
bool checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Says on stderr, in the one message form, what a convert did not keep.
void reportNotKept(const std::string& input, const std::string& output,
                   const std::vector<std::string>& notKept);
