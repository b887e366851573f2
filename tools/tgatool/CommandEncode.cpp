// tgatool encode: PNG to TGA through the library. The PNG gives its rows
// top first, and so does the library's writer take them (it keeps them in a
// spool beside the output, since the save takes the bottom row first).

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "OutputFile.h"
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

int runEncode(Filter filter, const Options& o)
{
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    if (!checkOutputs({input}, {output})) return kExitUsage;
    auto fail = [](const std::string& line) {
        reportLine(line);
        return kExitFailed;
    };

    std::string problem;
    InputFile png(input);
    if (png.fd() < 0)
        return fail(
            fileMessage(input, std::string("cannot be read (") + std::strerror(errno) + ")"));
    PngRowReader reader;
    // A TGA header holds 16 bits of each size: a larger PNG is refused at
    // its header, before the reader starts its thread or spools the passes
    // of an interlaced file.
    const PngLimits tgaSize{65535, 65535};
    if (!reader.begin(png.fd(), problem, tgaSize)) return fail(fileMessage(input, problem));
    const PngLayout layout = reader.layout();

    // The output first: a place that cannot take it is said before any work.
    OutputFile file;
    if (!file.open(output, OutputFile::Access::Named, problem))
        return fail(fileMessage(output, problem));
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
    options.depth = o.depth;
    options.run_length = o.rle;
    options.alpha = alphaMode(o.alpha);
    options.software = "tgatool";
    options.software_version = softwareVersion();
    const std::string spoolFolder =
        spoolFolderFor(file.target().isStandardOutput() ? "-" : file.target().path);
    options.spool_folder = spoolFolder.c_str();
    tgaimage_writer* opened = nullptr;
    tgaimage_error error;
    if (tgaimage_writer_open_path(file.path().c_str(), &options, &opened, &error) != TGAIMAGE_OK)
        return fail(writeFailure(input, output, error));
    const tgaimage::Writer writer(opened);
    std::vector<uint8_t> row(layout.rowBytes() + 1);
    for (uint32_t y = 0; y < layout.height; ++y) {
        if (!reader.readRows(row.data(), 1, problem)) return fail(fileMessage(input, problem));
        if (tgaimage_writer_put_rows(writer.get(), row.data(), 1, layout.rowBytes(), &error) !=
            TGAIMAGE_OK)
            return fail(writeFailure(input, output, error));
    }
    tgaimage_write_result result;
    if (tgaimage_writer_finish(writer.get(), &result, &error) != TGAIMAGE_OK)
        return fail(writeFailure(input, output, error));
    if (result.alpha_dropped)
        reportLine(fileMessage(output,
                               "24-bit output holds no alpha: transparent pixels are "
                               "written opaque (use --depth 32 to keep them)"));
    if (result.alpha_to_one_bit)
        reportLine(fileMessage(output,
                               "16-bit output holds one bit of alpha: alpha below 128 "
                               "is written transparent, the rest opaque (use --depth 32 "
                               "to keep it whole)"));
    if (!commitOutput(file, problem)) return fail(fileMessage(output, problem));
    if (!o.quiet)
        std::fprintf(stderr, "encoded %s to %s (%d-bit, %s)\n",
                     escapeBytes(shownName(input)).c_str(), escapeBytes(shownName(output)).c_str(),
                     result.depth, o.rle ? "run-length" : "uncompressed");
    return kExitDone;
}
