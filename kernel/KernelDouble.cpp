/*
 * Plays the kernel's memory, file and palette services inside one process and keeps a record a
 * test can read back. A test first sets up files and faults through the kd functions, then runs
 * the code under test, whose Kernel calls land in the extern "C" functions below. Those raise a
 * counter, compare it with the armed fault number, do the work and, for most services, add a log
 * entry. Misuse is stored as text and the call returns, so a test has to ask for the errors
 * itself. The mutex is not recursive, so a function that holds it must not call another that
 * locks.
 */
#include "KernelDouble.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "Tessoral.h"

namespace kd {
namespace {

// One open handle. Handles on the same name normally share one byte vector but each has its own
// position, so a write through one is seen by reads through another.
struct OpenFile {
    std::shared_ptr<std::vector<uint8_t>> data;
    uint64_t position = 0;
    // Set for handles from openHostFile. It keeps them out of the leak checks and makes
    // KernelFileClose record an error.
    bool ownedByHost = false;
    bool writable = false;
    std::string name;
};

struct Block {
    uint64_t bytes = 0;
    int32_t line = 0;
};

// Everything that reset() puts back. A new field needs a line there too, or its value carries over
// into the next test.
struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> files;
    // Open handles only. Closing erases the entry, so a later call with that number counts as an
    // unknown handle.
    std::map<int64_t, OpenFile> handles;
    int64_t nextHandle = 100;
    // Keyed by the address given out. Being in this map is what makes a block live, and KernelFree
    // looks here before it releases anything.
    std::map<void*, Block> blocks;
    uint64_t liveBytes = 0, peakBytes = 0;
    Counts counts;
    std::vector<Call> log;
    std::vector<std::string> errors;
    // 0 in allocFailFrom, readFail, writeFail or openFail means no fault, because the counters are
    // raised before the comparison and so start at 1.
    int allocFailFrom = 0, allocFailCount = 0;
    uint64_t allocLimit = UINT64_MAX;
    int readFail = 0, writeFail = 0, openFail = 0;
    uint32_t readDeliver = 0, writeAccept = 0;
};

// Built on first use and shared by all callers. The reference comes back unlocked, so the caller
// takes the mutex before touching a field.
State& state()
{
    static State s;
    return s;
}

// The caller must already hold the mutex; locking here would lock it twice.
void addError(State& s, std::string text)
{
    s.errors.push_back(std::move(text));
}

// The path passes if it contains this text anywhere, with forward slashes. A null path fails
// before the search.
bool tagOk(const wchar_t* tagPath)
{
    return tagPath != nullptr && std::wcsstr(tagPath, L"Common/Tga") != nullptr;
}

// Null means the file could not be opened. An empty file gives an empty vector, which is not null,
// so callers can tell the two apart.
std::shared_ptr<std::vector<uint8_t>> loadFromDisk(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    if (!in) return nullptr;
    auto data = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                       std::istreambuf_iterator<char>());
    return data;
}

}  // namespace

// Frees blocks that are still live, so pointers from before the call must not be used or freed
// afterwards. Handle numbers start at 100 again, so an old handle may later name a different file.
void reset()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& [block, info] : s.blocks) std::free(block);
    s.files.clear();
    s.handles.clear();
    s.nextHandle = 100;
    s.blocks.clear();
    s.liveBytes = s.peakBytes = 0;
    s.counts = Counts{};
    s.log.clear();
    s.errors.clear();
    s.allocFailFrom = s.allocFailCount = 0;
    s.allocLimit = UINT64_MAX;
    s.readFail = s.writeFail = s.openFail = 0;
    s.readDeliver = s.writeAccept = 0;
}

void addFile(const std::string& name, std::vector<uint8_t> bytes)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Puts a new vector under the name instead of changing the old one. Handles already open keep
    // reading the bytes they were opened on.
    s.files[name] = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
}

bool hasFile(const std::string& name)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.files.count(name) != 0;
}

std::vector<uint8_t> fileBytes(const std::string& name)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.files.find(name);
    // Returns a copy, and an empty vector for an unknown name. Use hasFile to tell an empty file
    // from a missing one.
    return it == s.files.end() ? std::vector<uint8_t>{} : *it->second;
}

void removeFile(const std::string& name)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Drops the name only. An open handle shares ownership of the bytes and goes on working.
    s.files.erase(name);
}

