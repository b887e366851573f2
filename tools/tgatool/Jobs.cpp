#include "Jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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
bool readNameList(const std::string& source, std::vector<std::string>& names, std::string& problem,
                  bool nulSeparated)
{
    FILE* in = stdin;
    if (!isStandardStream(source)) {
        if (isFolder(source)) {
            problem = escapeName(source) + ": cannot read the list of files (it is a folder)";
            return false;
        }
        in = platform::openFile(source, "rb");  // a UTF-8 name on every platform
        if (in == nullptr) {
            problem = escapeName(source) + ": cannot read the list of files (" +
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
            escapeName(source) + ": cannot read the list of files (" + std::strerror(error) + ")";
        return false;
    }
    // A NUL-separated list (find -print0) takes every other byte as part of
    // a name: a name may hold a newline.
    const char separator = nulSeparated ? '\0' : '\n';
    size_t start = !nulSeparated && text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!nulSeparated && !line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
        start = end + 1;
    }
    return true;
}

// What a writing command makes, for turning names into pairs.

namespace {

// The extension of the outputs the command names itself: decode's follows
// --format.
std::string extensionOf(const WriteForm& form, const PlanOptions& options)
{
    return form.written == ImageFormat::Tga ? form.extension : formatExtension(options.picture);
}

// What an output holds: decode writes what the output's name says when it
// names a picture format it writes, else what --format says.
ImageFormat writtenFor(const WriteForm& form, const PlanOptions& options, const std::string& output)
{
    if (form.written == ImageFormat::Tga) return ImageFormat::Tga;
    const std::string named = formatOfExtension(output);
    for (ImageFormat format : {ImageFormat::Png, ImageFormat::Pam, ImageFormat::Ppm})
        if (named == formatName(format)) return format;
    return options.picture;
}

const std::string usageOf(const WriteForm& form)
{
    return std::string("; see tgatool help ") + form.name;
}

// The outputs under -o DIR: named after their inputs, in DIR or, keeping
// folders, in the input's folder below DIR (counted from the base).
bool outputsInFolder(const WriteForm& form, const std::vector<std::string>& inputs,
                     const PlanOptions& options, std::string folder,
                     std::vector<std::string>& outputs, std::vector<std::string>& foldersToMake,
                     std::string& problem)
{
    const std::string usage = usageOf(form);
    // `-o out.png/` says that a folder is meant, whatever its name says.
    const bool saysFolder = !folder.empty() && folder.back() == '/';
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (platform::pathKind(folder) != platform::PathKind::Missing && !isFolder(folder)) {
        problem = std::string(form.name) + ": " + escapeName(folder) +
                  " is not a folder; -o takes a folder" +
                  ", or with one input an output name ending in " + extensionOf(form, options) +
                  usage;
        return false;
    }
    if (!isFolder(folder) && !formatOfExtension(folder).empty() && !saysFolder) {
        // `decode a.tga b.tga -o out.png` would make a folder named out.png.
        problem = std::string(form.name) + ": " + escapeName(folder) + " names a " +
                  formatOfExtension(folder) + " file, but there are " +
                  std::to_string(inputs.size()) + " inputs; -o takes a folder for them" + usage;
        return false;
    }
    if (!isFolder(folder)) foldersToMake.push_back(folder);
    const std::filesystem::path base =
        std::filesystem::absolute(platform::fileSystemPath(options.base)).lexically_normal();
    for (const std::string& input : inputs) {
        if (isStandardStream(input)) {
            problem = std::string(form.name) + ": standard input has no name to write under " +
                      folder + "; give the output as the second name" + usage;
            return false;
        }
        const size_t slash = input.find_last_of(platform::kPathSeparators);
        const std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
        const std::string file =
            form.keepsName ? name : withExtension(name, extensionOf(form, options));
        std::string place = folder;
        if (options.keepFolders) {
            const std::filesystem::path from =
                std::filesystem::absolute(platform::fileSystemPath(input)).lexically_normal();
            const std::filesystem::path kept = from.parent_path().lexically_relative(base);
            if (kept.empty() || *kept.begin() == "..") {
                problem = std::string(form.name) + ": " + escapeName(input) + " is not inside " +
                          escapeName(options.base) +
                          "; --base names the folder whose tree --keep-folders keeps" + usage;
                return false;
            }
            if (kept != ".") {
                place += "/" + kept.generic_u8string();
                if (!isFolder(place)) foldersToMake.push_back(place);
            }
        }
        outputs.push_back(place + "/" + file);
    }
    return true;
}

// convert IN OUT when OUT is an existing TGA: most often two names a glob
// gave (`convert *.tga` in a folder of two files), which would put the first
// picture in place of the second.
bool secondInputLooksMeant(const WriteForm& form, const std::vector<std::string>& names,
                           const PlanOptions& options, std::string& problem)
{
    if (form.besideInputs || options.force || options.noClobber || options.fromList ||
        names.size() != 2 || platform::pathKind(names[1]) != platform::PathKind::File ||
        (formatOfExtension(names[1]) != "TGA" && !looksLikeTga(names[1])))
        return false;
    problem = std::string(form.name) + ": " + escapeName(names[0]) + " and " +
              escapeName(names[1]) + " are both TGA files, and " + escapeName(names[1]) +
              " would be replaced; give -o DIR to convert both, or --force to replace " +
              escapeName(names[1]) + usageOf(form);
    return true;
}

}  // namespace

