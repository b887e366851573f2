#include "TgaRleEncoder.h"
// Placeholder until the encoder module lands.
FltStatus rleEncodeRow(int64_t, const uint8_t*, uint8_t*, uint32_t, int32_t) { return FLT_ERR_WRITE; }
