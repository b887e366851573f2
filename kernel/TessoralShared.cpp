// The byte services and the palette store: plain memory work, the same on
// every platform. A count names bytes inside blocks of KernelAlloc, which
// never gives one larger than the address space, so on a 32-bit target
// (wasm32) it always fits a size_t.
#include <cstring>

#include "Tessoral.h"

extern "C" {

int32_t KernelMemCompare(const void* first, const void* second, uint64_t count)
{
    const int result = std::memcmp(first, second, static_cast<size_t>(count));
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

void* KernelMemCopy(void* destination, const void* source, uint64_t count)
{
    return std::memcpy(destination, source, static_cast<size_t>(count));
}

void* KernelMemSet(void* destination, int32_t value, uint64_t count)
{
    return std::memset(destination, value, static_cast<size_t>(count));
}

int32_t KernelSetBitmapPalette(FltBitmap* bitmap, const void* entries, int32_t count)
{
    if (bitmap == nullptr) return 0;
    // The count is clamped to the 256 entries copied at most: -5 becomes 0 and 300 becomes 256.
    // With null entries the clamped count is still stored and returned, while the palette bytes
    // stay as they were.
    if (count < 0) count = 0;
    if (count > 256) count = 256;
    if (count > 0 && entries != nullptr) {
        std::memcpy(reinterpret_cast<uint8_t*>(bitmap) + offsetof(FltBitmap, palette), entries,
                    static_cast<size_t>(count) * 4);
    }
    bitmap->paletteEntries = count;
    return count;
}

}  // extern "C"
