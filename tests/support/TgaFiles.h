// TGA files made byte by byte for the tests of the library and the tool:
// bytes in and out of files, little-endian fields, an 18-byte header, a small
// 24-bit picture, an extension area that declares the alpha, and a TGA 2.0
// file that uses every part of the format's tail. Portable: the Windows
// build's tests use it too. Files of other header fields and row orders are
// made with TgaBuilder.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace toolfiles {

using Bytes = std::vector<uint8_t>;

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline void spit(const std::string& path, const Bytes& bytes)
{
    spit(path, std::string(bytes.begin(), bytes.end()));
}

inline void put16(Bytes& b, size_t at, unsigned v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
inline void putText(Bytes& b, size_t at, const std::string& text)
{
    std::memcpy(&b[at], text.data(), text.size());
}

// An 18-byte header.
inline Bytes header(uint8_t imageType, uint8_t depth, uint16_t width, uint16_t height,
                    uint8_t descriptor = 0, uint8_t idLength = 0)
{
    Bytes h(18, 0);
    h[0] = idLength;
    h[2] = imageType;
    put16(h, 12, width);
    put16(h, 14, height);
    h[16] = depth;
    h[17] = descriptor;
    return h;
}

// A 24-bit uncompressed TGA, top-left origin, every pixel different.
inline Bytes tga24(int width, int height, uint8_t seed = 0)
{
    Bytes b = header(2, 24, uint16_t(width), uint16_t(height), 0x20);
    for (int i = 0; i < width * height; ++i)
        b.insert(b.end(), {uint8_t(i + seed), uint8_t(i >> 8), uint8_t(i * 7 + seed)});
    return b;
}

// Appends to file an extension area whose one field set is the attributes
// type (what the alpha bits mean), and the footer that points at it.
inline void appendExtension(Bytes& file, uint8_t attributesType)
{
    const size_t extension = file.size();
    file.resize(extension + 495 + 26, 0);
    put16(file, extension, 495);
    file[extension + 494] = attributesType;
    put32(file, extension + 495, extension);
    putText(file, extension + 495 + 8, "TRUEVISION-XFILE.");
}

// A TGA 2.0 file that uses every part of the format's tail: a 2 x 1 24-bit
// picture with an image ID, a developer area of two tags (one pointing
// outside the file), an extension area with every field set, a 1 x 1 postage
// stamp, a color correction table, a scan-line table and the footer.
struct FullFile {
    Bytes bytes;
    size_t extension = 0, stamp = 0, correction = 0, scanLines = 0, directory = 0;
};

inline FullFile fullFile()
{
    FullFile f;
    Bytes& b = f.bytes;
    b = header(2, 24, 2, 1, 0, 3);
    for (int v : {int('i'), int('d'), int('!'), 10, 20, 30, 40, 50, 60, int('h'), int('e'),
                  int('l'), int('l'), int('o')})
        b.push_back(uint8_t(v));
    f.extension = b.size();
    b.resize(b.size() + 495, 0);
    const size_t e = f.extension;
    put16(b, e, 495);
    putText(b, e + 2, "Ann Author");
    putText(b, e + 43, "first line");
    putText(b, e + 43 + 81, "second line");
    const unsigned stamp[6] = {12, 25, 2024, 13, 14, 15};
    for (size_t i = 0; i < 6; ++i) put16(b, e + 367 + 2 * i, stamp[i]);
    putText(b, e + 379, "job-7");
    put16(b, e + 420, 1);
    put16(b, e + 422, 2);
    put16(b, e + 424, 3);
    putText(b, e + 426, "Painter");
    put16(b, e + 467, 413);
    b[e + 469] = 'b';
    put32(b, e + 470, 0x80112233);  // alpha 0x80, red 0x11, green 0x22, blue 0x33
    put16(b, e + 474, 4);
    put16(b, e + 476, 3);
    put16(b, e + 478, 22);
    put16(b, e + 480, 10);
    b[e + 494] = 2;
    f.stamp = b.size();
    b.insert(b.end(), {1, 1, 7, 8, 9});
    f.correction = b.size();
    for (size_t i = 0; i < 2048; ++i) b.push_back(uint8_t(i * 7));
    f.scanLines = b.size();
    b.insert(b.end(), {21, 0, 0, 0});
    f.directory = b.size();
    b.resize(b.size() + 22, 0);
    put16(b, f.directory, 2);
    put16(b, f.directory + 2, 7);
    put32(b, f.directory + 4, 27);
    put32(b, f.directory + 8, 5);
    put16(b, f.directory + 12, 9);
    put32(b, f.directory + 14, 0xFFFF0000u);
    put32(b, f.directory + 18, 10);
    put32(b, e + 482, f.correction);
    put32(b, e + 486, f.stamp);
    put32(b, e + 490, f.scanLines);
    const size_t footer = b.size();
    b.resize(b.size() + 26, 0);
    put32(b, footer, f.extension);
    put32(b, footer + 4, f.directory);
    putText(b, footer + 8, "TRUEVISION-XFILE.");
    return f;
}

}  // namespace toolfiles
