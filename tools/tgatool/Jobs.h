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
    bool resolved = false;  // target is known (its folder exists)
    bool skip = false;      // --no-clobber and the output exists
    std::string clash;      // the input whose output this one would replace
};

// "-" names standard input or output.
bool isStandardStream(const std::string& name);

// Names one a line from a file or standard input ("-"); empty lines are
// skipped, a carriage return before the line end is dropped, and so is the
// byte order mark that a Windows editor may put first.
bool readNameList(const std::string& source, std::vector<std::string>& names, std::string& problem);

// Turns the names of a writing command into jobs. outputDir is -o's value
// (empty when not given); folderToMake receives a folder -o names that does
// not exist yet. Returns false with the message of a usage error.
bool planJobs(const WriteForm& form, const std::vector<std::string>& names, bool fromList,
              const std::string& outputDir, std::vector<Job>& jobs, std::string& folderToMake,
              std::string& problem);

// Refuses, before anything is written, outputs that would lose data: a
// special file, a name that says another format, an existing TGA written
// with another format, an input. Marks clashes (two inputs, one output) and,
// with noClobber, outputs that exist. Returns false on a refusal, said on stderr.
bool checkJobs(const WriteForm& form, std::vector<Job>& jobs, const std::string& folderToMake,
               bool noClobber);
