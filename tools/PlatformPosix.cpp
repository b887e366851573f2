// The POSIX side of Platform.h.
#include "Platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

// Implements the platform layer with POSIX calls, passing names through unconverted. programFolder
// feeds filterSearchPaths, and the handle that loadLibrary gives for the filter serves
// filterKernel, whose result kernelService searches by name. Functions with an error parameter
// write to it only on failure. The umask value cached by newFileMode for createUniqueFile is the
// only state kept between calls.
Arguments::Arguments(int argc, char** argv) : text_(argv, argv + argc) {
    for (std::string& argument : text_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
}

void prepareStandardStreams() {}

// readlink adds no terminator, so the string is built from the returned length. Cutting at the
// last slash turns /opt/bin/tgatool into /opt/bin.
std::string programFolder() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return ".";
    std::string path(buffer, size_t(length));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const char* filterFileName() { return "libtgafilter.so"; }

std::vector<std::string> filterSearchPaths() {
    const std::string dir = programFolder();
    std::vector<std::string> paths{dir + "/" + filterFileName()};
    // An installed tree: bin/tgatool beside lib/, lib64/ or lib/<multiarch>/.
    for (const char* pattern : {"/../lib*/", "/../lib*/*/"}) {
        // Zeroed so that globfree has a valid structure to release even when nothing matched.
        glob_t found{};
        std::string wanted = dir + pattern + filterFileName();
        if (glob(wanted.c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
        }
        globfree(&found);
    }
    // The build tree keeps the tool in tools/ below the library's folder.
    paths.push_back(dir + "/../" + filterFileName());
    return paths;
}

void* loadLibrary(const std::string& path, std::string& error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, which must not be assigned to a std::string.
        const char* why = dlerror();
        error = why ? why : "unknown error";
    }
    return handle;
}

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

// Gives back the filter's own handle when the kernel's symbols can be reached through it,
// otherwise a handle to the kernel in the filter's folder. kernelService can use dlsym on either.
void* filterKernel(void* filter, const std::string& filterPath, std::string& error) {
    // The kernel came in with the filter (its RUNPATH finds it); a lookup
    // through the filter's handle searches the filter's dependencies too.
    if (dlsym(filter, "KernelFileOpen")) return filter;
    size_t slash = filterPath.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : filterPath.substr(0, slash);
    return loadLibrary(folder + "/libtessoral.so", error);
}

void* kernelService(void* kernel, const char* name, int /*ordinal*/) { return dlsym(kernel, name); }

FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::filesystem::path fileSystemPath(const std::string& path) { return std::filesystem::path(path); }

// stat follows symbolic links, so a link to a folder is a Folder; any failure of stat, as for a
// dangling link, counts as Missing.
PathKind pathKind(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return PathKind::Missing;
    if (S_ISREG(info.st_mode)) return PathKind::File;
    if (S_ISDIR(info.st_mode)) return PathKind::Folder;
    return PathKind::Other;
}

// Inode numbers repeat across file systems, so the device must match too. Hard and symbolic links
// to one file compare equal.
bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {}, b {};
    if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool makeFolders(const std::string& folder, std::string& error) {
    std::error_code code;
    std::filesystem::create_directories(fileSystemPath(folder), code);
    if (pathKind(folder) == PathKind::Folder) return true;
    error = code ? code.message() : "not a folder";
    return false;
}

namespace {

mode_t newFileMode() {
    // umask can only be read by setting it; done once, before any worker runs.
    static const mode_t mode = [] {
        // umask returns the previous mask, and the second call puts it back. A mask of 022 gives
        // 0666 & ~022 = 0644.
        mode_t mask = umask(022);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

bool createUniqueFile(const std::string& pattern, const std::string& like, std::string& path,
                      std::string& error) {
    // The result is dropped: this call makes sure the umask is read even when like exists and the
    // later call is skipped.
    newFileMode();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat existing {};
    // mkstemp creates the file as 0600, so the mode is set explicitly; 07777 drops the file type
    // bits from st_mode.
    fchmod(fd, stat(like.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode());
    close(fd);
    path = name.data();
    return true;
}

// rename swaps the name in one step, but fails when the two paths are on different file systems.
bool replaceFile(const std::string& from, const std::string& to, std::string& error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool seekFile(FILE* file, uint64_t offset) {
    // A larger offset would turn negative in off_t.
    return offset <= uint64_t(INT64_MAX) && fseeko(file, off_t(offset), SEEK_SET) == 0;
}

bool seekEnd(FILE* file, uint64_t& length) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(file);
    if (end < 0) return false;
    length = uint64_t(end);
    return true;
}

bool isTerminal(FILE* stream) { return isatty(fileno(stream)) != 0; }

int terminalColumns(FILE* stream) {
    struct winsize size {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace platform
