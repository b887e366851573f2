// The run-length decoder: a buffered reader over the packet stream of image
// types 9, 10 and 11, whose packets may run on across rows and refills.
#pragma once

#include <cstdint>

#include "FltHost.h"

// The widest pixel a header can declare: 255 bits round up to 32 bytes.
constexpr int32_t RLE_MAX_PIXEL_BYTES = 32;

struct RleReader {
    uint8_t* buffer;        // the read buffer, capacity bytes, owned by the reader
    uint32_t end;           // bytes the last refill really delivered
    uint32_t position;      // next byte to consume; at or past end means refill first
    uint32_t capacity;      // size of buffer and of every refill request, 128…8192
    int32_t bytesPerPixel;  // bytes of one pixel in the file, 0…RLE_MAX_PIXEL_BYTES
    int32_t packetKind;     // 0 raw, 0x80 run, -1 released
    uint32_t remaining;     // pixels of the current packet not yet delivered
    uint8_t runPixel[RLE_MAX_PIXEL_BYTES];  // the current run's pixel value
};

// Sets up the reader: capacity is the hint clamped to 2048…8192 (compared as
// unsigned), halved down to 128 while the allocation fails. 0 when ready, -1
// when no buffer of at least 128 bytes could be had or the pixel size is not
// 0…RLE_MAX_PIXEL_BYTES (the reader then holds no block and needs no release).
int32_t rleReaderInit(RleReader* reader, int32_t bytesPerPixel, uint32_t sizeHint);

// Decodes pixelCount pixels into destination, going on from where the previous
// call stopped. Each step, packet or piece of a packet, starts by refilling a
// used-up buffer, whether or not it needs a byte. FLT_SUCCESS when all
// pixelCount × bytesPerPixel bytes were written from the file's bytes;
// FLT_ERR_READ when a byte is needed and the last refill delivered none (the
// destination then holds an unfinished row that must not be delivered).
FltStatus rleDecodePixels(RleReader* reader, int64_t file, uint8_t* destination,
                          uint32_t pixelCount);

// Releases the buffer unless the reader is already released; safe to call twice.
void rleReaderFree(RleReader* reader);
