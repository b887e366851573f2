// What the PNG writer and reader share: the file's fixed bytes, chunk CRCs,
// Adam7's pass geometry, the filter predictors, whole reads and writes on a
// descriptor (POSIX and Windows alike) and a temporary spool file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace png {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

enum ColorType : uint8_t { kGray = 0, kRgb = 2, kPalette = 3, kGrayAlpha = 4, kRgba = 6 };
enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// Largest chunk length and image dimension PNG allows.
constexpr uint32_t kMaxLength = 0x7fffffffu;

inline uint32_t loadBig32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void storeBig32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Adam7: pass p takes the pixels at (xStart + i * xStep, yStart + j * yStep).
struct Pass {
    uint8_t xStart, yStart, xStep, yStep;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// Pixels of a pass along one axis of extent size.
inline uint32_t passExtent(uint32_t size, uint32_t start, uint32_t step)
{
    return size > start ? (size - start + step - 1) / step : 0;
}

// The Paeth predictor, without branches, so that loops over it vectorize.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c)
{
    const int p = int(b) - int(c);  // pa = |b - c|
    const int q = int(a) - int(c);  // pb = |a - c|
    const int pa = p < 0 ? -p : p;
    const int pb = q < 0 ? -q : q;
    const int pc = (p + q) < 0 ? -(p + q) : (p + q);
    const uint8_t ab = pb < pa ? b : a;
    const int abCost = pb < pa ? pb : pa;
    return pc < abCost ? c : ab;
}

// Reads up to length bytes; returns the count (0 at the end) or -1 with errno.
long readSome(int fd, uint8_t* data, size_t length);
// Writes all of data; returns 0 or the errno of the failure.
int writeAll(int fd, const uint8_t* data, size_t length);

// A temporary file on disk, removed when closed, read and written at
// offsets. Used where a PNG cannot stream (Adam7).
class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool open(std::string& problem);
    bool write(uint64_t offset, const uint8_t* data, size_t length);
    // Reads exactly length bytes at offset; false on error or a short file.
    bool read(uint64_t offset, uint8_t* data, size_t length);

private:
    int fd_ = -1;
};

}  // namespace png
