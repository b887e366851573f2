// The PNG writer: rows are filtered and deflated in strips, each strip on
// its own worker with its own z_stream, and the strips' raw deflate data are
// joined into one zlib stream. A strip ends on a full flush (the last one is
// finished), so the pieces concatenate into a valid stream; the Adler-32 of
// the whole is combined from the strips'. Strip boundaries do not depend on
// the number of workers: the file is the same byte for byte for any count.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "PngFormat.h"
#include "PngStream.h"

namespace {

using png::FilterType;

// Raw bytes a strip takes before it is handed to a worker. Larger strips
// lose less to the reset of the deflate window at each boundary; smaller
// ones hold less memory per worker.
constexpr size_t kStripBytes = size_t(1) << 20;
// A strip's deflate stream starts with the last 32 KiB of filtered data
// before it as its dictionary, as one stream would have them in its window,
// so that strips cost little in size.
constexpr size_t kWindow = size_t(1) << 15;
// At most this many strips in all: about 3 MiB each with their output and deflate state.
constexpr size_t kMaxStrips = 11;
// IDAT chunk payload.
constexpr size_t kChunkBytes = size_t(1) << 19;
// Zero bytes before each raw row, so that the left neighbours of the first
// pixel read as zero without a special case.
constexpr size_t kPad = 8;

// The filters score rows as most encoders do: the sum of the filtered bytes
// taken as signed magnitudes; the smallest sum wins. Each loop runs over
// whole rows with no branch on position, so that it vectorizes.
inline uint32_t magnitude(uint8_t v)
{
    return v < 128 ? v : 256u - v;
}

// The left neighbours are read through pointers moved back by bpp into the
// pad, never as cur[i - bpp], whose index would wrap below zero.
template <int Filter>
inline uint8_t predict(const uint8_t* cur, const uint8_t* prev, size_t i, size_t bpp)
{
    const uint8_t* curLeft = cur - bpp;
    const uint8_t* prevLeft = prev - bpp;
    if (Filter == png::kSub) return curLeft[i];
    if (Filter == png::kUp) return prev[i];
    if (Filter == png::kAverage) return uint8_t((unsigned(curLeft[i]) + prev[i]) >> 1);
    if (Filter == png::kPaeth) return png::paeth(curLeft[i], prev[i], prevLeft[i]);
    return 0;
}

template <int Filter>
uint64_t score(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp)
{
    uint64_t total = 0;
    // 32-bit sums vectorize better; a slice cannot overflow one.
    for (size_t start = 0; start < n; start += size_t(1) << 24) {
        const size_t end = n - start > (size_t(1) << 24) ? start + (size_t(1) << 24) : n;
        uint32_t sum = 0;
        for (size_t i = start; i < end; ++i)
            sum += magnitude(uint8_t(cur[i] - predict<Filter>(cur, prev, i, bpp)));
        total += sum;
    }
    return total;
}

template <int Filter>
void apply(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out)
{
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(cur[i] - predict<Filter>(cur, prev, i, bpp));
}

size_t zeroBytes(const std::vector<uint8_t>& bytes)
{
    size_t zeros = 0;
    for (uint8_t v : bytes) zeros += v == 0;
    return zeros;
}

// Filters one row (cur and prev each have kPad zero bytes before them) into
// out: the filter type byte, then the filtered bytes.
void filterRow(const uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp, bool adaptive,
               uint8_t* out)
{
    if (!adaptive) {
        out[0] = png::kNone;
        std::memcpy(out + 1, cur, n);
        return;
    }
    uint64_t best = score<png::kNone>(cur, prev, n, bpp);
    int choice = png::kNone;
    const uint64_t scores[4] = {
        score<png::kSub>(cur, prev, n, bpp), score<png::kUp>(cur, prev, n, bpp),
        score<png::kAverage>(cur, prev, n, bpp), score<png::kPaeth>(cur, prev, n, bpp)};
    for (int f = 0; f < 4; ++f)
        if (scores[f] < best) {
            best = scores[f];
            choice = f + 1;
        }
    out[0] = uint8_t(choice);
    switch (choice) {
    case png::kNone: std::memcpy(out + 1, cur, n); break;
    case png::kSub: apply<png::kSub>(cur, prev, n, bpp, out + 1); break;
    case png::kUp: apply<png::kUp>(cur, prev, n, bpp, out + 1); break;
    case png::kAverage: apply<png::kAverage>(cur, prev, n, bpp, out + 1); break;
    default: apply<png::kPaeth>(cur, prev, n, bpp, out + 1); break;
    }
}

// A run of rows and what becomes of them. raw holds padded rows: the
// context rows above the strip (zeros above the picture), then the strip's.
struct Strip {
    std::vector<uint8_t> raw;
    uint32_t firstRow = 0;  // in the picture
    uint32_t rows = 0;
    bool last = false;
    std::vector<uint8_t> filtered;
    std::vector<uint8_t> dictionary;  // filtered rows before the strip
    std::vector<uint8_t> deflated;    // raw deflate data, ending on a full flush or the final block
    size_t deflatedSize = 0;
    uint32_t adler = 0;  // of the filtered bytes
    bool done = false;
    std::string failure;  // set when the worker could not compress
};

// One worker's compressor, kept across strips while their level and
// strategy stay the same.
struct Compressor {
    z_stream zs{};
    bool ready = false;
    int level = -1, strategy = -1;
    ~Compressor()
    {
        if (ready) deflateEnd(&zs);
    }
    // Makes the stream ready for a new strip; false when out of memory.
    bool reset(int newLevel, int newStrategy)
    {
        if (ready && level == newLevel && strategy == newStrategy) return deflateReset(&zs) == Z_OK;
        if (ready) deflateEnd(&zs);
        zs = z_stream{};
        ready = deflateInit2(&zs, newLevel, Z_DEFLATED, -15, 8, newStrategy) == Z_OK;
        level = newLevel;
        strategy = newStrategy;
        return ready;
    }
};

// What a worker of the pool calls: a writer that compresses its strips.
struct StripOwner {
    virtual ~StripOwner() = default;
    virtual void compress(Strip& strip, Compressor& c) = 0;
    size_t running = 0;  // its strips being compressed now (under the pool's mutex)
};

// The compression workers of the process, one per core, shared by every
// writer, with one budget of strips for all writers together: a batch that
// writes many files at once uses the cores once and holds a bounded number
// of strips, not a full set per file. The budget is two strips a worker and
// two more, but never beyond kMaxStrips: the strips held stay within a fixed
// amount of memory however many cores the machine has, while every core
// still compresses (the strip size stays fixed, so the file does not depend
// on the machine either). Made on first use and never destroyed
// (its workers wait for work until the process ends). A system that refuses
// threads (a limit on processes or memory) gets the workers it allowed; with
// none at all, writers compress on their callers' threads.
struct CompressionPool {
    std::mutex mutex;
    std::condition_variable workReady, stripDone;
    std::deque<std::pair<StripOwner*, Strip*>> queue;
    unsigned size = 1;
    size_t budget = 4;  // strips all writers may hold; one more each when they hold none in flight
    size_t strips = 0;  // strips the writers hold now

