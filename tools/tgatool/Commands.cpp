// What the commands share: option words, opening an input, the one TGA save
// and the run of a writing command's jobs.

#include "Commands.h"

#include <algorithm>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Batch.h"
#include "Messages.h"
#include "OutputFile.h"
#include "Platform.h"
#include "StandardStreams.h"

namespace {

// The message of a failed write: about the output when the output (or its
// folder, or the save) was the problem, about the input otherwise; an 8-bit
// refusal gets the option that gets around it.
std::string writeFailure(const Job& job, const tgaimage_error& error)
{
    switch (error.status) {
    case TGAIMAGE_ERR_ALPHA_NOT_HELD:
        return fileMessage(job.output,
                           std::string(error.message) + "; use --depth 32 or --alpha drop");
    case TGAIMAGE_ERR_TOO_MANY_COLORS:
        return fileMessage(job.output, std::string(error.message) + "; use --depth 24");
    case TGAIMAGE_ERR_CREATE:
    case TGAIMAGE_ERR_WRITE:
    case TGAIMAGE_ERR_SPOOL: return errorMessage(job.output, error);
    default:
        if (error.output_problem ||
            (error.filter_call != nullptr && std::string(error.filter_call) == "fltSave"))
            return errorMessage(job.output, error);
        return errorMessage(job.input, error);
    }
}

// What the output's depth could not hold of the picture's alpha.
void reportAlphaLoss(const Job& job, const tgaimage_write_result& result, Report& report)
{
    if (result.alpha_dropped)
        report.error(fileMessage(job.output,
                                 "24-bit output holds no alpha: transparent pixels are written "
                                 "opaque (use --depth 32 to keep them)"));
    if (result.alpha_to_one_bit)
        report.error(fileMessage(job.output,
                                 "16-bit output holds one bit of alpha: alpha below 128 is written "
                                 "transparent, the rest opaque (use --depth 32 to keep it whole)"));
}

// What to do about two inputs of one output name: inputs from two folders
// can keep them below -o's; names that differ in letter case only cannot.
std::string clashAdvice(const Job& job)
{
    const auto folder = [](const std::string& name) {
        return platform::fileSystemPath(name).parent_path().lexically_normal();
    };
    if (folder(job.input) != folder(job.clash))
        return "; --keep-folders keeps each input's folder below -o's";
    return "; names that differ only in letter case are one file on some systems";
}

}  // namespace

tgaimage_alpha alphaMode(const std::string& name)
{
    if (name == "keep") return TGAIMAGE_ALPHA_KEEP;
    if (name == "drop") return TGAIMAGE_ALPHA_DROP;
    return TGAIMAGE_ALPHA_AUTO;
}

uint16_t softwareVersion()
{
    unsigned major = 0, fraction = 0, digits = 0;
    const char* text = TGATOOL_VERSION;
    for (; *text >= '0' && *text <= '9'; ++text) major = major * 10 + unsigned(*text - '0');
    // The digits after the first dot are the fraction, not a count of hundredths.
    if (*text == '.')
        for (++text; *text >= '0' && *text <= '9' && digits < 2; ++text, ++digits)
            fraction = fraction * 10 + unsigned(*text - '0');
    if (digits == 1) fraction *= 10;
    return uint16_t(major * 100 + fraction);
}

Placed putInPlace(OutputFile& file, const Job& job, const Settings& settings, Report& report)
{
    std::string problem;
    // In place the target is the input itself, which always exists and is
    // no one else's output: --no-clobber has nothing there to leave alone.
    switch (file.commit(settings.noClobber && !job.inPlace, problem)) {
    case OutputFile::Outcome::Written: return Placed::Yes;
    case OutputFile::Outcome::Skipped:
        report.skipped();
        report.done(fileMessage(job.output,
                                "left alone: it appeared while it was being written "
                                "(--no-clobber)"));
        return Placed::LeftAlone;
    case OutputFile::Outcome::Failed: break;
    }
    report.error(fileMessage(job.output, problem));
    return Placed::No;
}

