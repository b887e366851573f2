// The commands of tgatool, each a source, the library and a sink: info and
// verify over names (CommandInfo.cpp, CommandVerify.cpp), and the writing
// commands over jobs, one file each (CommandDecode.cpp, CommandEncode.cpp,
// CommandConvert.cpp), run one job alone or many as a batch by runWriting.
// tgatool.cpp turns the command line into Settings and jobs and calls one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Batch.h"
#include "Fields.h"
#include "Jobs.h"
#include "OutputFile.h"
#include "tgaimage.h"
#include "tgaimage.hpp"

constexpr int kExitDone = 0;    // every file done
constexpr int kExitFailed = 1;  // some file failed
constexpr int kExitUsage = 2;   // the command line or the environment is wrong

// The filter the commands work through: --filter's, or null for the one
// the library was built with.
using Filter = const tgaimage_filter*;

enum class Compression { AsInput, RunLength, Raw };

// What the command line says for every file of a run.
struct Settings {
    unsigned jobs = 0;       // workers; 0: one per core
    Talk talk;               // -q, -v
    bool json = false;       // info
    bool stats = false;      // info: read the pixels and count
    bool noClobber = false;  // leave existing outputs alone
    tgaimage_alpha alpha = TGAIMAGE_ALPHA_AUTO;
    int depth = 0;  // of a TGA written; 0: the library's choice
    Compression compression = Compression::AsInput;
    int level = 6;         // PNG compression, zlib's scale
    bool partial = false;  // decode: a damaged file gives the rows that decode whole
    FieldSettings fields;  // --set
    // Set by runWriting: the cores each PNG writer takes (files decoded side
    // by side share them), and the verb of the line of a file done.
    unsigned pngThreads = 0;
    const char* verb = "";  // "decoded"
};

// A job says its problems, its rows and its end through the run's batch.
using Report = Batch;

// Each returns the exit status of the command.
int runInfo(Filter filter, const std::vector<std::string>& files, const Settings& settings);
int runVerify(Filter filter, const std::vector<std::string>& files, const Settings& settings);
// compare A B: 0 when the pixels are equal, 1 when they differ, 2 on error.
int runCompare(Filter filter, const std::vector<std::string>& files, const Settings& settings);

// One job of a writing command: true when its output was written; its
// problems go to report in the one message form.
using JobCommand = bool (*)(Filter, const Job&, const Settings&, Report&);
bool decodeJob(Filter filter, const Job& job, const Settings& settings, Report& report);
bool encodeJob(Filter filter, const Job& job, const Settings& settings, Report& report);
bool convertJob(Filter filter, const Job& job, const Settings& settings, Report& report);

// The jobs of a writing command: one alone, several on a batch's workers
// (skipping those --no-clobber leaves alone and those whose output another
// input of the run writes). Returns the exit status.
int runWriting(const WriteForm& form, JobCommand command, Filter filter,
               const std::vector<Job>& jobs, Settings settings);

// --alpha's words as a mode.
tgaimage_alpha alphaMode(const std::string& name);

// Opens input through the library; on failure says why and returns null.
// A TGA file opened through the filter, or null with the message of why not.
tgaimage::File openTga(Filter filter, const std::string& path, std::string& message);
// The same, the message said of the input in the report.
tgaimage::File openInput(Filter filter, const std::string& input, Report& report);

// Puts a written output in place (OutputFile::commit). LeftAlone: --no-clobber
// left it alone because a file of its name appeared while it was being
// written (counted as skipped, as an output that existed before is, not as a
// failure). A failure is said through report.
enum class Placed { Yes, LeftAlone, No };
Placed putInPlace(OutputFile& file, const Job& job, const Settings& settings, Report& report);

// The line of a file done: "converted a.tga to b.tga (24-bit, run-length)".
std::string doneLine(const Settings& settings, const Job& job, const std::string& what = "");

// The one way a TGA is saved, for encode and convert alike: write gets the
// temporary file beside the output and the folder for the library's spool,
// and fills result or error; then what the output lost is said (alpha that
// the depth cannot hold, what a convert could not carry over), and the
// output is put in place. True when it was.
using TgaWrite =
    std::function<tgaimage_status(const char* path, const char* spoolFolder,
                                  tgaimage_write_result* result, tgaimage_error* error)>;
bool saveTga(const Job& job, const Settings& settings, Report& report, const TgaWrite& write);

// The software fields of the files the tool writes: "tgatool" and its
// version as a TGA 2.0 extension area stores it, the version number times
// 100 ("0.10.0" is 0.10, stored 10; "2.5.1" would be 2.50).
uint16_t softwareVersion();
constexpr const char* kSoftwareName = "tgatool";

// The last part of a path.
std::string baseName(const std::string& path);

// The folder where the spool of an output at path goes: the output's own
// ("." for a bare name), so that its bytes go to the disk the output goes
// to; for "-", the temporary folder.
std::string spoolFolderFor(const std::string& path);
