// Streams: names that the file services serve from a host's read or write
// function instead of the file system. The same on every platform; the
// platform's file services hand stream names and handles over to these.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Tessoral.h"
#include "TessoralShared.h"

namespace {

// Every stream name starts so; the rest is a random key and a count.
constexpr char kNamePrefix[] = "tessoral-stream:";

// One open stream. An open is its caller's alone: only the thread that
// opened it reads, writes, seeks and closes it.
struct Open {
    // Set before inUse turns true and cleared after it turns false, under
    // the registry's lock; read by the open's caller while inUse is true.
    std::shared_ptr<const KernelStream> stream;
    uint64_t position = 0;
    bool writing = false;
    std::atomic<bool> inUse{false};
};

// Opens live in chunks that never move, so that a read, write or seek finds
// its open without the registry's lock: the rows of many files written side
// by side, a call a row each, never queue on one lock.
constexpr size_t kOpensPerChunk = 64;
constexpr size_t kChunks = 1024;  // 65536 streams open at once

struct Registry {
    // Adding, removing, opening and closing.
    std::mutex mutex;
    // Looked up by the name's characters (std::less<>), so that removing a
    // stream, which a host does in its clean-up, allocates nothing.
    std::map<std::string, std::shared_ptr<const KernelStream>, std::less<>> streams;
    // Handle kKernelStreamHandleBase + i is slot i % kOpensPerChunk of
    // chunk i / kOpensPerChunk; a chunk, once made, stays until the process ends.
    std::atomic<Open*> chunks[kChunks] = {};
    uint64_t key = 0;  // the random part of every name of this process
    uint64_t added = 0;
};

Registry& registry()
{
    // Never destroyed: a host's thread may still close a stream while the
    // process exits.
    static Registry* instance = new Registry;
    return *instance;
}

bool isStreamName(const char* name)
{
    return std::strncmp(name, kNamePrefix, sizeof kNamePrefix - 1) == 0;
}

// The open behind a handle, or null; needs no lock.
Open* openOf(Registry& r, int64_t handle)
{
    if (!kernelIsStreamHandle(handle)) return nullptr;
    const uint64_t index = static_cast<uint64_t>(handle - kKernelStreamHandleBase);
    if (index >= kChunks * kOpensPerChunk) return nullptr;
    Open* chunk =
        r.chunks[static_cast<size_t>(index / kOpensPerChunk)].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    Open* open = &chunk[static_cast<size_t>(index % kOpensPerChunk)];
    return open->inUse.load(std::memory_order_acquire) ? open : nullptr;
}

}  // namespace

extern "C" {

int32_t KernelStreamAdd(const KernelStream* stream, char* name, uint32_t nameBytes)
{
    if (stream == nullptr || name == nullptr || nameBytes < KERNEL_STREAM_NAME_BYTES ||
        (stream->read == nullptr && stream->write == nullptr)) {
        return -1;
    }
    Registry& r = registry();
    try {
        auto copy = std::make_shared<const KernelStream>(*stream);
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.key == 0) {
            std::random_device device;
            r.key = (uint64_t{device()} << 32 | device()) | 1;
        }
        char text[KERNEL_STREAM_NAME_BYTES];
        std::snprintf(text, sizeof text, "%s%016llx:%llu", kNamePrefix,
                      static_cast<unsigned long long>(r.key),
                      static_cast<unsigned long long>(++r.added));
        r.streams.emplace(text, std::move(copy));
        std::memcpy(name, text, std::strlen(text) + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t KernelStreamRemove(const char* name)
{
    if (name == nullptr) return -1;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.streams.find(std::string_view(name));
    if (found == r.streams.end()) return -1;
    r.streams.erase(found);
    return 0;
}

}  // extern "C"

int64_t kernelStreamOpen(const char* name, int32_t openFlags, bool* isStream)
{
    *isStream = isStreamName(name);
    if (!*isStream) return KERNEL_INVALID_HANDLE;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.streams.find(std::string_view(name));
    if (found == r.streams.end()) return KERNEL_INVALID_HANDLE;
    // A stream is read or written, never both, and never appended to: an
    // open for reading and writing (as a save opens its file) writes.
    const bool writing = (openFlags & 0x3) != KERNEL_OPEN_READ_ONLY;
    if ((openFlags & KERNEL_OPEN_APPEND) ||
        (writing ? found->second->write == nullptr : found->second->read == nullptr)) {
        return KERNEL_INVALID_HANDLE;
    }
    // The first free slot, in a new chunk when every one is taken.
    for (size_t c = 0; c < kChunks; ++c) {
        Open* chunk = r.chunks[c].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new (std::nothrow) Open[kOpensPerChunk];
            if (chunk == nullptr) return KERNEL_INVALID_HANDLE;
            r.chunks[c].store(chunk, std::memory_order_release);
        }
        for (size_t i = 0; i < kOpensPerChunk; ++i) {
            Open& open = chunk[i];
            if (open.inUse.load(std::memory_order_relaxed)) continue;
            open.stream = found->second;
            open.position = 0;
            open.writing = writing;
            open.inUse.store(true, std::memory_order_release);
            return kKernelStreamHandleBase + static_cast<int64_t>(c * kOpensPerChunk + i);
        }
    }
    return KERNEL_INVALID_HANDLE;
}

int32_t kernelStreamClose(int64_t handle)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Open* open = openOf(r, handle);
    if (open == nullptr) return -1;
    open->inUse.store(false, std::memory_order_release);
    open->stream.reset();
    return 0;
}

// The host's function runs without any lock, so that streams of other
// threads go on meanwhile; the open stays the caller's alone.
uint32_t kernelStreamRead(int64_t handle, void* buffer, uint32_t count)
{
    Open* open = openOf(registry(), handle);
    if (open == nullptr || open->writing) return 0;
    const KernelStream& stream = *open->stream;
    if (open->position >= stream.size || count == 0) return 0;
    const uint64_t left = stream.size - open->position;
    const uint32_t asked = left < count ? static_cast<uint32_t>(left) : count;
    uint32_t got = stream.read(stream.context, open->position, buffer, asked);
    if (got > asked) got = asked;  // a host's function that claims more is not believed
    open->position += got;
    return got;
}

uint32_t kernelStreamWrite(int64_t handle, const void* buffer, uint32_t count)
{
    Open* open = openOf(registry(), handle);
    if (open == nullptr || !open->writing) return 0;
    if (count == 0) return 0;
    const KernelStream& stream = *open->stream;
    uint32_t put = stream.write(stream.context, buffer, count);
    if (put > count) put = count;
    open->position += put;
    return put;
}

int64_t kernelStreamSeek(int64_t handle, int64_t offset, int32_t origin)
{
    Open* open = openOf(registry(), handle);
    if (open == nullptr) return -1;
    const int64_t size = static_cast<int64_t>(open->stream->size & INT64_MAX);
    const int64_t here = static_cast<int64_t>(open->position);
    if (open->writing) return offset == 0 && origin == KERNEL_SEEK_CURRENT ? here : -1;
    int64_t base = 0;
    switch (origin) {
    case KERNEL_SEEK_SET: base = 0; break;
    case KERNEL_SEEK_CURRENT: base = here; break;
    case KERNEL_SEEK_END: base = size; break;
    default: return -1;
    }
    // As lseek: a position before the start is refused, one past the end is
    // allowed (reads there give nothing).
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) return -1;
    open->position = static_cast<uint64_t>(base + offset);
    return base + offset;
}