    // The pool, or null when no worker could be started.
    static CompressionPool* get()
    {
        static CompressionPool* pool = []() -> CompressionPool* {
            auto* p = new CompressionPool;
            const unsigned cores = std::thread::hardware_concurrency();
            const unsigned wanted = cores > 1 ? cores : 2;
            for (p->size = 0; p->size < wanted; ++p->size) {
                try {
                    std::thread([p] { p->work(); }).detach();
                } catch (const std::system_error&) {
                    break;
                }
            }
            if (p->size == 0) {
                delete p;
                return nullptr;
            }
            p->budget = std::min(2 * size_t(p->size) + 2, kMaxStrips);
            return p;
        }();
        return pool;
    }

    void work()
    {
        Compressor c;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            workReady.wait(lock, [&] { return !queue.empty(); });
            const auto job = queue.front();
            queue.pop_front();
            ++job.first->running;
            lock.unlock();
            job.first->compress(*job.second, c);
            lock.lock();
            job.second->done = true;
            --job.first->running;
            stripDone.notify_all();
        }
    }
};

}  // namespace

struct PngRowWriter::State : StripOwner {
    int fd = -1;
    PngLayout layout;
    int level = 6;
    size_t rowBytes = 0, stride = 0;
    uint32_t stripRows = 0;
    // Rows above a strip that it keeps: those whose filtered bytes make its
    // dictionary, and the one above them.
    uint32_t dictionaryRows = 0, context = 0;
    uint32_t rowsWritten = 0;
    bool begun = false, failed = false, finished = false;

