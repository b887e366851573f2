// The image formats the tool reads and writes, and what a file's name or
// bytes say of its format: an output named for another format is refused,
// and an existing TGA is never replaced by a PNG.
#pragma once

#include <string>

enum class ImageFormat { Tga, Png, Pam, Ppm };

// "TGA", "PNG", "PAM" or "PPM": the words formatOfExtension gives.
const char* formatName(ImageFormat format);
// The extension of a format's files, with its dot: ".tga".
const char* formatExtension(ImageFormat format);

// The format a file name's extension names ("x.jpg" names JPEG); empty for
// no extension or one that names no image format.
std::string formatOfExtension(const std::string& path);

// Whether the file holds a TGA, by what the library reads of it: a header of
// a known color map type, image type and pixel depth and a non-zero size, or
// the TGA 2.0 footer. PNG, JPEG and text files fail the header test.
bool looksLikeTga(const std::string& path);

// Whether the file starts with the PNG signature.
bool looksLikePng(const std::string& path);
