// The POSIX side of Platform.h.
#include "Platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

Arguments::Arguments(int argc, char** argv) : text_(argv, argv + argc)
{
    // The pointers are taken only once text_ holds all its strings, because growing that vector
    // could move them; a later change to text_ would leave pointers_ dangling.
    for (std::string& argument : text_) pointers_.push_back(argument.data());
    // A null entry ends the list as it ends argv, so two arguments give three entries.
    pointers_.push_back(nullptr);
}

void prepareStandardStreams() {}

std::string programFolder()
{
    char buffer[PATH_MAX];
    // readlink adds no terminator and returns the number of bytes stored, so the string is built
    // from that length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return ".";
    std::string path(buffer, size_t(length));
    size_t slash = path.rfind('/');
    // For /opt/bin/tgatool the last slash is at index 8, which gives /opt/bin. A program directly
    // in the root gives an empty string, and the slash that filterSearchPaths adds makes it a root
    // path again.
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const char* filterFileName()
{
    return "libtgafilter.so";
}

// Gives the program's own folder first, then library folders that matched, then the parent folder.
// The first and last entries are added without a check that they exist, so a caller must expect a
// load to fail.
std::vector<std::string> filterSearchPaths()
{
    const std::string dir = programFolder();
    std::vector<std::string> paths{dir + "/" + filterFileName()};
    // An installed tree: bin/tgatool beside lib/, lib64/ or lib/<multiarch>/.
    for (const char* pattern : {"/../lib*/", "/../lib*/*/"}) {
        glob_t found{};
        std::string wanted = dir + pattern + filterFileName();
        if (glob(wanted.c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
        }
        // Runs whether or not glob matched, since a failed call can leave partial results; found
        // starts zeroed, so there is nothing stale to free.
        globfree(&found);
    }
    // The build tree keeps the tool in tools/ below the library's folder.
    paths.push_back(dir + "/../" + filterFileName());
    return paths;
}

void* loadLibrary(const std::string& path, std::string& error)
{
    // RTLD_NOW binds the library's functions here, so a missing one fails this load with a message
    // instead of ending the process at its first call. RTLD_LOCAL keeps its symbols out of the
    // lookups of libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error = why ? why : "unknown error";
    }
    return handle;
}

void* librarySymbol(void* library, const char* name)
{
    return dlsym(library, name);
}

void* filterKernel(void* filter, const std::string& filterPath, std::string& error)
{
    // The kernel came in with the filter (its RUNPATH finds it); a lookup
    // through the filter's handle searches the filter's dependencies too.
    if (dlsym(filter, "KernelFileOpen")) return filter;
    // Without that symbol the kernel is loaded from the folder that held the filter:
    // /opt/lib/libtgafilter.so leads to /opt/lib/libtessoral.so. Only this path opens a new
    // handle; the one above returns the filter's own.
    size_t slash = filterPath.rfind('/');
    std::string folder =
        slash == std::string::npos ? std::string(".") : filterPath.substr(0, slash);
    return loadLibrary(folder + "/libtessoral.so", error);
}

// Only the name counts here, while the Windows side uses only the ordinal, so shared callers must
// pass a pair that means the same service.
void* kernelService(void* kernel, const char* name, int /*ordinal*/)
{
    return dlsym(kernel, name);
}

FILE* openFile(const std::string& path, const char* mode)
{
    return std::fopen(path.c_str(), mode);
}

std::filesystem::path fileSystemPath(const std::string& path)
{
    return std::filesystem::path(path);
}

PathKind pathKind(const std::string& path)
{
    struct stat info {};
    // stat follows links, so a link to a folder is a Folder and a dangling link is Missing. Any
    // other failure, such as a parent folder that may not be searched, is Missing as well.
    if (stat(path.c_str(), &info) != 0) return PathKind::Missing;
    if (S_ISREG(info.st_mode)) return PathKind::File;
    if (S_ISDIR(info.st_mode)) return PathKind::Folder;
    return PathKind::Other;
}

bool sameFile(const std::string& first, const std::string& second)
{
    struct stat a {
    }, b{};
    if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
    // Inode numbers are unique only within one device, so both must match. Two hard links to a
    // file compare equal; a path that can't be examined never does.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool makeFolders(const std::string& folder, std::string& error)
{
    std::error_code code;
    std::filesystem::create_directories(fileSystemPath(folder), code);
    // What stands at the path decides, not the return of create_directories, which is also false
    // when the folder already existed.
    if (pathKind(folder) == PathKind::Folder) return true;
    error = code ? code.message() : "not a folder";
    return false;
}

namespace {

// A Link comes out of lookAt, whose lstat stops at the link itself; lookThrough resolves it and
// reports its target's kind.
PathInfo::Kind kindOf(mode_t mode)
{
    if (S_ISREG(mode)) return PathInfo::File;
    if (S_ISDIR(mode)) return PathInfo::Folder;
    if (S_ISLNK(mode)) return PathInfo::Link;
    if (S_ISCHR(mode)) return PathInfo::CharacterDevice;
    if (S_ISBLK(mode)) return PathInfo::BlockDevice;
    if (S_ISFIFO(mode)) return PathInfo::Fifo;
    if (S_ISSOCK(mode)) return PathInfo::Socket;
    return PathInfo::Other;
}

void describe(const struct stat& status, PathInfo& info)
{
    info.kind = kindOf(status.st_mode);
    info.id.device = uint64_t(status.st_dev);
    info.id.object = uint64_t(status.st_ino);
    // st_size is signed, and a negative value would turn into a huge unsigned size.
    info.size = status.st_size > 0 ? uint64_t(status.st_size) : 0;
}

mode_t newFileMode()
{
    // umask can only be read by setting it; done once, before any worker
    // runs (catchEndingSignals asks first).
    static const mode_t mode = [] {
        mode_t mask = umask(022);
        // Puts the real mask back at once, because the mask belongs to the whole process and a
        // file created meanwhile would get the temporary one.
        umask(mask);
        // With a mask of 022 this is 0644, with 077 it is 0600.
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// The signals whose default action ends the process and that can be caught.
// The first ones come from outside and are held off by SignalHold; the others
// are raised by the process's own work.
constexpr int kOutsideSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
constexpr int kOwnSignals[] = {SIGPIPE, SIGXFSZ, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS};

static_assert(sizeof(sigset_t) <= 128, "SignalHold keeps a sigset_t");

}  // namespace

bool lookAt(const std::string& path, PathInfo& info, int& error)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        error = errno;
        return false;
    }
    describe(status, info);
    return true;
}

// Differs from lookAt in following links: for a dangling link this fails with ENOENT, while lookAt
// succeeds and reports a Link. On failure info is left as it was.
bool lookThrough(const std::string& path, PathInfo& info, int& error)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        error = errno;
        return false;
    }
    describe(status, info);
    return true;
}

