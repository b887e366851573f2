#include "TgaRleEncoder.h"

#include <cstddef>

#include "Tessoral.h"
#include "TgaBytes.h"
#include "TgaFormat.h"
#include "TgaMemory.h"

namespace {

// One pixel of N bytes as a number, so that two pixels compare inline in one
// step. The byte order only has to be the same for both sides.
template <size_t N>
inline uint32_t pixelValue(const uint8_t* pixel)
{
    uint32_t value = pixel[0];
    if constexpr (N > 1) value |= uint32_t{pixel[1]} << 8;
    if constexpr (N > 2) value |= uint32_t{pixel[2]} << 16;
    if constexpr (N > 3) value |= uint32_t{pixel[3]} << 24;
    return value;
}

template <size_t N>
inline uint8_t* putPixel(uint8_t* out, const uint8_t* pixel)
{
    out[0] = pixel[0];
    if constexpr (N > 1) out[1] = pixel[1];
    if constexpr (N > 2) out[2] = pixel[2];
    if constexpr (N > 3) out[3] = pixel[3];
    return out + N;
}

// Raw packets for the pixels from `first` up to (not including) `end`, cut at
// 128 pixels from the front. Each packet's pixels go over in one copy
// straight from the row (a few pixels inline).
template <size_t N>
inline __attribute__((always_inline)) uint8_t* placeRaw(uint8_t* out, const uint8_t* first,
                                                        const uint8_t* end)
{
    size_t pixels = static_cast<size_t>(end - first) / N;
    while (pixels > 0) {
        const size_t take = pixels < TGA_PACKET_MAX_PIXELS ? pixels : TGA_PACKET_MAX_PIXELS;
        const size_t bytes = take * N;
        *out++ = static_cast<uint8_t>(take - 1);
        tgaCopyBytes(out, first, bytes);
        out += bytes;
        first += bytes;
        pixels -= take;
    }
    return out;
}

// Run packets for `length` (at least 2) copies of `pixel`, cut at 128.
template <size_t N>
inline __attribute__((always_inline)) uint8_t* placeRun(uint8_t* out, const uint8_t* pixel,
                                                        size_t length)
{
    while (length > TGA_PACKET_MAX_PIXELS) {
        *out++ = TGA_PACKET_RUN | TGA_PACKET_COUNT_MASK;
        out = putPixel<N>(out, pixel);
        length -= TGA_PACKET_MAX_PIXELS;
    }
    *out++ = static_cast<uint8_t>(TGA_PACKET_RUN | (length - 1));
    return putPixel<N>(out, pixel);
}

// The first pixel from `pixel` on that equals its successor, or `last` when
// none does. Eight bytes at a time: the bytes of a word XORed with the same
// bytes one pixel later are zero in a pixel's lane exactly where that pixel
// equals its successor. The lowest flagged lane is exact (a borrow only
// flags lanes above a true zero).
template <size_t N>
const uint8_t* findEqualNeighbours(const uint8_t* pixel, const uint8_t* last)
{
    constexpr size_t kLanes = 8 / N;  // whole pixel lanes in one word
    while (last - pixel >= 8) {  // the word one pixel on ends at or before the row's end
        const uint64_t d = tgaLoad64(pixel) ^ tgaLoad64(pixel + N);
        size_t lane = kLanes;
        if constexpr (N == 1) {
            const uint64_t zero = (d - 0x0101010101010101ull) & ~d & 0x8080808080808080ull;
            if (zero != 0) lane = static_cast<size_t>(__builtin_ctzll(zero)) / 8;
        } else if constexpr (N == 2) {
            const uint64_t zero = (d - 0x0001000100010001ull) & ~d & 0x8000800080008000ull;
            if (zero != 0) lane = static_cast<size_t>(__builtin_ctzll(zero)) / 16;
        } else if constexpr (N == 3) {
            if ((d & 0xFFFFFFull) == 0) lane = 0;
            else if ((d & 0xFFFFFF000000ull) == 0) lane = 1;
        } else {
            if ((d & 0xFFFFFFFFull) == 0) lane = 0;
            else if ((d >> 32) == 0) lane = 1;
        }
        if (lane < kLanes) return pixel + lane * N;
        pixel += kLanes * N;
    }
    uint32_t value = pixelValue<N>(pixel);
    while (pixel != last) {
        const uint32_t next = pixelValue<N>(pixel + N);
        if (next == value) break;
        value = next;
        pixel += N;
    }
    return pixel;
}

// The end of a run of `value` that is known to reach up to `from`: the first
// pixel at or after `from` that differs, or one past `last`. A long run is
// checked a block at a time: a block equals the same bytes one pixel earlier
// exactly when every pixel in it equals its predecessor.
template <size_t N>
inline __attribute__((always_inline)) const uint8_t* extendRun(const uint8_t* from,
                                                              const uint8_t* last, uint32_t value)
{
    constexpr size_t kInlinePixels = 16;
    constexpr size_t kBlockPixels = 64;
    const uint8_t* runEnd = from;
    for (size_t i = 0; i < kInlinePixels; ++i) {
        if (runEnd > last || pixelValue<N>(runEnd) != value) return runEnd;
        runEnd += N;
    }
    while (runEnd <= last && static_cast<size_t>(last - runEnd) / N + 1 >= kBlockPixels &&
           KernelMemCompare(runEnd, runEnd - N, kBlockPixels * N) == 0) {
        runEnd += kBlockPixels * N;
    }
    while (runEnd <= last && pixelValue<N>(runEnd) == value) runEnd += N;
    return runEnd;
}

// Packs pixelCount pixels of N bytes and returns the end of what it placed.
//
// The row splits into stretches of equal neighbours. Every stretch of two or
// more is a run, however short; lone pixels gather into an open literal
// stretch, which goes out as raw packets just ahead of the run that ends it.
// The row's last pixel, when it differs from the one before, is never folded
// into that literal stretch: it gets a raw packet of one pixel of its own.
// Readers of our files have always seen this shape, so it stays.
template <size_t N>
uint8_t* encodePixels(const uint8_t* row, size_t pixelCount, uint8_t* out)
{
    if (pixelCount == 0) return out;
    const uint8_t* const last = row + (pixelCount - 1) * N;
    const uint8_t* literal = row;  // first pixel of the open literal stretch
    const uint8_t* pixel = row;
    for (;;) {
        // Step over pixels that differ from their successor.
        pixel = findEqualNeighbours<N>(pixel, last);
        if (pixel == last) {
            out = placeRaw<N>(out, literal, pixel);
            return placeRaw<N>(out, pixel, pixel + N);
        }
        // pixel and its successor are equal: a run starts here.
        const uint8_t* runEnd = extendRun<N>(pixel + 2 * N, last, pixelValue<N>(pixel));
        out = placeRaw<N>(out, literal, pixel);
        out = placeRun<N>(out, pixel, static_cast<size_t>(runEnd - pixel) / N);
        if (runEnd > last) return out;
        literal = pixel = runEnd;
    }
}

// The host's kernel accounts for three working blocks in every call (two of
// one pixel, one of rowBytes), so they are taken and given back here, though
// the scan works from rowBuffer and packetBlock alone.
struct WorkingBlocks {
    void* currentPixel;
    void* previousPixel;
    void* literalBlock;
};

// Takes the three blocks in that order; FLT_ERR_NO_MEMORY at the first that
// cannot be had, holding those before it (giveBackWorkingBlocks frees them).
FltStatus takeWorkingBlocks(WorkingBlocks* blocks, uint32_t pixelBytes, uint32_t rowBytes)
{
    *blocks = WorkingBlocks{nullptr, nullptr, nullptr};
    blocks->currentPixel = TGA_ALLOC_ELEMENT(pixelBytes);
    if (blocks->currentPixel == nullptr) return FLT_ERR_NO_MEMORY;
    blocks->previousPixel = TGA_ALLOC_ELEMENT(pixelBytes);
    if (blocks->previousPixel == nullptr) return FLT_ERR_NO_MEMORY;
    blocks->literalBlock = TGA_ALLOC(rowBytes);
    if (blocks->literalBlock == nullptr) return FLT_ERR_NO_MEMORY;
    return FLT_SUCCESS;
}

void giveBackWorkingBlocks(WorkingBlocks* blocks)
{
    if (blocks->currentPixel != nullptr) TGA_FREE(blocks->currentPixel);
    if (blocks->previousPixel != nullptr) TGA_FREE(blocks->previousPixel);
    if (blocks->literalBlock != nullptr) TGA_FREE(blocks->literalBlock);
}

}  // namespace

