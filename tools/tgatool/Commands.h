// The commands of tgatool, one file each (CommandInfo.cpp, CommandDecode.cpp,
// CommandEncode.cpp, CommandConvert.cpp, CommandVerify.cpp), and what they
// share. tgatool.cpp parses the command line into Options and calls one.
#pragma once

#include <string>
#include <vector>

#include "tgaimage.h"
#include "tgaimage.hpp"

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

// The filter the commands work through: --filter's, or null for the one
// the library was built with.
using Filter = const tgaimage_filter*;

// Each returns the exit status of the command.
int runInfo(Filter filter, const Options& o);
int runDecode(Filter filter, const Options& o);
int runEncode(Filter filter, const Options& o);
int runConvert(Filter filter, const Options& o);
int runVerify(Filter filter, const Options& o);

// --alpha's words as a mode.
tgaimage_alpha alphaMode(const std::string& name);

// The tool's version as a TGA 2.0 extension area stores it: the version
// number times 100, so "0.1.0" is 0.10 (10) and "2.5.1" is 2.50.
uint16_t softwareVersion();

// Opens input through the library; on failure says why on stderr (in the
// one message form) and returns null.
tgaimage::File openInput(Filter filter, const std::string& input);

// The last part of a path.
std::string baseName(const std::string& path);

// The folder where the spool of an output at path goes: the output's own
// ("." for a bare name), so that its bytes go to the disk the output goes
// to; for "-", the temporary folder.
std::string spoolFolderFor(const std::string& path);

// Refuses outputs that would replace an input or another output of the run,
// saying so on stderr.
bool checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// Says on stderr, in the one message form, what a convert did not keep.
void reportNotKept(const std::string& input, const std::string& output, const std::string& notKept);

// The message of a failed write: about output when the output (or its
// folder, or the save) was the problem, about input otherwise; an 8-bit
// refusal gets the option that gets around it.
std::string writeFailure(const std::string& input, const std::string& output,
                         const tgaimage_error& error);