    // The strip being filled by the caller, strips in flight (oldest first)
    // and spent strips kept for reuse.
    std::unique_ptr<Strip> filling;
    std::deque<std::unique_ptr<Strip>> inFlight;
    std::vector<std::unique_ptr<Strip>> spare;
    size_t maxInFlight = 1;
    std::vector<uint8_t>
        above;  // the context rows of the next strip, kept while its strip is found

    // With workers, strips go to the process's pool and count in its budget;
    // with one worker, they are compressed here.
    CompressionPool* pool = nullptr;
    size_t owned = 0;  // strips counted in the pool's budget
    Compressor inlineCompressor;

    uLong adler = 1;             // of all filtered bytes so far
    std::vector<uint8_t> chunk;  // the IDAT being filled: 8 header bytes, then payload
    int writeError = 0;

    ~State() override
    {
        if (!pool) return;
        // Strips still queued are dropped; those being compressed are waited for.
        std::unique_lock<std::mutex> lock(pool->mutex);
        for (auto it = pool->queue.begin(); it != pool->queue.end();) {
            if (it->first == this)
                it = pool->queue.erase(it);
            else
                ++it;
        }
        pool->stripDone.wait(lock, [&] { return running == 0; });
        pool->strips -= owned;
        pool->stripDone.notify_all();
    }

    // Gives the strips back to the pool's budget once the file is written.
    void releaseStrips()
    {
        spare.clear();
        if (!pool) return;
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->strips -= owned;
        owned = 0;
        pool->stripDone.notify_all();
    }

    bool put(const uint8_t* data, size_t length)
    {
        if (writeError == 0) writeError = png::writeAll(fd, data, length);
        return writeError == 0;
    }

    // Writes a whole chunk of type with data.
    bool putChunk(const char* type, const uint8_t* data, uint32_t length)
    {
        std::vector<uint8_t> bytes(12 + size_t(length));
        png::storeBig32(bytes.data(), length);
        std::memcpy(bytes.data() + 4, type, 4);
        if (length) std::memcpy(bytes.data() + 8, data, length);
        png::storeBig32(bytes.data() + 8 + length,
                        uint32_t(crc32(0, bytes.data() + 4, 4 + length)));
        return put(bytes.data(), bytes.size());
    }

    bool flushChunk()
    {
        const size_t payload = chunk.size() - 8;
        if (payload == 0) return true;
        png::storeBig32(chunk.data(), uint32_t(payload));
        std::memcpy(chunk.data() + 4, "IDAT", 4);
        uint8_t crc[4];
        png::storeBig32(crc, uint32_t(crc32(0, chunk.data() + 4, uInt(payload + 4))));
        chunk.insert(chunk.end(), crc, crc + 4);
        bool ok = put(chunk.data(), chunk.size());
        chunk.resize(8);
        return ok;
    }

    bool putIdat(const uint8_t* data, size_t length)
    {
        while (length > 0) {
            const size_t room = kChunkBytes - (chunk.size() - 8);
            const size_t take = length < room ? length : room;
            chunk.insert(chunk.end(), data, data + take);
            data += take;
            length -= take;
            if (chunk.size() - 8 == kChunkBytes && !flushChunk()) return false;
        }
        return writeError == 0;
    }

    // A strip whose context rows are zeros (the first one's).
    std::unique_ptr<Strip> freshStrip()
    {
        std::unique_ptr<Strip> strip(new Strip);
        strip->raw.assign((size_t(context) + stripRows) * stride, 0);
        return strip;
    }

    bool frontDone()
    {
        if (!pool) return true;
        std::lock_guard<std::mutex> lock(pool->mutex);
        return inFlight.front()->done;
    }

    // A strip for the next rows: a spare one, a new one within the pool's
    // budget (or beyond it when none of ours is in flight, so that every
    // writer moves), or the oldest of ours once it is done and written.
    bool acquireStrip(std::unique_ptr<Strip>& strip, std::string& problem)
    {
        for (;;) {
            while (!inFlight.empty() && (inFlight.size() >= maxInFlight || frontDone()))
                if (!emitOldest(problem)) return false;
            if (!spare.empty()) {
                strip = std::move(spare.back());
                spare.pop_back();
                break;
            }
            if (!pool) {
                strip = freshStrip();
                break;
            }
            std::unique_lock<std::mutex> lock(pool->mutex);
            if (pool->strips < pool->budget || inFlight.empty()) {
                ++pool->strips;
                ++owned;
                lock.unlock();
                strip = freshStrip();
                break;
            }
            pool->stripDone.wait(
                lock, [&] { return inFlight.front()->done || pool->strips < pool->budget; });
        }
        strip->rows = 0;
        strip->last = false;
        strip->done = false;
        strip->failure.clear();
        return true;
    }