FltStatus rleEncodeRow(int64_t file, const uint8_t* rowBuffer, uint8_t* packetBlock,
                       uint32_t rowBytes, int32_t bitsPerPixel)
{
    uint32_t pixelBytes = 0;
    switch (bitsPerPixel) {
    case 8: pixelBytes = 1; break;
    case 16: pixelBytes = 2; break;
    case 24: pixelBytes = 3; break;
    case 32: pixelBytes = 4; break;
    default: return FLT_ERR_BITS_PER_PIXEL;  // the save driver refuses these before any row
    }

    WorkingBlocks blocks;
    FltStatus result = takeWorkingBlocks(&blocks, pixelBytes, rowBytes);
    if (result == FLT_SUCCESS) {
        // A remainder of less than one pixel is not encoded.
        const size_t pixelCount = rowBytes / pixelBytes;
        uint8_t* end = packetBlock;
        switch (pixelBytes) {
        case 1: end = encodePixels<1>(rowBuffer, pixelCount, packetBlock); break;
        case 2: end = encodePixels<2>(rowBuffer, pixelCount, packetBlock); break;
        case 3: end = encodePixels<3>(rowBuffer, pixelCount, packetBlock); break;
        default: end = encodePixels<4>(rowBuffer, pixelCount, packetBlock); break;
        }
        // At most pixelCount + rowBytes bytes; only an 8-bit row of more than
        // 2 GiB could make that more than one write can carry.
        const uint64_t outputLength = static_cast<uint64_t>(end - packetBlock);
        const uint32_t length = static_cast<uint32_t>(outputLength);
        if (outputLength > UINT32_MAX || KernelFileWrite(file, packetBlock, length) != length) {
            result = FLT_ERR_WRITE;
        }
    }
    giveBackWorkingBlocks(&blocks);
    return result;
}
