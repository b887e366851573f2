// From the names on the command line to the jobs of a writing command: one
// Job{input, output} per file, planned once and checked once before
// anything is written (an output that would replace an input, a special
// file, a name that says another format, an existing TGA that a PNG would
// replace, two inputs with one output).
#pragma once

#include <string>
#include <vector>

#include "Formats.h"
#include "OutputFile.h"

// What a writing command makes, for turning names into jobs.
struct WriteForm {
    const char* name;  // "decode"
    const char* verb;  // "decoded"
    ImageFormat read;
    ImageFormat written;
    const char* extension;  // of the outputs it names: ".png"
    bool keepsName;         // outputs in a folder keep the input's name (convert)
    bool besideInputs;      // with no output named, outputs go beside the inputs
};

// The forms of decode, encode and convert; here, beside the rules they
// drive, so that the tests plan jobs with the very forms the tool uses.
extern const WriteForm kDecodeForm;
extern const WriteForm kEncodeForm;
extern const WriteForm kConvertForm;

struct Job {
    std::string input, output;
    OutputTarget target;
    ImageFormat written = ImageFormat::Tga;  // what the output holds
    bool inPlace = false;        // the output is the input, rewritten (convert --in-place)
    bool folderMissing = false;  // the output's folder is made once every job is checked
    bool resolved = false;       // target is known (its folder exists)
    bool skip = false;           // --no-clobber and the output exists
    std::string clash;           // the input whose output this one would replace
};

// "-" names standard input or output.
bool isStandardStream(const std::string& name);

// Names one a line from a file or standard input ("-"); empty lines are
// skipped, a carriage return before the line end is dropped, and so is the
// byte order mark that a Windows editor may put first. nulSeparated: names
// end in a zero byte instead (find -print0), taken as they are.
bool readNameList(const std::string& source, std::vector<std::string>& names, std::string& problem,
                  bool nulSeparated = false);

// How the names of a writing command become jobs: the options that place
// the outputs.
struct PlanOptions {
    std::string outputDir;     // -o's value; empty when not given
    bool fromList = false;     // --files-from gave names too
    bool force = false;        // convert IN OUT may replace an existing TGA
    bool noClobber = false;    // existing outputs are left alone: none is replaced
    bool keepFolders = false;  // -o DIR keeps each input's folder below base
    std::string base = ".";    // the folder the kept folders are counted from
    bool inPlace = false;      // convert: each input is rewritten where it is
    // decode: what the outputs it names hold (--format); an output named
    // .pam or .ppm holds that whatever this says.
    ImageFormat picture = ImageFormat::Png;
};

// Turns the names of a writing command into jobs. foldersToMake receives the
// folders -o names (and, keeping folders, those below it) that do not exist
// yet. Returns false with the message of a usage error.
bool planJobs(const WriteForm& form, const std::vector<std::string>& names,
              const PlanOptions& options, std::vector<Job>& jobs,
              std::vector<std::string>& foldersToMake, std::string& problem);

// Refuses, before anything is written, inputs of another format than the
// command reads (saying which command reads them) and outputs that would
// lose data: a special file, a name that says another format, an existing
// TGA written with another format, an input. Marks clashes (two inputs, one
// output) and, with noClobber, outputs that exist. Returns false on a
// refusal, said on stderr.
bool checkJobs(const WriteForm& form, std::vector<Job>& jobs, bool noClobber);
