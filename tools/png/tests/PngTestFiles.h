// PNG files built by hand for the codec's tests: chunks with their CRCs,
// and headers that claim what their data do not hold; and the files the
// tests write, read and round-trip through the codec. Portable: the codec's
// tests run under Wine too.
#pragma once

#include <fcntl.h>
#include <zlib.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "PngFormat.h"
#include "PngStream.h"
#include "TgaFiles.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace pngtest {

using Bytes = std::vector<uint8_t>;
using toolfiles::spit;

inline Bytes slurp(const std::string& path)
{
    const std::string bytes = toolfiles::slurp(path);
    return Bytes(bytes.begin(), bytes.end());
}

// A file name in the temporary folder that no other test process uses:
// ctest runs each case in a process of its own, side by side.
inline std::string tempPath(const std::string& name)
{
#ifdef _WIN32
    const int process = _getpid();
#else
    const int process = int(getpid());
#endif
    return (std::filesystem::temp_directory_path() /
            ("pngtest-" + std::to_string(process) + "-" + name))
        .string();
}

// A sample of pixel (x, y), channel c: spread so that neighbours differ.
inline uint32_t sampleAt(uint32_t x, uint32_t y, int c)
{
    uint32_t h = x * 2654435761u ^ (y + 1) * 40503u ^ uint32_t(c + 1) * 97u;
    return h ^ (h >> 13);
}

// Writes rows with the writer; returns the file's bytes (empty on failure).
inline Bytes writeWithWriter(const PngLayout& layout, const Bytes& pixels,
                             const PngWriteOptions& options, const std::string& name = "written")
{
    const std::string path = tempPath(name + ".png");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
    if (fd < 0) return {};
    std::string problem;
    bool ok = false;
    {
        PngRowWriter writer;
        ok = writer.begin(fd, layout, options, problem) &&
             writer.writeRows(pixels.data(), layout.height, problem) && writer.finish(problem);
    }
    close(fd);
    Bytes bytes = ok ? slurp(path) : Bytes();
    std::remove(path.c_str());
    return bytes;
}

// Reads a whole file with the reader: true and rows, or false and problem.
inline bool readWithReader(const std::string& path, PngLayout& layout, Bytes& rows,
                           std::string& problem)
{
    int fd = open(path.c_str(), O_RDONLY | O_BINARY);
    if (fd < 0) return false;
    bool ok = false;
    {
        PngRowReader reader;
        ok = reader.begin(fd, problem);
        if (ok) {
            layout = reader.layout();
            rows.assign(layout.rowBytes() * layout.height, 0);
            ok = reader.readRows(rows.data(), layout.height, problem);
        }
    }
    close(fd);
    return ok;
}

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
