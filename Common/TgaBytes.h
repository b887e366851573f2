// Small byte moves that the decoder and encoder make per packet: a few bytes
// inline, where a kernel call would cost more than the bytes, and anything
// longer through the kernel's copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessoral.h"

inline uint64_t tgaLoad64(const uint8_t* bytes)
{
    uint64_t word;
    __builtin_memcpy(&word, bytes, 8);
    return word;
}

inline void tgaStore64(uint8_t* bytes, uint64_t word)
{
    __builtin_memcpy(bytes, &word, 8);
}

inline void tgaCopy16(uint8_t* destination, const uint8_t* source)
{
    uint8_t piece[16];
    __builtin_memcpy(piece, source, 16);
    __builtin_memcpy(destination, piece, 16);
}

// Copies `bytes` bytes between blocks that do not overlap: up to 16 inline
// (two words that overlap each other when fewer than 16), more in one
// KernelMemCopy.
inline void tgaCopyBytes(uint8_t* destination, const uint8_t* source, size_t bytes)
{
    constexpr size_t kInlineBytes = 16;
    if (bytes > kInlineBytes) {
        KernelMemCopy(destination, source, bytes);
    } else if (bytes >= 8) {
        const uint64_t head = tgaLoad64(source);
        const uint64_t tail = tgaLoad64(source + bytes - 8);
        tgaStore64(destination, head);
        tgaStore64(destination + bytes - 8, tail);
    } else {
        for (size_t i = 0; i < bytes; ++i) destination[i] = source[i];
    }
}
