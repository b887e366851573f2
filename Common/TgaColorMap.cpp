#include "TgaColorMap.h"
// Placeholder until the color map module lands.
FltStatus loadColorMap(int64_t, const TgaHeader& header, FltBitmap*, uint32_t* colorMapBytes,
                       int32_t* fileBytesPerPixel)
{
    *colorMapBytes = 0;
    *fileBytesPerPixel = (header.pixelDepth + 7) / 8;
    return FLT_SUCCESS;
}
uint8_t extractBits(const uint8_t*, uint32_t, uint32_t) { return 0; }
