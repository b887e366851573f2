// tgatool: the reference host of the TGA filter. It loads libtgafilter.so at
// run time and does the host's part of every request: it fills the records,
// serves the callbacks, places rows, expands pixels and writes the results.
// This file is the command line: it turns the names given into pairs of
// input and output, refuses what would lose data before anything is
// written, and runs the commands (Command*.cpp) over the pairs.
//
//   tgatool info FILE...                   describe files through fltInfo
//   tgatool decode IN.tga [OUT.png]        TGA to PNG through fltLoad
//   tgatool encode IN.png OUT.tga          PNG to TGA through fltSave
//   tgatool convert IN.tga OUT.tga         TGA to TGA through fltLoad and fltSave
//   tgatool verify FILE...                 load each file whole, report the damaged
//   tgatool decode|encode|convert FILE... -o DIR    many files into one folder
//
// Exit status: 0 all files done, 1 some file failed, 2 usage error (nothing
// was written).

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <new>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "OutputFile.h"
#include "Platform.h"

namespace {

bool validDepth(int depth)
{
    return depth == 0 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

bool isStandardStream(const std::string& name)
{
    return name == "-";
}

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
struct WriteForm {
    const char* name;  // "decode"
    const char* verb;  // "decoded"
    ImageFormat read;
    ImageFormat written;
    const char* extension;  // of the outputs it names: ".png"
    bool keepsName;         // outputs in a folder keep the input's name (convert)
    bool besideInputs;      // with no output named, outputs go beside the inputs
};

const WriteForm kDecode{"decode", "decoded", ImageFormat::Tga, ImageFormat::Png, ".png",
                        false,    true};
const WriteForm kEncode{"encode", "encoded", ImageFormat::Png, ImageFormat::Tga, ".tga",
                        false,    true};
const WriteForm kConvert{"convert", "converted", ImageFormat::Tga, ImageFormat::Tga, ".tga",
                         true,      false};

struct Job {
    std::string input, output;
    OutputTarget target;
    bool resolved = false;  // target is known (its folder exists)
    bool skip = false;      // --no-clobber and the output exists
    std::string clash;      // the input whose output this one would replace
};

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
            if (!isFolder(folder) && !formatOfExtension(folder).empty()) {
                // `decode a.tga b.tga -o out.png` would make a folder named out.png.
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

// The writing commands over their jobs: one job as the command runs it;
// several in a batch, one command call per job.
int runWriting(const WriteForm& form, Filter filter, const Options& o, std::vector<Job>& jobs,
               int (*command)(Filter, const Options&))
{
    auto runOne = [&](const Job& job, bool quiet) {
        Options one = o;
        one.files = {job.input, job.output};
        one.outDir.clear();
        one.quiet = quiet;
        return command(filter, one);
    };
    if (jobs.size() == 1 && !jobs[0].skip) return runOne(jobs[0], o.quiet);
    Batch batch(jobs.size(), o.jobs, o.quiet, form.verb);
    size_t failed = batch.run(
        [&](size_t i) {
            const Job& job = jobs[i];
            if (job.skip) {
                batch.skipped();
                return true;
            }
            if (!job.clash.empty()) {
                batch.error(
                    fileMessage(job.input, "skipped: " + escapeBytes(job.output) +
                                               " is the output of " + escapeBytes(job.clash) +
                                               " too; give the inputs different names or folders"));
                return false;
            }
            return runOne(job, true) == kExitDone;
        },
        [&](size_t i) { return jobs[i].input; });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}

const char* kMainExamples =
    "Examples:\n"
    "  tgatool info photo.tga --json          describe a file as JSON\n"
    "  tgatool decode photo.tga               write photo.png beside it\n"
    "  tgatool encode photo.png photo.tga --rle\n"
    "  tgatool convert in.tga out.tga --depth 16\n"
    "  tgatool verify --files-from list.txt   check every file named in list.txt\n"
    "  tgatool help decode                    the options of one command\n"
    "\n"
    "Exit status: 0 every file done, 1 some file failed, 2 usage error (nothing written).\n"
    "- names standard input or output. Outputs replace a file only once complete.";

// What the commands printed on standard output was written whole, or the
// run failed: `info > /dev/full` must not end in success.
int checkedStandardOutput(int status)
{
    const int error = std::fflush(stdout) != 0 ? errno : 0;
    if (!std::ferror(stdout)) return status;
    std::fprintf(stderr, "tgatool: standard output cannot be written%s%s%s\n",
                 error != 0 ? " (" : "", error != 0 ? std::strerror(error) : "",
                 error != 0 ? ")" : "");
    return status == kExitDone ? kExitFailed : status;
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv)
{
    // Caught here so that the stack unwinds and every temporary output is
    // removed; a single-file command runs outside any batch.
    try {
        return checkedStandardOutput(run(argc, argv));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tgatool: out of memory\n");
        return kExitFailed;
    }
}

namespace {

int run(int argc, char** argv)
{
    holdClosedStandardStreams();
    platform::prepareStandardStreams();
    platform::Arguments arguments(argc, argv);
    installTemporaryCleanup();
    Options o;
    std::string filesFrom;
    bool noClobber = false;
    CLI::App app{"tgatool: look at, convert and check TGA files through the TGA filter"};
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string("tgatool ") + TGATOOL_VERSION);
    app.add_option("--filter", o.filterPath,
                   "the filter library to load (default: the one installed with the tool)")
        ->type_name("PATH");
    app.footer(kMainExamples);

    auto addJobs = [&](CLI::App* command) {
        command->add_option("-j,--jobs", o.jobs, "parallel workers (default: one per core)");
        command->add_flag("-q,--quiet", o.quiet, "no progress bar and no summary line");
        command
            ->add_option("--files-from", filesFrom,
                         "read more file names from FILE, one a line (- for standard input)")
            ->type_name("FILE");
    };
    auto addOutputs = [&](CLI::App* command, const char* what) {
        command
            ->add_option(
                "-o,--output-dir", o.outDir,
                std::string(
                    "write every output into DIR (made with its parents), named after its input;"
                    " with one input, a name ending in .") +
                    what + " is the output itself")
            ->type_name("DIR");
        command->add_flag("-n,--no-clobber", noClobber,
                          "leave existing outputs alone (counted as skipped)");
    };
    auto addAlpha = [&](CLI::App* command) {
        command
            ->add_option(
                "--alpha", o.alpha,
                "auto: alpha as the file declares it; keep: alpha bits are alpha; drop: opaque")
            ->check(CLI::IsMember({"auto", "keep", "drop"}));
    };
    auto addDepth = [&](CLI::App* command) {
        command->add_option("--depth", o.depth, "bits per pixel of the TGA: 8, 16, 24 or 32")
            ->check(CLI::IsMember({8, 16, 24, 32}));
    };

    CLI::App* info = app.add_subcommand("info", "describe TGA files through the filter");
    info->add_option("files", o.files, "TGA files (- for standard input)");
    info->add_flag("--json", o.json, "print a JSON array, one object per file");
    addJobs(info);
    info->footer(
        "Examples:\n"
        "  tgatool info photo.tga\n"
        "  tgatool info --json *.tga > facts.json\n"
        "  curl -s URL | tgatool info -");

    CLI::App* decode = app.add_subcommand(
        "decode", "TGA to PNG: decode IN.tga [OUT.png], or decode FILE... [-o DIR]");
    decode->add_option("files", o.files,
                       "IN.tga OUT.png; or TGA files, each written as a PNG beside it or in -o "
                       "DIR; - is standard input "
                       "or output");
    addOutputs(decode, "png");
    decode
        ->add_option("--level", o.level,
                     "PNG compression: 0 stores, 1 fastest, 9 smallest (default 6)")
        ->check(CLI::Range(0, 9));
    addAlpha(decode);
    addJobs(decode);
    decode->footer(
        "Examples:\n"
        "  tgatool decode photo.tga                 writes photo.png\n"
        "  tgatool decode photo.tga -o small.png\n"
        "  tgatool decode *.tga -o png/             one PNG per file in png/\n"
        "  tgatool decode - - < photo.tga | viewer -");

    CLI::App* encode = app.add_subcommand(
        "encode", "PNG to TGA: encode IN.png OUT.tga, or encode FILE... [-o DIR]");
    encode->add_option(
        "files", o.files,
        "IN.png OUT.tga; or PNG files, each written as a TGA beside it or in -o DIR; - is standard "
        "input or output");
    addDepth(encode);
    encode->add_flag("--rle", o.rle, "run-length encode");
    addAlpha(encode);
    addOutputs(encode, "tga");
    addJobs(encode);
    encode->footer(
        "Examples:\n"
        "  tgatool encode photo.png photo.tga --rle\n"
        "  tgatool encode *.png -o tga/ --depth 16\n"
        "  render | tgatool encode - - > frame.tga");

    CLI::App* convert = app.add_subcommand(
        "convert", "TGA to TGA: convert IN.tga OUT.tga, or convert FILE... -o DIR");
    convert->add_option("files", o.files,
                        "IN.tga OUT.tga; or TGA files with -o DIR; - is standard input or output");
    addDepth(convert);
    CLI::Option* rle = convert->add_flag("--rle", o.rle, "run-length encode");
    convert->add_flag("--raw", o.raw, "write uncompressed")->excludes(rle);
    addAlpha(convert);
    addOutputs(convert, "tga");
    addJobs(convert);
    convert->footer(
        "Examples:\n"
        "  tgatool convert in.tga out.tga --raw\n"
        "  tgatool convert *.tga -o rle/ --rle -n");

    CLI::App* verify =
        app.add_subcommand("verify", "load TGA files whole and report the damaged or refused");
    verify->add_option("files", o.files, "TGA files (- for standard input)");
    addJobs(verify);
    verify->footer(
        "Examples:\n"
        "  tgatool verify *.tga\n"
        "  find . -name '*.tga' | tgatool verify -q --files-from -");

    std::string topic;
    CLI::App* help =
        app.add_subcommand("help", "the help of tgatool, or of one command: help [COMMAND]");
    help->add_option("command", topic, "info, decode, encode, convert or verify");

    try {
        app.parse(arguments.count(), arguments.values());
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e) == 0 ? kExitDone : kExitUsage;  // --help, --version
        // The message names the tool and the command the words were for.
        std::string where = "tgatool";
        for (CLI::App* command : {info, decode, encode, convert, verify, help})
            if (command->parsed()) where += " " + command->get_name();
        const std::vector<std::string> extras = app.remaining();
        if (where == "tgatool" && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr &&
            !extras.empty() && extras[0].rfind('-', 0) != 0)
            std::fprintf(stderr,
                         "tgatool: no command %s; the commands are info, decode, encode, convert "
                         "and verify\n",
                         escapeBytes(extras[0]).c_str());
        else
            std::fprintf(stderr, "%s: %s; see %s --help\n", where.c_str(),
                         escapeBytes(e.what()).c_str(), where.c_str());
        return kExitUsage;
    }
    if (help->parsed()) {
        // The same text as --help; help() itself would describe "help".
        if (topic.empty()) {
            std::printf("%s", app.get_formatter()
                                  ->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                                  .c_str());
            return kExitDone;
        }
        for (CLI::App* command : {info, decode, encode, convert, verify}) {
            if (command->get_name() == topic) {
                std::printf("%s", command->get_formatter()
                                      ->make_help(command, app.get_name() + " " + topic,
                                                  CLI::AppFormatMode::Normal)
                                      .c_str());
                return kExitDone;
            }
        }
        std::fprintf(
            stderr,
            "tgatool: no command %s; the commands are info, decode, encode, convert and verify\n",
            topic.c_str());
        return kExitUsage;
    }
    CLI::App* chosen = nullptr;
    for (CLI::App* command : {info, decode, encode, convert, verify})
        if (command->parsed()) chosen = command;
    if (chosen == nullptr) {
        std::fprintf(stderr, "%s", app.help().c_str());
        return kExitUsage;
    }
    if (!validDepth(o.depth)) return kExitUsage;
    // `-o "$DIR"` with DIR unset must not fall back to the forms without -o:
    // `convert a.tga b.tga` would replace b.tga.
    const CLI::Option* outputDir = chosen->get_option_no_throw("--output-dir");
    if (outputDir != nullptr && outputDir->count() > 0 && o.outDir.empty()) {
        std::fprintf(stderr, "tgatool %s: -o was given an empty name; see tgatool help %s\n",
                     chosen->get_name().c_str(), chosen->get_name().c_str());
        return kExitUsage;
    }

    // The names: those given, then those of --files-from.
    std::vector<std::string> names = o.files;
    for (const std::string& name : names) {
        if (name.empty()) {  // `"$FILE"` with FILE unset
            std::fprintf(stderr, "tgatool %s: an empty file name; see tgatool help %s\n",
                         chosen->get_name().c_str(), chosen->get_name().c_str());
            return kExitUsage;
        }
    }
    if (!filesFrom.empty()) {
        std::string problem;
        if (!readNameList(filesFrom, names, problem)) {
            std::fprintf(stderr, "tgatool: %s\n", problem.c_str());
            return kExitUsage;
        }
    }
    const WriteForm* form = chosen == decode    ? &kDecode
                            : chosen == encode  ? &kEncode
                            : chosen == convert ? &kConvert
                                                : nullptr;
    std::vector<Job> jobs;
    std::vector<std::string> inputs = names;
    std::string folderToMake;
    if (form != nullptr) {
        std::string problem;
        if (!planJobs(*form, names, !filesFrom.empty(), o.outDir, jobs, folderToMake, problem)) {
            std::fprintf(stderr, "tgatool %s\n", problem.c_str());
            return kExitUsage;
        }
        inputs.clear();
        for (const Job& job : jobs) inputs.push_back(job.input);
        if (!checkJobs(*form, jobs, folderToMake, noClobber)) return kExitUsage;
        setNoClobber(noClobber);
    } else if (names.empty()) {
        std::fprintf(stderr, "tgatool %s: no input files; see tgatool help %s\n",
                     chosen->get_name().c_str(), chosen->get_name().c_str());
        return kExitUsage;
    }
    size_t fromStandardInput = isStandardStream(filesFrom);
    for (const std::string& input : inputs) fromStandardInput += isStandardStream(input);
    if (fromStandardInput > 1) {
        std::fprintf(stderr, "tgatool %s: standard input (-) can be read only once\n",
                     chosen->get_name().c_str());
        return kExitUsage;
    }
    std::string refused;
    if (fromStandardInput > isStandardStream(filesFrom) && !standardInputReadable(refused)) {
        std::fprintf(stderr, "tgatool: %s\n", refused.c_str());
        return kExitUsage;
    }

#ifndef _WIN32
    // dlopen searches the library path for a name without a slash; --filter
    // names a file, so a bare name is one in the current folder.
    if (!o.filterPath.empty() && o.filterPath.find('/') == std::string::npos)
        o.filterPath = "./" + o.filterPath;
#endif
    Filter filter = nullptr;
    std::string error;
    if (!o.filterPath.empty()) {
        tgaimage_error loaded;
        if (tgaimage_filter_load(o.filterPath.c_str(), &filter, &loaded) != TGAIMAGE_OK) {
            std::fprintf(stderr, "tgatool: %s\n", loaded.message);
            return kExitUsage;
        }
    }
    // The output folder is made last, once nothing can be refused.
    if (!folderToMake.empty() && !platform::makeFolders(folderToMake, error)) {
        std::fprintf(stderr, "tgatool: %s: cannot create the folder (%s)\n",
                     escapeBytes(folderToMake).c_str(), error.c_str());
        return kExitUsage;
    }

    // Standard input as an input: kept in a temporary file, since the filter
    // opens files by name.
    std::unique_ptr<StandardInputCopy> standardInput;
    auto fromStandardInputCopy = [&](std::string& name) {
        if (!isStandardStream(name)) return true;
        if (!standardInput) {
            standardInput = std::make_unique<StandardInputCopy>();
            std::string problem;
            if (!standardInput->make(problem)) {
                std::fprintf(stderr, "tgatool: %s\n", problem.c_str());
                return false;
            }
        }
        name = standardInput->path();
        return true;
    };
    if (form != nullptr) {
        for (Job& job : jobs)
            if (!fromStandardInputCopy(job.input)) return kExitFailed;
        if (chosen == decode) return runWriting(*form, filter, o, jobs, runDecode);
        if (chosen == encode) return runWriting(*form, filter, o, jobs, runEncode);
        return runWriting(*form, filter, o, jobs, runConvert);
    }
    o.files = names;
    for (std::string& name : o.files)
        if (!fromStandardInputCopy(name)) return kExitFailed;
    if (chosen == info) return runInfo(filter, o);
    return runVerify(filter, o);
}

}  // namespace
