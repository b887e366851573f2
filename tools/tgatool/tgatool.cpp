// tgatool: the reference host of the TGA filter, on libtgaimage. This file
// is the command line: it turns the words given into settings and the names
// into jobs of input and output, refuses what would lose data before
// anything is written, and runs the commands (Command*.cpp) over them.
//
//   tgatool info FILE...                   describe files
//   tgatool decode IN.tga [OUT.png]        TGA to PNG
//   tgatool encode IN.png OUT.tga          PNG to TGA
//   tgatool convert IN.tga OUT.tga         TGA to TGA
//   tgatool verify FILE...                 load each file whole, report the damaged
//   tgatool decode|encode|convert FILE... -o DIR    many files into one folder
//
// Exit status: 0 all files done, 1 some file failed, 2 usage error (nothing
// was written).

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Jobs.h"
#include "Messages.h"
#include "Platform.h"
#include "StandardStreams.h"
#include "TemporaryFiles.h"

namespace {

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

// What the command line gave, word for word, and the commands it knows.
struct Words {
    Settings settings;
    std::string filterPath;
    std::string filesFrom;
    std::string outDir;
    std::string alpha = "auto";
    bool rle = false, raw = false;
    bool force = false, keepFolders = false, inPlace = false;
    bool debug = false;
    bool nulSeparated = false;
    std::string format = "png";
    std::vector<std::string> fieldSettings;
    std::string base;
    std::vector<std::string> files;
    std::string topic;  // of help
    CLI::App *info = nullptr, *decode = nullptr, *encode = nullptr, *convert = nullptr,
             *verify = nullptr, *compare = nullptr, *help = nullptr;

