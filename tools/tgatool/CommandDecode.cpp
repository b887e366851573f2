// tgatool decode: TGA to PNG (or PAM, PPM) through the library, row by row:
// the output takes its top row first, which the library gives whatever the
// file's order (a file stored bottom first is read in strips back to front,
// or through a spool beside the output when it is run-length).

#include <memory>
#include <string>
#include <vector>

#include "Commands.h"
#include "Messages.h"
#include "NetpbmWriter.h"
#include "OutputFile.h"
#include "PngStream.h"
#include "StandardStreams.h"

namespace {

// The picture being written: PNG, or Netpbm.
class PictureOut {
public:
    bool begin(int fd, ImageFormat format, const PngLayout& layout, const Settings& settings,
               std::string& problem)
    {
        png_ = format == ImageFormat::Png;
        rowBytes_ = layout.rowBytes();
        if (png_) return png.begin(fd, layout, {settings.level, settings.pngThreads}, problem);
        const auto kind =
            format == ImageFormat::Pam ? NetpbmWriter::Kind::Pam : NetpbmWriter::Kind::Ppm;
        return netpbm.begin(fd, kind, layout.width, layout.height, layout.channels, problem);
    }
    bool row(const uint8_t* bytes, std::string& problem)
    {
        return png_ ? png.writeRows(bytes, 1, problem) : netpbm.writeRow(bytes, problem);
    }
    bool finish(std::string& problem)
    {
        return png_ ? png.finish(problem) : netpbm.finish(problem);
    }
    size_t rowBytes() const { return rowBytes_; }
    bool alphaDropped() const { return !png_ && netpbm.alphaDropped(); }

private:
    bool png_ = true;
    size_t rowBytes_ = 0;
    PngRowWriter png;
    NetpbmWriter netpbm;
};

// Damage that --partial writes around: the file's own, not an output's.
bool rowsMissing(const tgaimage_error& error)
{
    return !error.output_problem &&
           (error.status == TGAIMAGE_ERR_TRUNCATED || error.status == TGAIMAGE_ERR_DAMAGED);
}

}  // namespace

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
        report.error(fileMessage(job.output, "the image has no pixels (" +
                                                 std::to_string(format.width) + "x" +
                                                 std::to_string(format.rows) + "); " +
                                                 formatName(job.written) + " cannot hold it"));
        return false;
    }
    PngLayout layout;
    layout.width = format.width;
    layout.height = format.rows;
    layout.channels = int(format.channels);
    auto placing = std::make_shared<OutputFile>();
    OutputFile& out = *placing;
    PictureOut picture;
    std::string problem;
    if (!out.open(job.output, OutputFile::Access::Stream, problem) ||
        !picture.begin(out.fd(), job.written, layout, settings, problem)) {
        report.error(fileMessage(job.output, problem));
        return false;
    }
    const std::string spoolFolder =
        spoolFolderFor(out.target().isStandardOutput() ? "-" : out.target().path);
    options.spool_folder = spoolFolder.c_str();
    // Rows come top first; a damaged file read back to front gives its whole
    // rows with a gap above them, which --partial fills with transparent (or
    // black) rows, as it does the rows missing at the end.
    const std::vector<uint8_t> empty(picture.rowBytes() + 1, 0);
    uint32_t next = 0;
    bool written = true;
    auto fillTo = [&](uint32_t y) {
        for (; written && next < y; ++next) written = picture.row(empty.data(), problem);
        return written;
    };
    const tgaimage_status read = tgaimage::readRows(
        file.get(), options,
        [&](const uint8_t* row, uint32_t y) {
            if (settings.partial && !fillTo(y)) return false;
            report.rows(y + 1, format.rows);
            written = picture.row(row, problem);
            ++next;
            return written;
        },
        &error);
    const bool partial = read != TGAIMAGE_OK && written && settings.partial && rowsMissing(error);
    if (read != TGAIMAGE_OK && written && !partial) {
        report.error(errorMessage(error.output_problem ? job.output : job.input, error));
        return false;
    }
    // A picture of no whole row holds nothing of the file: not written, so
    // that a header claiming a vast picture makes no vast empty one.
    if (partial && error.rows_delivered == 0) {
        report.error(errorMessage(job.input, error) + "; no row decodes whole, so " +
                     escapeName(shownName(job.output)) + " is not written");
        return false;
    }
    const uint32_t whole = partial ? error.rows_delivered : format.rows;
    if (!fillTo(format.rows) || !picture.finish(problem)) {
        report.error(fileMessage(job.output, problem));
        return false;
    }
    const bool alphaDropped = picture.alphaDropped();
    std::string damage;
    if (partial) {
        // Written, but the file was damaged: said, and the job counts as failed.
        const uint32_t missing = format.rows - whole;
        damage = errorMessage(job.input, error) + "; " + escapeName(shownName(job.output)) +
                 " holds the " + std::to_string(whole) +
                 (whole == 1 ? " whole row and " : " whole rows and ") + std::to_string(missing) +
                 " " + (format.alpha ? "transparent" : "black") +
                 (missing == 1 ? " one" : " ones") + " in place of the missing";
    }
    return report.finishLater([placing, &job, &settings, &report, alphaDropped, damage] {
        const Placed placed = putInPlace(*placing, job, settings, report);
        if (placed != Placed::Yes) return placed == Placed::LeftAlone;
        if (alphaDropped)
            report.error(fileMessage(job.output,
                                     "PPM holds no alpha: transparent pixels are written opaque "
                                     "(a .pam output keeps them)"));
        if (!damage.empty()) {
            report.error(damage);
            return false;
        }
        report.done(doneLine(settings, job));
        return true;
    });
}
