// The PNG reader: a producer thread reads the chunks through one buffer
// and inflates the IDAT data into blocks of whole filtered rows; the caller's
// thread unfilters each row, checks the Adler-32 and converts the row into
// the caller's layout. Inflating, the larger part of the work, thus overlaps
// with everything after it. Nothing is sized from the header alone: a
// block's buffer grows with the data that actually inflate.
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "PngFormat.h"
#include "PngStream.h"
#include "Platform.h"

namespace {

constexpr size_t kInputBytes = size_t(1) << 18;
// Inflated bytes a block aims at, and blocks ready ahead of the consumer.
constexpr size_t kBlockBytes = size_t(1) << 18;
constexpr size_t kBlocksAhead = 4;
// A block's buffer starts this large and doubles as data arrive.
constexpr size_t kGrowStart = size_t(1) << 16;
// Output bytes one call of inflate may make: within zlib's 32-bit counts
// whatever a row's size, and small enough that a stop is seen soon.
constexpr size_t kInflateStep = size_t(1) << 20;

// Why reading stopped, in words; stopped when the reader is being
// destroyed, which no one is told.
struct Failure {
    std::string words;
    bool stopped = false;
};

// --- the order of chunks. A file passes these stages in turn; the chunks
// of the pixel data themselves (the IDAT run) are read as one stream, which
// ends at the first chunk of another type, met at kAfterData.
enum Stage : uint8_t { kBeforePalette, kAfterPalette, kAfterData, kStages };

enum Verdict : uint8_t {
    kUse,       // read and used
    kIgnore,    // skipped: out of place, as libpng skips it with a warning
    kRefuse,    // "damaged PNG": libpng stops with an error there too
    kAsPlaced,  // (again only) a repeat is judged by its place, as the first was
};

struct ChunkRule {
    char type[5];
    Verdict at[kStages];
    Verdict again;  // once one of this type was used, at any stage
    const char* refusal;
};

// What the reader does with each chunk it knows, by where it stands; any
// other chunk is skipped when ancillary and refused when critical, wherever
// it is. The ancillary chunks with places of their own (gAMA, cHRM, sRGB,
// iCCP and sBIT before PLTE; bKGD and hIST after it; pHYs and sPLT before
// IDAT) are not used, so that skipping them is what ignoring one out of
// place would do. Each verdict is the one libpng gives with its default
// settings:
// - IHDR anywhere but first: refused;
// - a second PLTE, anywhere (after the pixel data too, and in gray
//   pictures, whose palette is ignored): refused; a first one after the
//   pixel data (gray and RGB pictures) is ignored; a palette picture with
//   none before its pixel data is refused when they begin;
// - tRNS after the pixel data, or after one that was used: ignored. A
//   tRNS before the PLTE of a palette picture fits no entry yet and is
//   ignored (readTransparency); a PLTE after the tRNS of an RGB picture
//   drops the tRNS (readPalette);
// - IDAT after the run has ended (another chunk came between): ignored;
// - IEND before any pixel data: refused.
// A wrong CRC refuses a critical chunk, even one ignored for its place, and
// drops an ancillary one (skipChunk), before the pixel data or after them.
// clang-format off
constexpr ChunkRule kChunkOrder[] = {
    //       before PLTE after PLTE after IDAT  again
    {"IHDR", {kRefuse,   kRefuse,   kRefuse},   kRefuse,   "a second header chunk"},
    {"PLTE", {kUse,      kRefuse,   kIgnore},   kRefuse,   "a second palette"},
    {"tRNS", {kUse,      kUse,      kIgnore},   kIgnore,   nullptr},
    {"IDAT", {kUse,      kUse,      kIgnore},   kAsPlaced, nullptr},
    {"IEND", {kRefuse,   kRefuse,   kUse},      kAsPlaced, "no pixel data"},
};
// clang-format on
constexpr size_t kRules = sizeof kChunkOrder / sizeof kChunkOrder[0];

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

// The channels of a color type in the file; 0 for a type PNG does not have
// or a depth it does not allow with it.
int fileChannelsOf(uint8_t colorType, uint8_t depth)
{
    const bool low = depth == 1 || depth == 2 || depth == 4;
    const bool wide = depth == 8 || depth == 16;
    switch (colorType) {
    case png::kGray: return low || wide ? 1 : 0;
    case png::kPalette: return low || depth == 8 ? 1 : 0;
    case png::kRgb: return wide ? 3 : 0;
    case png::kGrayAlpha: return wide ? 2 : 0;
    case png::kRgba: return wide ? 4 : 0;
    default: return 0;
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
    PngLimits limits;

    // Where the walk through the chunks stands (kChunkOrder), and the rules
    // whose chunk was used already (a bit each).
    Stage stage = kBeforePalette;
    unsigned used = 0;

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
    bool producerDone = false;
    // Set under mutex (for the waits on blockFree); read without it by the
    // inflate and the reads, which look for it as they go.
    std::atomic<bool> stopping{false};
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

    // Makes at least one byte available; false at the end of the file, and
    // once the reader is being destroyed: every loop of the producer (the
    // inflate, a skip, the rest of the pixel data) takes its bytes here.
    bool fill(Failure& f)
    {
        if (stopping.load(std::memory_order_relaxed)) {
            f.stopped = true;
            return false;
        }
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
            crc = crc32_z(crc, input.data() + inStart, take);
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

    // Reads the chunk's stored CRC; intact says whether it is the one of
    // the bytes read.
    bool chunkCrcRead(bool& intact, Failure& f)
    {
        uint8_t stored[4];
        if (!readExact(stored, 4, f)) return false;
        intact = png::loadBig32(stored) == uint32_t(chunkCrc);
        return true;
    }

    bool wrongCrc(Failure& f) const
    {
        f.words = "damaged PNG (the checksum of the " + typeName() + " chunk is wrong)";
        return false;
    }

    // The end of a chunk whose CRC must be right: a critical one.
    bool chunkEnd(Failure& f)
    {
        bool intact = false;
        if (!chunkCrcRead(intact, f)) return false;
        return intact || wrongCrc(f);
    }

    // Skips a chunk's data and its CRC. A wrong CRC fails a critical chunk;
    // an ancillary one is dropped whatever its CRC says.
    bool skipChunk(uint32_t length, Failure& f)
    {
        bool intact = false;
        if (!skip(length, chunkCrc, f) || !chunkCrcRead(intact, f)) return false;
        return intact || !critical() || wrongCrc(f);
    }

    std::string typeName() const
    {
        return std::string(reinterpret_cast<const char*>(chunkType), 4);
    }
    bool isType(const char* type) const { return std::memcmp(chunkType, type, 4) == 0; }
    bool critical() const { return !(chunkType[0] & 0x20); }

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
        chunkCrc = crc32_z(chunkCrc, input.data() + inStart, n);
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

    // Inflates into data until length bytes came out; produced says how many
    // did. Each turn gives inflate at most kInflateStep bytes of room and
    // looks for a stop first, so that neither a row of many GiB nor a
    // reader being destroyed waits for the whole of a block.
    bool inflateInto(uint8_t* data, size_t length, size_t& produced, Failure& f)
    {
        produced = 0;
        while (produced < length) {
            if (stopping.load(std::memory_order_relaxed)) {
                f.stopped = true;
                return false;
            }
            if (streamEnded) {
                f.words = "damaged PNG (the pixel data end early)";
                return false;
            }
            const size_t have = idatAvailable(f);  // at most the input buffer
            if (have == 0) {
                if (f.words.empty()) f.words = "damaged PNG (the pixel data end early)";
                return false;
            }
            const size_t room = length - produced < kInflateStep ? length - produced : kInflateStep;
            zs.next_in = input.data() + inStart;
            zs.avail_in = uInt(have);
            zs.next_out = data + produced;
            zs.avail_out = uInt(room);
            const int status = inflate(&zs, Z_NO_FLUSH);
            idatTaken(have - zs.avail_in);
            produced += room - zs.avail_out;
            zs.avail_in = 0;
            if (status == Z_STREAM_END) {
                streamEnded = true;
            } else if (status == Z_DATA_ERROR || status == Z_NEED_DICT) {
                f.words = std::string("damaged PNG (compressed data: ") +
                          (zs.msg ? zs.msg : "invalid") + ")";
                return false;
            } else if (status == Z_MEM_ERROR) {
                f.words = "out of memory";
                return false;
            }
        }
        return true;
    }

    // The chunks from the end of the zlib stream up to IEND: what is left of
    // the IDAT run, then the chunks after it, walked by kChunkOrder.
    bool readToEnd(Failure& f)
    {
        while (!idatOver) {
            const size_t have = idatAvailable(f);
            if (have == 0 && (!f.words.empty() || f.stopped)) return false;
            idatTaken(have);
        }
        stage = kAfterData;
        return walkChunks(chunkLeft, f);  // chunkLeft: the length of the chunk after the run
    }

    // Fills b with rows whole rows of seg, or fewer when the data end; its
    // buffer grows with what inflates, at most doubling, so that the bytes
    // held are ones that inflated, never what the header promises.
    bool fillBlock(Block& b, const Segment& seg, uint32_t rows, Failure& f)
    {
        const size_t target = size_t(rows) * seg.total;
        size_t have = 0;
        bool ok = true;
        while (ok && have < target) {
            size_t want = have * 2 > kGrowStart ? have * 2 : kGrowStart;
            if (want > target) want = target;
            // Reserved first, so that the last step takes what the rows
            // need, not twice the size before it.
            if (b.data.capacity() < want) b.data.reserve(want);
            if (b.data.size() < want) b.data.resize(want);
            size_t produced = 0;
            ok = inflateInto(b.data.data() + have, want - have, produced, f);
            have += produced;
        }
        b.rows = uint32_t(have / seg.total);
        return ok;
    }

    // A block to fill once fewer than kBlocksAhead wait: a spare one or a
    // new one; null once the reader is being destroyed.
    std::unique_ptr<Block> freeBlock()
    {
        std::unique_lock<std::mutex> lock(mutex);
        blockFree.wait(lock, [&] { return stopping || ready.size() < kBlocksAhead; });
        if (stopping) return nullptr;
        if (spare.empty()) return std::unique_ptr<Block>(new Block);
        std::unique_ptr<Block> b = std::move(spare.back());
        spare.pop_back();
        return b;
    }

    // Every segment's rows into blocks, handed to the consumer as they fill.
    bool produceRows(Failure& f)
    {
        for (const Segment& seg : segments) {
            const uint32_t perBlock =
                seg.total >= kBlockBytes ? 1 : uint32_t(kBlockBytes / seg.total);
            for (uint32_t left = seg.rows; left > 0;) {
                std::unique_ptr<Block> b = freeBlock();
                if (!b) {
                    f.stopped = true;
                    return false;
                }
                const bool ok = fillBlock(*b, seg, left < perBlock ? left : perBlock, f);
                left -= b->rows;
                if (b->rows > 0) {
                    std::lock_guard<std::mutex> lock(mutex);
                    ready.push_back(std::move(b));
                    blockReady.notify_one();
                }
                if (!ok) return false;
            }
        }
        return true;
    }

    // Data past the picture are inflated and dropped, as other readers do;
    // they count in the checksum.
    bool dropExtraData(Failure& f)
    {
        uint8_t scratch[4096];
        while (!streamEnded) {
            size_t produced = 0;
            const bool full = inflateInto(scratch, sizeof scratch, produced, f);
            extraAdler = adler32_z(extraAdler, scratch, produced);
            extraLength += produced;
            if (!full && !streamEnded) return false;
            if (!full) f.words.clear();  // the stream ended inside the scratch
        }
        return true;
    }

    // The zlib header (the deflate data inflate raw; the Adler-32 is checked
    // on the consumer's side).
    bool zlibHeader(Failure& f)
    {
        uint8_t header[2];
        if (!idatExact(header, 2, "no pixel data", f)) return false;
        if ((header[0] & 0x0f) != 8 || (header[0] >> 4) > 7 ||
            (header[0] * 256u + header[1]) % 31 != 0 || (header[1] & 0x20)) {
            f.words = "damaged PNG (the pixel data do not begin with a zlib header)";
            return false;
        }
        return true;
    }

    // The producer: the rows, then the end of the stream and of the file.
    // What it can throw (memory, a system call under a mutex) is this
    // file's failure, said to the consumer like any other, not the end of
    // the process.
    void produce()
    {
        Failure f;
        bool ok = false;
        uint8_t trailer[4];
        try {
            ok = zlibHeader(f) && produceRows(f) && dropExtraData(f) &&
                 idatExact(trailer, 4, "the pixel data end before their checksum", f) &&
                 readToEnd(f);
        } catch (const std::bad_alloc&) {
            f.words = "out of memory";
        } catch (const std::exception& e) {
            f.words = std::string("the PNG reader's thread failed (") + e.what() + ")";
        }
        if (f.stopped) return;  // the reader is being destroyed: no one to tell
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

    bool readImageHeader(Failure& f);
    bool walkChunks(uint32_t length, Failure& f);
    bool takeChunk(uint32_t length, bool& last, Failure& f);
    bool useChunk(size_t rule, uint32_t length, bool& last, Failure& f);
    bool readPalette(uint32_t length, Failure& f);
    bool readTransparency(uint32_t length, bool& applied, Failure& f);
    bool startPixelData(uint32_t length, Failure& f);
    void layOutSegments();
    bool decodePasses(Failure& f);
    bool assembleRow(uint32_t y, uint8_t* out, Failure& f);
};

// Reads IHDR, the first chunk, and checks the picture against the PNG's
// rules and the caller's limits before anything is sized by it.
bool PngRowReader::State::readImageHeader(Failure& f)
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
    const std::string size = std::to_string(layout.width) + "x" + std::to_string(layout.height);
    if (layout.width == 0 || layout.height == 0 || layout.width > png::kMaxLength ||
        layout.height > png::kMaxLength) {
        f.words = "damaged PNG (the size " + size + " is not allowed)";
        return false;
    }
    if (layout.width > limits.maxWidth || layout.height > limits.maxHeight) {
        f.words = size + " pixels, more than the " + std::to_string(limits.maxWidth) + "x" +
                  std::to_string(limits.maxHeight) + " allowed";
        return false;
    }
    fileChannels = fileChannelsOf(colorType, depth);
    if (fileChannels == 0) {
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
    return true;
}

// Walks the chunks from the one whose header was just read (length bytes
// of data) by kChunkOrder: before the pixel data up to the first IDAT, on
// the caller's thread; after them up to IEND, on the producer's, where the
// table only skips and refuses, so that nothing the consumer reads changes.
bool PngRowReader::State::walkChunks(uint32_t length, Failure& f)
{
    for (;;) {
        bool last = false;
        if (!takeChunk(length, last, f)) return false;
        if (last) return true;
        if (!chunkHeader(length, f)) return false;
    }
}

// Judges the current chunk by its rule and its stage; last is set at the
// first IDAT and at IEND.
bool PngRowReader::State::takeChunk(uint32_t length, bool& last, Failure& f)
{
    size_t rule = 0;
    while (rule < kRules && !isType(kChunkOrder[rule].type)) ++rule;
    if (rule == kRules) {
        if (!critical()) return skipChunk(length, f);
        f.words = "damaged PNG (unknown critical chunk " + typeName() + ")";
        return false;
    }
    const ChunkRule& r = kChunkOrder[rule];
    const bool again = (used >> rule & 1) && r.again != kAsPlaced;
    switch (again ? r.again : r.at[stage]) {
    case kUse: return useChunk(rule, length, last, f);
    case kRefuse: f.words = std::string("damaged PNG (") + r.refusal + ")"; return false;
    default: return skipChunk(length, f);
    }
}

bool PngRowReader::State::useChunk(size_t rule, uint32_t length, bool& last, Failure& f)
{
    if (isType("IDAT")) {
        last = true;
        return startPixelData(length, f);
    }
    if (isType("IEND")) {
        last = true;
        return skipChunk(length, f);  // data in IEND are ignored, as libpng does
    }
    if (isType("tRNS")) {
        // Only a tRNS that was used makes a later one a repeat.
        bool applied = false;
        if (!readTransparency(length, applied, f)) return false;
        if (applied) used |= 1u << rule;
        return true;
    }
    used |= 1u << rule;
    stage = kAfterPalette;
    return readPalette(length, f);
}

// PLTE: the palette of a palette picture, which must be whole; a
// suggestion for RGB, not used (and dropped when invalid, as libpng does);
// ignored in gray pictures. It comes before tRNS: a tRNS of an RGB picture
// read before it is dropped.
bool PngRowReader::State::readPalette(uint32_t length, Failure& f)
{
    const bool valid = length % 3 == 0 && length > 0 && length <= 768;
    if (colorType != png::kPalette) {
        if (colorType == png::kRgb && valid) hasKey = false;
        return skipChunk(length, f);
    }
    if (!valid) {
        f.words = "damaged PNG (an invalid palette)";
        return false;
    }
    uint8_t colors[768];
    if (!readExact(colors, length, f)) return false;
    chunkCrc = crc32(chunkCrc, colors, length);
    if (!chunkEnd(f)) return false;
    // Entries past what the depth can index are never used.
    size_t count = length / 3;
    if (count > (size_t(1) << depth)) count = size_t(1) << depth;
    for (size_t i = 0; i < count; ++i)
        layout.palette.push_back({colors[3 * i], colors[3 * i + 1], colors[3 * i + 2], 255});
    return true;
}

// tRNS: palette alpha, or the key of gray and RGB pictures. One that does
// not fit the picture (empty, longer than its palette, before the palette,
// of the wrong length, or in a picture with alpha) is ignored, as are its
// bytes; so is one whose CRC is wrong.
bool PngRowReader::State::readTransparency(uint32_t length, bool& applied, Failure& f)
{
    const bool fits = colorType == png::kPalette ? length > 0 && length <= layout.palette.size()
                      : colorType == png::kGray  ? length == 2
                      : colorType == png::kRgb   ? length == 6
                                                 : false;
    if (!fits) return skipChunk(length, f);
    uint8_t trns[256];
    bool intact = false;
    if (!readExact(trns, length, f)) return false;
    chunkCrc = crc32(chunkCrc, trns, length);
    if (!chunkCrcRead(intact, f)) return false;
    if (!intact) return true;
    applied = true;
    if (colorType == png::kPalette) {
        for (size_t i = 0; i < length; ++i) layout.palette[i][3] = trns[i];
        return true;
    }
    hasKey = true;
    for (int k = 0; k < fileChannels; ++k) key[k] = uint16_t(trns[2 * k] << 8 | trns[2 * k + 1]);
    return true;
}

// The first IDAT: the layout is known; the producer reads the run.
bool PngRowReader::State::startPixelData(uint32_t length, Failure& f)
{
    if (colorType == png::kPalette && layout.palette.empty()) {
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
    // and the Adler-32 is checked on the consumer's side.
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
        f.words = why + " for the interlaced picture" + platform::kTemporaryFolderHint;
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
            for (size_t i = 0; i < rows; ++i) {
                const uint8_t* row = nextRow(total, f);
                if (!row) return false;
                // The batch grows with the rows that arrived, never ahead
                // of them: the header alone sizes nothing.
                batch.resize((i + 1) * outBytes);
                if (!convert(row, passWidth[p], batch.data() + i * outBytes, f)) return false;
            }
            errno = 0;
            if (!spool.write(at, batch.data(), batch.size())) {
                f.words = "cannot write the temporary file for the interlaced picture (" +
                          std::string(errno != 0 ? std::strerror(errno) : "a short write") + ")" +
                          platform::kTemporaryFolderHint;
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
        errno = 0;
        if (!spool.read(passOffset[p] + uint64_t(r) * bytes, passRow.data(), bytes)) {
            f.words =
                "cannot read the temporary file for the interlaced picture (" +
                std::string(errno != 0 ? std::strerror(errno) : "it is shorter than written") + ")";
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

bool PngRowReader::begin(int fd, std::string& problem, const PngLimits& limits)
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
    // The header is judged before the chunks after it are read, so that a
    // picture beyond the limits costs nothing more.
    s.limits = limits;
    uint32_t length = 0;
    if (!s.readImageHeader(f) || !s.chunkHeader(length, f) || !s.walkChunks(length, f)) {
        problem = f.words;
        return false;
    }
    if (s.layout.interlaced && uint64_t(s.layout.width) * s.layout.height > (uint64_t(1) << 58)) {
        problem = "the interlaced picture is too large to spool";
        return false;
    }
    s.layOutSegments();
    try {
        s.producer = std::thread([&s] { s.produce(); });
    } catch (const std::system_error& e) {
        problem = std::string("cannot start the PNG reader's thread (") + e.what() + ")";
        return false;
    }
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
