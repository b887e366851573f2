// The one way the filter takes and gives back memory: through the kernel,
// tagged with the line of the call and the filter's source path.
#pragma once

#include "Tessoral.h"

#define TGA_TAG_PATH L"Common/Tga"

// A block of `bytes` bytes (element size 1), or null.
#define TGA_ALLOC(bytes) KernelAlloc(static_cast<uint64_t>(bytes), 1, __LINE__, TGA_TAG_PATH)
// One element of `size` bytes, or null.
#define TGA_ALLOC_ELEMENT(size) KernelAlloc(1, static_cast<uint64_t>(size), __LINE__, TGA_TAG_PATH)
#define TGA_FREE(block) KernelFree((block), __LINE__, TGA_TAG_PATH)
