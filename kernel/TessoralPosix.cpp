// The kernel layer over POSIX: what libtessoral.so exports to filters.
#include "Tessoral.h"
#include "TessoralShared.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Windows runtime open flags and modes to their POSIX counterparts.
int posixOpenFlags(int32_t openFlags)
{
    int flags = 0;
    switch (openFlags & 0x3) {
    case KERNEL_OPEN_WRITE_ONLY: flags = O_WRONLY; break;
    case KERNEL_OPEN_READ_WRITE: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
    }
    if (openFlags & KERNEL_OPEN_APPEND) flags |= O_APPEND;
    // A created file replaces whatever stood under the name, so that writing a
    // shorter file over a longer one leaves exactly the new content.
    if (openFlags & KERNEL_OPEN_CREATE) flags |= O_CREAT | O_TRUNC;
    if (openFlags & KERNEL_OPEN_TRUNCATE) flags |= O_TRUNC;
    if (openFlags & KERNEL_OPEN_EXCLUSIVE) flags |= O_EXCL;
    return flags | O_CLOEXEC;
}

mode_t posixMode(int32_t permissionMode)
{
    // The umask still applies, as for any program that creates files.
    mode_t mode = 0;
    if (permissionMode & KERNEL_MODE_READ) mode |= S_IRUSR | S_IRGRP | S_IROTH;
    if (permissionMode & KERNEL_MODE_WRITE) mode |= S_IWUSR | S_IWGRP | S_IWOTH;
    // A file made writable only must still be readable by its owner, or the
    // image just saved could not be opened again.
    if (mode & S_IWUSR) mode |= S_IRUSR | S_IRGRP | S_IROTH;
    return mode;
}

bool validHandle(int64_t handle)
{
    return handle >= 0 && handle <= INT32_MAX;
}

constexpr size_t kLine = 64;
static_assert(kLine - 16 >= sizeof(void*), "room for the allocation's start");

}  // namespace

extern "C" {

void* KernelAlloc(uint64_t count, uint64_t elementSize, int32_t, const wchar_t*)
{
    size_t bytes = 0;
    if (!kernelBlockBytes(count, elementSize, &bytes)) return nullptr;
        // Blocks start on a cache line: on some processors a large copy runs
        // several times slower when its destination lies a few bytes past its
        // source within a line, and filters copy between their own blocks.
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer then guards the block's very end.
    void* block = nullptr;
    if (posix_memalign(&block, kLine, bytes) != 0) return nullptr;
    return block;
#else
    // The line is found inside a plain allocation a line larger, with the
    // allocation's start kept just before it. posix_memalign splits its
    // blocks and leaves small free pieces, which the next large allocation
    // stops to merge: a tenth of a run-length save, whose filter takes and
    // gives back four blocks a row.
    if (bytes > SIZE_MAX - kLine) return nullptr;
    auto* start = static_cast<uint8_t*>(std::malloc(bytes + kLine));
    if (start == nullptr) return nullptr;
    // malloc's blocks are aligned to 16 bytes at least: the start fits before.
    uint8_t* block = start + (kLine - reinterpret_cast<uintptr_t>(start) % kLine);
    std::memcpy(block - sizeof start, &start, sizeof start);
    return block;
#endif
}

void KernelFree(void* block, int32_t, const wchar_t*)
{
#if defined(__SANITIZE_ADDRESS__)
    std::free(block);
#else
    if (block == nullptr) return;
    uint8_t* start = nullptr;
    std::memcpy(&start, static_cast<uint8_t*>(block) - sizeof start, sizeof start);
    std::free(start);
#endif
}

int64_t KernelFileOpen(const char* fileName, int32_t openFlags, int32_t permissionMode)
{
    if (fileName == nullptr) return KERNEL_INVALID_HANDLE;
    bool isStream = false;
    const int64_t stream = kernelStreamOpen(fileName, openFlags, &isStream);
    if (isStream) return stream;
    int fd;
    do {
        fd = ::open(fileName, posixOpenFlags(openFlags), posixMode(permissionMode));
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? KERNEL_INVALID_HANDLE : fd;
}

int32_t KernelFileClose(int64_t handle)
{
    if (kernelIsStreamHandle(handle)) return kernelStreamClose(handle);
    if (!validHandle(handle)) return -1;
    // No retry on EINTR: on Linux the descriptor is gone either way.
    return ::close(static_cast<int>(handle)) == 0 ? 0 : -1;
}

uint32_t KernelFileRead(int64_t handle, void* buffer, uint32_t count)
{
    if (kernelIsStreamHandle(handle)) return kernelStreamRead(handle, buffer, count);
    if (!validHandle(handle)) return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(static_cast<int>(handle), bytes + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<uint32_t>(got);
    }
    return done;
}

uint32_t KernelFileWrite(int64_t handle, const void* buffer, uint32_t count)
{
    if (kernelIsStreamHandle(handle)) return kernelStreamWrite(handle, buffer, count);
    if (!validHandle(handle)) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(static_cast<int>(handle), bytes + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<uint32_t>(put);
    }
    return done;
}

int64_t KernelFileSeek(int64_t handle, int64_t offset, int32_t origin)
{
    if (kernelIsStreamHandle(handle)) return kernelStreamSeek(handle, offset, origin);
    if (!validHandle(handle)) return -1;
    int whence;
    switch (origin) {
    case KERNEL_SEEK_SET: whence = SEEK_SET; break;
    case KERNEL_SEEK_CURRENT: whence = SEEK_CUR; break;
    case KERNEL_SEEK_END: whence = SEEK_END; break;
    default: return -1;
    }
    const off_t position = ::lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

}  // extern "C"
