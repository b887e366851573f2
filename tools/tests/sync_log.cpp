// Preloaded into tgatool by the durability test: logs every fsync, rename,
// renameat2 and write-back request (sync_file_range, as "writeback NAME
// OFFSET LENGTH") with the names involved, in call order, to the file named by
// TGATOOL_SYNC_LOG, then does the real call. With TGATOOL_RACE_BYTES set, a
// rename that must not replace (--no-clobber) first finds a file of those
// bytes at its target: another program's output that appeared after the
// outputs were checked, which no test could time from outside. With
// TGATOOL_SLOW_FLUSH_MS set, every fsync first waits that many milliseconds:
// a slow disk, under which outputs pile up waiting for their flushes. With
// TGATOOL_SLOW_WRITEBACK_MS set, every write-back request waits so long after
// it is logged: a congested disk queue, which the writer outruns.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

void logLine(const char* what, const char* first, const char* second)
{
    const char* log = getenv("TGATOOL_SYNC_LOG");
    if (log == nullptr) return;
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char line[3 * PATH_MAX];
    int length = snprintf(line, sizeof line, "%s %s%s%s\n", what, first, second ? " " : "",
                          second ? second : "");
    if (length > 0)
        (void)!write(fd, line, size_t(length) < sizeof line ? size_t(length) : sizeof line - 1);
    close(fd);
}

}  // namespace

extern "C" int fsync(int fd)
{
    char link[64], name[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, name, sizeof name - 1);
    name[length > 0 ? length : 0] = '\0';
    logLine("fsync", name, nullptr);
    if (const char* slow = getenv("TGATOOL_SLOW_FLUSH_MS")) {
        const long ms = atol(slow);
        timespec wait{ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&wait, &wait) != 0) {}
    }
    using Real = int (*)(int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    char link[64], name[PATH_MAX], range[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length_ = readlink(link, name, sizeof name - 1);
    name[length_ > 0 ? length_ : 0] = '\0';
    snprintf(range, sizeof range, "%lld %lld", static_cast<long long>(offset),
             static_cast<long long>(length));
    logLine("writeback", name, range);
    if (const char* slow = getenv("TGATOOL_SLOW_WRITEBACK_MS")) {
        const long ms = atol(slow);
        timespec wait{ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&wait, &wait) != 0) {}
    }
    using Real = int (*)(int, off64_t, off64_t, unsigned int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sync_file_range"));
    return real(fd, offset, length, flags);
}

extern "C" int rename(const char* from, const char* to)
{
    logLine("rename", from, to);
    using Real = int (*)(const char*, const char*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    logLine("rename", from, to);
    const char* race = getenv("TGATOOL_RACE_BYTES");
    if (race != nullptr && (flags & RENAME_NOREPLACE) != 0) {
        int fd = openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, race, strlen(race));
            close(fd);
        }
    }
    using Real = int (*)(int, const char*, int, const char*, unsigned);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    return real(fromDir, from, toDir, to, flags);
}