    // Filters and deflates a strip with compressor c (any thread). What the
    // work can throw (std::bad_alloc above all) is the strip's failure, said
    // by the writer's caller for this file, not an exception that would end
    // a worker and with it the process.
    void compress(Strip& strip, Compressor& c) override
    {
        try {
            filterStrip(strip);
            deflateStrip(strip, c);
        } catch (const std::bad_alloc&) {
            strip.failure = "out of memory";
        } catch (const std::exception& e) {
            strip.failure = e.what();
        }
    }

    void filterStrip(Strip& strip) const
    {
        const size_t bpp = size_t(layout.channels);
        const bool adaptive = !layout.indexed;
        const uint8_t* first =
            strip.raw.data() + size_t(context) * stride + kPad;  // the strip's first row
        strip.filtered.resize(size_t(strip.rows) * (rowBytes + 1));
        for (uint32_t r = 0; r < strip.rows; ++r) {
            const uint8_t* cur = first + size_t(r) * stride;
            filterRow(cur, cur - stride, rowBytes, bpp, adaptive,
                      strip.filtered.data() + size_t(r) * (rowBytes + 1));
        }

        // The rows before the strip filter to the same bytes here as in the
        // strip that holds them: the choice depends on the rows alone.
        const uint32_t before = strip.firstRow < dictionaryRows ? strip.firstRow : dictionaryRows;
        strip.dictionary.resize(size_t(before) * (rowBytes + 1));
        for (uint32_t r = 0; r < before; ++r) {
            const uint8_t* cur = first - size_t(before - r) * stride;
            filterRow(cur, cur - stride, rowBytes, bpp, adaptive,
                      strip.dictionary.data() + size_t(r) * (rowBytes + 1));
        }
        strip.adler = uint32_t(adler32_z(1, strip.filtered.data(), strip.filtered.size()));
    }

    void deflateStrip(Strip& strip, Compressor& c) const
    {
        const bool adaptive = !layout.indexed;
        const size_t n = strip.filtered.size();
        // Filtered rows are mostly small values with short repeats, which
        // the filtered strategy codes better; unfiltered palette rows keep
        // the default one.
        if (!c.reset(level, adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY)) {
            strip.failure = "out of memory";
            return;
        }
        // At the default level, a strip whose filtered bytes are mostly not
        // zero (a photograph: its noise leaves few long repeats) searches 16
        // links of the match chain instead of 128. Such strips come out as
        // small, in a third of the time; screens and drawings, mostly zeros
        // once filtered, keep the full search that finds their long repeats.
        if (level == 6 && adaptive && 2 * zeroBytes(strip.filtered) < n)
            deflateTune(&c.zs, 8, 16, 128, 16);
        if (!strip.dictionary.empty()) {
            const size_t use =
                strip.dictionary.size() < kWindow ? strip.dictionary.size() : kWindow;
            deflateSetDictionary(&c.zs, strip.dictionary.data() + strip.dictionary.size() - use,
                                 uInt(use));
        }
        // The bound is for one finished stream; a flush adds a few bytes.
        strip.deflated.resize(deflateBound(&c.zs, uLong(n)) + 64);
        c.zs.next_in = strip.filtered.data();
        c.zs.avail_in = 0;
        c.zs.next_out = strip.deflated.data();
        c.zs.avail_out =
            uInt(strip.deflated.size() > 0x7fffffffu ? 0x7fffffffu : strip.deflated.size());
        size_t given = 0;
        const int flush = strip.last ? Z_FINISH : Z_FULL_FLUSH;
        for (;;) {
            if (c.zs.avail_in == 0 && given < n) {
                const size_t take = n - given > 0x40000000u ? 0x40000000u : n - given;
                c.zs.avail_in = uInt(take);
                given += take;
            }
            const int status = deflate(&c.zs, given == n ? flush : Z_NO_FLUSH);
            if (status == Z_STREAM_END) break;
            if (status != Z_OK && status != Z_BUF_ERROR) {
                strip.failure = "compression failed";
                return;
            }
            if (given == n && c.zs.avail_in == 0 && c.zs.avail_out > 0 && flush == Z_FULL_FLUSH)
                break;
            if (c.zs.avail_out == 0) {
                const size_t used = strip.deflated.size();
                strip.deflated.resize(used * 2);
                c.zs.next_out = strip.deflated.data() + used;
                c.zs.avail_out = uInt(used > 0x7fffffffu ? 0x7fffffffu : used);
            }
        }
        strip.deflatedSize = size_t(c.zs.next_out - strip.deflated.data());
    }