// Does not touch the open counter, the log or the failOpen fault, so a test's own setup does not
// shift the number of the open it wants to fail.
int64_t openHostFile(const std::string& name)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.files.find(name);
    std::shared_ptr<std::vector<uint8_t>> data =
        it != s.files.end() ? it->second : loadFromDisk(name);
    if (!data) return -1;
    // Keeps bytes loaded from disk under their name, so later opens share them and the disk is not
    // read again.
    s.files[name] = data;
    const int64_t handle = s.nextHandle++;
    // Opened read-only: a KernelFileWrite on this handle records an error and moves nothing.
    s.handles[handle] = OpenFile{data, 0, true, false, name};
    return handle;
}

int64_t hostFilePosition(int64_t handle)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.handles.find(handle);
    return it == s.handles.end() ? -1 : static_cast<int64_t>(it->second.position);
}

// Erases the handle without a count or a log entry, unlike KernelFileClose. An unknown handle is
// ignored.
void closeHostFile(int64_t handle)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handles.erase(handle);
}

// Replaces any allocation fault set before. Numbers run from reset(), not from this call: after 5
// allocations, failAlloc(6) hits the next one.
void failAlloc(int k, int repeat)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.allocFailFrom = k;
    s.allocFailCount = repeat;
}

void limitAllocBytes(uint64_t maxBytes)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.allocLimit = maxBytes;
}

void failRead(int k, uint32_t deliver)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.readFail = k;
    s.readDeliver = deliver;
}

void failWrite(int k, uint32_t accept)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.writeFail = k;
    s.writeAccept = accept;
}

void failOpen(int k)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.openFail = k;
}

void note(const char* callback, int64_t value)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The value goes into the handle field, so log(op) prints it as the first number after the
    // name.
    s.log.push_back(Call{callback, value, 0, 0, {}});
}

Counts counts()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.counts;
}

std::vector<Call> log()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.log;
}

std::vector<std::string> log(const std::string& op)
{
    std::vector<std::string> out;
    // Goes through log(), which locks and returns a copy, so this function must not hold the mutex
    // itself. Each text is the op, handle, a and b: a read of 18 bytes on handle 100 that got 10
    // becomes "read 100 18 10". The file name is left out.
    for (const Call& call : log()) {
        if (call.op != op) continue;
        char text[96];
        std::snprintf(text, sizeof text, "%s %lld %llu %llu", call.op.c_str(),
                      static_cast<long long>(call.handle), static_cast<unsigned long long>(call.a),
                      static_cast<unsigned long long>(call.b));
        out.push_back(text);
    }
    return out;
}

// A zero-byte allocation counts here although it adds nothing to liveBytes().
int liveBlocks()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.blocks.size());
}

uint64_t liveBytes()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.liveBytes;
}

uint64_t peakBytes()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.peakBytes;
}

int openFilterFiles()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(std::count_if(s.handles.begin(), s.handles.end(),
                                          [](const auto& h) { return !h.second.ownedByHost; }));
}

std::vector<std::string> errors()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.errors;
}

std::vector<std::string> problemsAtEnd()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Reads the field directly because errors() would lock the mutex a second time. The result is
    // a copy, so asking twice does not add the leak lines twice.
    std::vector<std::string> out = s.errors;
    for (const auto& [block, info] : s.blocks) {
        out.push_back("leaked block of " + std::to_string(info.bytes) + " bytes from line " +
                      std::to_string(info.line));
    }
    for (const auto& [handle, file] : s.handles) {
        if (!file.ownedByHost) out.push_back("file left open: " + file.name);
    }
    return out;
}

}  // namespace kd

using kd::state;

