#include "TemporaryFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform.h"

// --- the registry of live temporary files ------------------------------------
//
// A signal handler may only walk memory that no one frees and call
// async-signal-safe functions (unlink, raise). So the registry is a
// chain of fixed blocks of slots that grows and never shrinks; a slot is
// claimed with a compare-and-swap and holds its path in place.

struct TemporarySlot {
    std::atomic<int> state{0};  // kFree, kFilling, kLive
    char path[platform::kMaxPathBytes];
};

namespace {

constexpr int kFree = 0, kFilling = 1, kLive = 2;
constexpr size_t kSlotsPerBlock = 64;

struct SlotBlock {
    TemporarySlot slots[kSlotsPerBlock];
    std::atomic<SlotBlock*> next{nullptr};
};

SlotBlock gFirstBlock;
std::mutex gGrowing;

// Threads between creating a temporary file and registering it. A handler
// that runs meanwhile on another thread waits for them, so that no file
// made just before the signal escapes the clean-up.
std::atomic<int> gCreating{0};
std::atomic<bool> gEnding{false};
thread_local bool tCreating = false;

TemporarySlot* claimSlot(const std::string& path)
{
    if (path.size() >= platform::kMaxPathBytes) return nullptr;
    for (SlotBlock* block = &gFirstBlock;;) {
        for (TemporarySlot& slot : block->slots) {
            int expected = kFree;
            if (slot.state.compare_exchange_strong(expected, kFilling)) {
                std::memcpy(slot.path, path.c_str(), path.size() + 1);
                slot.state.store(kLive);
                return &slot;
            }
        }
        SlotBlock* next = block->next.load();
        if (next == nullptr) {
            std::lock_guard<std::mutex> lock(gGrowing);
            next = block->next.load();
            if (next == nullptr) {
                next = new SlotBlock;  // never freed: a handler may be walking it
                block->next.store(next);
            }
        }
        block = next;
    }
}

void removeLiveTemporaries()
{
    for (SlotBlock* block = &gFirstBlock; block != nullptr; block = block->next.load())
        for (TemporarySlot& slot : block->slots)
            if (slot.state.load() == kLive) platform::removeFileNamed(slot.path);
}

void onEndingSignal(int sig)
{
    gEnding.store(true);
    if (!tCreating)
        while (gCreating.load() != 0) {}
    removeLiveTemporaries();
    platform::endBySignal(sig);
}

// Why a file could not be made in folder, in words.
std::string cannotCreateIn(const std::string& folder, int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return "cannot write in the folder " + folder + " (permission denied)";
    case EROFS: return "the folder " + folder + " is on a read-only file system";
    case ENOSPC: return "no space left on the disk of " + folder;
    case ENOENT: return "the folder " + folder + " does not exist";
    default:
        if (error == platform::kErrorQuota) return "the disk quota of " + folder + " is used up";
        return "cannot create a file in " + folder + " (" + std::strerror(error) + ")";
    }
}

}  // namespace

bool endingBySignal()
{
    return gEnding.load();
}

// Makes `<folder>/<base>.tgatool-tmp-XXXXXX` and registers it. The base is
// cut so that the name fits the file system's limit of 255 bytes.
int createTemporary(const std::string& folder, std::string base, std::string& path,
                    TemporarySlot*& slot, std::string& problem)
{
    installTemporaryCleanup();
    static const char kSuffix[] = ".tgatool-tmp-XXXXXX";
    const size_t room = platform::kMaxNameBytes - (sizeof kSuffix - 1);
    if (base.size() > room) {
        size_t cut = room;
        while (cut > 0 && (uint8_t(base[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        base.resize(cut);
    }
    std::string pattern = folder + "/" + base + kSuffix;
    if (pattern.size() >= platform::kMaxPathBytes) {
        problem = "the name is too long for a temporary file beside it";
        return -1;
    }
    int fd = -1;
    int error = 0;
    {
        platform::SignalHold hold;
        tCreating = true;
        gCreating.fetch_add(1);
        if (!gEnding.load()) {
            fd = platform::createTemporary(pattern, error);
            if (fd >= 0) slot = claimSlot(pattern);
        } else {
            error = EINTR;
        }
        gCreating.fetch_sub(1);
        tCreating = false;
    }

    if (fd < 0) {
        problem = cannotCreateIn(folder, error);
        return -1;
    }
    path = pattern;
    return fd;
}

void installTemporaryCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(removeLiveTemporaries);
        platform::catchEndingSignals(onEndingSignal);
    });
}

void releaseTemporary(TemporarySlot*& slot)
{
    if (slot != nullptr) slot->state.store(kFree);
    slot = nullptr;
}
