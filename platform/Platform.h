// What differs between POSIX and Windows for tgatool and its PNG codec, in one
// place: the command line's text, loading the filter and its kernel, files by
// name and by descriptor, temporary and scratch files, renames, permissions,
// flushing to disk, the signals that end the tool, the terminal. Names are
// UTF-8 everywhere: on Windows they are converted to and from UTF-16 here, so
// that the rest of the tool never sees the difference. PlatformPosix.cpp and
// PlatformWindows.cpp implement it; Platform.cmake builds the one that fits.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// --- the program ------------------------------------------------------------

// The command line as UTF-8, for a parser that takes argc and argv. On
// Windows the text comes from the UTF-16 command line and argv is not used.
class Arguments {
public:
    Arguments(int argc, char** argv);
    int count() const { return int(pointers_.size()) - 1; }
    char** values() { return pointers_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;  // into text_, null at the end
};

// Makes the standard streams carry bytes unchanged (Windows would turn "\n"
// into "\r\n" and stop reading at ^Z) and the console show UTF-8.
void prepareStandardStreams();

// The folder that holds the running program.
std::string programFolder();

// Whether threads can be started: a WebAssembly build without pthreads
// (the web module's) has none, and its callers work on one thread instead.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
constexpr bool kThreads = false;
#else
constexpr bool kThreads = true;
#endif

// --- the filter and its kernel ----------------------------------------------

// "libtgafilter.so" or "tgafilter.dll".
const char* filterFileName();

// Where a tool at programFolder() looks for the filter, in order: beside
// itself, then where an installed tree or the build tree keeps it.
std::vector<std::string> filterSearchPaths();

// Loads a library by path, or returns null and says why. The libraries it
// imports are looked for in its own folder first (its RUNPATH $ORIGIN on
// POSIX, the altered search path on Windows). It stays loaded.
void* loadLibrary(const std::string& path, std::string& error);

// An export of a loaded library by name, or null.
void* librarySymbol(void* library, const char* name);

// The kernel library the filter at filterPath brought in, or null. The kernel
// exports its services by name on POSIX and by ordinal only on Windows, so a
// service is asked for by both; see kernelService.
void* filterKernel(void* filter, const std::string& filterPath, std::string& error);
void* kernelService(void* kernel, const char* name, int ordinal);

// --- files --------------------------------------------------------------------

// The characters that end a folder in a path: Windows takes both slashes.
#ifdef _WIN32
constexpr char kPathSeparators[] = "/\\";
#else
constexpr char kPathSeparators[] = "/";
#endif

// fopen of a UTF-8 name; modes as fopen's ("rb", "wb").
FILE* openFile(const std::string& path, const char* mode);

// The path for std::filesystem (which takes the platform's own encoding).
std::filesystem::path fileSystemPath(const std::string& path);

// What a name leads to, following symbolic links.
enum class PathKind { Missing, File, Folder, Other };
PathKind pathKind(const std::string& path);

// A file's identity: equal for two names of the same file.
struct FileId {
    uint64_t device = 0;
    uint64_t object = 0;
    bool operator==(const FileId& other) const
    {
        return device == other.device && object == other.object;
    }
    bool operator!=(const FileId& other) const { return !(*this == other); }
};

// What a name is, itself (a symbolic link is not followed): what lstat says.
struct PathInfo {
    enum Kind { File, Folder, Link, CharacterDevice, BlockDevice, Fifo, Socket, Other };
    Kind kind = Other;
    FileId id;
    uint64_t size = 0;
};
// False when the name leads nowhere or cannot be looked at; error is errno's
// value (ENOENT for a missing name).
bool lookAt(const std::string& path, PathInfo& info, int& error);
// lookAt's answer for what the name leads to, symbolic links followed.
bool lookThrough(const std::string& path, PathInfo& info, int& error);
// The text of a symbolic link (Windows reports no links: never called there).
bool readLink(const std::string& path, std::string& target);

// True when both names lead to the same existing file.
bool sameFile(const std::string& first, const std::string& second);

// Creates folder and the folders above it that are missing; true when it
// exists as a folder afterwards. Otherwise says why.
bool makeFolders(const std::string& folder, std::string& error);

// Removes a file; false when it could not be removed.
bool removeFile(const std::string& path);
// The same for a name in a buffer of its own: allocates nothing, so that a
// signal handler may call it (on POSIX it is unlink alone). A handler must
// not build a std::string: the signal may have stopped malloc midway, and
// the string's allocation would then wait for it forever.
bool removeFileNamed(const char* path);

// The longest name of a folder entry, and the longest path the tool keeps.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4096;

// The folder for temporary files: $TMPDIR or /tmp; Windows' temporary folder.
std::string temporaryFolder();
// What a message about that folder adds: the way to name another one.
#ifdef _WIN32
constexpr const char* kTemporaryFolderHint = "; TMP can name another folder";
#else
constexpr const char* kTemporaryFolderHint = "; TMPDIR can name another folder";
#endif

// Creates a new file of a name not in use, for reading and writing, not
// inherited by child processes: name ends in "XXXXXX", which is replaced.
// Returns the descriptor, or -1 with errno's value in error.
int createTemporary(std::string& name, int& error);

// Creates a scratch file that no name leads to once it is open (removed at
// once on POSIX, when closed on Windows), so that no way out of the process
// leaves it behind: name ends in "XXXXXX" as for createTemporary. Returns the
// descriptor, or -1 with errno's value in error.
int createScratch(const std::string& name, int& error);

// Renames from onto to, replacing to; or, with noReplace, failing with EEXIST
// when to exists. Returns 0 or errno's value.
int renameFile(const std::string& from, const std::string& to, bool noReplace);

// Gives a new output the permissions of the file it replaces (and its owner,
// where the system allows; never set-user or set-group bits for another
// owner), or the usual ones of a new file when there was none. Windows keeps
// no such bits: nothing to do there.
void carryPermissions(int fd, const std::string& replaced);

// errno's value that says a disk quota is used up, or 0 where there is none.
#ifdef EDQUOT
constexpr int kErrorQuota = EDQUOT;
#else
constexpr int kErrorQuota = 0;
#endif

// --- descriptors ------------------------------------------------------------------

// open() of a UTF-8 name, in binary mode, not inherited by child processes;
// flags and permissions as open()'s (O_RDONLY, O_RDWR | O_CREAT | O_TRUNC, ...).
int openDescriptor(const std::string& path, int flags, int permissions = 0666);
int closeDescriptor(int fd);

// Reads at most length bytes: the count, 0 at the end, -1 with errno set.
long readSome(int fd, void* data, size_t length);
// Writes all of data: 0, or errno's value.
int writeAll(int fd, const void* data, size_t length);
// Reads or writes exactly length bytes at offset; several threads may do so
// on one descriptor at once. Windows moves the file's position as well, so a
// descriptor is used either this way or with readSome and writeAll in turn.
bool readAt(int fd, uint64_t offset, void* data, size_t length);
bool writeAt(int fd, uint64_t offset, const void* data, size_t length);
// Moves the file's position to offset.
bool seekDescriptor(int fd, uint64_t offset);
// What fstat says: the kind and size of the open file.
bool lookAtDescriptor(int fd, PathInfo& info, int& error);
// Cuts the file to size bytes, giving back what lay beyond: false with errno set.
bool shortenDescriptor(int fd, uint64_t size);
// Asks the system to start writing bytes [offset, offset + length) of the
// file to the disk without waiting for them, so that a later
// syncDescriptor finds little left to do. A hint: nothing to report, and
// nothing done where the system has no such call (Windows).
void startWriteBack(int fd, uint64_t offset, uint64_t length);
// Puts the file's bytes on the disk; false with errno set.
bool syncDescriptor(int fd);
// How many descriptors the process may hold open at once (its soft limit);
// 0 when the system does not say.
uint64_t descriptorsAtMost();
// Puts the folder's entries (a rename) on the disk: 0 or errno's value.
// Windows keeps a folder's entries itself: nothing to do there.
int syncFolder(const std::string& folder);

// --- signals ----------------------------------------------------------------------

// Calls handler(signal) for each signal that would end the process and can be
// caught (on Windows also the console's close, logoff and shutdown), unless
// the parent left it ignored or another part of the process (a sanitizer)
// handles it. The handler ends with endBySignal(signal).
void catchEndingSignals(void (*handler)(int));
// Ends the process by sig, with its default action, so that the parent sees
// which signal it was.
void endBySignal(int sig);

// Holds off the signals that come from outside the process (interrupt,
// terminate, hang-up, ...) for the life of this object, on this thread.
class SignalHold {
public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    alignas(8) unsigned char saved_[128];
};

// Moves an open file to an absolute offset, or to its end giving the file's
// length (beyond 2 GiB too).
bool seekFile(FILE* file, uint64_t offset);
bool seekEnd(FILE* file, uint64_t& length);

// --- the terminal ---------------------------------------------------------------

// True when the stream is a terminal (a console on Windows).
bool isTerminal(FILE* stream);

// False when the stream's descriptor is closed.
bool isOpen(FILE* stream);

// The width in columns of the terminal behind stream, or 0 when unknown.
int terminalColumns(FILE* stream);

}  // namespace platform
