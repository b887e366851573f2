#include "TgaRleDecoder.h"

#include <cstddef>

#include "Tessoral.h"
#include "TgaBytes.h"
#include "TgaFormat.h"
#include "TgaMemory.h"

namespace {

constexpr uint32_t kSmallestCapacity = 2048;
constexpr uint32_t kLargestCapacity = 8192;
constexpr uint32_t kLeastCapacity = 128;  // what memory pressure may shrink the buffer to
constexpr int32_t kReleased = -1;

// Reads the next `capacity` bytes of the file into the buffer. `end` becomes
// what the read really delivered, so that a file cut short is never decoded
// from stale or unwritten bytes.
void refill(RleReader* reader, int64_t file)
{
    uint32_t delivered = KernelFileRead(file, reader->buffer, reader->capacity);
    if (delivered > reader->capacity) delivered = reader->capacity;
    reader->end = delivered;
    reader->position = 0;
}

// Makes the next byte available, refilling a used-up buffer: false when the
// refill delivered nothing, that is when the data have ended.
inline bool haveByte(RleReader* reader, int64_t file)
{
    if (reader->position < reader->end) return true;
    refill(reader, file);
    return reader->end > 0;
}

// Every call begins by refilling a used-up buffer, also when its first step
// needs no byte (it goes on in a run carried over from the last call), so
// that a host's kernel sees that read ahead of the row it serves. Later steps
// of a call all begin a packet, so they refill when they take its header,
// which is the same read at the same point. False when a byte is needed and
// the refill delivered none.
bool refillBeforeTheCall(RleReader* reader, int64_t file)
{
    if (reader->position < reader->end) return true;
    refill(reader, file);
    if (reader->end > 0) return true;
    const bool needsNoByte = reader->remaining > 0 &&
                             (reader->packetKind == TGA_PACKET_RUN || reader->bytesPerPixel == 0);
    return needsNoByte;
}

// Copies `count` bytes of the stream to `destination`: one copy for each
// piece that the buffer holds in one stretch, with a refill between pieces.
// False when the data end first.
bool takeBytes(RleReader* reader, int64_t file, uint8_t* destination, size_t count)
{
    while (count > 0) {
        if (!haveByte(reader, file)) return false;
        const size_t held = reader->end - reader->position;
        const size_t piece = count < held ? count : held;
        KernelMemCopy(destination, reader->buffer + reader->position, piece);
        reader->position += static_cast<uint32_t>(piece);
        destination += piece;
        count -= piece;
    }
    return true;
}

// Starts the next packet from the reader's fields: its header, and for a run
// its pixel, each byte wherever the buffer holds it. False when the data end
// first; a run whose pixel was cut is not left behind for a later call to
// expand.
bool startPacket(RleReader* reader, int64_t file)
{
    if (!haveByte(reader, file)) return false;
    const uint8_t header = reader->buffer[reader->position++];
    reader->packetKind = header & TGA_PACKET_RUN;
    reader->remaining = (header & TGA_PACKET_COUNT_MASK) + 1u;
    if (reader->packetKind == TGA_PACKET_RUN &&
        !takeBytes(reader, file, reader->runPixel, static_cast<size_t>(reader->bytesPerPixel))) {
        reader->remaining = 0;
        return false;
    }
    return true;
}

// Writes `count` (at least 1) copies of the run's pixel, for pixels of no
// bytes or wider than 4: the pixel once, then the written stretch copied onto
// its own end, doubling each time.
void expandRun(const RleReader* reader, uint8_t* destination, size_t count)
{
    const size_t pixelBytes = static_cast<size_t>(reader->bytesPerPixel);
    if (pixelBytes == 0) return;
    KernelMemCopy(destination, reader->runPixel, pixelBytes);
    size_t written = 1;
    while (written < count) {
        const size_t more = count - written < written ? count - written : written;
        KernelMemCopy(destination + written * pixelBytes, destination, more * pixelBytes);
        written += more;
    }
}

// --- pixels of 1 to 4 bytes: the common case, decoded with locals ----------
//
// The reader's fields live in locals while the loop runs: the destination is
// a byte pointer, so every store through it could otherwise change them as
// far as the compiler knows. They go back to the reader before anything that
// may refill and after the loop.

// A run's pixel as three 8-byte words that repeat every 24 bytes (for 1, 2
// and 4-byte pixels the three are equal and repeat every 8 bytes).
template <size_t N>
struct RunPattern {
    uint64_t word[3];
};

template <size_t N>
RunPattern<N> runPattern(const uint8_t* pixel)
{
    uint64_t value = pixel[0];
    if constexpr (N > 1) value |= uint64_t{pixel[1]} << 8;
    if constexpr (N > 2) value |= uint64_t{pixel[2]} << 16;
    if constexpr (N > 3) value |= uint64_t{pixel[3]} << 24;
    RunPattern<N> pattern;
    if constexpr (N == 3) {
        // a b c a b c a b | c a b c a b c a | b c a b c a b c
        pattern.word[0] = value | value << 24 | value << 48;
        pattern.word[1] = value >> 16 | value << 8 | value << 32 | value << 56;
        pattern.word[2] = value >> 8 | value << 16 | value << 40;
    } else {
        const uint64_t word = N == 1   ? value * 0x0101010101010101ull
                              : N == 2 ? value * 0x0001000100010001ull
                                       : value | value << 32;
        pattern.word[0] = pattern.word[1] = pattern.word[2] = word;
    }
    return pattern;
}

// Writes exactly count copies of the run's pixel (count is at most a
// packet's 128), in stores of 16 bytes, whatever the length: a kernel copy
// costs more than the up to 512 bytes of one packet. The last store ends
// where the run ends, over the one before it.
template <size_t N>
inline __attribute__((always_inline)) void fillRun(uint8_t* destination,
                                                   const RunPattern<N>& pattern, size_t count)
{
    const size_t bytes = count * N;
    if (bytes < 16) {
        if (bytes >= 8) {
            tgaStore64(destination, pattern.word[0]);
            // 8 bytes before a whole number of pixels: phase 0 of the pattern
            // for 1, 2 and 4-byte pixels, phase 1 (the third word) for 3.
            tgaStore64(destination + bytes - 8, pattern.word[N == 3 ? 2 : 0]);
        } else {
            for (size_t i = 0; i < bytes; ++i) {
                destination[i] = static_cast<uint8_t>(pattern.word[0] >> (8 * i));
            }
        }
        return;
    }
    // 16-byte pieces of a 3-byte pattern repeat every 48 bytes: words 0 1,
    // then 2 0, then 1 2.
    uint64_t first = pattern.word[0], second = pattern.word[1], third = pattern.word[2];
    for (size_t written = 0; written + 16 < bytes; written += 16) {
        tgaStore64(destination + written, first);
        tgaStore64(destination + written + 8, second);
        const uint64_t next = third;
        third = second;
        second = first;
        first = next;
    }
    // 16 bytes before a whole number of pixels: phase 2 for 3-byte pixels.
    tgaStore64(destination + bytes - 16, pattern.word[N == 3 ? 1 : 0]);
    tgaStore64(destination + bytes - 8, pattern.word[N == 3 ? 2 : 0]);
}

// Whole packets from the middle of the buffer, for as long as the longest
// packet there is (1 + 128 × N bytes) lies ahead of `position` and the next
// one ends within the pixels still wanted. No packet then needs a refill, so
// none is asked for, and every byte read lies below `end`. Most packets of
// photo-like pictures are short: a packet of up to 32 bytes is written as 32
// bytes, of the run's pattern or of the stored bytes, whatever its length, the
// extra bytes landing where the next packet's pixels go. The kind stays a
// branch: a guessed run lets the next header be read before this one is
// done, where an arithmetic select would chain every packet's start on the
// header before it, and measured slower. Updates position, destination and
// wanted.
template <size_t N>
void decodeWholePackets(const uint8_t* buffer, uint32_t& position, uint32_t end,
                        uint8_t*& destination, uint32_t& wanted)
{
    constexpr uint32_t kLongestPacket = 1 + TGA_PACKET_MAX_PIXELS * N;
    constexpr size_t kFixedBytes = 32;
    uint32_t at = position;
    uint8_t* out = destination;
    uint32_t left = wanted;
    while (left > 0 && at < end && end - at >= kLongestPacket) {
        const uint8_t* const packet = buffer + at;
        const uint32_t count = (packet[0] & TGA_PACKET_COUNT_MASK) + 1u;
        if (count > left) break;  // it runs on past this call: the careful path cuts it
        const size_t bytes = size_t{count} * N;
        const bool fixed = bytes <= kFixedBytes && size_t{left} * N >= kFixedBytes;
        if ((packet[0] & TGA_PACKET_RUN) != 0) {
            const RunPattern<N> run = runPattern<N>(packet + 1);
            if (fixed) {
                for (size_t k = 0; k < kFixedBytes / 8; ++k) {
                    tgaStore64(out + 8 * k, run.word[k % 3]);
                }
            } else {
                fillRun<N>(out, run, count);
            }
            at += 1 + N;
        } else {
            if (fixed) {
                tgaCopy16(out, packet + 1);
                tgaCopy16(out + 16, packet + 17);
            } else {
                tgaCopyBytes(out, packet + 1, bytes);
            }
            at += 1 + static_cast<uint32_t>(bytes);
        }
        out += bytes;
        left -= count;
    }
    position = at;
    destination = out;
    wanted = left;
}

template <size_t N>
FltStatus decodeNarrow(RleReader* reader, int64_t file, uint8_t* destination, uint32_t pixelCount)
{
    const uint8_t* const buffer = reader->buffer;
    uint32_t position = reader->position;
    uint32_t end = reader->end;
    uint32_t remaining = reader->remaining;
    int32_t packetKind = reader->packetKind;
    RunPattern<N> pattern{};
    if (packetKind == TGA_PACKET_RUN && remaining > 0) pattern = runPattern<N>(reader->runPixel);

    auto store = [&] {
        reader->position = position;
        reader->remaining = remaining;
        reader->packetKind = packetKind;
    };
    auto load = [&] {
        position = reader->position;
        end = reader->end;
        remaining = reader->remaining;
        packetKind = reader->packetKind;
    };

    uint32_t wanted = pixelCount;
    while (wanted > 0) {
        if (remaining == 0) {
            // Whole packets, each one step; the next step starts at the top.
            const uint32_t before = wanted;
            decodeWholePackets<N>(buffer, position, end, destination, wanted);
            if (wanted != before) continue;
        }
        if (remaining == 0) {
            if (end - position > N) {
                // Header and a run's pixel lie whole in the buffer.
                const uint8_t header = buffer[position++];
                packetKind = header & TGA_PACKET_RUN;
                remaining = (header & TGA_PACKET_COUNT_MASK) + 1u;
                if (packetKind == TGA_PACKET_RUN) {
                    uint8_t* pixel = reader->runPixel;
                    for (size_t i = 0; i < N; ++i) pixel[i] = buffer[position + i];
                    position += N;
                    pattern = runPattern<N>(pixel);
                }
            } else {
                store();
                if (!startPacket(reader, file)) return FLT_ERR_READ;
                load();
                if (packetKind == TGA_PACKET_RUN) pattern = runPattern<N>(reader->runPixel);
            }
        }
        const uint32_t take = remaining < wanted ? remaining : wanted;
        const size_t bytes = size_t{take} * N;
        if (packetKind == TGA_PACKET_RUN) {
            fillRun<N>(destination, pattern, take);
        } else if (end - position >= bytes) {
            tgaCopyBytes(destination, buffer + position, bytes);
            position += static_cast<uint32_t>(bytes);
        } else {
            store();
            if (!takeBytes(reader, file, destination, bytes)) return FLT_ERR_READ;
            load();
        }
        remaining -= take;
        wanted -= take;
        destination += bytes;
    }
    store();
    return FLT_SUCCESS;
}

// Pixels of no bytes or of more than 4: the same packets, each piece through
// the kernel.
FltStatus decodeAnyWidth(RleReader* reader, int64_t file, uint8_t* destination, uint32_t pixelCount)
{
    const size_t pixelBytes = static_cast<size_t>(reader->bytesPerPixel);
    uint32_t wanted = pixelCount;
    while (wanted > 0) {
        if (reader->remaining == 0 && !startPacket(reader, file)) return FLT_ERR_READ;
        const uint32_t take = reader->remaining < wanted ? reader->remaining : wanted;
        if (reader->packetKind == TGA_PACKET_RUN) {
            expandRun(reader, destination, take);
        } else if (!takeBytes(reader, file, destination, take * pixelBytes)) {
            return FLT_ERR_READ;
        }
        reader->remaining -= take;
        wanted -= take;
        destination += take * pixelBytes;
    }
    return FLT_SUCCESS;
}

// 0 to 32 bytes: a depth of 0 bits is a header's word too, and its pixels
// simply carry no bytes.
bool isUsablePixelSize(int32_t bytesPerPixel)
{
    return bytesPerPixel >= 0 && bytesPerPixel <= RLE_MAX_PIXEL_BYTES;
}

}  // namespace

// Sets up the reader over a file positioned at its first packet. The buffer
// is the hint clamped to 2048…8192 bytes and shrinks by halves, down to 128,
// while memory is short. 0 when ready; -1 (reader marked released, no block
// held) when no buffer could be had or the pixel size is not 0…32 bytes.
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
    reader->position = capacity + 1;  // counts as empty: the first step refills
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
    if (pixelCount > 0 && !refillBeforeTheCall(reader, file)) return FLT_ERR_READ;
    switch (reader->bytesPerPixel) {
    case 1: return decodeNarrow<1>(reader, file, destination, pixelCount);
    case 2: return decodeNarrow<2>(reader, file, destination, pixelCount);
    case 3: return decodeNarrow<3>(reader, file, destination, pixelCount);
    case 4: return decodeNarrow<4>(reader, file, destination, pixelCount);
    default: return decodeAnyWidth(reader, file, destination, pixelCount);
    }
}

// Gives the buffer back unless the reader is already released.
void rleReaderFree(RleReader* reader)
{
    if (reader->packetKind != kReleased && reader->buffer != nullptr) TGA_FREE(reader->buffer);
    reader->buffer = nullptr;
    reader->packetKind = kReleased;
}
