// The drivers behind the three entry points.
#pragma once

#include "FltHost.h"

FltStatus loadTgaFile(FltLoadRequest* request);
FltStatus saveTgaFile(FltSaveRequest* request);
FltStatus writeTgaHeader(int64_t file, const FltBitmap* convertedBitmap, int32_t bitsPerPixel,
                         const void* paletteBlock, bool isRunLength);