    std::vector<CLI::App*> commands() const
    {
        return {info, decode, encode, convert, verify, compare};
    }
};

// The tool's options, commands and their help, whose text is also the man
// page and the completion's source.
void describeCommandLine(CLI::App& app, Words& w)
{
    // A name that starts with / is a file, on Windows too (CLI11 would take
    // it for an option there); every command inherits this.
    app.allow_windows_style_options(false);
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.set_version_flag("-V,--version", std::string("tgatool ") + TGATOOL_VERSION);
    app.add_flag("--debug", w.debug,
                 "name the filter call and status behind every message about a file");
    app.add_option("--filter", w.filterPath,
                   "the filter library to load (default: the one installed with the tool)")
        ->type_name("PATH");
    app.footer(kMainExamples);

    auto addJobs = [&](CLI::App* command) {
        command->add_option("-j,--jobs", w.settings.jobs,
                            "parallel workers (default: one per core)");
        command->add_flag("-q,--quiet", w.settings.talk.quiet,
                          "no progress line and no summary, even on a terminal");
        command->add_flag("-v,--verbose", w.settings.talk.verbose,
                          "the summary and a line for each file done, anywhere (without -v both "
                          "show on a terminal only)");
        command
            ->add_option("--files-from", w.filesFrom,
                         "read more file names from FILE, one a line (- for standard input)")
            ->type_name("FILE");
        command->add_flag("-0,--null", w.nulSeparated,
                          "the names of --files-from end in a zero byte (find -print0)");
    };
    auto addOutputs = [&](CLI::App* command, const char* what) {
        command
            ->add_option(
                "-o,--output-dir", w.outDir,
                std::string(
                    "write every output into DIR (made with its parents), named after its input;"
                    " with one input, a name ending in .") +
                    what + " is the output itself")
            ->type_name("DIR");
        command->add_flag("-n,--no-clobber", w.settings.noClobber,
                          "leave existing outputs alone (counted as skipped)");
        command->add_flag("--keep-folders", w.keepFolders,
                          "with -o DIR: put each output in its input's folder below DIR");
        command
            ->add_option("--base", w.base,
                         "the folder whose tree --keep-folders keeps (default: the current one)")
            ->type_name("DIR");
    };
    auto addAlpha = [&](CLI::App* command) {
        command
            ->add_option(
                "--alpha", w.alpha,
                "auto: alpha as the file declares it; keep: alpha bits are alpha; drop: opaque")
            ->check(CLI::IsMember({"auto", "keep", "drop"}));
    };
    auto addFields = [&](CLI::App* command) {
        // One KEY=VALUE a --set: a list option would take the file names after it too.
        command->add_option("--set", w.fieldSettings, kFieldsHelp)
            ->type_name("KEY=VALUE")
            ->allow_extra_args(false);
    };
    auto addDepth = [&](CLI::App* command) {
        command
            ->add_option("--depth", w.settings.depth, "bits per pixel of the TGA: 8, 16, 24 or 32")
            ->check(CLI::IsMember({8, 16, 24, 32}));
    };

    w.info = app.add_subcommand("info", "describe TGA files");
    w.info->add_option("files", w.files, "TGA files (- for standard input)");
    w.info->add_flag("--json", w.settings.json, "print a JSON array, one object per file");
    w.info->add_flag("--stats", w.settings.stats,
                     "read the pixels: whether alpha is used, the number of colors (up to 65536), "
                     "a hash of the pixels");
    addAlpha(w.info);
    addJobs(w.info);
    w.info->footer(
        "Examples:\n"
        "  tgatool info photo.tga\n"
        "  tgatool info --json *.tga > facts.json\n"
        "  curl -s URL | tgatool info -");

    w.decode = app.add_subcommand(
        "decode", "TGA to PNG: decode IN.tga [OUT.png], or decode FILE... [-o DIR]");
    w.decode->add_option("files", w.files,
                         "IN.tga OUT.png; or TGA files, each written as a PNG beside it or in -o "
                         "DIR; - is standard input "
                         "or output");
    addOutputs(w.decode, "png");
    w.decode
        ->add_option("--format", w.format,
                     "what the outputs hold: png, pam or ppm (default: png, or what an output's "
                     "name says)")
        ->check(CLI::IsMember({"png", "pam", "ppm"}));
    w.decode->add_flag("--partial", w.settings.partial,
                       "of a damaged file, write the rows that decode whole (the rest transparent, "
                       "or black); the file still counts as failed");
    w.decode
        ->add_option("--level", w.settings.level,
                     "PNG compression: 0 stores, 1 fastest, 9 smallest (default 6)")
        ->check(CLI::Range(0, 9));
    addAlpha(w.decode);
    addJobs(w.decode);
    w.decode->footer(
        "Examples:\n"
        "  tgatool decode photo.tga                 writes photo.png\n"
        "  tgatool decode photo.tga -o small.png\n"
        "  tgatool decode *.tga -o png/             one PNG per file in png/\n"
        "  tgatool decode - - < photo.tga | viewer -");

    w.encode = app.add_subcommand("encode",
                                  "PNG to TGA: encode IN.png OUT.tga, or encode FILE... [-o DIR]");
    w.encode->add_option(
        "files", w.files,
        "IN.png OUT.tga; or PNG files, each written as a TGA beside it or in -o DIR; - is standard "
        "input or output");
    addDepth(w.encode);
    addFields(w.encode);
    w.encode->add_flag("--rle", w.rle, "run-length encode");
    addAlpha(w.encode);
    addOutputs(w.encode, "tga");
    addJobs(w.encode);
    w.encode->footer(
        "Examples:\n"
        "  tgatool encode photo.png photo.tga --rle\n"
        "  tgatool encode *.png -o tga/ --depth 16\n"
        "  render | tgatool encode - - > frame.tga");

    w.convert = app.add_subcommand("convert",
                                   "TGA to TGA: convert IN.tga OUT.tga, or convert FILE... -o DIR");
    w.convert->add_option(
        "files", w.files,
        "IN.tga OUT.tga; or TGA files with -o DIR; - is standard input or output");
    addDepth(w.convert);
    addFields(w.convert);
    CLI::Option* rle = w.convert->add_flag("--rle", w.rle, "run-length encode");
    w.convert->add_flag("--raw", w.raw, "write uncompressed")->excludes(rle);
    w.convert->add_flag("--force", w.force,
                        "convert IN OUT may replace OUT when it is an existing TGA file");
    w.convert->add_flag("--in-place", w.inPlace,
                        "rewrite each input where it is (atomically, flushed to disk)");
    addAlpha(w.convert);
    addOutputs(w.convert, "tga");
    addJobs(w.convert);
    w.convert->footer(
        "Examples:\n"
        "  tgatool convert in.tga out.tga --raw\n"
        "  tgatool convert *.tga -o rle/ --rle -n\n"
        "  tgatool convert --in-place --rle *.tga\n"
        "  find art -name '*.tga' | tgatool convert --files-from - -o rle --keep-folders");

    w.verify =
        app.add_subcommand("verify", "load TGA files whole and report the damaged or refused");
    w.verify->add_option("files", w.files, "TGA files (- for standard input)");
    addJobs(w.verify);
    w.verify->footer(
        "Examples:\n"
        "  tgatool verify *.tga\n"
        "  find . -name '*.tga' | tgatool verify -q --files-from -");

    w.compare = app.add_subcommand(
        "compare", "whether two pictures (TGA or PNG) hold the same pixels: compare A B");
    w.compare->add_option("files", w.files, "two pictures, TGA or PNG");
    addAlpha(w.compare);
    w.compare->add_flag("-v,--verbose", w.settings.talk.verbose, "say so when they are the same");
    w.compare->footer(
        "Exit status: 0 the same pixels, 1 they differ (the count and the first are said on\n"
        "standard output), 2 a picture cannot be read.\n"
        "Examples:\n"
        "  tgatool compare photo.tga photo.png\n"
        "  tgatool compare --alpha drop a.tga b.tga");

    w.help = app.add_subcommand("help", "the help of tgatool, or of one command: help [COMMAND]");
    w.help->add_option("command", w.topic, "info, decode, encode, convert, verify or compare");
}

// A parse that failed: --help and --version end here too.
int reportParseError(CLI::App& app, const Words& w, const CLI::ParseError& e)
{
    if (e.get_exit_code() == 0)
        return app.exit(e) == 0 ? kExitDone : kExitUsage;  // --help, --version
    // The message names the tool and the command the words were for.
    std::string where = "tgatool";
    for (CLI::App* command : {w.info, w.decode, w.encode, w.convert, w.verify, w.compare, w.help})
        if (command->parsed()) where += " " + command->get_name();
    const std::vector<std::string> extras = app.remaining();
    if (where == "tgatool" && dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr &&
        !extras.empty() && extras[0].rfind('-', 0) != 0)
        std::fprintf(stderr,
                     "tgatool: no command %s; the commands are info, decode, encode, convert, "
                     "verify and compare\n",
                     escapeName(extras[0]).c_str());
    else
        std::fprintf(stderr, "%s: %s; see %s --help\n", where.c_str(), escapeName(e.what()).c_str(),
                     where.c_str());
    return kExitUsage;
}

// tgatool help [COMMAND]: the same text as --help.
int showHelp(CLI::App& app, const Words& w)
{
    // The same text as --help; help() itself would describe "help".
    if (w.topic.empty()) {
        std::printf("%s", app.get_formatter()
                              ->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                              .c_str());
        return kExitDone;
    }
    for (CLI::App* command : {w.info, w.decode, w.encode, w.convert, w.verify, w.compare}) {
        if (command->get_name() == w.topic) {
            std::printf("%s", command->get_formatter()
                                  ->make_help(command, app.get_name() + " " + w.topic,
                                              CLI::AppFormatMode::Normal)
                                  .c_str());
            return kExitDone;
        }
    }
    std::fprintf(
        stderr,
        "tgatool: no command %s; the commands are info, decode, encode, convert, verify and "
        "compare\n",
        w.topic.c_str());
    return kExitUsage;
}

// The names to work on: those given, then those of --files-from; an empty
// one is refused, since it is `"$FILE"` with FILE unset.
bool gatherNames(const Words& w, const CLI::App& chosen, std::vector<std::string>& names)
{
    names = w.files;
    for (const std::string& name : names) {
        if (name.empty()) {
            std::fprintf(stderr, "tgatool %s: an empty file name; see tgatool help %s\n",
                         chosen.get_name().c_str(), chosen.get_name().c_str());
            return false;
        }
    }
    std::string problem;
    if (!w.filesFrom.empty() && !readNameList(w.filesFrom, names, problem, w.nulSeparated)) {
        std::fprintf(stderr, "tgatool: %s\n", problem.c_str());
        return false;
    }
    return true;
}

// Standard input may be read once, and only when something is there to read.
bool checkStandardInput(const Words& w, const CLI::App& chosen,
                        const std::vector<std::string>& inputs)
{
    size_t reads = isStandardStream(w.filesFrom);
    for (const std::string& input : inputs) reads += isStandardStream(input);
    if (reads > 1) {
        std::fprintf(stderr, "tgatool %s: standard input (-) can be read only once\n",
                     chosen.get_name().c_str());
        return false;
    }
    std::string refused;
    if (reads > isStandardStream(w.filesFrom) && !standardInputReadable(refused)) {
        std::fprintf(stderr, "tgatool: %s\n", refused.c_str());
        return false;
    }
    return true;
}

// --filter's library, or null for the library's own.
bool loadFilter(std::string path, Filter& filter)
{
    filter = nullptr;
    if (path.empty()) return true;
#ifndef _WIN32
    // dlopen searches the library path for a name without a slash; --filter
    // names a file, so a bare name is one in the current folder.
    if (path.find('/') == std::string::npos) path = "./" + path;
#endif
    tgaimage_error error;
    if (tgaimage_filter_load(path.c_str(), &filter, &error) == TGAIMAGE_OK) return true;
    std::fprintf(stderr, "tgatool: %s\n", error.message);
    return false;
}

// Standard input as an input: kept in a temporary file, since the library
// opens files by name and may read them more than once.
class StandardInput {
public:
    bool stand(std::string& name)
    {
        if (!isStandardStream(name)) return true;
        std::string problem;
        if (!copy_) {
            copy_ = std::make_unique<StandardInputCopy>();
            if (!copy_->make(problem)) {
                std::fprintf(stderr, "tgatool: %s\n", problem.c_str());
                return false;
            }
        }
        name = copy_->path();
        return true;
    }

private:
    std::unique_ptr<StandardInputCopy> copy_;
};

// A writing command: names to jobs, checked once; the -o folder made last,
// once nothing can be refused.
int runWritingCommand(const Words& w, const CLI::App& chosen, const std::vector<std::string>& names)
{
    const bool isDecode = &chosen == w.decode, isEncode = &chosen == w.encode;
    const WriteForm& form = isDecode ? kDecodeForm : isEncode ? kEncodeForm : kConvertForm;
    const JobCommand command = isDecode ? decodeJob : isEncode ? encodeJob : convertJob;
    std::vector<Job> jobs;
    std::vector<std::string> foldersToMake;
    std::string problem;
    PlanOptions plan;
    plan.outputDir = w.outDir;
    plan.fromList = !w.filesFrom.empty();
    plan.force = w.force;
    plan.noClobber = w.settings.noClobber;
    plan.keepFolders = w.keepFolders;
    if (!w.base.empty()) plan.base = w.base;
    plan.inPlace = w.inPlace;
    plan.picture = w.format == "pam"   ? ImageFormat::Pam
                   : w.format == "ppm" ? ImageFormat::Ppm
                                       : ImageFormat::Png;
    if (!planJobs(form, names, plan, jobs, foldersToMake, problem)) {
        std::fprintf(stderr, "tgatool %s\n", problem.c_str());
        return kExitUsage;
    }
    if (!checkJobs(form, jobs, w.settings.noClobber)) return kExitUsage;
    std::vector<std::string> inputs;
    for (const Job& job : jobs) inputs.push_back(job.input);
    Filter filter = nullptr;
    if (!checkStandardInput(w, chosen, inputs) || !loadFilter(w.filterPath, filter))
        return kExitUsage;
    for (const std::string& folder : foldersToMake) {
        if (!platform::makeFolders(folder, problem)) {
            std::fprintf(stderr, "tgatool: %s: cannot create the folder (%s)\n",
                         escapeName(folder).c_str(), problem.c_str());
            return kExitUsage;
        }
    }
    StandardInput standardInput;
    for (Job& job : jobs)
        if (!standardInput.stand(job.input)) return kExitFailed;
    return runWriting(form, command, filter, jobs, w.settings);
}

// info and verify: names, not jobs.
int runReadingCommand(const Words& w, const CLI::App& chosen, std::vector<std::string> names)
{
    if (names.empty()) {
        std::fprintf(stderr, "tgatool %s: no input files; see tgatool help %s\n",
                     chosen.get_name().c_str(), chosen.get_name().c_str());
        return kExitUsage;
    }
    Filter filter = nullptr;
    if (!checkStandardInput(w, chosen, names) || !loadFilter(w.filterPath, filter))
        return kExitUsage;
    StandardInput standardInput;
    for (std::string& name : names)
        if (!standardInput.stand(name)) return kExitFailed;
    if (&chosen == w.compare) return runCompare(filter, names, w.settings);
    return &chosen == w.info ? runInfo(filter, names, w.settings)
                             : runVerify(filter, names, w.settings);
}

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

int run(int argc, char** argv)
{
    holdClosedStandardStreams();
    platform::prepareStandardStreams();
    platform::Arguments arguments(argc, argv);
    installTemporaryCleanup();
    CLI::App app{"tgatool: look at, convert and check TGA files through the TGA filter"};
    Words w;
    describeCommandLine(app, w);
    try {
        app.parse(arguments.count(), arguments.values());
    } catch (const CLI::ParseError& e) {
        return reportParseError(app, w, e);
    }
    if (w.help->parsed()) return showHelp(app, w);
    CLI::App* chosen = nullptr;
    for (CLI::App* command : w.commands())
        if (command->parsed()) chosen = command;
    if (chosen == nullptr) {
        std::fprintf(stderr, "%s", app.help().c_str());
        return kExitUsage;
    }
    // `-o "$DIR"` with DIR unset must not fall back to the forms without -o:
    // `convert a.tga b.tga` would replace b.tga.
    const CLI::Option* outputDir = chosen->get_option_no_throw("--output-dir");
    if (outputDir != nullptr && outputDir->count() > 0 && w.outDir.empty()) {
        std::fprintf(stderr, "tgatool %s: -o was given an empty name; see tgatool help %s\n",
                     chosen->get_name().c_str(), chosen->get_name().c_str());
        return kExitUsage;
    }
    showFilterVerdicts(w.debug);
    w.settings.alpha = alphaMode(w.alpha);
    w.settings.compression = w.rle   ? Compression::RunLength
                             : w.raw ? Compression::Raw
                                     : Compression::AsInput;
    std::string problem;
    if (!readFields(w.fieldSettings, w.settings.fields, problem)) {
        std::fprintf(stderr, "tgatool %s: %s\n", chosen->get_name().c_str(), problem.c_str());
        return kExitUsage;
    }
    std::vector<std::string> names;
    if (!gatherNames(w, *chosen, names)) return kExitUsage;
    if (chosen == w.info || chosen == w.verify || chosen == w.compare)
        return runReadingCommand(w, *chosen, names);
    return runWritingCommand(w, *chosen, names);
}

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
