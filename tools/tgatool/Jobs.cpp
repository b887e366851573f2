#include "Jobs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Batch.h"
#include "Messages.h"
#include "Platform.h"

namespace {

std::string withExtension(const std::string& path, const std::string& extension)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        dot = path.size();
    return path.substr(0, dot) + extension;
}

bool isFolder(const std::string& path)
{
    return platform::pathKind(path) == platform::PathKind::Folder;
}

bool secondNameIsOutput(const WriteForm& form, const std::string& second)
{
    if (!form.besideInputs) return true;  // convert: IN OUT
    // decode and encode: an existing file with the extension of what they
    // read is a second input (what `decode *.tga` or `encode *.png` gives in
    // a folder of two files); any other name is the output, and an output
    // that names another format than the one written is refused, not read.
    return formatOfExtension(second) != formatName(form.read) ||
           platform::pathKind(second) != platform::PathKind::File;
}

}  // namespace

const WriteForm kDecodeForm{"decode", "decoded", ImageFormat::Tga, ImageFormat::Png, ".png",
                            false,    true};
const WriteForm kEncodeForm{"encode", "encoded", ImageFormat::Png, ImageFormat::Tga, ".tga",
                            false,    true};
const WriteForm kConvertForm{"convert", "converted", ImageFormat::Tga, ImageFormat::Tga, ".tga",
                             true,      false};

bool isStandardStream(const std::string& name)
{
    return name == "-";
}

// Names one a line from a file or standard input ("-"); empty lines are
// skipped, a carriage return before the line end is dropped, and so is the
// byte order mark that a Windows editor may put first.
bool readNameList(const std::string& source, std::vector<std::string>& names, std::string& problem)
{
    FILE* in = stdin;
    if (!isStandardStream(source)) {
        if (isFolder(source)) {
            problem = escapeBytes(source) + ": cannot read the list of files (it is a folder)";
            return false;
        }
        in = platform::openFile(source, "rb");  // a UTF-8 name on every platform
        if (in == nullptr) {
            problem = escapeBytes(source) + ": cannot read the list of files (" +
                      std::strerror(errno) + ")";
            return false;
        }
    }
    std::string text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        text.append(buffer, got);
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    if (in != stdin) std::fclose(in);
    if (failed) {
        problem =
            escapeBytes(source) + ": cannot read the list of files (" + std::strerror(error) + ")";
        return false;
    }
    size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
        start = end + 1;
    }
    return true;
}

// What a writing command makes, for turning names into pairs.

// Turns the names of a writing command into jobs. outputDir is -o's value
// (empty when not given). Returns false with the message of a usage error.
bool planJobs(const WriteForm& form, const std::vector<std::string>& names, bool fromList,
              const std::string& outputDir, std::vector<Job>& jobs, std::string& folderToMake,
              std::string& problem)
{
    const std::string usage = std::string("; see tgatool help ") + form.name;
    if (names.empty()) {
        problem = std::string(form.name) + ": no input files" + usage;
        return false;
    }
    std::vector<std::string> inputs = names;
    std::vector<std::string> outputs;
    if (!outputDir.empty()) {
        // -o OUT.png with one input names the output file itself.
        const bool file = names.size() == 1 && !isFolder(outputDir) &&
                          (isStandardStream(outputDir) || !formatOfExtension(outputDir).empty());
        if (file) {
            outputs.push_back(outputDir);
        } else if (isStandardStream(outputDir)) {
            problem =
                std::string(form.name) + ": standard output (-) can take only one output" + usage;
            return false;
        } else {
            std::string folder = outputDir;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            if (platform::pathKind(folder) != platform::PathKind::Missing && !isFolder(folder)) {
                problem = std::string(form.name) + ": " + escapeBytes(folder) +
                          " is not a folder; -o takes a folder" +
                          ", or with one input an output name ending in " + form.extension + usage;
                return false;
            }
            if (!isFolder(folder) && !formatOfExtension(folder).empty() &&
                outputDir.back() != '/') {
                // `decode a.tga b.tga -o out.png` would make a folder named
                // out.png; `-o out.png/` says that a folder is meant.
                problem = std::string(form.name) + ": " + escapeBytes(folder) + " names a " +
                          formatOfExtension(folder) + " file, but there are " +
                          std::to_string(names.size()) + " inputs; -o takes a folder for them" +
                          usage;
                return false;
            }
            if (!isFolder(folder)) folderToMake = folder;
            for (const std::string& input : inputs) {
                if (isStandardStream(input)) {
                    problem = std::string(form.name) +
                              ": standard input has no name to write under " + folder +
                              "; give the output as the second name" + usage;
                    return false;
                }
                const size_t slash = input.find_last_of(platform::kPathSeparators);
                std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
                outputs.push_back(folder + "/" +
                                  (form.keepsName ? base : withExtension(base, form.extension)));
            }
        }
    } else if (names.size() == 2 && !fromList && secondNameIsOutput(form, names[1])) {
        inputs = {names[0]};
        outputs = {names[1]};
    } else if (form.besideInputs) {
        for (const std::string& input : inputs)
            outputs.push_back(isStandardStream(input) ? "-" : withExtension(input, form.extension));
    } else {
        problem = std::string(form.name) + ": give IN OUT, or FILE... -o DIR" + usage;
        return false;
    }
    size_t standardInputs = 0, standardOutputs = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        standardInputs += isStandardStream(inputs[i]);
        standardOutputs += isStandardStream(outputs[i]);
        Job job;
        job.input = inputs[i];
        job.output = outputs[i];
        jobs.push_back(job);
    }
    if (standardInputs > 0 && inputs.size() > 1) {
        problem = std::string(form.name) + ": standard input (-) can only be the one input" + usage;
        return false;
    }
    if (standardOutputs > 0 && outputs.size() > 1) {
        problem = std::string(form.name) + ": standard output (-) can take only one output" + usage;
        return false;
    }
    return true;
}

// Refuses, before anything is written, outputs that would lose data: a
// special file, a name that says another format, an existing TGA written
// with another format, an input. Marks clashes (two inputs, one output) and,
// with noClobber, outputs that exist. Returns false on a refusal, said on stderr.
bool checkJobs(const WriteForm& form, std::vector<Job>& jobs, const std::string& folderToMake,
               bool noClobber)
{
    bool fine = true;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        std::string problem;
        if (folderToMake.empty()) {
            if (!resolveOutput(job.output, job.target, problem) ||
                !checkOutputFormat(job.target, form.written, problem)) {
                reportLine(fileMessage(job.output, problem));
                fine = false;
                continue;
            }
            job.resolved = true;
            for (const Job& other : jobs) {
                if (targetIsFile(job.target, other.input)) {
                    reportLine(fileMessage(
                        job.output, std::string(job.target.isStandardOutput()
                                                    ? "standard output goes to an input ("
                                                    : "is an input (") +
                                        escapeBytes(other.input) + "); refusing to write over it"));
                    fine = false;
                    break;
                }
            }
            job.skip = noClobber && job.target.kind == OutputTarget::Regular;
        }
        for (size_t j = 0; j < i; ++j) {
            const Job& first = jobs[j];
            const bool same = job.resolved && first.resolved
                                  ? job.target.samePlace(first.target)
                                  : sameEntryName(job.output, first.output);
            if (same && first.clash.empty()) {
                job.clash = first.input;
                break;
            }
        }
    }
    return fine;
}
