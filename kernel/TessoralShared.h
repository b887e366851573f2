// What the kernel layer does the same way on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

// The byte size of count × elementSize, false when it overflows 64 bits or
// does not fit a size_t. A zero-byte request gives 1, so that it still gets a
// distinct block that can be freed.
inline bool kernelBlockBytes(uint64_t count, uint64_t elementSize, size_t* bytes)
{
    if (elementSize != 0 && count > UINT64_MAX / elementSize) return false;
    const uint64_t product = count * elementSize;
    if (product > SIZE_MAX) return false;
    *bytes = product == 0 ? 1 : static_cast<size_t>(product);
    return true;
}

// Streams (KernelStreamAdd) under the file services. Each platform's
// KernelFileOpen asks kernelStreamOpen first; the other file services ask
// kernelIsStreamHandle, since stream handles lie above every descriptor.
constexpr int64_t kKernelStreamHandleBase = int64_t{1} << 40;

inline bool kernelIsStreamHandle(int64_t handle)
{
    return handle >= kKernelStreamHandleBase;
}

// The handle of a new open of the stream called name; KERNEL_INVALID_HANDLE
// (-1) for a stream that cannot be opened so. *isStream tells whether name
// is a stream's at all: when false, the caller opens the file system's file.
int64_t kernelStreamOpen(const char* name, int32_t openFlags, bool* isStream);
int32_t kernelStreamClose(int64_t handle);
uint32_t kernelStreamRead(int64_t handle, void* buffer, uint32_t count);
uint32_t kernelStreamWrite(int64_t handle, const void* buffer, uint32_t count);
int64_t kernelStreamSeek(int64_t handle, int64_t offset, int32_t origin);
