#include "TgaRleEncoder.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Raw packets for `pixels` pixels from `first` on, cut at 128 pixels from the
// front.
template <size_t N>
inline __attribute__((always_inline)) uint8_t* placeRaw(uint8_t* out, const uint8_t* first,
                                                        size_t pixels)
{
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

#if defined(__SSE2__)
inline __m128i loadVector(const uint8_t* bytes)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}
#endif

// Bits 0, 3, 6, ... 63 of x, packed into bits 0 to 21.
inline uint64_t everyThirdBit(uint64_t x)
{
    x &= 0x9249249249249249ull;
    x = (x | (x >> 2)) & 0x30C30C30C30C30C3ull;
    x = (x | (x >> 4)) & 0xF00F00F00F00F00Full;
    x = (x | (x >> 8)) & 0x00FF0000FF0000FFull;
    x = (x | (x >> 16)) & 0xFFFF00000000FFFFull;
    x = (x | (x >> 32)) & 0x00000000003FFFFFull;
    return x;
}

// Bit j set when pixel j of the 64 from `pixels` on equals pixel j + 1; reads
// 65 pixels and, without vector compares, up to two bytes more.
template <size_t N>
uint64_t equalNeighbours64(const uint8_t* pixels)
{
#if defined(__SSE2__)
    if constexpr (N == 3) {
        // Byte b of the 192 equals byte b + 3 in bit b of three words; a
        // pixel equals its successor where its three bits are all set.
        uint64_t byteEqual[3];
        for (size_t w = 0; w < 3; ++w) {
            uint64_t bits = 0;
            for (size_t k = 0; k < 4; ++k) {
                const uint8_t* p = pixels + 64 * w + 16 * k;
                const __m128i lanes = _mm_cmpeq_epi8(loadVector(p), loadVector(p + 3));
                bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(lanes))} << (16 * k);
            }
            byteEqual[w] = bits;
        }
        const uint64_t b0 = byteEqual[0], b1 = byteEqual[1], b2 = byteEqual[2];
        const uint64_t t0 = b0 & (b0 >> 1 | b1 << 63) & (b0 >> 2 | b1 << 62);
        const uint64_t t1 = b1 & (b1 >> 1 | b2 << 63) & (b1 >> 2 | b2 << 62);
        const uint64_t t2 = b2 & (b2 >> 1) & (b2 >> 2);
        // Pixels 0-21 start at bits 0, 3, ... of the first word, 22-42 at
        // bits 2, 5, ... of the second, 43-63 at bits 1, 4, ... of the third.
        return everyThirdBit(t0) | everyThirdBit(t1 >> 2) << 22 | everyThirdBit(t2 >> 1) << 43;
    } else {
        uint64_t bits = 0;
        for (size_t k = 0; k < 4; ++k) {  // 16 pixels a step, one mask bit each
            const uint8_t* p = pixels + k * 16 * N;
            __m128i lanes;
            if constexpr (N == 1) {
                lanes = _mm_cmpeq_epi8(loadVector(p), loadVector(p + 1));
            } else if constexpr (N == 2) {
                lanes = _mm_packs_epi16(_mm_cmpeq_epi16(loadVector(p), loadVector(p + 2)),
                                        _mm_cmpeq_epi16(loadVector(p + 16), loadVector(p + 18)));
            } else {
                const __m128i low =
                    _mm_packs_epi32(_mm_cmpeq_epi32(loadVector(p), loadVector(p + 4)),
                                    _mm_cmpeq_epi32(loadVector(p + 16), loadVector(p + 20)));
                const __m128i high =
                    _mm_packs_epi32(_mm_cmpeq_epi32(loadVector(p + 32), loadVector(p + 36)),
                                    _mm_cmpeq_epi32(loadVector(p + 48), loadVector(p + 52)));
                lanes = _mm_packs_epi16(low, high);
            }
            bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(lanes))} << (16 * k);
        }
        return bits;
    }
#else
    uint64_t bits = 0;
    for (size_t j = 0; j < 64; ++j) {
        const uint8_t* pixel = pixels + j * N;
        bool equal;
        if constexpr (N >= 3) {
            // One 8-byte load: the pixel's N bytes against the N after them.
            const uint64_t word = tgaLoad64(pixel);
            equal = ((word ^ (word >> (8 * N))) & ((uint64_t{1} << (8 * N)) - 1)) == 0;
        } else {
            equal = pixelValue<N>(pixel) == pixelValue<N>(pixel + N);
        }
        bits |= uint64_t{equal} << j;
    }
    return bits;
#endif
}

// Which pixels of a row equal their successor, 64 pixels to a word: bit j of
// word w stands for pixel 64 w + j and is set when that pixel equals the
// next one in every byte. The pixel `last` (the row's last) and every index
// beyond have their bits clear.
template <size_t N>
class EqualNeighbours {
public:
    EqualNeighbours(const uint8_t* row, size_t last) : row_(row), last_(last) {}