extern "C" {

void* KernelAlloc(uint64_t count, uint64_t elementSize, int32_t tagLine, const wchar_t* tagPath)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Refused allocations count too, so a sweep over k can step through every call in order.
    const int n = ++s.counts.allocs;
    if (!kd::tagOk(tagPath) || tagLine <= 0) kd::addError(s, "allocation with a bad tag");
    uint64_t bytes = 0;
    // Divides instead of multiplying, since the product could wrap. With elementSize 4 the largest
    // count allowed is 2^62 - 1. The zero test comes first to avoid a division by zero.
    const bool overflow = elementSize != 0 && count > UINT64_MAX / elementSize;
    if (!overflow) bytes = count * elementSize;
    // With failAlloc(3, 2), calls 3 and 4 fail and call 5 succeeds again.
    const bool injected =
        s.allocFailFrom > 0 && n >= s.allocFailFrom && n < s.allocFailFrom + s.allocFailCount;
    void* block = nullptr;
    // A request of 2^40 bytes or more is refused even when no limit is set.
    if (!overflow && !injected && bytes <= s.allocLimit && bytes < (uint64_t(1) << 40)) {
        // malloc(0) may return null, which would look like a failure, so a zero-byte request takes
        // one byte. The accounting still records 0.
        block = std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
    }
    // Logged for failures as well, with b as 1 for success and 0 for null. On overflow the logged
    // size is 0.
    s.log.push_back(kd::Call{"alloc", tagLine, bytes, block != nullptr, {}});
    if (block != nullptr) {
        s.blocks[block] = kd::Block{bytes, tagLine};
        s.liveBytes += bytes;
        // The peak only rises. Allocating 100 and 50, freeing the 100, then allocating 30 leaves
        // 80 live and a peak of 150.
        s.peakBytes = std::max(s.peakBytes, s.liveBytes);
    }
    return block;
}

void KernelFree(void* block, int32_t tagLine, const wchar_t* tagPath)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.frees;
    if (!kd::tagOk(tagPath) || tagLine <= 0) kd::addError(s, "free with a bad tag");
    // Logged before the checks so that a bad free shows in the trail too, with size 0. The real
    // size is filled in below once the block is found.
    s.log.push_back(kd::Call{"free", tagLine, 0, 0, {}});
    if (block == nullptr) {
        kd::addError(s, "free of null at line " + std::to_string(tagLine));
        return;
    }
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) {
        // The address is not passed to std::free, so the test goes on and can report the error.
        kd::addError(
            s, "free of an unknown or already freed block at line " + std::to_string(tagLine));
        return;
    }
    s.log.back().a = it->second.bytes;
    s.liveBytes -= it->second.bytes;
    s.blocks.erase(it);
    std::free(block);
}

int32_t KernelMemCompare(const void* first, const void* second, uint64_t count)
{
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts.compares;
    }
    // Runs after the lock is released. The result says only equal (0) or different (1), not which
    // side is smaller.
    return std::memcmp(first, second, count) == 0 ? 0 : 1;
}

void* KernelMemCopy(void* destination, const void* source, uint64_t count)
{
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts.copies;
    }
    return std::memcpy(destination, source, count);
}

void* KernelMemSet(void* destination, int32_t value, uint64_t count)
{
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts.fills;
    }
    return std::memset(destination, value, count);
}

int64_t KernelFileOpen(const char* fileName, int32_t openFlags, int32_t permissionMode)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int n = ++s.counts.opens;
    const std::string name = fileName ? fileName : "";
    // Logged with handle -1 first, so failed opens leave an entry. On success the handle is filled
    // in while the mutex is still held, so the last entry is still this one.
    s.log.push_back(kd::Call{"open", -1, static_cast<uint64_t>(openFlags),
                             static_cast<uint64_t>(permissionMode), name});
    // Comes before the create branch, so an injected failure leaves an existing file's content in
    // place.
    if (fileName == nullptr || n == s.openFail) return -1;
    std::shared_ptr<std::vector<uint8_t>> data;
    auto it = s.files.find(name);
    if (openFlags & KERNEL_OPEN_CREATE) {
        // A fresh vector replaces the content for this name, while handles opened earlier keep the
        // old bytes.
        data = std::make_shared<std::vector<uint8_t>>();
        s.files[name] = data;
    } else if (it != s.files.end()) {
        data = it->second;
    } else {
        data = kd::loadFromDisk(name);
        if (!data) return -1;
        s.files[name] = data;
    }
    const int64_t handle = s.nextHandle++;
    // The low two bits hold the access mode: 0 is read-only, 1 write-only, 2 read-write. Create
    // with write-only, 0x0101, gives 1 and so is writable.
    s.handles[handle] = kd::OpenFile{data, 0, false, (openFlags & 0x3) != 0, name};
    s.log.back().handle = handle;
    return handle;
}

int32_t KernelFileClose(int64_t handle)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.closes;
    s.log.push_back(kd::Call{"close", handle, 0, 0, {}});
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) {
        kd::addError(s, "close of an unknown handle " + std::to_string(handle));
        return -1;
    }
    // The error is recorded, but the handle is still erased and 0 returned, so hostFilePosition
    // gives -1 for it from then on.
    if (it->second.ownedByHost) kd::addError(s, "the filter closed the host's file");
    s.handles.erase(it);
    return 0;
}

