// What differs between POSIX and Windows for tgatool, in one place: the
// command line's text, loading the filter and its kernel, files by name, the
// terminal. Names are UTF-8 everywhere: on Windows they are converted to and
// from UTF-16 here, so that the rest of the tool never sees the difference.
// PlatformPosix.cpp and PlatformWindows.cpp implement it; the build picks one.
#pragma once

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

enum class PathKind { Missing, File, Folder, Other };
PathKind pathKind(const std::string& path);

// True when both names lead to the same existing file.
bool sameFile(const std::string& first, const std::string& second);

// Creates folder and the folders above it that are missing; true when it
// exists as a folder afterwards. Otherwise says why.
bool makeFolders(const std::string& folder, std::string& error);

// Creates a new, empty file of a name not in use: pattern with its trailing
// "XXXXXX" replaced. On success returns true and the name in path, the file
// closed; it gets the permissions an existing file at like has, else the
// usual ones for a new file.
bool createUniqueFile(const std::string& pattern, const std::string& like, std::string& path,
                      std::string& error);

// Renames from onto to, replacing to when it exists.
bool replaceFile(const std::string& from, const std::string& to, std::string& error);

// Removes a file; false when it could not be removed.
bool removeFile(const std::string& path);

// Moves an open file to an absolute offset, or to its end giving the file's
// length (beyond 2 GiB too).
bool seekFile(FILE* file, uint64_t offset);
bool seekEnd(FILE* file, uint64_t& length);

// --- the terminal ---------------------------------------------------------------

// True when the stream is a terminal (a console on Windows).
bool isTerminal(FILE* stream);

// The width in columns of the terminal behind stream, or 0 when unknown.
int terminalColumns(FILE* stream);

}  // namespace platform
