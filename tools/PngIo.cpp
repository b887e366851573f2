/*
 * Loads a whole PNG into a Picture and stores a Picture as a PNG, both through libpng. Each
 * direction opens the file, creates libpng's structures, sets a setjmp point, and only then
 * configures the format and moves rows. A libpng error lands in onPngError, which fills the
 * caller's problem string and jumps back to that point, where structures and file are released.
 * Samples are 8 bits wide in memory; indexed pictures hold one palette index a pixel.
 */
#include "PngIo.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// libpng reports errors through a callback that must not return; the message
// is kept and the call unwinds to the setjmp of the caller.
void onPngError(png_structp png, png_const_charp message) {
    // The error pointer is the address of the caller's problem string, handed over when the
    // structure was created.
    auto* problem = static_cast<std::string*>(png_get_error_ptr(png));
    if (problem) *problem = message;
    png_longjmp(png, 1);
}

// Replaces libpng's default, which prints warnings to stderr.
void onPngWarning(png_structp, png_const_charp) {}

}  // namespace

bool readPng(const std::string& path, Picture& picture, std::string& problem) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        problem = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    unsigned char signature[8];
    if (std::fread(signature, 1, 8, file) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
        std::fclose(file);
        problem = "not a PNG file";
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &problem, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(file);
        problem = "out of memory";
        return false;
    }
    // Declared before setjmp so that a longjmp does not skip its destructor.
    std::vector<png_bytep> rows;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        problem = "damaged PNG (" + problem + ")";
        return false;
    }
    png_init_io(png, file);
    // The signature was already read from the file above; without this libpng would look for it
    // again and reject the file.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    const int colorType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    // Clears a reused Picture, whose old palette entries would otherwise stay in front of the new
    // ones.
    picture = Picture{};
    picture.width = int(png_get_image_width(png, info));
    picture.height = int(png_get_image_height(png, info));
    // Checked in 64 bits and before the pixels are allocated. 16384x16384 is exactly 2^28 and
    // passes; png_error jumps to the setjmp above.
    if (uint64_t(picture.width) * picture.height > (uint64_t(1) << 28))
        png_error(png, "image too large for the tool");
    if (bitDepth == 16) png_set_strip_16(png);
    // Gives each sample its own byte without scaling it, which is right for palette indices; gray
    // samples are scaled further down, so that 4-bit 15 becomes 255.
    if (bitDepth < 8) png_set_packing(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        picture.indexed = true;
        picture.channels = 1;
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        png_bytep alphas = nullptr;
        int alphaCount = 0;
        png_color_16p unused = nullptr;
        if (png_get_valid(png, info, PNG_INFO_tRNS))
            png_get_tRNS(png, info, &alphas, &alphaCount, &unused);
        // The transparency chunk may be shorter than the palette; entries beyond it are opaque.
        for (int i = 0; i < count; ++i)
            picture.palette.push_back({entries[i].red, entries[i].green, entries[i].blue,
                                       i < alphaCount ? alphas[i] : png_byte(255)});
    } else {
        bool gray = (colorType & PNG_COLOR_MASK_COLOR) == 0;
        bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
        if (gray && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS)) {
            // A transparent colour becomes a full alpha channel, so gray then has 2 channels and
            // RGB has 4.
            png_set_tRNS_to_alpha(png);
            alpha = true;
        }
        picture.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    }
    png_set_interlace_handling(png);
    // Must follow all the png_set calls: it applies them to info, so that the row size tested next
    // is that of the converted rows.
    png_read_update_info(png, info);
    // The row pointers below assume exactly this size; longer rows would make libpng write past
    // them.
    if (png_get_rowbytes(png, info) != size_t(picture.width) * picture.channels)
        png_error(png, "unexpected row layout");
    picture.pixels.resize(size_t(picture.width) * picture.height * picture.channels);
    rows.resize(size_t(picture.height));
    for (int y = 0; y < picture.height; ++y)
        rows[size_t(y)] = &picture.pixels[size_t(y) * picture.width * picture.channels];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

bool writePng(const std::string& path, const Picture& picture, std::string& problem) {
    // Tested before the file is opened, as "wb" would empty an existing one.
    if (picture.width <= 0 || picture.height <= 0) {
        problem = "the image has no pixels (" + std::to_string(picture.width) + "x" +
                  std::to_string(picture.height) + "); PNG cannot hold it";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        problem = std::string("cannot be created (") + std::strerror(errno) + ")";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &problem, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        problem = "out of memory";
        return false;
    }
    std::vector<png_color> entries;  // before setjmp: a longjmp skips no destructor
    std::vector<png_byte> alphas;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        problem = "writing the PNG failed (" + problem + ")";
        return false;
    }
    png_init_io(png, file);
    int colorType = PNG_COLOR_TYPE_PALETTE;
    if (!picture.indexed) {
        static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                     PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        // channels must be 1 to 4 here, in the table's order: 3 picks RGB.
        colorType = kTypes[picture.channels - 1];
    }
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture.indexed) {
        for (const auto& entry : picture.palette) {
            entries.push_back(png_color{entry[0], entry[1], entry[2]});
            alphas.push_back(entry[3]);
        }
        png_set_PLTE(png, info, entries.data(), int(entries.size()));
        if (picture.hasAlphaChannel())
            png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
    }
    png_write_info(png, info);
    const size_t rowBytes = size_t(picture.width) * picture.channels;
    for (int y = 0; y < picture.height; ++y)
        png_write_row(png, &picture.pixels[size_t(y) * rowBytes]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Closing flushes the last buffered bytes, so a full disk may show only here.
    if (std::fclose(file) != 0) {
        problem = std::string("writing the PNG failed (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}