    // Appends the oldest strip in flight to the stream once it is done.
    bool emitOldest(std::string& problem)
    {
        if (pool) {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->stripDone.wait(lock, [&] { return inFlight.front()->done; });
        }
        std::unique_ptr<Strip> strip = std::move(inFlight.front());
        inFlight.pop_front();
        if (!strip->failure.empty()) {
            problem = "writing the PNG failed (" + strip->failure + ")";
            return false;
        }
        adler = adler32_combine(adler, strip->adler, z_off_t(strip->filtered.size()));
        const bool ok = putIdat(strip->deflated.data(), strip->deflatedSize);
        spare.push_back(std::move(strip));
        if (!ok)
            problem = std::string("writing the PNG failed (") + std::strerror(writeError) + ")";
        return ok;
    }

    // Hands the filling strip over and starts the next one, its context
    // rows the last ones of this one.
    bool submit(std::string& problem)
    {
        const bool end = last();
        const uint32_t nextRow = filling->firstRow + filling->rows;
        if (!end)
            above.assign(filling->raw.data() + size_t(filling->rows) * stride,
                         filling->raw.data() + (size_t(filling->rows) + context) * stride);
        filling->last = end;
        if (!pool) {
            compress(*filling, inlineCompressor);
            filling->done = true;
            inFlight.push_back(std::move(filling));
        } else {
            {
                std::lock_guard<std::mutex> lock(pool->mutex);
                pool->queue.emplace_back(this, filling.get());
                inFlight.push_back(std::move(filling));
            }
            pool->workReady.notify_one();
        }
        if (end) {
            while (!inFlight.empty())
                if (!emitOldest(problem)) return false;
            return true;
        }
        if (!acquireStrip(filling, problem)) return false;
        std::memcpy(filling->raw.data(), above.data(), above.size());
        filling->firstRow = nextRow;
        return true;
    }

    bool last() const { return rowsWritten == layout.height; }
};

PngRowWriter::PngRowWriter() : state_(new State) {}
PngRowWriter::~PngRowWriter() = default;

