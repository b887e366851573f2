/*
 * Tells an image format from a file's name or from its contents. formatOfExtension looks the last
 * extension up in a table, whose words for TGA, PNG, PAM and PPM are those of formatName, so the
 * two can be compared as text. looksLikeTga and looksLikePng open the file instead, one through
 * the library's facts and one by its first eight bytes, and answer false when it cannot be opened.
 */
#include "Formats.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <fcntl.h>

#include "Platform.h"
#include "tgaimage.h"

namespace {

struct ExtensionFormat {
    const char* extension;
    const char* format;
};

// Extensions stand here in lower case and without the dot, as the lookup compares them. "Netpbm"
// is a word formatName never gives, so a .pgm or .pbm name matches none of the tool's own formats.
constexpr ExtensionFormat kExtensions[] = {
    {"tga", "TGA"},     {"tpic", "TGA"},       {"vda", "TGA"},       {"icb", "TGA"},
    {"vst", "TGA"},     {"png", "PNG"},        {"apng", "PNG"},      {"jpg", "JPEG"},
    {"jpeg", "JPEG"},   {"jpe", "JPEG"},       {"jfif", "JPEG"},     {"gif", "GIF"},
    {"bmp", "BMP"},     {"dib", "BMP"},        {"tif", "TIFF"},      {"tiff", "TIFF"},
    {"webp", "WebP"},   {"ppm", "PPM"},        {"pgm", "Netpbm"},    {"pbm", "Netpbm"},
    {"pnm", "PPM"},     {"pam", "PAM"},        {"exr", "OpenEXR"},   {"hdr", "Radiance HDR"},
    {"psd", "PSD"},     {"ico", "ICO"},        {"cur", "ICO"},       {"qoi", "QOI"},
    {"jxl", "JPEG XL"}, {"jp2", "JPEG 2000"},  {"j2k", "JPEG 2000"}, {"avif", "AVIF"},
    {"heic", "HEIF"},   {"heif", "HEIF"},      {"dds", "DDS"},       {"pcx", "PCX"},
    {"sgi", "SGI"},     {"xpm", "XPM"},        {"xbm", "XBM"},       {"svg", "SVG"},
    {"ktx", "KTX"},     {"ras", "Sun raster"}, {"xcf", "XCF"},       {"pdf", "PDF"},
};

}  // namespace

const char* formatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Tga: return "TGA";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Pam: return "PAM";
    case ImageFormat::Ppm: return "PPM";
    }
    // Only a value outside the enumerators gets here. Without a default label a compiler can warn
    // when a new format lacks its case.
    return "";
}

const char* formatExtension(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Tga: return ".tga";
    case ImageFormat::Png: return ".png";
    case ImageFormat::Pam: return ".pam";
    case ImageFormat::Ppm: return ".ppm";
    }
    return "";
}

std::string formatOfExtension(const std::string& path)
{
    const size_t slash = path.find_last_of(platform::kPathSeparators);
    // The folders are cut off first, so that the dot in "v1.2/image" is not taken for the start of
    // an extension.
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    // A name that only starts with a dot, such as ".png", has no extension.
    if (dot == std::string::npos || dot == 0) return "";
    std::string extension = base.substr(dot + 1);
    // std::tolower is undefined for negative values, hence the unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const ExtensionFormat& known : kExtensions)
        if (extension == known.extension) return known.format;
    return "";
}

bool looksLikeTga(const std::string& path)
{
    tgaimage_file* file = nullptr;
    if (tgaimage_open_path(path.c_str(), nullptr, &file, nullptr) != TGAIMAGE_OK) return false;
    // The facts are copied before the file is closed, so nothing below depends on it.
    const tgaimage_facts f = *tgaimage_get_facts(file);
    tgaimage_close(file);
    const unsigned depth = f.pixel_depth;
    const bool knownDepth = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
    const bool header = f.header_complete && f.color_map_type <= 1 &&
                        f.kind != TGAIMAGE_KIND_UNKNOWN && knownDepth && f.width > 0 &&
                        f.height > 0;
    // The footer is enough alone: a TGA 2.0 file with a pixel depth of 12 fails the header test
    // and still counts.
    return header || f.tga_version == 2;
}

bool looksLikePng(const std::string& path)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t head[8];
    const int fd = platform::openDescriptor(path, O_RDONLY);
    if (fd < 0) return false;
    // The descriptor is closed before the result is looked at, and head is compared only when it
    // was filled.
    const bool read = platform::readAt(fd, 0, head, sizeof head);
    platform::closeDescriptor(fd);
    return read && std::memcmp(head, kSignature, sizeof head) == 0;
}