bool readLink(const std::string& path, std::string& target)
{
    std::vector<char> text(kMaxPathBytes + 1);
    ssize_t length = readlink(path.c_str(), text.data(), text.size());
    // readlink cuts a long target short without an error, so a completely filled buffer may hold
    // only part of it and counts as failure. The extra byte lets a target of exactly kMaxPathBytes
    // through.
    if (length < 0 || size_t(length) >= text.size()) return false;
    target.assign(text.data(), size_t(length));
    return true;
}

bool removeFile(const std::string& path)
{
    return removeFileNamed(path.c_str());
}

// Takes a plain C string and calls nothing but unlink, so it allocates nothing and can run inside
// a signal handler.
bool removeFileNamed(const char* path)
{
    return unlink(path) == 0;
}

std::string temporaryFolder()
{
    const char* dir = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// The name must end in XXXXXX, which mkostemp overwrites in place; hence the writable, terminated
// copy. The caller's name changes only on success, and the caller then owns both the descriptor
// and the file.
int createTemporary(std::string& name, int& error)
{
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    int fd = mkostemp(text.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    name = text.data();
    return fd;
}

int createScratch(const std::string& name, int& error)
{
    std::string path = name;
    int fd = createTemporary(path, error);
    // With its name gone the file lives on until its last descriptor closes, so nothing is left
    // behind even if the process is killed after this.
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

int renameFile(const std::string& from, const std::string& to, bool noReplace)
{
    if (!noReplace) return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Those two codes mean the rename flag isn't supported and lead to the fallback; anything
    // else, such as EEXIST, is the final answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A file system (or a C library: emscripten's) without that rename: a hard
    // link also refuses an existing name.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    // Between link and unlink both names refer to the same file, so the new name appears complete.
    unlink(from.c_str());
    return 0;
}

void carryPermissions(int fd, const std::string& replaced)
{
    struct stat existing {};
    if (stat(replaced.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops
        // the file type.
        mode_t mode = existing.st_mode & 07777;
        struct stat mine {};
        if (fstat(fd, &mine) == 0 &&
            (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid) &&
            fchown(fd, existing.st_uid, existing.st_gid) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);  // never hand those bits to another owner
        // Must follow fchown, since a change of owner can clear the set-ID bits that this sets.
        fchmod(fd, mode);
    } else {
        // mkostemp creates files with mode 0600, so a file that replaces nothing regular is given
        // the mode an ordinary new file would have.
        fchmod(fd, newFileMode());
    }
}

int openDescriptor(const std::string& path, int flags, int permissions)
{
    return open(path.c_str(), flags | O_CLOEXEC, permissions);
}

int closeDescriptor(int fd)
{
    return close(fd);
}

// May return fewer bytes than asked; 0 is the end of the file and -1 an error, with its code in
// errno.
long readSome(int fd, void* data, size_t length)
{
    for (;;) {
        ssize_t n = read(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        return long(n);
    }
}

int writeAll(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t put = write(fd, bytes, length);
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno and would keep the loop turning, so it is reported
        // as EIO.
        if (put <= 0) return put < 0 ? errno : EIO;
        bytes += put;
        length -= size_t(put);
    }
    return 0;
}

// Succeeds only if the whole length was read: reaching the end of the file early returns false,
// with part of the buffer already filled. The descriptor's own position stays put.
bool readAt(int fd, uint64_t offset, void* data, size_t length)
{
    char* bytes = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = pread(fd, bytes, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool writeAt(int fd, uint64_t offset, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = pwrite(fd, bytes, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool seekDescriptor(int fd, uint64_t offset)
{
    // The range test comes first because off_t is signed and a larger offset would turn negative
    // in the cast.
    return offset <= uint64_t(INT64_MAX) && lseek(fd, off_t(offset), SEEK_SET) == off_t(offset);
}

bool lookAtDescriptor(int fd, PathInfo& info, int& error)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = errno;
        return false;
    }
    describe(status, info);
    return true;
}

bool shortenDescriptor(int fd, uint64_t size)
{
    if (size > uint64_t(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    int result;
    do result = ftruncate(fd, off_t(size));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Only starts the writing and ignores the result; data is not durable until syncDescriptor has
// succeeded.
void startWriteBack(int fd, uint64_t offset, uint64_t length)
{
    // Linux's call; emscripten's headers name it without providing it.
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    if (offset <= uint64_t(INT64_MAX) && length <= uint64_t(INT64_MAX) - offset)
        (void)sync_file_range(fd, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
#endif
}

bool syncDescriptor(int fd)
{
    return fsync(fd) == 0;
}

// Gives the soft limit; 0 means it couldn't be read and UINT64_MAX that there is none.
uint64_t descriptorsAtMost()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_cur);
}

int syncFolder(const std::string& folder)
{
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;  // nothing to flush through
    // EINVAL means the file system can't sync a folder, which counts as done.
    const bool synced = fsync(dir) == 0 || errno == EINVAL;
    // Saved before close, which may change errno.
    const int error = errno;
    close(dir);
    return synced ? 0 : error;
}

void catchEndingSignals(void (*handler)(int))
{
    newFileMode();
    struct sigaction action {};
    // sa_flags stays zero, without SA_RESTART, so a call interrupted by the handler can fail with
    // EINTR; the read and write loops above retry it.
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);  // one handler at a time
    auto install = [&](int sig) {
        // Leave alone what the parent ignored and what another part of the
        // process (a sanitizer's fault handler) took over.
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO))
            sigaction(sig, &action, nullptr);
    };
    for (int sig : kOutsideSignals) install(sig);
    for (int sig : kOwnSignals) install(sig);
}

void endBySignal(int sig)
{
    // The default action, once the handler returns: the process ends by the
    // same signal.
    signal(sig, SIG_DFL);
    // Inside the handler sa_mask blocks the signal, so it stays pending until the return; called
    // from elsewhere, the process normally ends right here.
    raise(sig);
}

SignalHold::SignalHold()
{
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kOutsideSignals) sigaddset(&held, sig);
    // Changes only the calling thread's mask, which threads started meanwhile inherit. The
    // previous mask goes into saved_.
    pthread_sigmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t*>(saved_));
}

SignalHold::~SignalHold()
{
    // Restores the earlier mask rather than unblocking the signals, so an inner hold leaves an
    // outer one in force. A signal that arrived meanwhile is delivered now. This must run on the
    // thread that built the object.
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

bool seekFile(FILE* file, uint64_t offset)
{
    return offset <= uint64_t(INT64_MAX) && fseeko(file, off_t(offset), SEEK_SET) == 0;
}

// Leaves the position at the end, so a caller has to seek back before reading. Fails for streams
// that can't seek, such as pipes.
bool seekEnd(FILE* file, uint64_t& length)
{
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(file);
    if (end < 0) return false;
    length = uint64_t(end);
    return true;
}

bool isTerminal(FILE* stream)
{
    return isatty(fileno(stream)) != 0;
}

bool isOpen(FILE* stream)
{
    struct stat status {};
    return fstat(fileno(stream), &status) == 0;
}

int terminalColumns(FILE* stream)
{
    struct winsize size {};
    // The request fails for anything but a terminal, so 0 means that no width is known.
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace platform
