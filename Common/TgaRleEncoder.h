// The run-length encoder: packs one row into TGA run and raw packets and
// writes them with a single write.
#pragma once

#include <cstdint>

#include "FltHost.h"

// Encodes rowBytes / pixelBytes pixels of rowBuffer (8, 16, 24 or 32 bits per
// pixel) into packetBlock, which holds at least pixelCount + rowBytes bytes,
// then writes the packets to file with one KernelFileWrite (also when there
// are none). FLT_SUCCESS, FLT_ERR_NO_MEMORY (nothing written) or FLT_ERR_WRITE.
// packetBlock and the file stay the caller's.
FltStatus rleEncodeRow(int64_t file, const uint8_t* rowBuffer, uint8_t* packetBlock,
                       uint32_t rowBytes, int32_t bitsPerPixel);
