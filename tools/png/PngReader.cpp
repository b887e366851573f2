// The PNG reader: a producer thread reads the chunks through one buffer
// and inflates the IDAT data into blocks of whole filtered rows; the caller's
// thread unfilters each row, checks the Adler-32 and converts the row into
// the caller's layout. Inflating, the larger part of the work, thus overlaps
// with everything after it. Nothing is sized from the header alone: a
// block's buffer grows with the data that actually inflate.
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "PngFormat.h"
#include "PngStream.h"

namespace {

constexpr size_t kInputBytes = size_t(1) << 18;
// Inflated bytes a block aims at, and blocks ready ahead of the consumer.
constexpr size_t kBlockBytes = size_t(1) << 18;
constexpr size_t kBlocksAhead = 4;
// A block's buffer starts this large and doubles as data arrive.
constexpr size_t kGrowStart = size_t(1) << 16;

// Why reading stopped, in words.
struct Failure {
    std::string words;
};

// Whole filtered rows of one size, filter bytes included.
struct Block {
    std::vector<uint8_t> data;
    uint32_t rows = 0;
};

// Rows of one size that follow each other: the picture, or one Adam7 pass.
struct Segment {
    uint32_t rows = 0;
    size_t total = 0;  // bytes a row, filter byte included
};

// --- unfiltering: one loop per filter and pixel size, so that the
// compiler keeps the left neighbour in registers.

template <size_t Bpp>
void unfilterSub(uint8_t* cur, size_t n)
{
    for (size_t i = Bpp; i < n; ++i) cur[i] = uint8_t(cur[i] + cur[i - Bpp]);
}

void unfilterUp(uint8_t* cur, const uint8_t* prev, size_t n)
{
    for (size_t i = 0; i < n; ++i) cur[i] = uint8_t(cur[i] + prev[i]);
}

template <size_t Bpp>
void unfilterAverage(uint8_t* cur, const uint8_t* prev, size_t n)
{
    const size_t head = n < Bpp ? n : Bpp;
    for (size_t i = 0; i < head; ++i) cur[i] = uint8_t(cur[i] + (prev[i] >> 1));
    for (size_t i = Bpp; i < n; ++i)
        cur[i] = uint8_t(cur[i] + ((unsigned(cur[i - Bpp]) + prev[i]) >> 1));
}

template <size_t Bpp>
void unfilterPaeth(uint8_t* cur, const uint8_t* prev, size_t n)
{
    const size_t head = n < Bpp ? n : Bpp;
    for (size_t i = 0; i < head; ++i) cur[i] = uint8_t(cur[i] + prev[i]);
    for (size_t i = Bpp; i < n; ++i)
        cur[i] = uint8_t(cur[i] + png::paeth(cur[i - Bpp], prev[i], prev[i - Bpp]));
}

template <size_t Bpp>
bool unfilterAs(uint8_t type, uint8_t* cur, const uint8_t* prev, size_t n)
{
    switch (type) {
    case png::kNone: return true;
    case png::kSub: unfilterSub<Bpp>(cur, n); return true;
    case png::kUp: unfilterUp(cur, prev, n); return true;
    case png::kAverage: unfilterAverage<Bpp>(cur, prev, n); return true;
    case png::kPaeth: unfilterPaeth<Bpp>(cur, prev, n); return true;
    default: return false;
    }
}

// Undoes the filter of one row in place; prev is the unfiltered row above
// (zeros for the first). False for an unknown filter type.
bool unfilter(uint8_t type, uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp)
{
    switch (bpp) {
    case 1: return unfilterAs<1>(type, cur, prev, n);
    case 2: return unfilterAs<2>(type, cur, prev, n);
    case 3: return unfilterAs<3>(type, cur, prev, n);
    case 4: return unfilterAs<4>(type, cur, prev, n);
    case 6: return unfilterAs<6>(type, cur, prev, n);
    default: return unfilterAs<8>(type, cur, prev, n);
    }
}

}  // namespace

struct PngRowReader::State {
    int fd = -1;
    PngLayout layout;
    bool begun = false, failed = false;
    uint32_t rowsRead = 0;