    uint64_t word(size_t w) const
    {
        const size_t first = w * 64;
        // The vector compare reads 65 pixels, and for 3-byte pixels one byte
        // beyond: whole words only while all of that is in the row.
        if (first + 65 <= last_) return equalNeighbours64<N>(row_ + first * N);
        uint64_t bits = 0;
        for (size_t j = 0; first + j < last_ && j < 64; ++j) {
            const uint8_t* pixel = row_ + (first + j) * N;
            if (pixelValue<N>(pixel) == pixelValue<N>(pixel + N)) bits |= uint64_t{1} << j;
        }
        return bits;
    }

    // The first word at or after w that is not wholly set, for a run known to
    // go on into word w. Whole words of it are passed over by the kernel's
    // compare, in blocks of 1, 2, 4 ... up to 16 words while the run lasts:
    // 64 pixels all equal their successors exactly when their bytes equal the
    // same bytes one pixel on. Where a block differs, the search goes on from
    // its first word.
    size_t skipEqualWords(size_t w) const
    {
        size_t words = 1;
        while ((w + words) * 64 <= last_ &&
               KernelMemCompare(row_ + w * 64 * N, row_ + (w * 64 + 1) * N, words * 64 * N) == 0) {
            w += words;
            if (words < 16) words *= 2;
        }
        return w;
    }

private:
    const uint8_t* row_;
    size_t last_;
};

// Raw packets for the literal stretch of `pixels` pixels (maybe none) from
// `first` on. A stretch of up to 64 bytes, most of them, goes out as one
// header and four fixed 16-byte copies, whatever its length: the bytes past
// its end are the row's next ones and land where the next packet goes, and
// an empty stretch advances nothing. So its length costs no branch, where it
// would be guessed wrong about every other packet on photographs. Only where
// the row ends inside those 64 bytes does it go piece by piece. The block has
// room for them then too: the packets of the pixels before `first` take at
// most 1 + N bytes a pixel, and so leave at least as much for the pixels from
// `first` on, which is more than the 65 bytes when 64 of those are the row's.
template <size_t N>
inline __attribute__((always_inline)) uint8_t* placeLiteral(uint8_t* out, const uint8_t* first,
                                                            size_t pixels, const uint8_t* rowEnd)
{
    constexpr size_t kFixedBytes = 64;
    const size_t bytes = pixels * N;
    if (bytes <= kFixedBytes && rowEnd - first >= static_cast<ptrdiff_t>(kFixedBytes)) {
        *out = static_cast<uint8_t>(pixels - 1);
        for (size_t k = 0; k < kFixedBytes; k += 16) tgaCopy16(out + 1 + k, first + k);
        return out + (pixels > 0 ? 1 + bytes : 0);
    }
    return placeRaw<N>(out, first, pixels);
}

// Packs pixelCount pixels of N bytes into `out`, which has room for
// pixelCount + pixelCount × N bytes, and returns the end of what it placed.
//
// The row splits into stretches of equal neighbours. Every stretch of two or
// more is a run, however short; lone pixels gather into an open literal
// stretch, which goes out as raw packets just ahead of the run that ends it.
// The row's last pixel, when it differs from the one before, is never folded
// into that literal stretch: it gets a raw packet of one pixel of its own.
// Readers of our files have always seen this shape, so it stays.
//
// A run starts at a set bit whose predecessor is clear and ends at the first
// clear bit after it. Both kinds of edge come out of a word at once as two
// masks, and each is taken off its mask by clearing the lowest bit: no edge's
// place waits on the search for the edge before it.
template <size_t N>
uint8_t* encodePixels(const uint8_t* row, size_t pixelCount, uint8_t* out)
{
    if (pixelCount == 0) return out;
    const size_t last = pixelCount - 1;
    const uint8_t* const rowEnd = row + pixelCount * N;
    const EqualNeighbours<N> equal(row, last);
    size_t literal = 0;   // first pixel of the open literal stretch
    size_t runStart = 0;  // first pixel of the open run, while one is open
    bool inRun = false;
    uint64_t carried = 0;  // the bit of the pixel before the word
    for (size_t w = 0; w * 64 < last; ++w) {
        if (inRun) {
            w = equal.skipEqualWords(w);
            if (w * 64 >= last) break;
        }
        const uint64_t bits = equal.word(w);
        const uint64_t previous = bits << 1 | carried;
        carried = bits >> 63;
        uint64_t starts = bits & ~previous;
        uint64_t ends = ~bits & previous;  // a run's last pixel
        for (;;) {
            if (!inRun) {
                if (starts == 0) break;
                runStart = w * 64 + static_cast<size_t>(__builtin_ctzll(starts));
                starts &= starts - 1;
                out = placeLiteral<N>(out, row + literal * N, runStart - literal, rowEnd);
                inRun = true;
            } else {
                if (ends == 0) break;
                const size_t runEnd = w * 64 + static_cast<size_t>(__builtin_ctzll(ends));
                ends &= ends - 1;
                out = placeRun<N>(out, row + runStart * N, runEnd - runStart + 1);
                literal = runEnd + 1;
                inRun = false;
            }
        }
    }
    if (inRun) return placeRun<N>(out, row + runStart * N, last - runStart + 1);
    if (literal > last) return out;  // the last pixel closed a run
    out = placeLiteral<N>(out, row + literal * N, last - literal, rowEnd);
    return placeRaw<N>(out, row + last * N, 1);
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
