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
