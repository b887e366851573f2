#include "TgaRleDecoder.h"

#include <cstddef>

#include "TgaMemory.h"
#include "Tessoral.h"

namespace {

constexpr uint32_t kSmallestCapacity = 2048;
constexpr uint32_t kLargestCapacity = 8192;
constexpr uint32_t kLeastCapacity = 128;  // what memory pressure may shrink the buffer to
constexpr int32_t kRunPacket = 0x80;
constexpr int32_t kReleased = -1;
constexpr uint32_t kInlinePixelBytes = 4;  // pixels up to this size are moved without a call

// Reads the next `capacity` bytes of the file into the buffer. `end` becomes
// what the read really delivered, so that a file cut short is never decoded
// from stale or unwritten bytes. False when nothing came: the data have ended.
bool refill(RleReader* reader, int64_t file)
{
    uint32_t delivered = KernelFileRead(file, reader->buffer, reader->capacity);
    if (delivered > reader->capacity) delivered = reader->capacity;
    reader->end = delivered;
    reader->position = 0;
    return delivered > 0;
}

// Takes one byte of the stream, refilling first when the buffer is used up.
inline bool takeByte(RleReader* reader, int64_t file, uint8_t* out)
{
    if (reader->position >= reader->end && !refill(reader, file)) return false;
    *out = reader->buffer[reader->position++];
    return true;
}

// Copies `count` bytes of the stream to `destination`: one copy for each
// piece that the buffer holds in one stretch, with a refill between pieces.
// False when the data end first.
bool takeBytes(RleReader* reader, int64_t file, uint8_t* destination, size_t count)
{
    while (count > 0) {
        if (reader->position >= reader->end && !refill(reader, file)) return false;
        const size_t held = reader->end - reader->position;
        const size_t piece = count < held ? count : held;
        KernelMemCopy(destination, reader->buffer + reader->position, piece);
        reader->position += static_cast<uint32_t>(piece);
        destination += piece;
        count -= piece;
    }
    return true;
}

// Takes one pixel of the stream. A narrow pixel that lies whole in the
// buffer moves inline: most packets are short, and a call per pixel would
// cost more than the bytes.
inline bool takePixel(RleReader* reader, int64_t file, uint8_t* out)
{
    const uint32_t pixelBytes = static_cast<uint32_t>(reader->bytesPerPixel);
    if (pixelBytes <= kInlinePixelBytes && reader->position < reader->end &&
        reader->end - reader->position >= pixelBytes) {
        const uint8_t* in = reader->buffer + reader->position;
        for (uint32_t i = 0; i < pixelBytes; ++i) out[i] = in[i];
        reader->position += pixelBytes;
        return true;
    }
    return takeBytes(reader, file, out, pixelBytes);
}

// Writes `count` (at least 1) copies of the run's pixel: the pixel once, then
// the written stretch copied onto its own end, doubling each time.
void expandRun(const RleReader* reader, uint8_t* destination, size_t count)
{
    const size_t pixelBytes = static_cast<size_t>(reader->bytesPerPixel);
    if (pixelBytes <= kInlinePixelBytes) {
        for (size_t i = 0; i < pixelBytes; ++i) destination[i] = reader->runPixel[i];
    } else {
        KernelMemCopy(destination, reader->runPixel, pixelBytes);
    }
    size_t written = 1;
    while (written < count) {
        const size_t more = count - written < written ? count - written : written;
        KernelMemCopy(destination + written * pixelBytes, destination, more * pixelBytes);
        written += more;
    }
}

bool isUsablePixelSize(int32_t bytesPerPixel)
{
    return bytesPerPixel >= 1 && bytesPerPixel <= RLE_MAX_PIXEL_BYTES;
}

}  // namespace

// Sets up the reader over a file positioned at its first packet. The buffer
// is the hint clamped to 2048…8192 bytes and shrinks by halves, down to 128,
// while memory is short. 0 when ready; -1 (reader marked released, no block
// held) when no buffer could be had or the pixel size is not 1…32 bytes.
int32_t rleReaderInit(RleReader* reader, int32_t bytesPerPixel, uint32_t sizeHint)
{
    reader->buffer = nullptr;
    reader->packetKind = kReleased;
    if (!isUsablePixelSize(bytesPerPixel)) return -1;

    uint32_t capacity = sizeHint;
    if (capacity < kSmallestCapacity) capacity = kSmallestCapacity;
    if (capacity > kLargestCapacity) capacity = kLargestCapacity;
    uint8_t* buffer = static_cast<uint8_t*>(TGA_ALLOC(capacity));
    while (buffer == nullptr) {
        if (capacity / 2 < kLeastCapacity) return -1;
        capacity /= 2;
        buffer = static_cast<uint8_t*>(TGA_ALLOC(capacity));
    }

    reader->buffer = buffer;
    reader->capacity = capacity;
    reader->bytesPerPixel = bytesPerPixel;
    reader->end = capacity;
    reader->position = capacity + 1;  // counts as empty: the first byte wanted refills
    reader->remaining = 0;
    reader->packetKind = 0;
    return 0;
}

// Writes pixelCount pixels to destination. A packet cut by the end of one
// call carries its rest into the next, so rows need not end on packets.
// FLT_SUCCESS when every pixel came from the file; FLT_ERR_READ when the data
// end inside the call (what the destination holds then is unfinished);
// FLT_FAILURE for a reader that is released or was never set up.
FltStatus rleDecodePixels(RleReader* reader, int64_t file, uint8_t* destination,
                          uint32_t pixelCount)
{
    if (reader->packetKind == kReleased || reader->buffer == nullptr ||
        !isUsablePixelSize(reader->bytesPerPixel)) {
        return FLT_FAILURE;
    }
    const size_t pixelBytes = static_cast<size_t>(reader->bytesPerPixel);
    uint32_t wanted = pixelCount;
    while (wanted > 0) {
        if (reader->remaining == 0) {
            uint8_t header = 0;
            if (!takeByte(reader, file, &header)) return FLT_ERR_READ;
            reader->packetKind = header & kRunPacket;
            reader->remaining = (header & 0x7Fu) + 1;
            if (reader->packetKind == kRunPacket && !takePixel(reader, file, reader->runPixel)) {
                // Leave no half-read run behind for a later call to expand.
                reader->remaining = 0;
                return FLT_ERR_READ;
            }
        }
        const uint32_t take = reader->remaining < wanted ? reader->remaining : wanted;
        if (reader->packetKind == kRunPacket) {
            expandRun(reader, destination, take);
        } else {
            const bool whole = take == 1 ? takePixel(reader, file, destination)
                                         : takeBytes(reader, file, destination, take * pixelBytes);
            if (!whole) return FLT_ERR_READ;
        }
        reader->remaining -= take;
        wanted -= take;
        destination += take * pixelBytes;
    }
    return FLT_SUCCESS;
}

// Gives the buffer back unless the reader is already released.
void rleReaderFree(RleReader* reader)
{
    if (reader->packetKind != kReleased && reader->buffer != nullptr) TGA_FREE(reader->buffer);
    reader->buffer = nullptr;
    reader->packetKind = kReleased;
}
