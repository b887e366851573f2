// The benchmark's pictures and files: generated pixels of two kinds of
// content, a writer of TGA files whose run-length packets run on across rows,
// and a plain reader that checks what any encoder wrote.
//
// Pixels are kept as a TGA file stores them: row 0 is the bottom row of the
// picture, each pixel blue, green, red (and alpha), or a palette index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tgabench {

enum class Content {
    Photo,   // gradients under per-pixel noise: neighbours are rarely equal
    Screen,  // a desktop of flat windows, bars and text: long runs that cross rows
};

const char* contentName(Content content);

// What a picture is, without its pixels: enough to make any row on demand.
struct PictureShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 24;  // 8 (color-mapped), 24 or 32
    Content content = Content::Photo;

    int32_t bytesPerPixel() const { return bitsPerPixel / 8; }
    size_t rowBytes() const { return static_cast<size_t>(width) * bytesPerPixel(); }
    size_t pixelBytes() const { return rowBytes() * static_cast<size_t>(height); }
};

// The 256-entry palette every color-mapped picture uses (and the colors that
// true-color screens are painted with): blue, green, red per entry.
const std::vector<uint8_t>& benchPalette();

// Writes file row `fileRow` (0 is the bottom row) into out, rowBytes() bytes.
void makeRow(const PictureShape& shape, int32_t fileRow, uint8_t* out);

struct Picture {
    PictureShape shape;
    std::vector<uint8_t> pixels;  // pixelBytes(), file order
};

Picture makePicture(const PictureShape& shape);

// Writes shape's picture as a bottom-left TGA file (type 1/9 with a 24-bit
// color map for 8 bits, 2/10 otherwise). The run-length stream treats the
// image as one sequence of pixels, so packets run on from one row into the
// next, as many writers do. Rows come from makeRow, so pictures far larger
// than memory can be written; given `pixels` (pixelBytes(), file order), rows
// are taken from there instead. Returns the file's size, or 0 on failure.
uint64_t writeTgaFile(const std::string& path, const PictureShape& shape, bool runLength,
                      const uint8_t* pixels = nullptr);

// What plainReadTga found: pixels in file order with row 0 the bottom row,
// whatever origin the file declared; the color map when it has 24-bit entries.
struct PlainImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t imageType = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> colorMap;  // blue, green, red per entry
};

// A deliberately simple reader of types 1, 2, 3, 9, 10 and 11: it checks the
// files our encoder and the peers' encoders wrote. False with a reason when the
// file is not a TGA file it can read.
bool plainReadTga(const std::vector<uint8_t>& file, PlainImage& image, std::string& why);

std::vector<uint8_t> readWholeFile(const std::string& path);

}  // namespace tgabench
