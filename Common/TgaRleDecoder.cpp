#include "TgaRleDecoder.h"
// Placeholder until the decoder module lands.
int32_t rleReaderInit(RleReader*, int32_t, uint32_t) { return -1; }
FltStatus rleDecodePixels(RleReader*, int64_t, uint8_t*, uint32_t) { return FLT_ERR_READ; }
void rleReaderFree(RleReader*) {}