    // The file as it stands: IHDR's fields and the transparency key.
    uint8_t depth = 0, colorType = 0;
    int fileChannels = 0;
    size_t bitsPerPixel = 0, bpp = 0;  // bpp: bytes per complete pixel, at least 1
    bool hasKey = false;
    uint16_t key[3] = {0, 0, 0};  // tRNS of gray (key[0]) or RGB pictures
    uint8_t scale[256];           // gray below 8 bits: sample to 8 bits
    std::vector<Segment> segments;

    // --- the producer's: input, where the current chunk stands, inflate.
    std::vector<uint8_t> input = std::vector<uint8_t>(kInputBytes);
    size_t inStart = 0, inEnd = 0;
    uint32_t chunkLeft = 0;  // IDAT bytes not yet taken
    uLong chunkCrc = 0;
    uint8_t chunkType[4] = {0, 0, 0, 0};
    bool idatOver = false;  // the chunk after the last IDAT has begun
    z_stream zs{};
    bool zsReady = false;
    bool streamEnded = false;

    // --- shared, under mutex.
    std::thread producer;
    std::mutex mutex;
    std::condition_variable blockReady, blockFree;
    std::deque<std::unique_ptr<Block>> ready;
    std::vector<std::unique_ptr<Block>> spare;
    bool producerDone = false, stopping = false;
    Failure producerFailure;
    uint32_t trailerAdler = 0;  // the stream's own checksum
    uLong extraAdler = 1;       // of data inflated past the picture
    size_t extraLength = 0;

    // --- the consumer's: the block being taken, the row above, the checksum.
    std::unique_ptr<Block> block;
    uint32_t blockIndex = 0;
    const uint8_t* above = nullptr;  // null at the start of a segment: zeros
    std::vector<uint8_t> aboveCopy, zeros;
    uLong adler = 1;

