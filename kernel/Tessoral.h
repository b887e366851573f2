// Tessoral: the toolkit's kernel services that a filter imports. Memory,
// byte fills, copies and compares, files and the storing of a palette into a
// host bitmap all go through here, so that the host stays in charge of them.
//
// This is our own layer in the kernel's place: libtessoral.so over POSIX for
// the shipped build, and a test double (KernelDouble.h) for unit tests.
#pragma once

#include <cstdint>

#include "FltHost.h"

#if defined(_WIN32)
// tessoral.def alone exports, by ordinal. Importers call through the import
// library's thunks, not dllimport, so filter objects link to the kernel double too.
#define TESSORAL_API
#else
#define TESSORAL_API __attribute__((visibility("default")))
#endif

// Open flags and permission modes, in the values of the Windows runtime's
// low-level open. The POSIX layer maps them.
enum : int32_t {
    KERNEL_OPEN_READ_ONLY = 0x0000,
    KERNEL_OPEN_WRITE_ONLY = 0x0001,
    KERNEL_OPEN_READ_WRITE = 0x0002,
    KERNEL_OPEN_APPEND = 0x0008,
    KERNEL_OPEN_CREATE = 0x0100,  // creating also replaces an existing file's content
    KERNEL_OPEN_TRUNCATE = 0x0200,
    KERNEL_OPEN_EXCLUSIVE = 0x0400,

    KERNEL_MODE_WRITE = 0x0080,
    KERNEL_MODE_READ = 0x0100,
};

enum : int32_t {
    KERNEL_SEEK_SET = 0,
    KERNEL_SEEK_CURRENT = 1,
    KERNEL_SEEK_END = 2,
};

constexpr int64_t KERNEL_INVALID_HANDLE = -1;

extern "C" {

// count × elementSize bytes, or null on failure and when the product overflows.
// The tag (line and source path of the caller) identifies the block's owner.
TESSORAL_API void* KernelAlloc(uint64_t count, uint64_t elementSize, int32_t tagLine,
                               const wchar_t* tagPath);
// Releases a block of KernelAlloc. Never given null by the filter.
TESSORAL_API void KernelFree(void* block, int32_t tagLine, const wchar_t* tagPath);

TESSORAL_API int32_t KernelMemCompare(const void* first, const void* second, uint64_t count);
TESSORAL_API void* KernelMemCopy(void* destination, const void* source, uint64_t count);
TESSORAL_API void* KernelMemSet(void* destination, int32_t value, uint64_t count);

// A handle, or -1 on failure and for a null name. The name is UTF-8.
TESSORAL_API int64_t KernelFileOpen(const char* fileName, int32_t openFlags,
                                    int32_t permissionMode);
TESSORAL_API int32_t KernelFileClose(int64_t handle);
// Bytes moved: the count asked, fewer at end of file or on failure.
TESSORAL_API uint32_t KernelFileRead(int64_t handle, void* buffer, uint32_t count);
TESSORAL_API uint32_t KernelFileWrite(int64_t handle, const void* buffer, uint32_t count);
// The new position, or -1.
TESSORAL_API int64_t KernelFileSeek(int64_t handle, int64_t offset, int32_t origin);

// Stores count entries (clamped to 0…256) of 4 bytes into the bitmap's palette.
TESSORAL_API int32_t KernelSetBitmapPalette(FltBitmap* bitmap, const void* entries, int32_t count);

// --- streams: files that are not on disk ------------------------------------
//
// A filter opens its files by name. A host whose picture is not a file of its
// own (bytes in memory, a descriptor it was handed, an output that goes to a
// callback) adds a stream and passes the stream's name in the request: the
// kernel's file services then serve that name from the stream instead of the
// file system, each open with a position of its own. Names are made by the
// kernel, hold a random part, and lead nowhere once removed, so that no file
// name from outside can reach a stream it was not given.

// Reads up to count bytes at offset; returns the bytes moved, fewer only at
// the end or on failure. Called from the thread of the request.
typedef uint32_t (*KernelStreamRead)(void* context, uint64_t offset, void* buffer, uint32_t count);
// Takes count bytes that follow the ones before; returns the bytes taken.
typedef uint32_t (*KernelStreamWrite)(void* context, const void* buffer, uint32_t count);

struct KernelStream {
    void* context;            // passed to read and write; the host's
    KernelStreamRead read;    // null: the stream cannot be opened for reading
    KernelStreamWrite write;  // null: the stream cannot be opened for writing
    uint64_t size;            // the bytes that read serves
};

// Bytes of a stream's name, its zero byte included.
constexpr uint32_t KERNEL_STREAM_NAME_BYTES = 48;

// Adds a stream and writes its name (at most KERNEL_STREAM_NAME_BYTES bytes
// with the zero) into name. Returns 0, or -1 when an argument is missing or
// memory runs out. A stream opened for writing (or for reading and writing)
// takes bytes in order only: it cannot be read or moved in, and seeking
// answers only where it stands.
TESSORAL_API int32_t KernelStreamAdd(const KernelStream* stream, char* name, uint32_t nameBytes);
// Removes the stream of that name: the name leads nowhere afterwards. Call it
// once no request that was given the name is running (the filter closes what
// it opens before it returns). Returns 0, or -1 for a name of no stream.
TESSORAL_API int32_t KernelStreamRemove(const char* name);
}
