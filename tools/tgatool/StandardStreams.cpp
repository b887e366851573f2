/*
 * Makes the standard streams usable as inputs and outputs. holdClosedStandardStreams must run
 * before other files are opened, and what it records decides the later answers about closed
 * streams. StandardInputCopy saves standard input to a temporary file that can be opened by name,
 * and shownName turns that file's name back into "-" for messages. copyStream moves the bytes,
 * here and when an output is copied to standard output.
 */
#include "StandardStreams.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Platform.h"
#include "TemporaryFiles.h"

namespace {

// Which standard streams holdClosedStandardStreams found closed.
bool gStandardInputClosed = false;
bool gStandardOutputClosed = false;

}  // namespace

void holdClosedStandardStreams()
{
#ifdef _WIN32
    const char* nullDevice = "NUL";
#else
    const char* nullDevice = "/dev/null";
#endif
    // In descriptor order, so that each open takes the lowest free one: the
    // closed stream's own.
    bool* closed[] = {&gStandardInputClosed, &gStandardOutputClosed, nullptr};
    // Left closed, a standard descriptor's number would go to the next file opened, and text meant
    // for standard output or error would land in that file. A closed stderr is filled too but not
    // recorded, hence the null in closed.
    FILE* streams[] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; ++i) {
        if (platform::isOpen(streams[i])) continue;
        if (closed[i] != nullptr) *closed[i] = true;
        platform::openDescriptor(nullDevice, O_RDONLY);
    }
}

namespace {

// Set once, before any worker reads it.
std::string gStandardInputCopy;

}  // namespace

bool standardOutputClosed()
{
    // Once the null device holds the descriptor, isOpen says yes, so the recorded flag has to be
    // asked as well.
    return gStandardOutputClosed || !platform::isOpen(stdout);
}

// Copies from `from` (at its current offset) to `to` until the end.
// readError tells which side failed.
bool copyStream(int from, int to, int& error, bool& readError)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // A short read is normal for a pipe and is written out as it came; only 0 means the end.
        // The buffer is 1 MiB.
        long got = platform::readSome(from, buffer.data(), buffer.size());
        if (got < 0) {
            error = errno;
            readError = true;
            return false;
        }
        if (got == 0) return true;
        if ((error = platform::writeAll(to, buffer.data(), size_t(got))) != 0) {
            readError = false;
            return false;
        }
    }
}

std::string shownName(const std::string& path)
{
    // The test for empty matters: with no copy made, an empty path would equal the empty name and
    // be shown as "-".
    return !gStandardInputCopy.empty() && path == gStandardInputCopy ? "-" : path;
}

StandardInputCopy::~StandardInputCopy()
{
    // path_ is also set when make failed after creating the file, so a partial copy is removed
    // here too.
    if (!path_.empty()) platform::removeFile(path_);
    if (path_ == gStandardInputCopy) gStandardInputCopy.clear();
    releaseTemporary(slot_);
}

bool standardInputReadable(std::string& problem)
{
    if (gStandardInputClosed) {
        problem = "standard input is closed";
        return false;
    }
    if (platform::isTerminal(stdin)) {
        problem = "standard input is a terminal; pipe or redirect a file into it";
        return false;
    }
    return true;
}

bool StandardInputCopy::make(std::string& problem)
{
    if (!standardInputReadable(problem)) return false;
    const std::string folder = platform::temporaryFolder();
    int fd = createTemporary(folder, "stdin", path_, slot_, problem);
    if (fd < 0) {
        problem = "standard input cannot be kept in a temporary file: " + problem +
                  platform::kTemporaryFolderHint;
        return false;
    }
    int error = 0;
    bool readError = false;
    bool copied = copyStream(fileno(stdin), fd, error, readError);
    // The close comes first in the condition so that it happens even after a failed copy, whose
    // error is then kept. A failed close counts as a write failure, so the message blames the
    // folder and not standard input.
    if (platform::closeDescriptor(fd) != 0 && copied) {
        copied = false;
        error = errno;
        readError = false;
    }
    if (!copied) {
        problem =
            readError
                ? "cannot read standard input (" + std::string(std::strerror(error)) + ")"
                : "cannot keep standard input in " + folder + " (" + std::strerror(error) + ")";
        return false;
    }
    // Published only after a complete copy, so no message shows "-" for a file that make gave up
    // on.
    gStandardInputCopy = path_;
    return true;
}