std::string doneLine(const Settings& settings, const Job& job, const std::string& what)
{
    return std::string(settings.verb) + " " + escapeName(shownName(job.input)) + " to " +
           escapeName(shownName(job.output)) + (what.empty() ? "" : " (" + what + ")");
}

std::string baseName(const std::string& path)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string spoolFolderFor(const std::string& path)
{
    if (path == "-") return platform::temporaryFolder();
    size_t slash = path.find_last_of(platform::kPathSeparators);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

tgaimage::File openTga(Filter filter, const std::string& path, std::string& message)
{
    tgaimage_open_options options;
    tgaimage_open_options_init(&options);
    options.filter = filter;
    tgaimage_file* file = nullptr;
    tgaimage_error error;
    if (tgaimage_open_path(path.c_str(), &options, &file, &error) != TGAIMAGE_OK) {
        message = errorMessage(path, error);
        return nullptr;
    }
    return tgaimage::File(file);
}

tgaimage::File openInput(Filter filter, const std::string& input, Report& report)
{
    std::string message;
    tgaimage::File file = openTga(filter, input, message);
    if (!file) report.error(message);
    return file;
}

bool saveTga(const Job& job, const Settings& settings, Report& report, const TgaWrite& write)
{
    // The output first: a place that cannot take it is said before any work.
    auto file = std::make_shared<OutputFile>();
    std::string problem;
    if (!file->open(job.output, OutputFile::Access::Named, problem)) {
        report.error(fileMessage(job.output, problem));
        return false;
    }
    const std::string spoolFolder =
        spoolFolderFor(file->target().isStandardOutput() ? "-" : file->target().path);
    tgaimage_write_result result{};
    tgaimage_error error{};
    if (write(file->path().c_str(), spoolFolder.c_str(), &result, &error) != TGAIMAGE_OK) {
        report.error(writeFailure(job, error));
        return false;
    }
    reportAlphaLoss(job, result, report);
    if (result.not_kept[0] != 0)
        report.error(fileMessage(job.output, "not kept from " + escapeName(shownName(job.input)) +
                                                 ": " + result.not_kept));
    const std::string done = doneLine(settings, job,
                                      std::to_string(result.depth) + "-bit, " +
                                          (result.run_length ? "run-length" : "uncompressed"));
    return report.finishLater([file, &job, &settings, &report, done] {
        const Placed placed = putInPlace(*file, job, settings, report);
        if (placed != Placed::Yes) return placed == Placed::LeftAlone;
        report.done(done);
        return true;
    });
}

int runWriting(const WriteForm& form, JobCommand command, Filter filter,
               const std::vector<Job>& jobs, Settings settings)
{
    // Files written side by side share the cores: each PNG writer gets its
    // part of them, so that a batch neither oversubscribes the machine nor
    // holds a core's worth of strips per file (the writers' strips share one
    // budget of fixed size, which keeps a decode within 64 MiB on any machine).
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t sideBySide = std::clamp<size_t>(settings.jobs != 0 ? settings.jobs : cores, 1,
                                                 std::max<size_t>(jobs.size(), 1));
    settings.pngThreads = std::max(1u, unsigned(cores / sideBySide));
    settings.verb = form.verb;
    Batch batch(jobs.size(), settings.jobs, settings.talk, form.verb);
    const size_t failed = batch.run(
        [&](size_t i) {
            const Job& job = jobs[i];
            if (job.skip) {
                batch.skipped();
                return true;
            }
            if (!job.clash.empty()) {
                batch.error(fileMessage(
                    job.input, "skipped: " + escapeName(job.output) + " is the output of " +
                                   escapeName(job.clash) + " too" + clashAdvice(job)));
                return false;
            }
            return command(filter, job, settings, batch);
        },
        [&](size_t i) { return jobs[i].input; });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
