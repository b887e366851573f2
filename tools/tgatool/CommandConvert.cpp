// tgatool convert: TGA to TGA through the library's convert, which carries
// the TGA 2.0 fields over and moves rows that need no change as stored.

#include <cstdio>
#include <string>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "OutputFile.h"

int runConvert(Filter filter, const Options& o)
{
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    if (!checkOutputs({input}, {output})) return kExitUsage;
    const tgaimage::File file = openInput(filter, input);
    if (!file) return kExitFailed;
    tgaimage_convert_options options;
    tgaimage_convert_options_init(&options);
    options.depth = o.depth;
    options.run_length = o.rle ? 1 : o.raw ? 0 : -1;
    options.alpha = alphaMode(o.alpha);
    options.software = "tgatool";
    options.software_version = softwareVersion();
    const std::string spoolFolder = spoolFolderFor(output);
    options.spool_folder = spoolFolder.c_str();
    tgaimage_write_result result{};
    tgaimage_error error{};
    std::string problem;
    const bool written = writeAtomically(
        output,
        [&](const std::string& temporary, std::string& why) {
            if (tgaimage_convert_to_path(file.get(), temporary.c_str(), &options, &result,
                                         &error) == TGAIMAGE_OK)
                return true;
            why = error.message;
            return false;
        },
        problem);
    if (!written) {
        reportLine(error.status != TGAIMAGE_OK ? writeFailure(input, output, error)
                                               : fileMessage(output, problem));
        return kExitFailed;
    }
    if (result.alpha_dropped)
        reportLine(fileMessage(output,
                               "24-bit output holds no alpha: the input's alpha is "
                               "dropped (use --depth 32 to keep it)"));
    reportNotKept(input, output, result.not_kept);
    if (!o.quiet)
        std::fprintf(
            stderr, "converted %s to %s (%d-bit, %s)\n", escapeBytes(shownName(input)).c_str(),
            escapeBytes(shownName(output)).c_str(), result.depth,
            o.rle || (!o.raw && tgaimage_get_facts(file.get())->run_length) ? "run-length"
                                                                            : "uncompressed");
    return kExitDone;
}
