// Outputs that never lose data: every file the tool writes goes to a
// temporary file beside its target, named `<target>.tgatool-tmp-XXXXXX`, which
// is flushed to disk, renamed onto the target, and whose folder is then
// flushed too, so that a crash leaves the old file or the new one and never
// a torn one. Temporary files are removed on every way out the process can
// see: failure, exit, and the signals that end it (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGXFSZ, SIGABRT and the faults), after which the signal
// is raised again so that the exit status tells what happened. Only
// `kill -9` leaves one behind; its name says who left it.
//
// Where an output may go: `-` is standard output; a symbolic link is written
// through to the file it points at (the link stays a link); an absent name
// or a regular file is replaced by rename; a folder, device, FIFO or socket
// is refused. Standard input (`-` as an input) is copied to a temporary file
// first, since the filter opens files by name.
#pragma once

#include <string>

#include "Platform.h"

struct TemporarySlot;  // a live temporary file's place in the cleanup registry

// Sets up the removal of temporary files on signals and at exit; main calls
// it before any worker starts, and the first temporary file does it anyway.
// A signal that the parent left ignored (nohup's SIGHUP, a test's SIGXFSZ)
// stays ignored, and one that another part of the process handles (a
// sanitizer's) stays with it.
void installTemporaryCleanup();

// A standard descriptor that the caller closed (`2>&-`) would go to the next
// file opened, a temporary output among them, and lines meant for stderr
// would land inside an output. main calls this first: each closed one is
// held by the null device, opened for reading only so that writes to it
// still fail, and `-` for a closed stream is refused as before.
void holdClosedStandardStreams();

enum class ImageFormat { Tga, Png };

// "TGA" or "PNG".
const char* formatName(ImageFormat format);

// The format a file name's extension names ("x.jpg" names JPEG); empty for
// no extension or one that names no image format.
std::string formatOfExtension(const std::string& path);

// Where an output named by the user lands.
struct OutputTarget {
    enum Kind { StandardOutput, Absent, Regular };
    Kind kind = Absent;
    std::string name;  // as given
    std::string path;  // after following symbolic links: where the bytes go
    platform::FileId folder;
    std::string baseName;  // path's last part; with the folder, the output's identity
    platform::FileId
        file;  // of the existing file (Regular), or of the file standard output goes to
    bool standardOutputIsFile = false;  // standard output is redirected to a regular file

    bool isStandardOutput() const { return kind == StandardOutput; }
    // True when both name the same place (an absent name included), or may:
    // see sameEntryName.
    bool samePlace(const OutputTarget& other) const;
};

// Whether two names may be one file: names that differ only in the case of
// ASCII letters are one file on Windows and macOS, and on FAT, exFAT and SMB
// folders mounted anywhere, so they are taken as one (two outputs of a run
// that would be one file are a clash, never a silent replacement).
bool sameEntryName(const std::string& first, const std::string& second);

// Follows name to where an output would land and checks that it may be
// written there: absent, a regular file, or standard output (`-`,
// /dev/stdout and its aliases; refused when it is a terminal). Returns false
// with the reason in words otherwise (a usage error: nothing was written).
bool resolveOutput(const std::string& name, OutputTarget& target, std::string& problem);

// Refuses writing `written` bytes to target when its extension names another
// format, or when it is an existing TGA file and `written` is not TGA.
bool checkOutputFormat(const OutputTarget& target, ImageFormat written, std::string& problem);

// True when the file at path is the target (an output that is an input).
bool targetIsFile(const OutputTarget& target, const std::string& path);

// One output being written. open() makes the temporary file (or takes
// standard output), the writer fills it, commit() puts it in place. A file
// that is destroyed before commit() succeeded removes its temporary file and
// leaves the target as it was.
class OutputFile {
public:
    // Stream: the writer writes to fd() and needs no name, so standard
    // output is written directly. Named: the writer opens path() itself (the
    // filter does), so standard output is written through a temporary file
    // in $TMPDIR that commit() copies out.
    enum class Access { Stream, Named };
    // What commit() did.
    enum class Outcome { Written, Skipped, Failed };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Resolves name again (see resolveOutput) and prepares the write. On
    // failure says why in words, naming nothing but the problem.
    bool open(const std::string& name, Access access, std::string& problem);

    int fd() const { return fd_; }
    // The temporary file's name for a Named writer; empty when streaming to
    // standard output.
    const std::string& path() const { return temporary_; }
    const OutputTarget& target() const { return target_; }

    // Flushes the temporary file to disk, gives it the existing target's
    // owner and mode (or the usual mode of a new file), renames it onto the
    // target and flushes the folder; for standard output copies the bytes
    // out. noClobber leaves an existing target alone (Skipped).
    Outcome commit(bool noClobber, std::string& problem);

    // Removes the temporary file; the target stays as it was.
    void discard();

private:
    OutputTarget target_;
    std::string temporary_;
    int fd_ = -1;
    TemporarySlot* slot_ = nullptr;
    bool committed_ = false;
};

// How messages name a file: "-" for the copy of standard input, the path
// itself otherwise.
std::string shownName(const std::string& path);

// False, saying why, when standard input cannot be read as an input: it is
// closed, or a terminal.
bool standardInputReadable(std::string& problem);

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
