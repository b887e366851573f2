// Outputs that never lose data, and the rules of putting one in place: every
// file the tool writes goes to a temporary file beside its target
// (TemporaryFiles.h), which is flushed to disk, renamed onto the target, and
// whose folder is then flushed too, so that a crash leaves the old file or
// the new one and never a torn one; with --no-clobber an output that
// appeared meanwhile is left alone.
//
// Where an output may go: `-` is standard output; a symbolic link is written
// through to the file it points at (the link stays a link); an absent name
// or a regular file is replaced by rename; a folder, device, FIFO or socket
// is refused.
#pragma once

#include <string>

#include "Formats.h"
#include "Platform.h"

struct TemporarySlot;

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
