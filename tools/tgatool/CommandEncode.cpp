// tgatool encode: PNG to TGA through the library. The PNG gives its rows
// top first, and so does the library's writer take them (it keeps them in a
// spool beside the output, since the save takes the bottom row first).

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Commands.h"
#include "Messages.h"
#include "Platform.h"
#include "PngStream.h"

namespace {

// The PNG file, open for reading, closed at the end.
class InputFile {
public:
    explicit InputFile(const std::string& path) : fd_(platform::openDescriptor(path, O_RDONLY)) {}
    ~InputFile()
    {
        if (fd_ >= 0) platform::closeDescriptor(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

tgaimage_layout writtenLayout(const PngLayout& layout)
{
    if (layout.indexed) return TGAIMAGE_LAYOUT_INDEXED8;
    switch (layout.channels) {
    case 1: return TGAIMAGE_LAYOUT_GRAY8;
    case 2: return TGAIMAGE_LAYOUT_GRAY_ALPHA8;
    case 3: return TGAIMAGE_LAYOUT_RGB8;
    default: return TGAIMAGE_LAYOUT_RGBA8;
    }
}

}  // namespace

bool encodeJob(Filter filter, const Job& job, const Settings& settings, Report& report)
{
    InputFile png(job.input);
    if (png.fd() < 0) {
        report.error(
            fileMessage(job.input, std::string("cannot be read (") + std::strerror(errno) + ")"));
        return false;
    }
    PngRowReader reader;
    std::string problem;
    // A TGA header holds 16 bits of each size: a larger PNG is refused at
    // its header, before the reader starts its thread or spools the passes
    // of an interlaced file.
    const PngLimits tgaSize{65535, 65535};
    if (!reader.begin(png.fd(), problem, tgaSize)) {
        report.error(fileMessage(job.input, problem));
        return false;
    }
    const PngLayout layout = reader.layout();
    tgaimage_write_options options;
    tgaimage_write_options_init(&options);
    options.filter = filter;
    options.width = layout.width;
    options.height = layout.height;
    options.layout = writtenLayout(layout);
    // Entries of R, G, B, A bytes each, as the library takes them.
    static_assert(sizeof(layout.palette[0]) == 4);
    options.palette = layout.palette.empty()
                          ? nullptr
                          : reinterpret_cast<const uint8_t(*)[4]>(layout.palette.data());
    options.palette_entries = uint32_t(layout.palette.size());
    options.depth = settings.depth;
    options.run_length = settings.compression == Compression::RunLength;
    options.alpha = settings.alpha;
    options.software = kSoftwareName;
    options.software_version = softwareVersion();
    // --set's fields; the software named the tool's unless --set names one.
    options.extension = &settings.fields.area;
    return saveTga(
        job, settings, report,
        [&](const char* path, const char* spoolFolder, tgaimage_write_result* result,
            tgaimage_error* error) {
            options.spool_folder = spoolFolder;
            tgaimage_writer* opened = nullptr;
            tgaimage_status status = tgaimage_writer_open_path(path, &options, &opened, error);
            const tgaimage::Writer writer(opened);
            std::vector<uint8_t> row(layout.rowBytes() + 1);
            for (uint32_t y = 0; status == TGAIMAGE_OK && y < layout.height; ++y) {
                if (!reader.readRows(row.data(), 1, problem)) {
                    // The PNG's own problem, said of the input in the reader's words.
                    *error = tgaimage_error{};
                    error->status = TGAIMAGE_ERR_STOPPED;
                    std::snprintf(error->message, sizeof error->message, "%s", problem.c_str());
                    return error->status;
                }
                status =
                    tgaimage_writer_put_rows(writer.get(), row.data(), 1, layout.rowBytes(), error);
            }
            if (status != TGAIMAGE_OK) return status;
            return tgaimage_writer_finish(writer.get(), result, error);
        });
}
