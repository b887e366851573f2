// The tool's standard streams: closed ones held so that no output lands on
// their descriptors, standard input kept in a temporary file when it is an
// input (the library opens it by name), and the name messages give it.
#pragma once

#include <string>

struct TemporarySlot;

// A standard descriptor that the caller closed (`2>&-`) would go to the next
// file opened, a temporary output among them, and lines meant for stderr
// would land inside an output. main calls this first: each closed one is
// held by the null device, opened for reading only so that writes to it
// still fail, and `-` for a closed stream is refused as before.
void holdClosedStandardStreams();

// Whether standard output was closed when the tool started, or is now.
bool standardOutputClosed();

// False, saying why, when standard input cannot be read as an input: it is
// closed, or a terminal.
bool standardInputReadable(std::string& problem);

// Copies from `from` (at its current offset) to `to` until the end;
// readError tells which side failed.
bool copyStream(int from, int to, int& error, bool& readError);

// How messages name a file: "-" for the copy of standard input, the path
// itself otherwise.
std::string shownName(const std::string& path);

// Standard input given as an input: its bytes in a temporary file in $TMPDIR
// (or /tmp), removed when this is destroyed or the process is ended.
class StandardInputCopy {
public:
    StandardInputCopy() = default;
    ~StandardInputCopy();
    StandardInputCopy(const StandardInputCopy&) = delete;
    StandardInputCopy& operator=(const StandardInputCopy&) = delete;

    // Reads standard input to its end into the temporary file.
    bool make(std::string& problem);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    TemporarySlot* slot_ = nullptr;
};
