// tgatool decode: TGA to PNG through the library, row by row: the PNG takes
// its top row first, which the library gives whatever the file's order (a
// file stored bottom first is read in strips back to front, or through a
// spool beside the output when it is run-length).

#include <string>

#include "Commands.h"
#include "Messages.h"
#include "OutputFile.h"
#include "PngStream.h"
#include "StandardStreams.h"

bool decodeJob(Filter filter, const Job& job, const Settings& settings, Report& report)
{
    const tgaimage::File file = openInput(filter, job.input, report);
    if (!file) return false;
    tgaimage_error error;
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.alpha = settings.alpha;
    tgaimage_row_format format;
    if (tgaimage_get_facts(file.get())->decodable != TGAIMAGE_OK ||
        tgaimage_get_row_format(file.get(), &options, &format, &error) != TGAIMAGE_OK) {
        tgaimage_check(file.get(), &error);
        report.error(errorMessage(job.input, error));
        return false;
    }
    if (format.width == 0 || format.rows == 0) {
        // The file is judged first, as for any other picture.
        if (tgaimage_check(file.get(), &error) != TGAIMAGE_OK) {
            report.error(errorMessage(job.input, error));
            return false;
        }
        report.error(fileMessage(job.output,
                                 "the image has no pixels (" + std::to_string(format.width) + "x" +
                                     std::to_string(format.rows) + "); PNG cannot hold it"));
        return false;
    }
    PngLayout layout;
    layout.width = format.width;
    layout.height = format.rows;
    layout.channels = int(format.channels);
    OutputFile out;
    PngRowWriter writer;
    std::string problem;
    if (!out.open(job.output, OutputFile::Access::Stream, problem) ||
        !writer.begin(out.fd(), layout, PngWriteOptions{settings.level, settings.pngThreads},
                      problem)) {
        report.error(fileMessage(job.output, problem));
        return false;
    }
    const std::string spoolFolder =
        spoolFolderFor(out.target().isStandardOutput() ? "-" : out.target().path);
    options.spool_folder = spoolFolder.c_str();
    bool written = true;
    uint32_t rows = 0;
    const tgaimage_status read = tgaimage::readRows(
        file.get(), options,
        [&](const uint8_t* row, uint32_t) {
            report.rows(++rows, format.rows);
            return written = writer.writeRows(row, 1, problem);
        },
        &error);
    if (read != TGAIMAGE_OK && written) {
        report.error(errorMessage(error.output_problem ? job.output : job.input, error));
        return false;
    }
    if (!written || !writer.finish(problem)) {
        report.error(fileMessage(job.output, problem));
        return false;
    }
    const Placed placed = putInPlace(out, job, settings, report);
    if (placed != Placed::Yes) return placed == Placed::LeftAlone;
    report.done(doneLine(settings, job));
    return true;
}
