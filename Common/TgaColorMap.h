// Color maps: turns the stored map of a TGA file (or a gray ramp) into the
// host bitmap's palette and colorCount.
#pragma once

#include <cstdint>

#include "FltHost.h"
#include "TgaHeader.h"

// Given the open file positioned at byte 18 + idLength and the header as
// validateTgaHeader left it: reads the stored map into a 256-entry palette, or
// steps over it for pixels deeper than 8 bits, or builds a gray ramp for gray
// and shallow true-color images. Writes the bitmap's colorCount and stores the
// palette through KernelSetBitmapPalette. Reports the bytes the stored map
// takes in the file and the bytes of one pixel in the file.
// FLT_SUCCESS, FLT_ERR_FORMAT (map over 1024 bytes or 256 entries) or
// FLT_ERR_READ (map cut short); on failure the bitmap is untouched.
FltStatus loadColorMap(int64_t file, const TgaHeader& header, FltBitmap* bitmap,
                       uint32_t* colorMapBytes, int32_t* fileBytesPerPixel);

// bitCount (at most 8) bits of `bytes` from bit `bitOffset` on, bits counted
// from the least significant bit of each byte; the first bit taken becomes the
// most significant bit of the result.
uint8_t extractBits(const uint8_t* bytes, uint32_t bitOffset, uint32_t bitCount);
