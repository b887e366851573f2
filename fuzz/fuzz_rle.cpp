// libFuzzer target: the run-length encoder and decoder as a pair. Byte 0
// picks the mode:
// - even: rows of arbitrary pixels go through rleEncodeRow; each row must
//   become exactly the packets its pixels call for, and rleDecodePixels must
//   give every row back, then report the end of the data;
// - odd: an arbitrary stream goes through rleDecodePixels in calls of a
//   chosen size; each call must give exactly what the reference reader reads
//   from the stream, or report that the data end, and never touch a byte
//   outside its destination.
// Destinations and packet blocks are exactly as large as the contract says,
// so that the sanitizer sees any overrun. Any broken invariant aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelDouble.h"
#include "ReferenceTga.h"
#include "Tessoral.h"
#include "TgaBuilder.h"
#include "TgaRleDecoder.h"
#include "TgaRleEncoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what, size_t at)
{
    std::fprintf(stderr, "run-length invariant broken: %s (at %zu)\n", what, at);
    std::abort();
}

void require(bool condition, const char* what, size_t at = 0)
{
    if (!condition) fail(what, at);
}

const uint32_t kSizeHints[] = {0, 128, 300, 2048, 5000, 8192, 65536, 0xFFFFFFFFu};

// Sets up a reader over a memory file after `failing` allocations have
// failed; checks that set-up either holds one block of 128 to 8192 bytes or,
// having found none, holds nothing.
bool initReader(RleReader& reader, int32_t bytesPerPixel, uint32_t hint, int failing)
{
    kd::failAlloc(kd::counts().allocs + 1, failing);
    const int livesBefore = kd::liveBlocks();
    const int32_t status = rleReaderInit(&reader, bytesPerPixel, hint);
    require(status == 0 || status == -1, "rleReaderInit status");
    kd::failAlloc(0, 0);
    if (status != 0) {
        require(kd::liveBlocks() == livesBefore, "failed set-up holds a block");
        return false;
    }
    require(kd::liveBlocks() == livesBefore + 1, "set-up holds more or less than one block");
    const std::vector<kd::Call> calls = kd::log();
    const auto last = std::find_if(calls.rbegin(), calls.rend(),
                                   [](const kd::Call& c) { return c.op == "alloc"; });
    require(last != calls.rend() && last->b && last->a >= 128 && last->a <= 8192,
            "read buffer outside 128…8192 bytes");
    return true;
}

void freeReader(RleReader& reader)
{
    rleReaderFree(&reader);
    rleReaderFree(&reader);  // a second release does nothing
}

void encodeThenDecode(const uint8_t* b, const Bytes& rest)
{
    const int32_t bitsPerPixel = 8 * (1 + b[1] % 4);
    const size_t pixelBytes = size_t(bitsPerPixel / 8);
    const size_t width = 1 + (b[2] | (b[3] << 8)) % 600;
    const size_t rows = 1 + b[4] % 4;
    const size_t rowBytes = width * pixelBytes;
    Bytes pixels(rowBytes * rows, 0);
    for (size_t i = 0; i < pixels.size() && !rest.empty(); ++i) pixels[i] = rest[i % rest.size()];

    const int64_t out =
        KernelFileOpen("pair.rle", KERNEL_OPEN_CREATE | KERNEL_OPEN_READ_WRITE, KERNEL_MODE_WRITE);
    size_t written = 0;
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* row = pixels.data() + r * rowBytes;
        Bytes packetBlock(width + rowBytes);
        require(rleEncodeRow(out, row, packetBlock.data(), uint32_t(rowBytes), bitsPerPixel) ==
                    FLT_SUCCESS,
                "rleEncodeRow failed", r);
        const Bytes file = kd::fileBytes("pair.rle");
        const Bytes want = tgatest::rlePackRow(row, width, pixelBytes);
        require(file.size() == written + want.size() &&
                    std::equal(want.begin(), want.end(), file.begin() + written),
                "the row's packets differ from what its pixels call for", r);
        written = file.size();
    }
    KernelFileClose(out);

    const int64_t in = KernelFileOpen("pair.rle", KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ);
    RleReader reader{};
    if (initReader(reader, int32_t(pixelBytes), kSizeHints[b[5] % 8], b[6] % 9)) {
        for (size_t r = 0; r < rows; ++r) {
            Bytes row(rowBytes);
            require(rleDecodePixels(&reader, in, row.data(), uint32_t(width)) == FLT_SUCCESS,
                    "a row that was encoded does not decode", r);
            require(std::equal(row.begin(), row.end(), pixels.begin() + r * rowBytes),
                    "a row comes back different", r);
        }
        Bytes beyond(pixelBytes);
        require(rleDecodePixels(&reader, in, beyond.data(), 1) == FLT_ERR_READ,
                "a pixel decoded past the end of the data");
        freeReader(reader);
    }
    KernelFileClose(in);
}

void decodeStream(const uint8_t* b, const Bytes& stream)
{
    const int32_t bytesPerPixel = b[1] % 33;
    const uint32_t pixelCount = (b[2] | (b[3] << 8)) % 1025;
    const size_t calls = 1 + b[5] % 16;

    // The reference reader reads the stream as the pixel data of a file whose
    // rows are the calls.
    tgatest::HeaderFields fields;
    fields.imageType = 10;
    fields.pixelDepth = uint8_t(bytesPerPixel == 0 ? 0 : bytesPerPixel * 8 - 7);
    fields.width = uint16_t(pixelCount);
    fields.height = uint16_t(calls);
    const tgatest::ReferenceImage reference =
        tgatest::referenceDecode(tgatest::tgaFile(fields, {}, stream));

    kd::addFile("stream.rle", stream);
    const int64_t in = KernelFileOpen("stream.rle", KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ);
    RleReader reader{};
    if (initReader(reader, bytesPerPixel, kSizeHints[b[4] % 8], b[6] % 9)) {
        const size_t bytes = size_t(pixelCount) * size_t(bytesPerPixel);
        for (size_t c = 0; c < calls; ++c) {
            Bytes destination(std::max<size_t>(bytes, 1));
            const FltStatus status = rleDecodePixels(&reader, in, destination.data(), pixelCount);
            if (c < reference.rows.size()) {
                require(status == FLT_SUCCESS, "the stream holds the pixels, yet decoding failed",
                        c);
                require(std::equal(reference.rows[c].begin(), reference.rows[c].end(),
                                   destination.begin()),
                        "decoded pixels differ from the stream's", c);
            } else {
                require(status == FLT_ERR_READ, "pixels decoded past the end of the data", c);
                break;
            }
        }
        freeReader(reader);
    }
    KernelFileClose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kParamBytes = 7;
    uint8_t b[kParamBytes] = {};
    if (size > 0)
        std::memcpy(b, data, std::min(size, kParamBytes));  // data may be null when size is 0
    const Bytes rest(data + std::min(size, kParamBytes), data + size);

    kd::reset();
    if (b[0] % 2 == 0)
        encodeThenDecode(b, rest);
    else
        decodeStream(b, rest);
    const std::vector<std::string> problems = kd::problemsAtEnd();
    if (!problems.empty()) fail(problems.front().c_str(), 0);
    return 0;
}
