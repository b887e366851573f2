// Small byte moves that the decoder and encoder make per packet: up to one
// packet of 1-byte pixels inline, where a kernel call would cost more than the
// bytes, and anything longer through the kernel's copy.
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

// Copies `bytes` bytes between blocks that do not overlap: up to 128 inline
// (pieces of 8 or 16 bytes, the last one ending exactly where the stretch
// ends and overlapping the one before it), more in one KernelMemCopy. Below
// that length a kernel call costs more than the bytes.
inline void tgaCopyBytes(uint8_t* destination, const uint8_t* source, size_t bytes)
{
    constexpr size_t kInlineBytes = 128;
    if (bytes > kInlineBytes) {
        KernelMemCopy(destination, source, bytes);
    } else if (bytes > 16) {
        for (size_t done = 0; done + 16 < bytes; done += 16) {
            tgaCopy16(destination + done, source + done);
        }
        tgaCopy16(destination + bytes - 16, source + bytes - 16);
    } else if (bytes >= 8) {
        const uint64_t head = tgaLoad64(source);
        const uint64_t tail = tgaLoad64(source + bytes - 8);
        tgaStore64(destination, head);
        tgaStore64(destination + bytes - 8, tail);
    } else {
        for (size_t i = 0; i < bytes; ++i) destination[i] = source[i];
    }
}