bool planJobs(const WriteForm& form, const std::vector<std::string>& names,
              const PlanOptions& options, std::vector<Job>& jobs,
              std::vector<std::string>& foldersToMake, std::string& problem)
{
    const std::string usage = usageOf(form);
    if (names.empty()) {
        problem = std::string(form.name) + ": no input files" + usage;
        return false;
    }
    const std::string& outputDir = options.outputDir;
    std::vector<std::string> inputs = names;
    std::vector<std::string> outputs;
    if (options.inPlace) {
        if (!outputDir.empty()) {
            problem = std::string(form.name) +
                      ": --in-place writes each output over its input; "
                      "-o names other places" +
                      usage;
            return false;
        }
        outputs = inputs;
    } else if (!outputDir.empty()) {
        // -o OUT.png with one input names the output file itself.
        const bool file = names.size() == 1 && !options.keepFolders && !isFolder(outputDir) &&
                          (isStandardStream(outputDir) || !formatOfExtension(outputDir).empty());
        if (file) {
            outputs.push_back(outputDir);
        } else if (isStandardStream(outputDir)) {
            problem =
                std::string(form.name) + ": standard output (-) can take only one output" + usage;
            return false;
        } else if (!outputsInFolder(form, inputs, options, outputDir, outputs, foldersToMake,
                                    problem)) {
            return false;
        }
    } else if (options.keepFolders) {
        problem = std::string(form.name) + ": --keep-folders keeps them under -o DIR" + usage;
        return false;
    } else if (secondInputLooksMeant(form, names, options, problem)) {
        return false;
    } else if (names.size() == 2 && !options.fromList && secondNameIsOutput(form, names[1])) {
        inputs = {names[0]};
        outputs = {names[1]};
    } else if (form.besideInputs) {
        for (const std::string& input : inputs)
            outputs.push_back(
                isStandardStream(input) ? "-" : withExtension(input, extensionOf(form, options)));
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
        job.inPlace = options.inPlace;
        job.written = writtenFor(form, options, job.output);
        // Only a folder -o makes may be missing yet: one the user named must exist.
        const size_t slash = job.output.find_last_of(platform::kPathSeparators);
        const std::string folder =
            slash == std::string::npos ? "" : job.output.substr(0, slash == 0 ? 1 : slash);
        job.folderMissing = !folder.empty() && std::find(foldersToMake.begin(), foldersToMake.end(),
                                                         folder) != foldersToMake.end();
        jobs.push_back(job);
    }
    if (standardInputs > 0 && (inputs.size() > 1 || options.inPlace)) {
        problem = std::string(form.name) +
                  (options.inPlace ? ": standard input (-) has no place to be rewritten in"
                                   : ": standard input (-) can only be the one input") +
                  usage;
        return false;
    }
    if (standardOutputs > 0 && outputs.size() > 1) {
        problem = std::string(form.name) + ": standard output (-) can take only one output" + usage;
        return false;
    }
    return true;
}

namespace {

// Whether the file holds what the command reads, by its bytes.
bool holds(ImageFormat format, const std::string& path)
{
    return format == ImageFormat::Tga ? looksLikeTga(path) : looksLikePng(path);
}

// An input named as another image format than the command reads, and not
// holding what it reads: said with the command that reads it, or, when no
// such file exists, as the output it was probably meant to be.
bool wrongInput(const WriteForm& form, const Job& job, std::string& problem)
{
    if (isStandardStream(job.input) || job.inPlace) return false;
    const std::string named = formatOfExtension(job.input);
    const std::string reads = formatName(form.read);
    if (named.empty() || named == reads) return false;
    const bool exists = platform::pathKind(job.input) == platform::PathKind::File;
    if (exists && holds(form.read, job.input)) return false;
    if (!exists) {
        problem = std::string("no such file; ") + form.name + " reads " + reads +
                  " files, and names an output only as the second of two names (" + form.name +
                  " IN OUT)";
        return true;
    }
    const char* other = form.read == ImageFormat::Tga
                            ? " (tgatool encode makes a TGA of a PNG)"
                            : " (tgatool decode makes a PNG of a TGA, convert another TGA)";
    problem = "is a " + named + " file by its name; " + form.name + " reads " + reads + " files" +
              (named == "PNG" || named == "TGA" ? other : "");
    return true;
}

// The input that job's output would replace, or null.
const Job* inputUnder(const Job& job, const std::vector<Job>& jobs)
{
    for (const Job& other : jobs)
        if (!(job.inPlace && &other == &job) && targetIsFile(job.target, other.input))
            return &other;
    return nullptr;
}

}  // namespace

bool checkJobs(const WriteForm& form, std::vector<Job>& jobs, bool noClobber)
{
    bool fine = true;
    for (size_t i = 0; i < jobs.size(); ++i) {
        Job& job = jobs[i];
        std::string problem;
        if (wrongInput(form, job, problem)) {
            reportLine(fileMessage(job.input, problem));
            fine = false;
            continue;
        }
        if (!job.folderMissing) {
            if (!resolveOutput(job.output, job.target, problem)) {
                reportLine(fileMessage(job.output, problem));
                fine = false;
                continue;
            }
            job.resolved = true;
            // An input first: a link named as a PNG that leads to a TGA input is
            // that input, whatever its name says.
            if (const Job* under = inputUnder(job, jobs)) {
                const bool link =
                    job.target.path != job.target.name && !job.target.isStandardOutput();
                reportLine(fileMessage(
                    job.output,
                    std::string(job.target.isStandardOutput() ? "standard output goes to an input ("
                                                              : "is an input (") +
                        escapeName(under->input) + (link ? ", by a link" : "") +
                        "); refusing to write over it"));
                fine = false;
                continue;
            }
            if (!checkOutputFormat(job.target, job.written, problem)) {
                reportLine(fileMessage(job.output, problem));
                fine = false;
                continue;
            }
            job.skip = noClobber && job.target.kind == OutputTarget::Regular && !job.inPlace;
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
