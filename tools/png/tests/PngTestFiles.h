// PNG files built by hand for the codec's tests: chunks with their CRCs,
// and headers that claim what their data do not hold.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "PngFormat.h"

namespace pngtest {

using Bytes = std::vector<uint8_t>;

// The bytes of a chunk: length, type, data and CRC.
inline Bytes chunk(const char* type, const Bytes& data)
{
    Bytes out(12 + data.size(), 0);
    const uint32_t length = uint32_t(data.size());
    png::storeBig32(out.data(), length);
    for (int k = 0; k < 4; ++k) out[4 + k] = uint8_t(type[k]);
    std::copy(data.begin(), data.end(), out.begin() + 8);
    png::storeBig32(out.data() + 8 + length, uint32_t(crc32(0, out.data() + 4, uInt(length + 4))));
    return out;
}

inline Bytes imageHeader(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType,
                         bool interlaced)
{
    Bytes header(13, 0);
    png::storeBig32(header.data(), width);
    png::storeBig32(header.data() + 4, height);
    header[8] = depth;
    header[9] = colorType;
    header[12] = interlaced ? 1 : 0;
    return header;
}

// The signature and then the chunks.
inline Bytes pngOf(std::initializer_list<Bytes> chunks)
{
    Bytes file(png::kSignature, png::kSignature + 8);
    for (const Bytes& c : chunks) file.insert(file.end(), c.begin(), c.end());
    return file;
}

// A PNG of the given header whose pixel data are a few compressed zeros.
inline Bytes claimingFile(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType,
                          bool interlaced)
{
    Bytes zeros(4000, 0), packed(compressBound(4000));
    uLongf size = uLongf(packed.size());
    compress(packed.data(), &size, zeros.data(), uLong(zeros.size()));
    packed.resize(size);
    return pngOf({chunk("IHDR", imageHeader(width, height, depth, colorType, interlaced)),
                  chunk("IDAT", packed), chunk("IEND", {})});
}

// A valid PNG of 8-bit gray (channels 1) or 16-bit RGBA (channels 8, bytes
// a pixel) whose rows are all zeros, deflated at level (0 stores: the file
// is as large as its rows) in pieces, so that pictures of many GiB cost the
// test little memory to make.
inline Bytes zeroFile(uint32_t width, uint32_t height, int pixelBytes, int level)
{
    z_stream zs{};
    deflateInit(&zs, level);
    const uint64_t total = (uint64_t(width) * uint64_t(pixelBytes) + 1) * height;
    Bytes zeros(size_t(1) << 20, 0), packed;
    Bytes out(size_t(1) << 20);
    for (uint64_t given = 0;;) {
        const uint64_t left = total - given;
        const size_t take = left < zeros.size() ? size_t(left) : zeros.size();
        zs.next_in = zeros.data();
        zs.avail_in = uInt(take);
        given += take;
        const int flush = given == total ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            status = deflate(&zs, flush);
            packed.insert(packed.end(), out.data(), zs.next_out);
        } while (zs.avail_out == 0);
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&zs);
    const Bytes header = pixelBytes == 1 ? imageHeader(width, height, 8, png::kGray, false)
                                         : imageHeader(width, height, 16, png::kRgba, false);
    return pngOf({chunk("IHDR", header), chunk("IDAT", packed), chunk("IEND", {})});
}

}  // namespace pngtest
