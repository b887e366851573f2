// The kernel layer over the Windows C runtime: what tessoral.dll exports to
// filters. tessoral.def exports every service by ordinal only.
#include "Tessoral.h"
#include "TessoralShared.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <windows.h>

// Tag paths arrive as wide strings, and file names are widened for _wopen:
// both are UTF-16 here.
static_assert(sizeof(wchar_t) == 2, "wchar_t holds UTF-16 on Windows");

// Filters pass the runtime's own open flags and modes, so they go to _wopen
// unchanged.
static_assert(KERNEL_OPEN_READ_ONLY == _O_RDONLY && KERNEL_OPEN_WRITE_ONLY == _O_WRONLY &&
              KERNEL_OPEN_READ_WRITE == _O_RDWR && KERNEL_OPEN_APPEND == _O_APPEND &&
              KERNEL_OPEN_CREATE == _O_CREAT && KERNEL_OPEN_TRUNCATE == _O_TRUNC &&
              KERNEL_OPEN_EXCLUSIVE == _O_EXCL);
static_assert(KERNEL_MODE_WRITE == _S_IWRITE && KERNEL_MODE_READ == _S_IREAD);
static_assert(KERNEL_SEEK_SET == SEEK_SET && KERNEL_SEEK_CURRENT == SEEK_CUR &&
              KERNEL_SEEK_END == SEEK_END);

namespace {

// The most that one _read or _write is asked to move; both take an unsigned
// count but report it in an int.
constexpr uint32_t kChunk = 1u << 30;

int runtimeOpenFlags(int32_t openFlags)
{
    // Binary always: text mode would turn CR LF into LF and stop at a 0x1A
    // byte on reading, and write CR LF for every LF, which corrupts images.
    int flags = openFlags & ~(_O_TEXT | _O_WTEXT | _O_U16TEXT | _O_U8TEXT);
    flags |= _O_BINARY;
    // A created file replaces whatever stood under the name, as on POSIX, so
    // that writing a shorter file over a longer one leaves exactly the new
    // content; _O_CREAT alone would keep the old tail.
    if (flags & _O_CREAT) flags |= _O_TRUNC;
    // Like O_CLOEXEC: child processes of the host do not inherit our files.
    return flags | _O_NOINHERIT;
}

// The UTF-8 name as a UTF-16 string from malloc, or null when the name is not
// valid UTF-8 or memory runs out.
wchar_t* widen(const char* utf8)
{
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    auto* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(units)));
    if (wide == nullptr) return nullptr;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, units) != units) {
        std::free(wide);
        return nullptr;
    }
    return wide;
}

// Handles are the runtime's descriptors, and only those KernelFileOpen gave
// out: anything else would reach the runtime's invalid-parameter handling.
bool validHandle(int64_t handle)
{
    return handle >= 0 && handle <= INT_MAX;
}

}  // namespace

extern "C" {

void* KernelAlloc(uint64_t count, uint64_t elementSize, int32_t, const wchar_t*)
{
    size_t bytes = 0;
    if (!kernelBlockBytes(count, elementSize, &bytes)) return nullptr;
    // Blocks start on a cache line, as on Linux (large copies between blocks
    // a few bytes out of step within a line run slower on some processors).
    return _aligned_malloc(bytes, 64);
}

void KernelFree(void* block, int32_t, const wchar_t*)
{
    _aligned_free(block);
}

int64_t KernelFileOpen(const char* fileName, int32_t openFlags, int32_t permissionMode)
{
    if (fileName == nullptr) return KERNEL_INVALID_HANDLE;
    bool isStream = false;
    const int64_t stream = kernelStreamOpen(fileName, openFlags, &isStream);
    if (isStream) return stream;
    wchar_t* wide = widen(fileName);
    if (wide == nullptr) return KERNEL_INVALID_HANDLE;
    const int fd =
        ::_wopen(wide, runtimeOpenFlags(openFlags), permissionMode & (_S_IREAD | _S_IWRITE));
    std::free(wide);
    return fd < 0 ? KERNEL_INVALID_HANDLE : fd;
}

int32_t KernelFileClose(int64_t handle)
{
    if (kernelIsStreamHandle(handle)) return kernelStreamClose(handle);
    if (!validHandle(handle)) return -1;
    return ::_close(static_cast<int>(handle)) == 0 ? 0 : -1;
}

uint32_t KernelFileRead(int64_t handle, void* buffer, uint32_t count)
{
    if (kernelIsStreamHandle(handle)) return kernelStreamRead(handle, buffer, count);
    if (!validHandle(handle)) return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t ask = count - done < kChunk ? count - done : kChunk;
        const int got = ::_read(static_cast<int>(handle), bytes + done, ask);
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
        const uint32_t ask = count - done < kChunk ? count - done : kChunk;
        const int put = ::_write(static_cast<int>(handle), bytes + done, ask);
        if (put <= 0) break;
        done += static_cast<uint32_t>(put);
    }
    return done;
}

int64_t KernelFileSeek(int64_t handle, int64_t offset, int32_t origin)
{
    if (kernelIsStreamHandle(handle)) return kernelStreamSeek(handle, offset, origin);
    if (!validHandle(handle)) return -1;
    if (origin != KERNEL_SEEK_SET && origin != KERNEL_SEEK_CURRENT && origin != KERNEL_SEEK_END) {
        return -1;
    }
    const __int64 position = ::_lseeki64(static_cast<int>(handle), offset, origin);
    return position < 0 ? -1 : static_cast<int64_t>(position);
}

}  // extern "C"