bool PngRowWriter::begin(int fd, const PngLayout& layout, const PngWriteOptions& options,
                         std::string& problem)
{
    State& s = *state_;
    if (s.begun) {
        problem = "the PNG writer was already used";
        return false;
    }
    s.begun = true;
    s.failed = true;  // until begin succeeds
    if (layout.width == 0 || layout.height == 0) {
        problem = "the image has no pixels (" + std::to_string(layout.width) + "x" +
                  std::to_string(layout.height) + "); PNG cannot hold it";
        return false;
    }
    if (layout.width > png::kMaxLength || layout.height > png::kMaxLength || layout.channels < 1 ||
        layout.channels > 4 ||
        (layout.indexed &&
         (layout.channels != 1 || layout.palette.empty() || layout.palette.size() > 256))) {
        problem = "the image layout cannot be written as PNG";
        return false;
    }
    if (uint64_t(layout.width) * uint64_t(layout.channels) > (SIZE_MAX >> 2) - kPad) {
        problem = "the image is too wide for this machine";
        return false;
    }
    s.fd = fd;
    s.layout = layout;
    s.level = options.level < 0 ? 0 : options.level > 9 ? 9 : options.level;
    s.rowBytes = layout.rowBytes();
    s.stride = s.rowBytes + kPad;
    const size_t rows = kStripBytes / s.rowBytes;
    s.stripRows = rows < 1 ? 1 : rows > layout.height ? layout.height : uint32_t(rows);
    s.dictionaryRows = uint32_t((kWindow + s.rowBytes) / (s.rowBytes + 1));
    s.context = s.dictionaryRows + 1;

    uint8_t header[13];
    png::storeBig32(header, layout.width);
    png::storeBig32(header + 4, layout.height);
    static const uint8_t kTypes[] = {png::kGray, png::kGrayAlpha, png::kRgb, png::kRgba};
    header[8] = 8;
    header[9] = layout.indexed ? uint8_t(png::kPalette) : kTypes[layout.channels - 1];
    header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, no interlace
    if (!s.put(png::kSignature, 8) || !s.putChunk("IHDR", header, 13)) {
        problem = std::string("writing the PNG failed (") + std::strerror(s.writeError) + ")";
        return false;
    }
    if (layout.indexed) {
        std::vector<uint8_t> colors, alphas;
        size_t alphaCount = 0;  // tRNS holds the entries up to the last one not opaque
        for (size_t i = 0; i < layout.palette.size(); ++i) {
            const auto& entry = layout.palette[i];
            colors.insert(colors.end(), entry.begin(), entry.begin() + 3);
            alphas.push_back(entry[3]);
            if (entry[3] != 255) alphaCount = i + 1;
        }
        if (!s.putChunk("PLTE", colors.data(), uint32_t(colors.size())) ||
            (alphaCount > 0 && !s.putChunk("tRNS", alphas.data(), uint32_t(alphaCount)))) {
            problem = std::string("writing the PNG failed (") + std::strerror(s.writeError) + ")";
            return false;
        }
    }
    // The zlib header: deflate with a 32 KiB window, and the level class.
    const uint8_t levelClass = s.level < 2 ? 0 : s.level < 6 ? 1 : s.level == 6 ? 2 : 3;
    uint8_t zlibHeader[2] = {0x78, uint8_t(levelClass << 6)};
    zlibHeader[1] = uint8_t(zlibHeader[1] + 31 - (zlibHeader[0] * 256u + zlibHeader[1]) % 31);
    s.chunk.reserve(kChunkBytes + 12);
    s.chunk.resize(8);
    s.putIdat(zlibHeader, 2);

    // One strip in all needs no workers; otherwise the process's pool
    // compresses, with this writer's strips in flight bounded by the
    // workers it asked for.
    const uint64_t strips = (uint64_t(layout.height) + s.stripRows - 1) / s.stripRows;
    if (options.threads != 1 && strips > 1) s.pool = CompressionPool::get();
    if (s.pool) {
        const unsigned threads = options.threads ? options.threads : s.pool->size;
        s.maxInFlight = size_t(threads) + 2;
        std::lock_guard<std::mutex> lock(s.pool->mutex);
        ++s.pool->strips;  // the first strip, always granted
        ++s.owned;
    }
    s.filling = s.freshStrip();
    s.failed = false;
    return true;
}

bool PngRowWriter::writeRows(const uint8_t* rows, uint32_t count, std::string& problem)
{
    State& s = *state_;
    if (!s.begun || s.failed || s.finished) {
        problem = "the PNG writer is not ready for rows";
        return false;
    }
    if (count > s.layout.height - s.rowsWritten) {
        problem = "more rows than the image has";
        s.failed = true;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Strip& strip = *s.filling;
        std::memcpy(strip.raw.data() + size_t(s.context + strip.rows) * s.stride + kPad,
                    rows + size_t(i) * s.rowBytes, s.rowBytes);
        ++strip.rows;
        ++s.rowsWritten;
        if ((strip.rows == s.stripRows || s.last()) && !s.submit(problem)) {
            s.failed = true;
            return false;
        }
    }
    return true;
}

bool PngRowWriter::finish(std::string& problem)
{
    State& s = *state_;
    if (!s.begun || s.failed || s.finished) {
        problem = "the PNG writer is not ready to finish";
        return false;
    }
    if (s.rowsWritten != s.layout.height) {
        problem = "fewer rows than the image has";
        s.failed = true;
        return false;
    }
    uint8_t trailer[4];
    png::storeBig32(trailer, uint32_t(s.adler));
    if (!s.putIdat(trailer, 4) || !s.flushChunk() || !s.putChunk("IEND", nullptr, 0)) {
        problem = std::string("writing the PNG failed (") + std::strerror(s.writeError) + ")";
        s.failed = true;
        return false;
    }
    s.finished = true;
    s.releaseStrips();
    return true;
}
