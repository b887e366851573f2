// Whole pictures in and out as PNG, over the streamed reader and writer:
// the tests' helpers for making and checking small files.
#pragma once

#include <string>

#include "Picture.h"
#include "PngStream.h"

// Reads a PNG: palette images stay indexed (with tRNS as palette alpha),
// gray stays gray, 16-bit channels are cut to 8, tRNS becomes an alpha channel.
bool readPng(const std::string& path, Picture& picture, std::string& problem);

// Writes picture as a PNG (gray, gray+alpha, RGB, RGBA or palette).
bool writePng(const std::string& path, const Picture& picture, std::string& problem,
              const PngWriteOptions& options = {});