    // Adam7: every pass decoded at begin into the spool, one region a pass.
    png::Spool spool;
    uint64_t passOffset[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t passWidth[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t passHeight[7] = {0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> passRow;

    ~State()
    {
        if (producer.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
            }
            blockFree.notify_all();
            producer.join();
        }
        if (zsReady) inflateEnd(&zs);
    }

    // --- bytes from the descriptor

    // Makes at least one byte available; false at the end of the file.
    bool fill(Failure& f)
    {
        if (inStart < inEnd) return true;
        long n = png::readSome(fd, input.data(), input.size());
        if (n < 0) {
            f.words = std::string("cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        inStart = 0;
        inEnd = size_t(n);
        if (n == 0) f.words = "damaged PNG (the file ends early)";
        return n > 0;
    }

    bool readExact(uint8_t* data, size_t length, Failure& f)
    {
        while (length > 0) {
            if (!fill(f)) return false;
            const size_t take = length < inEnd - inStart ? length : inEnd - inStart;
            std::memcpy(data, input.data() + inStart, take);
            inStart += take;
            data += take;
            length -= take;
        }
        return true;
    }

    // Skips length bytes, adding them to crc.
    bool skip(uint32_t length, uLong& crc, Failure& f)
    {
        while (length > 0) {
            if (!fill(f)) return false;
            const size_t take = length < inEnd - inStart ? length : inEnd - inStart;
            crc = crc32(crc, input.data() + inStart, uInt(take));
            inStart += take;
            length -= uint32_t(take);
        }
        return true;
    }

    // Reads a chunk's length and type; its data follow.
    bool chunkHeader(uint32_t& length, Failure& f)
    {
        uint8_t head[8];
        if (!readExact(head, 8, f)) return false;
        length = png::loadBig32(head);
        std::memcpy(chunkType, head + 4, 4);
        for (uint8_t c : chunkType)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                f.words = "damaged PNG (a chunk has an invalid type)";
                return false;
            }
        if (length > png::kMaxLength) {
            f.words = "damaged PNG (a chunk claims more than 2^31 bytes)";
            return false;
        }
        chunkCrc = crc32(0, chunkType, 4);
        return true;
    }

    bool chunkEnd(Failure& f)
    {
        uint8_t stored[4];
        if (!readExact(stored, 4, f)) return false;
        if (png::loadBig32(stored) != uint32_t(chunkCrc)) {
            f.words = "damaged PNG (the checksum of the " + typeName() + " chunk is wrong)";
            return false;
        }
        return true;
    }

    std::string typeName() const
    {
        return std::string(reinterpret_cast<const char*>(chunkType), 4);
    }
    bool isType(const char* type) const { return std::memcmp(chunkType, type, 4) == 0; }

    // --- the IDAT data as one stream (producer)

    // Makes bytes of the current IDAT available in the input buffer, moving
    // to the next IDAT when one is spent; returns how many (0 when the IDATs
    // are over, with words only on an error).
    size_t idatAvailable(Failure& f)
    {
        while (chunkLeft == 0) {
            if (idatOver) return 0;
            if (!chunkEnd(f)) return 0;
            uint32_t length = 0;
            if (!chunkHeader(length, f)) return 0;
            chunkLeft = length;
            if (!isType("IDAT")) {
                idatOver = true;  // chunkLeft: the length of the chunk after them
                return 0;
            }
        }
        if (!fill(f)) return 0;
        return chunkLeft < inEnd - inStart ? chunkLeft : inEnd - inStart;
    }

    void idatTaken(size_t n)
    {
        chunkCrc = crc32(chunkCrc, input.data() + inStart, uInt(n));
        inStart += n;
        chunkLeft -= uint32_t(n);
    }

    bool idatExact(uint8_t* data, size_t length, const char* what, Failure& f)
    {
        while (length > 0) {
            const size_t have = idatAvailable(f);
            if (have == 0) {
                if (f.words.empty()) f.words = std::string("damaged PNG (") + what + ")";
                return false;
            }
            const size_t take = length < have ? length : have;
            std::memcpy(data, input.data() + inStart, take);
            idatTaken(take);
            data += take;
            length -= take;
        }
        return true;
    }

    // Inflates into data until length bytes came out; produced says how many did.
    bool inflateInto(uint8_t* data, size_t length, size_t& produced, Failure& f)
    {
        zs.next_out = data;
        zs.avail_out = uInt(length);
        produced = 0;
        while (zs.avail_out > 0) {
            if (streamEnded) {
                f.words = "damaged PNG (the pixel data end early)";
                break;
            }
            const size_t have = idatAvailable(f);
            if (have == 0) {
                if (f.words.empty()) f.words = "damaged PNG (the pixel data end early)";
                break;
            }
            zs.next_in = input.data() + inStart;
            zs.avail_in = uInt(have);
            const int status = inflate(&zs, Z_NO_FLUSH);
            idatTaken(have - zs.avail_in);
            zs.avail_in = 0;
            if (status == Z_STREAM_END) {
                streamEnded = true;
            } else if (status == Z_DATA_ERROR || status == Z_NEED_DICT) {
                f.words = std::string("damaged PNG (compressed data: ") +
                          (zs.msg ? zs.msg : "invalid") + ")";
                break;
            } else if (status == Z_MEM_ERROR) {
                f.words = "out of memory";
                break;
            }
        }
        produced = length - zs.avail_out;
        return zs.avail_out == 0;
    }

    // The chunks from the end of the pixel data up to IEND.
    bool readToEnd(Failure& f)
    {
        while (!idatOver) {
            const size_t have = idatAvailable(f);
            if (have == 0 && !f.words.empty()) return false;
            idatTaken(have);
        }
        // chunkLeft is the length of the first chunk after the IDATs.
        for (;;) {
            if (isType("IEND")) return skip(chunkLeft, chunkCrc, f) && chunkEnd(f);
            if (!(chunkType[0] & 0x20) || isType("IDAT")) {
                f.words = "damaged PNG (a " + typeName() + " chunk after the pixel data)";
                return false;
            }
            uint32_t length = 0;
            if (!skip(chunkLeft, chunkCrc, f) || !chunkEnd(f) || !chunkHeader(length, f))
                return false;
            chunkLeft = length;
        }
    }

    // The producer: every segment's rows into blocks, then the end of the
    // stream and of the file.
    void produce()
    {
        Failure f;
        bool ok = true;
        uint8_t header[2];
        if (!idatExact(header, 2, "no pixel data", f)) {
            ok = false;
        } else if ((header[0] & 0x0f) != 8 || (header[0] >> 4) > 7 ||
                   (header[0] * 256u + header[1]) % 31 != 0 || (header[1] & 0x20)) {
            f.words = "damaged PNG (the pixel data do not begin with a zlib header)";
            ok = false;
        }
        for (size_t s = 0; ok && s < segments.size(); ++s) {
            const Segment seg = segments[s];
            const uint32_t perBlock =
                seg.total >= kBlockBytes ? 1 : uint32_t(kBlockBytes / seg.total);
            for (uint32_t left = seg.rows; ok && left > 0;) {
                std::unique_ptr<Block> b;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    blockFree.wait(lock, [&] { return stopping || ready.size() < kBlocksAhead; });
                    if (stopping) return;
                    if (!spare.empty()) {
                        b = std::move(spare.back());
                        spare.pop_back();
                    }
                }
                if (!b) b.reset(new Block);
                const uint32_t rows = left < perBlock ? left : perBlock;
                const size_t target = size_t(rows) * seg.total;
                size_t have = 0;
                // The buffer grows with what inflates, at most doubling.
                while (ok && have < target) {
                    size_t want = have * 2 > kGrowStart ? have * 2 : kGrowStart;
                    if (want > target) want = target;
                    if (b->data.size() < want) b->data.resize(want);
                    size_t produced = 0;
                    ok = inflateInto(b->data.data() + have, want - have, produced, f);
                    have += produced;
                }
                b->rows = uint32_t(have / seg.total);
                left -= b->rows;
                if (b->rows > 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    ready.push_back(std::move(b));
                    blockReady.notify_one();
                }
            }
        }
        // Data past the picture are inflated and dropped, as other readers
        // do; they count in the checksum.
        uint8_t scratch[4096];
        while (ok && !streamEnded) {
            size_t produced = 0;
            const bool full = inflateInto(scratch, sizeof scratch, produced, f);
            extraAdler = adler32_z(extraAdler, scratch, produced);
            extraLength += produced;
            if (!full && !streamEnded) ok = false;
            if (!full && streamEnded) f.words.clear();  // the stream ended inside the scratch
        }
        uint8_t trailer[4];
        if (ok) ok = idatExact(trailer, 4, "the pixel data end before their checksum", f);
        if (ok) ok = readToEnd(f);
        std::lock_guard<std::mutex> lock(mutex);
        producerDone = true;
        if (ok)
            trailerAdler = png::loadBig32(trailer);
        else
            producerFailure = f;
        blockReady.notify_all();
    }

    // --- rows (consumer)

    void startSegment() { above = nullptr; }

    // The next filtered row of total bytes, filter byte first, with the Adler-32
    // updated; null when the producer could give no more.
    uint8_t* takeRow(size_t total, Failure& f)
    {
        if (!block || blockIndex == block->rows) {
            std::unique_lock<std::mutex> lock(mutex);
            if (block) {
                // The last row of the block is the next one's row above.
                if (above) {
                    aboveCopy.assign(above, above + total);
                    above = aboveCopy.data();
                }
                spare.push_back(std::move(block));
                blockFree.notify_one();
            }
            blockReady.wait(lock, [&] { return !ready.empty() || producerDone; });
            if (ready.empty()) {
                f.words = producerFailure.words.empty() ? "damaged PNG (the pixel data end early)"
                                                        : producerFailure.words;
                return nullptr;
            }
            block = std::move(ready.front());
            ready.pop_front();
            blockIndex = 0;
        }
        uint8_t* row = block->data.data() + size_t(blockIndex) * total;
        ++blockIndex;
        adler = adler32_z(adler, row, total);
        return row;
    }

    // Takes and unfilters the next row; returns its pixels (after the filter byte).
    const uint8_t* nextRow(size_t total, Failure& f)
    {
        uint8_t* row = takeRow(total, f);
        if (!row) return nullptr;
        if (!above) {
            if (zeros.size() < total) zeros.assign(total, 0);
            above = zeros.data();
        }
        if (!unfilter(row[0], row + 1, above + 1, total - 1, bpp)) {
            f.words = "damaged PNG (unknown filter type " + std::to_string(row[0]) + ")";
            return nullptr;
        }
        above = row;
        return row + 1;
    }

    // After the last row: the producer's end of the file and the checksum.
    bool finishRows(Failure& f)
    {
        std::unique_lock<std::mutex> lock(mutex);
        blockReady.wait(lock, [&] { return producerDone; });
        if (!producerFailure.words.empty()) {
            f = producerFailure;
            return false;
        }
        const uLong whole =
            extraLength ? adler32_combine(adler, extraAdler, z_off_t(extraLength)) : adler;
        if (uint32_t(whole) != trailerAdler) {
            f.words = "damaged PNG (the checksum of the pixel data is wrong)";
            return false;
        }
        return true;
    }

    // Converts pixels of the unfiltered file row in (width pixels) to the
    // caller's layout in out.
    bool convert(const uint8_t* in, uint32_t width, uint8_t* out, Failure& f) const
    {
        const size_t samples = size_t(width) * size_t(fileChannels);
        if (colorType == png::kPalette) {
            uint8_t highest = 0;
            if (depth == 8) {
                for (size_t i = 0; i < samples; ++i) highest = in[i] > highest ? in[i] : highest;
                std::memcpy(out, in, samples);
            } else {
                unpack(in, samples, out);
                for (size_t i = 0; i < samples; ++i) highest = out[i] > highest ? out[i] : highest;
            }
            if (highest >= layout.palette.size()) {
                f.words = "damaged PNG (palette index " + std::to_string(highest) + " beyond the " +
                          std::to_string(layout.palette.size()) + " entries)";
                return false;
            }
            return true;
        }
        if (!hasKey) {
            if (depth == 8)
                std::memcpy(out, in, samples);
            else if (depth == 16)
                for (size_t i = 0; i < samples; ++i) out[i] = in[2 * i];
            else {
                unpack(in, samples, out);
                for (size_t i = 0; i < samples; ++i) out[i] = scale[out[i]];
            }
            return true;
        }
        // A transparency key: the samples as they are, then alpha 0 where
        // the pixel equals the key at the file's own depth.
        const int c = fileChannels;
        if (depth == 16) {
            for (uint32_t x = 0; x < width; ++x, in += 2 * c, out += c + 1) {
                bool match = true;
                for (int k = 0; k < c; ++k) {
                    out[k] = in[2 * k];
                    match = match && (uint16_t(in[2 * k] << 8 | in[2 * k + 1]) == key[k]);
                }
                out[c] = match ? 0 : 255;
            }
        } else if (depth == 8) {
            if (c == 1) {
                for (uint32_t x = 0; x < width; ++x) {
                    out[2 * x] = in[x];
                    out[2 * x + 1] = in[x] == key[0] ? 0 : 255;
                }
            } else {
                for (uint32_t x = 0; x < width; ++x, in += 3, out += 4) {
                    out[0] = in[0];
                    out[1] = in[1];
                    out[2] = in[2];
                    out[3] = in[0] == key[0] && in[1] == key[1] && in[2] == key[2] ? 0 : 255;
                }
            }
        } else {
            // Gray below 8 bits: unpack into the right half first, then
            // spread left to right; a write never reaches a sample unread.
            unpack(in, samples, out + width);
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t v = out[width + x];
                out[2 * x] = scale[v];
                out[2 * x + 1] = v == key[0] ? 0 : 255;
            }
        }
        return true;
    }

    // Samples below 8 bits, one byte each, most significant first.
    void unpack(const uint8_t* in, size_t samples, uint8_t* out) const
    {
        const unsigned mask = (1u << depth) - 1;
        const unsigned perByte = 8u / depth;
        size_t i = 0;
        for (; i + perByte <= samples; i += perByte, ++in)
            for (unsigned k = 0; k < perByte; ++k)
                out[i + k] = uint8_t((*in >> (8 - depth * (k + 1))) & mask);
        for (unsigned k = 0; i < samples; ++i, ++k)
            out[i] = uint8_t((*in >> (8 - depth * (k + 1))) & mask);
    }

    size_t fileRowBytes(uint32_t width) const { return (size_t(width) * bitsPerPixel + 7) / 8; }

    bool readHeader(Failure& f);
    void layOutSegments();
    bool decodePasses(Failure& f);
    bool assembleRow(uint32_t y, uint8_t* out, Failure& f);
};

bool PngRowReader::State::readHeader(Failure& f)
{
    uint32_t length = 0;
    if (!chunkHeader(length, f)) return false;
    if (!isType("IHDR") || length != 13) {
        f.words = "damaged PNG (it does not begin with a header chunk)";
        return false;
    }
    uint8_t h[13];
    if (!readExact(h, 13, f)) return false;
    chunkCrc = crc32(chunkCrc, h, 13);
    if (!chunkEnd(f)) return false;
    layout.width = png::loadBig32(h);
    layout.height = png::loadBig32(h + 4);
    depth = h[8];
    colorType = h[9];
    if (layout.width == 0 || layout.height == 0 || layout.width > png::kMaxLength ||
        layout.height > png::kMaxLength) {
        f.words = "damaged PNG (the size " + std::to_string(layout.width) + "x" +
                  std::to_string(layout.height) + " is not allowed)";
        return false;
    }
    bool depthOk = false;
    switch (colorType) {
    case png::kGray:
        fileChannels = 1;
        depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        break;
    case png::kPalette:
        fileChannels = 1;
        depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8;
        break;
    case png::kRgb:
        fileChannels = 3;
        depthOk = depth == 8 || depth == 16;
        break;
    case png::kGrayAlpha:
        fileChannels = 2;
        depthOk = depth == 8 || depth == 16;
        break;
    case png::kRgba:
        fileChannels = 4;
        depthOk = depth == 8 || depth == 16;
        break;
    default: break;
    }
    if (!depthOk) {
        f.words = "damaged PNG (color type " + std::to_string(colorType) + " at " +
                  std::to_string(depth) + " bits is not allowed)";
        return false;
    }
    if (h[10] != 0 || h[11] != 0 || h[12] > 1) {
        f.words = "damaged PNG (unknown compression, filter or interlace method)";
        return false;
    }
    layout.interlaced = h[12] == 1;
    bitsPerPixel = size_t(fileChannels) * depth;
    bpp = bitsPerPixel < 8 ? 1 : bitsPerPixel / 8;
    // Rows of up to 2^31 pixels of 8 bytes fit a 64-bit size; elsewhere
    // the width must leave room for the arithmetic on rows.
    if (uint64_t(layout.width) * 8 + 16 > uint64_t(SIZE_MAX / 2)) {
        f.words = "the picture is too wide for this machine";
        return false;
    }
    const unsigned max = (1u << (depth < 8 ? depth : 8)) - 1;
    for (unsigned v = 0; v < 256; ++v) scale[v] = uint8_t(v <= max ? v * 255 / max : 0);

    // The chunks up to the first IDAT.
    bool havePalette = false, haveTrns = false;
    std::vector<uint8_t> trns;
    for (;;) {
        if (!chunkHeader(length, f)) return false;
        if (isType("IDAT")) break;
        if (isType("IEND")) {
            f.words = "damaged PNG (no pixel data)";
            return false;
        }
        if (isType("PLTE")) {
            if (havePalette || length % 3 != 0 || length == 0 || length > 768) {
                f.words = "damaged PNG (an invalid palette)";
                return false;
            }
            std::vector<uint8_t> colors(length);
            if (!readExact(colors.data(), length, f)) return false;
            chunkCrc = crc32(chunkCrc, colors.data(), length);
            if (!chunkEnd(f)) return false;
            havePalette = true;
            if (colorType != png::kPalette) continue;  // a suggestion for true colour; not used
            // Entries past what the depth can index are never used.
            size_t count = length / 3;
            if (count > (size_t(1) << depth)) count = size_t(1) << depth;
            for (size_t i = 0; i < count; ++i)
                layout.palette.push_back(
                    {colors[3 * i], colors[3 * i + 1], colors[3 * i + 2], 255});
            continue;
        }
        if (isType("tRNS") && !haveTrns) {
            if (length > 256) {
                f.words = "damaged PNG (an invalid transparency chunk)";
                return false;
            }
            trns.resize(length);
            if (!readExact(trns.data(), length, f)) return false;
            chunkCrc = crc32(chunkCrc, trns.data(), length);
            if (!chunkEnd(f)) return false;
            haveTrns = true;
            // As other readers do, a key that does not fit the picture is
            // dropped, not fatal.
            if (colorType == png::kPalette) {
                if (!havePalette || trns.size() > layout.palette.size()) continue;
                for (size_t i = 0; i < trns.size(); ++i) layout.palette[i][3] = trns[i];
            } else if (colorType == png::kGray && trns.size() == 2) {
                hasKey = true;
                key[0] = uint16_t(trns[0] << 8 | trns[1]);
            } else if (colorType == png::kRgb && trns.size() == 6) {
                hasKey = true;
                for (int k = 0; k < 3; ++k) key[k] = uint16_t(trns[2 * k] << 8 | trns[2 * k + 1]);
            }
            continue;
        }
        if (!(chunkType[0] & 0x20)) {
            f.words = "damaged PNG (unknown critical chunk " +
                      std::string(reinterpret_cast<char*>(chunkType), 4) + ")";
            return false;
        }
        uLong crc = chunkCrc;
        if (!skip(length, crc, f)) return false;
        chunkCrc = crc;
        // Ancillary chunks are skipped; a bad checksum on one is not fatal.
        uint8_t stored[4];
        if (!readExact(stored, 4, f)) return false;
    }
    if (colorType == png::kPalette && !havePalette) {
        f.words = "damaged PNG (a palette picture without a palette)";
        return false;
    }
    chunkLeft = length;
    if (colorType == png::kPalette) {
        layout.indexed = true;
        layout.channels = 1;
    } else {
        layout.channels = fileChannels + (hasKey ? 1 : 0);
    }
    // The zlib header is read by the producer; the deflate data inflate raw
    // and the Adler-32 is checked here, on the consumer's side.
    if (inflateInit2(&zs, -15) != Z_OK) {
        f.words = "out of memory";
        return false;
    }
    zsReady = true;
    return true;
}

void PngRowReader::State::layOutSegments()
{
    if (!layout.interlaced) {
        segments.push_back({layout.height, fileRowBytes(layout.width) + 1});
        return;
    }
    const size_t outPixel = size_t(layout.channels);
    uint64_t offset = 0;
    for (int p = 0; p < 7; ++p) {
        const png::Pass& pass = png::kAdam7[p];
        passWidth[p] = png::passExtent(layout.width, pass.xStart, pass.xStep);
        passHeight[p] = png::passExtent(layout.height, pass.yStart, pass.yStep);
        passOffset[p] = offset;
        // An empty pass has no data, not even filter bytes.
        if (passWidth[p] && passHeight[p]) {
            offset += uint64_t(passWidth[p]) * outPixel * passHeight[p];
            segments.push_back({passHeight[p], fileRowBytes(passWidth[p]) + 1});
        }
    }
}

bool PngRowReader::State::decodePasses(Failure& f)
{
    std::string why;
    if (!spool.open(why)) {
        f.words = why + " for the interlaced picture";
        return false;
    }
    const size_t outPixel = size_t(layout.channels);
    // Pass rows are converted and written to the spool in batches.
    std::vector<uint8_t> batch;
    for (int p = 0; p < 7; ++p) {
        if (!passWidth[p] || !passHeight[p]) continue;
        const size_t total = fileRowBytes(passWidth[p]) + 1;
        const size_t outBytes = size_t(passWidth[p]) * outPixel;
        const size_t batchRows = outBytes >= (size_t(1) << 20) ? 1 : (size_t(1) << 20) / outBytes;
        startSegment();
        uint64_t at = passOffset[p];
        for (uint32_t r = 0; r < passHeight[p];) {
            const size_t rows = passHeight[p] - r < batchRows ? passHeight[p] - r : batchRows;
            batch.resize(rows * outBytes);
            for (size_t i = 0; i < rows; ++i) {
                const uint8_t* row = nextRow(total, f);
                if (!row || !convert(row, passWidth[p], batch.data() + i * outBytes, f))
                    return false;
            }
            if (!spool.write(at, batch.data(), batch.size())) {
                f.words = "cannot write the temporary file for the interlaced picture";
                return false;
            }
            at += batch.size();
            r += uint32_t(rows);
        }
    }
    return finishRows(f);
}

bool PngRowReader::State::assembleRow(uint32_t y, uint8_t* out, Failure& f)
{
    const size_t px = size_t(layout.channels);
    for (int p = 0; p < 7; ++p) {
        const png::Pass& pass = png::kAdam7[p];
        if (!passWidth[p] || !passHeight[p] || y < pass.yStart || (y - pass.yStart) % pass.yStep)
            continue;
        const uint32_t r = (y - pass.yStart) / pass.yStep;
        const size_t bytes = size_t(passWidth[p]) * px;
        passRow.resize(bytes);
        if (!spool.read(passOffset[p] + uint64_t(r) * bytes, passRow.data(), bytes)) {
            f.words = "cannot read the temporary file for the interlaced picture";
            return false;
        }
        const uint8_t* in = passRow.data();
        uint8_t* o = out + size_t(pass.xStart) * px;
        const size_t step = size_t(pass.xStep) * px;
        for (uint32_t i = 0; i < passWidth[p]; ++i, in += px, o += step) std::memcpy(o, in, px);
    }
    return true;
}

PngRowReader::PngRowReader() : state_(new State) {}
PngRowReader::~PngRowReader() = default;

const PngLayout& PngRowReader::layout() const
{
    return state_->layout;
}

bool PngRowReader::begin(int fd, std::string& problem)
{
    State& s = *state_;
    if (s.begun) {
        problem = "the PNG reader was already used";
        return false;
    }
    s.begun = true;
    s.failed = true;  // until begin succeeds
    s.fd = fd;
    uint8_t signature[8];
    Failure f;
    if (!s.readExact(signature, 8, f)) {
        problem = f.words.rfind("cannot", 0) == 0 ? f.words : "not a PNG file";
        return false;
    }
    if (std::memcmp(signature, png::kSignature, 8) != 0) {
        problem = "not a PNG file";
        return false;
    }
    if (!s.readHeader(f)) {
        problem = f.words;
        return false;
    }
    if (s.layout.interlaced && uint64_t(s.layout.width) * s.layout.height > (uint64_t(1) << 58)) {
        problem = "the interlaced picture is too large to spool";
        return false;
    }
    s.layOutSegments();
    s.producer = std::thread([&s] { s.produce(); });
    if (s.layout.interlaced && !s.decodePasses(f)) {
        problem = f.words;
        return false;
    }
    s.failed = false;
    return true;
}

bool PngRowReader::readRows(uint8_t* rows, uint32_t count, std::string& problem)
{
    State& s = *state_;
    if (!s.begun || s.failed) {
        problem = "the PNG reader is not ready for rows";
        return false;
    }
    if (count > s.layout.height - s.rowsRead) {
        problem = "more rows asked for than the image has";
        s.failed = true;
        return false;
    }
    const size_t outBytes = s.layout.rowBytes();
    const size_t total = s.fileRowBytes(s.layout.width) + 1;
    Failure f;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* out = rows + size_t(i) * outBytes;
        bool ok;
        if (s.layout.interlaced) {
            ok = s.assembleRow(s.rowsRead, out, f);
        } else {
            const uint8_t* row = s.nextRow(total, f);
            ok = row && s.convert(row, s.layout.width, out, f);
        }
        if (!ok) {
            problem = f.words;
            s.failed = true;
            return false;
        }
        ++s.rowsRead;
    }
    // The stream's checksum and the chunks up to IEND are checked with the
    // last row, so that a file cut short fails here.
    if (s.rowsRead == s.layout.height && !s.layout.interlaced && !s.finishRows(f)) {
        problem = f.words;
        s.failed = true;
        return false;
    }
    return true;
}