uint32_t KernelFileRead(int64_t handle, void* buffer, uint32_t count)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int n = ++s.counts.reads;
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) {
        kd::addError(s, "read on an unknown handle");
        return 0;
    }
    kd::OpenFile& file = it->second;
    const uint64_t size = file.data->size();
    // A seek may leave the position past the end, where the subtraction would wrap; that case
    // gives 0. With size 10, position 8 and count 5, 2 bytes move.
    uint64_t avail = file.position < size ? size - file.position : 0;
    uint64_t moved = std::min<uint64_t>(avail, count);
    // Can only shorten the read: the fault never delivers more than the file still holds.
    if (n == s.readFail) moved = std::min<uint64_t>(moved, s.readDeliver);
    if (moved > 0) std::memcpy(buffer, file.data->data() + file.position, moved);
    file.position += moved;
    s.log.push_back(kd::Call{"read", handle, count, moved, {}});
    return static_cast<uint32_t>(moved);
}

uint32_t KernelFileWrite(int64_t handle, const void* buffer, uint32_t count)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int n = ++s.counts.writes;
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) {
        kd::addError(s, "write on an unknown handle");
        return 0;
    }
    kd::OpenFile& file = it->second;
    if (!file.writable) {
        kd::addError(s, "write on a file opened read-only");
        return 0;
    }
    uint64_t moved = count;
    if (n == s.writeFail) moved = std::min<uint64_t>(moved, s.writeAccept);
    // Grows the file to the end of the write, and resize fills a gap with zeros. With size 4, a
    // write of 3 bytes at position 10 gives size 13, with bytes 4 to 9 zero.
    if (file.data->size() < file.position + moved) file.data->resize(file.position + moved);
    if (moved > 0) std::memcpy(file.data->data() + file.position, buffer, moved);
    file.position += moved;
    // Both the count asked and the count moved are logged, so a shortened write shows as two
    // different numbers.
    s.log.push_back(kd::Call{"write", handle, count, moved, {}});
    return static_cast<uint32_t>(moved);
}

int64_t KernelFileSeek(int64_t handle, int64_t offset, int32_t origin)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.seeks;
    s.log.push_back(
        kd::Call{"seek", handle, static_cast<uint64_t>(offset), static_cast<uint64_t>(origin), {}});
    auto it = s.handles.find(handle);
    if (it == s.handles.end()) {
        kd::addError(s, "seek on an unknown handle");
        return -1;
    }
    kd::OpenFile& file = it->second;
    int64_t base = 0;
    if (origin == KERNEL_SEEK_CURRENT)
        base = static_cast<int64_t>(file.position);
    else if (origin == KERNEL_SEEK_END)
        base = static_cast<int64_t>(file.data->size());
    else if (origin != KERNEL_SEEK_SET)
        return -1;
    // Tested before the addition, because base + offset could overflow. From base 10, offset -10
    // lands on 0 and offset -11 is refused. A refused seek leaves the position as it was.
    if ((offset < 0 && base < -offset) || (offset > 0 && base > INT64_MAX - offset)) {
        return -1;  // a position before byte 0, or past what 64 bits hold, is refused
    }
    // A position past the end is accepted and does not change the file's size. Reads there return
    // 0.
    file.position = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(file.position);
}

int32_t KernelSetBitmapPalette(FltBitmap* bitmap, const void* entries, int32_t count)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.counts.palettes;
    // Logs the count as it was passed, before clamping, so a test can see a bad value.
    s.log.push_back(kd::Call{"palette", 0, static_cast<uint64_t>(count), 0, {}});
    if (count < 0 || count > 256) kd::addError(s, "palette count out of range");
    // Bounds the copy below. A count of 300 records an error, then copies 256 entries, 1024 bytes,
    // and returns 256. A negative count copies nothing and returns 0.
    count = std::clamp(count, 0, 256);
    if (count > 0) {
        std::memcpy(reinterpret_cast<uint8_t*>(bitmap) + offsetof(FltBitmap, palette), entries,
                    static_cast<size_t>(count) * 4);
    }
    bitmap->paletteEntries = count;
    return count;
}

}  // extern "C"
