/*
 * Moves whole pictures between memory and PNG files, handing all rows to the streamed reader or
 * writer in one call. Each function opens its own descriptor and, once that succeeds, closes it
 * whether or not the codec fails.
 */
#include "PngIo.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "Platform.h"
#include "PngStream.h"

bool readPng(const std::string& path, Picture& picture, std::string& problem)
{
    int fd = platform::openDescriptor(path, O_RDONLY);
    if (fd < 0) {
        problem = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    PngRowReader reader;
    bool ok = reader.begin(fd, problem);
    if (ok) {
        // The limit counts pixels, not bytes: 16384 x 16384 is exactly 2^28 and passes. The 64-bit
        // product cannot wrap as a 32-bit one could.
        const PngLayout& layout = reader.layout();
        // The picture is held whole here.
        if (uint64_t(layout.width) * layout.height > (uint64_t(1) << 28)) {
            problem = "image too large for the tool";
            ok = false;
        } else {
            // Failures before this point leave the caller's picture untouched; if readRows fails,
            // it already has the new size and palette.
            picture = Picture{};
            picture.width = int(layout.width);
            picture.height = int(layout.height);
            picture.channels = layout.channels;
            picture.indexed = layout.indexed;
            picture.palette = layout.palette;
            picture.pixels.resize(layout.rowBytes() * layout.height);
            ok = reader.readRows(picture.pixels.data(), layout.height, problem);
        }
    }
    platform::closeDescriptor(fd);
    return ok;
}

bool writePng(const std::string& path, const Picture& picture, std::string& problem,
              const PngWriteOptions& options)
{
    // Checked before opening, because O_TRUNC would empty an existing file, and before the
    // unsigned casts below, which would turn -1 into 4294967295.
    if (picture.width <= 0 || picture.height <= 0) {
        problem = "the image has no pixels (" + std::to_string(picture.width) + "x" +
                  std::to_string(picture.height) + "); PNG cannot hold it";
        return false;
    }
    int fd = platform::openDescriptor(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        problem = std::string("cannot be created (") + std::strerror(errno) + ")";
        return false;
    }
    PngLayout layout;
    layout.width = uint32_t(picture.width);
    layout.height = uint32_t(picture.height);
    layout.channels = picture.channels;
    layout.indexed = picture.indexed;
    layout.palette = picture.palette;
    PngRowWriter writer;
    // The first step that fails skips the rest. Only a pointer to the pixels is passed, so they
    // must fill all the rows.
    bool ok = writer.begin(fd, layout, options, problem) &&
              writer.writeRows(picture.pixels.data(), layout.height, problem) &&
              writer.finish(problem);
    // The close stands first so that it runs even after a failure; its error is reported only when
    // no earlier one was.
    if (platform::closeDescriptor(fd) != 0 && ok) {
        problem = std::string("writing the PNG failed (") + std::strerror(errno) + ")";
        ok = false;
    }
    return ok;
}
