// The streamed PNG writer and reader over libpng: rows go to png_write_row
// and come from png_read_row one at a time, through the caller's descriptor.
#include "PngStream.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// Widest row the reader takes: a row of 2^24 pixels is 128 MiB at 16-bit
// RGBA, which libpng holds twice. The header's word alone never makes more.
constexpr uint32_t kMaxWidth = uint32_t(1) << 24;

// libpng reports errors through a callback that must not return; the message
// is kept and the call unwinds to the setjmp of the caller.
void onPngError(png_structp png, png_const_charp message) {
    // The error pointer is the State's message string, handed over when the libpng struct is
    // created. It has to be filled before the jump, because the setjmp branch of the calling
    // method builds its problem text from it.
    auto* problem = static_cast<std::string*>(png_get_error_ptr(png));
    if (problem) *problem = message;
    png_longjmp(png, 1);
}

// Warnings are dropped. A real function is passed because libpng prints them to stderr when it is
// given none.
void onPngWarning(png_structp, png_const_charp) {}

// Writes all of data to fd; returns 0 or the errno of the failure.
int writeAll(int fd, const uint8_t* data, size_t length) {
    // Write may accept only part of the data, so the loop moves on by what was taken. A length of
    // zero returns 0 without a system call.
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing and sets no error is reported as EIO, since trying again
        // could loop forever.
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        length -= size_t(n);
    }
    return 0;
}

// Whole writes to a descriptor, through a buffer so that libpng's many small
// chunk writes become few system calls.
struct FdSink {
    int fd = -1;
    std::vector<uint8_t> buffer;
    size_t capacity = size_t(1) << 16;
    // Once set, it stays set: put refuses more data and flush writes nothing further, so no bytes
    // follow a gap in the output.
    int error = 0;  // errno of the first failed write

    bool put(const uint8_t* data, size_t length) {
        if (error) return false;
        // The buffer is emptied before a piece that would not fit, which keeps the bytes in order.
        // With 65000 bytes held and 1000 more coming, 66000 exceeds 65536, so the 65000 go out and
        // the buffer then holds 1000.
        if (buffer.size() + length > capacity && !flush()) return false;
        // A piece as large as the whole buffer goes straight to the descriptor. Nothing can be
        // waiting ahead of it here, as any held bytes would have pushed the sum over capacity and
        // been flushed above.
        if (length >= capacity) return (error = writeAll(fd, data, length)) == 0;
        buffer.insert(buffer.end(), data, data + length);
        return true;
    }
    // The buffer is cleared even when the write fails. The lost bytes do not matter then, because
    // the kept error makes the whole output fail.
    bool flush() {
        if (error == 0) error = writeAll(fd, buffer.data(), buffer.size());
        buffer.clear();
        return error == 0;
    }
};

// A failed write becomes a libpng error, which does not return but jumps to the setjmp of the
// running writer method. The strerror text ends up in its problem message.
void sinkWrite(png_structp png, png_bytep data, size_t length) {
    auto* sink = static_cast<FdSink*>(png_get_io_ptr(png));
    if (!sink->put(data, length)) png_error(png, std::strerror(sink->error));
}

// Does nothing, so bytes leave when the buffer fills or in finish. It must still be given to
// libpng, whose default flush would take the sink pointer for a FILE.
void sinkFlush(png_structp) {}

// Buffered reads from a descriptor for libpng; a short file is an error.
struct FdSource {
    int fd = -1;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(size_t(1) << 16);
    // The unread bytes are those from start up to, but not including, end. Equal values mean the
    // buffer is empty and must be refilled.
    size_t start = 0, end = 0;
    int error = 0;
};

// Must deliver exactly length bytes or not return. If 40 bytes are buffered and 100 are wanted, it
// copies 40, refills and copies 60. Refilling takes as much as read gives, so the descriptor may
// stand well past what libpng has used.
void sourceRead(png_structp png, png_bytep data, size_t length) {
    auto* source = static_cast<FdSource*>(png_get_io_ptr(png));
    while (length > 0) {
        if (source->start == source->end) {
            ssize_t n = ::read(source->fd, source->buffer.data(), source->buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                source->error = errno;
                png_error(png, std::strerror(errno));
            }
            if (n == 0) png_error(png, "the file ends early");
            source->start = 0;
            source->end = size_t(n);
        }
        size_t take = std::min(length, source->end - source->start);
        std::memcpy(data, source->buffer.data() + source->start, take);
        source->start += take;
        data += take;
        length -= take;
    }
}

}  // namespace

// ---------------------------------------------------------------- writer

struct PngRowWriter::State {
    // libpng keeps pointers to message and sink from begin onwards, so this State must stay at one
    // address while png exists.
    png_structp png = nullptr;
    png_infop info = nullptr;
    FdSink sink;
    PngLayout layout;
    uint32_t rowsWritten = 0;
    bool begun = false, failed = false, finished = false;
    std::string message;  // libpng's words for the last error

    // Frees the libpng structs only. The descriptor stays open for the caller, and bytes still in
    // the sink are not written if finish was not reached.
    ~State() {
        if (png) png_destroy_write_struct(&png, &info);
    }
};

PngRowWriter::PngRowWriter() : state_(new State) {}
PngRowWriter::~PngRowWriter() = default;

bool PngRowWriter::begin(int fd, const PngLayout& layout, const PngWriteOptions& options,
                         std::string& problem) {
    State& s = *state_;
    // One object writes one image. A second begin is refused before anything changes, so a write
    // in progress can go on.
    if (s.begun || s.failed) {
        problem = "the PNG writer was already used";
        return false;
    }
    s.begun = true;
    if (layout.width == 0 || layout.height == 0) {
        problem = "the image has no pixels (" + std::to_string(layout.width) + "x" +
                  std::to_string(layout.height) + "); PNG cannot hold it";
        s.failed = true;
        return false;
    }
    // PNG stores width and height in 31 bits. The channel count is checked because it picks from
    // the four colour types below, and the palette size because an index is a single byte.
    if (layout.width > 0x7fffffffu || layout.height > 0x7fffffffu || layout.channels < 1 ||
        layout.channels > 4 || (layout.indexed && (layout.channels != 1 || layout.palette.empty() ||
                                                   layout.palette.size() > 256))) {
        problem = "the image layout cannot be written as PNG";
        s.failed = true;
        return false;
    }
    s.layout = layout;
    s.sink.fd = fd;
    s.sink.buffer.reserve(s.sink.capacity);
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.message, onPngError, onPngWarning);
    s.info = s.png ? png_create_info_struct(s.png) : nullptr;
    if (!s.info) {
        problem = "out of memory";
        s.failed = true;
        return false;
    }
    // Built before setjmp: a longjmp skips no destructor of this frame.
    std::vector<png_color> entries;
    std::vector<png_byte> alphas;
    size_t alphaCount = 0;  // tRNS holds entries up to the last one not opaque
    for (size_t i = 0; i < layout.palette.size(); ++i) {
        const auto& entry = layout.palette[i];
        entries.push_back(png_color{entry[0], entry[1], entry[2]});
        alphas.push_back(entry[3]);
        // For alphas 255, 0, 255, 255 the count ends at 2, so tRNS stores 255, 0 and readers take
        // the other two as opaque. A fully opaque palette gives 0 and no tRNS chunk.
        if (entry[3] != 255) alphaCount = i + 1;
    }
    // Every method that calls libpng sets its own jump target, since a jump into a method that has
    // already returned is undefined. It must come before the first libpng call that can fail.
    if (setjmp(png_jmpbuf(s.png))) {
        problem = "writing the PNG failed (" + s.message + ")";
        s.failed = true;
        return false;
    }
    png_set_write_fn(s.png, &s.sink, sinkWrite, sinkFlush);
    // Levels outside zlib's range are clamped, so -3 becomes 0 (stored without compression) and 12
    // becomes 9.
    png_set_compression_level(s.png, options.level < 0 ? 0 : options.level > 9 ? 9 : options.level);
    int colorType = PNG_COLOR_TYPE_PALETTE;
    if (!layout.indexed) {
        static const int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                     PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
        colorType = kTypes[layout.channels - 1];
    }
    // Samples are 8 bits and the output is not interlaced, whatever layout.interlaced says, so
    // rows can be written once each from top to bottom.
    png_set_IHDR(s.png, s.info, layout.width, layout.height, 8, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.indexed) {
        png_set_PLTE(s.png, s.info, entries.data(), int(entries.size()));
        if (alphaCount > 0) png_set_tRNS(s.png, s.info, alphas.data(), int(alphaCount), nullptr);
    }
    // The header chunks go into the sink here, so a bad descriptor may show up only in a later
    // writeRows or finish.
    png_write_info(s.png, s.info);
    return true;
}

bool PngRowWriter::writeRows(const uint8_t* rows, uint32_t count, std::string& problem) {
    State& s = *state_;
    if (!s.begun || s.failed || s.finished) {
        problem = "the PNG writer is not ready for rows";
        return false;
    }
    // The subtraction cannot wrap, because rowsWritten never passes the height. With 7 of 10 rows
    // written, 3 more are accepted and 4 are refused, which also ends the writer.
    if (count > s.layout.height - s.rowsWritten) {
        problem = "more rows than the image has";
        s.failed = true;
        return false;
    }
    const size_t rowBytes = s.layout.rowBytes();
    if (setjmp(png_jmpbuf(s.png))) {
        problem = "writing the PNG failed (" + s.message + ")";
        s.failed = true;
        return false;
    }
    // Rows must lie back to back, rowBytes apart. The cast makes the offset a size_t product, so
    // it does not wrap at 32 bits.
    for (uint32_t i = 0; i < count; ++i) png_write_row(s.png, rows + size_t(i) * rowBytes);
    s.rowsWritten += count;
    return true;
}

bool PngRowWriter::finish(std::string& problem) {
    State& s = *state_;
    if (!s.begun || s.failed || s.finished) {
        problem = "the PNG writer is not ready to finish";
        return false;
    }
    // A short image is refused before the end chunk is written, so it cannot pass for a complete
    // file.
    if (s.rowsWritten != s.layout.height) {
        problem = "fewer rows than the image has";
        s.failed = true;
        return false;
    }
    if (setjmp(png_jmpbuf(s.png))) {
        problem = "writing the PNG failed (" + s.message + ")";
        s.failed = true;
        return false;
    }
    png_write_end(s.png, s.info);
    // png_write_end leaves its last bytes in the sink, so success is known only after this flush.
    // It runs outside libpng, so its error comes back as a result and not as a jump.
    if (!s.sink.flush()) {
        problem = std::string("writing the PNG failed (") + std::strerror(s.sink.error) + ")";
        s.failed = true;
        return false;
    }
    s.finished = true;
    return true;
}

// ---------------------------------------------------------------- reader

struct PngRowReader::State {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FdSource source;
    PngLayout layout;
    uint32_t rowsRead = 0;
    bool begun = false, failed = false;
    std::string message;
    // An interlaced file fills its rows over seven passes, so it is decoded
    // whole into a spool file (on disk, not in memory) at begin and read
    // back row by row.
    FILE* spool = nullptr;

    ~State() {
        if (png) png_destroy_read_struct(&png, &info, nullptr);
        // Closing a file from tmpfile also deletes it.
        if (spool) std::fclose(spool);
    }
};

PngRowReader::PngRowReader() : state_(new State) {}
PngRowReader::~PngRowReader() = default;

// The reference points into the reader's state, which begin fills in, so it must not outlive the
// reader.
const PngLayout& PngRowReader::layout() const { return state_->layout; }

namespace {

// Reads at a given offset without moving the file position. If the file holds 300 bytes, a read of
// 200 at offset 200 gives 100 stored bytes and 100 zeros, which is how a row no pass has reached
// yet starts out blank.
bool spoolRead(FILE* spool, uint64_t offset, uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fileno(spool), data + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {  // past what was written: the sparse file's zeros
            std::memset(data + done, 0, length - done);
            return true;
        }
        done += size_t(n);
    }
    return true;
}

bool spoolWrite(FILE* spool, uint64_t offset, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fileno(spool), data + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Unlike a read, a write that makes no progress is a failure.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool PngRowReader::begin(int fd, std::string& problem) {
    State& s = *state_;
    if (s.begun) {
        problem = "the PNG reader was already used";
        return false;
    }
    s.begun = true;
    // Covers every early return and every jump out of libpng below, so readRows refuses to work
    // after a begin that did not finish.
    s.failed = true;  // until begin succeeds
    s.source.fd = fd;
    unsigned char signature[8];
    // The signature is read straight from the descriptor, before libpng is set up, so a foreign
    // file is reported as not a PNG and not as a damaged one. The loop allows for short reads, as
    // from a pipe.
    for (size_t got = 0; got < 8;) {
        ssize_t n = ::read(fd, signature + got, 8 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::string("cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        if (n == 0) {
            problem = "not a PNG file";
            return false;
        }
        got += size_t(n);
    }
    if (png_sig_cmp(signature, 0, 8) != 0) {
        problem = "not a PNG file";
        return false;
    }
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.message, onPngError, onPngWarning);
    s.info = s.png ? png_create_info_struct(s.png) : nullptr;
    if (!s.info) {
        problem = "out of memory";
        return false;
    }
    std::vector<uint8_t> row;  // before setjmp: a longjmp skips no destructor
    if (setjmp(png_jmpbuf(s.png))) {
        problem = "damaged PNG (" + s.message + ")";
        return false;
    }
    png_set_read_fn(s.png, &s.source, sourceRead);
    // Tells libpng that the 8 signature bytes are already consumed. Without it, libpng would look
    // for them again and reject the file.
    png_set_sig_bytes(s.png, 8);
    // Rows stream, so the height may be anything PNG allows; the width
    // sizes libpng's row buffers and is bounded.
    png_set_user_limits(s.png, kMaxWidth, 0x7fffffffu);
    png_read_info(s.png, s.info);
    const int colorType = png_get_color_type(s.png, s.info);
    const int bitDepth = png_get_bit_depth(s.png, s.info);
    PngLayout& layout = s.layout;
    layout.width = png_get_image_width(s.png, s.info);
    layout.height = png_get_image_height(s.png, s.info);
    layout.interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
    // The transformations from here on bring every file to 8 bits per sample. This one keeps the
    // high byte, so 0x12FF becomes 0x12.
    if (bitDepth == 16) png_set_strip_16(s.png);
    // Gives each pixel of a 1, 2 or 4 bit file its own byte without changing its value, which is
    // what palette indices need.
    if (bitDepth < 8) png_set_packing(s.png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        layout.indexed = true;
        layout.channels = 1;
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(s.png, s.info, &entries, &count);
        png_bytep alphas = nullptr;
        int alphaCount = 0;
        png_color_16p unused = nullptr;
        if (png_get_valid(s.png, s.info, PNG_INFO_tRNS))
            png_get_tRNS(s.png, s.info, &alphas, &alphaCount, &unused);
        // The entries are copied out of libpng's memory. tRNS may be shorter than the palette, and
        // colours beyond its end are opaque.
        for (int i = 0; i < count; ++i)
            layout.palette.push_back({entries[i].red, entries[i].green, entries[i].blue,
                                      i < alphaCount ? alphas[i] : png_byte(255)});
    } else {
        const bool gray = (colorType & PNG_COLOR_MASK_COLOR) == 0;
        bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
        // Grey values are also scaled to the full range: in a 2-bit file, 2 becomes 170 and 3
        // becomes 255.
        if (gray && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
        // Here tRNS names one transparent grey or colour. It is turned into an alpha channel, so a
        // plain RGB file with tRNS is reported with 4 channels.
        if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) {
            png_set_tRNS_to_alpha(s.png);
            alpha = true;
        }
        layout.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    }
    // Gives 7 for an interlaced file and 1 otherwise. It must be called before
    // png_read_update_info, which settles the transformations and the final row size.
    const int passes = png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
    const size_t rowBytes = layout.rowBytes();
    // Callers size their buffers by layout.rowBytes(), so a different size from libpng would write
    // past a row or leave gaps. The error takes the setjmp branch above.
    if (png_get_rowbytes(s.png, s.info) != rowBytes) png_error(s.png, "unexpected row layout");
    if (layout.interlaced) {
        s.spool = std::tmpfile();
        if (!s.spool) {
            problem = std::string("cannot make a spool file for the interlaced PNG (") +
                      std::strerror(errno) + ")";
            return false;
        }
        // Each row is fetched, given the pass's pixels and put back; the
        // rows a pass skips are not touched.
        static const uint32_t kRowStart[7] = {0, 0, 4, 0, 2, 0, 1};
        static const uint32_t kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
        row.resize(rowBytes);
        for (int pass = 0; pass < passes; ++pass) {
            for (uint32_t y = 0; y < layout.height; ++y) {
                // In the third pass, start 4 and step 8 select rows 4, 12, 20 and so on. The last
                // pass, with start 1 and step 2, selects the odd rows.
                const bool inPass = y >= kRowStart[pass] && (y - kRowStart[pass]) % kRowStep[pass] == 0;
                const uint64_t offset = uint64_t(y) * rowBytes;
                // The row must be fetched first, because libpng sets only this pass's pixels and
                // leaves those of earlier passes as they are in the buffer.
                if (inPass && !spoolRead(s.spool, offset, row.data(), rowBytes))
                    png_error(s.png, "the spool file cannot be read");
                // Called for every row, even one outside the pass, because libpng counts the rows
                // itself to know where a pass ends.
                png_read_row(s.png, row.data(), nullptr);
                if (inPass && !spoolWrite(s.spool, offset, row.data(), rowBytes))
                    png_error(s.png, "the spool file cannot be written");
            }
        }
    }
    s.failed = false;
    return true;
}

bool PngRowReader::readRows(uint8_t* rows, uint32_t count, std::string& problem) {
    State& s = *state_;
    if (!s.begun || s.failed) {
        problem = "the PNG reader is not ready for rows";
        return false;
    }
    // As in writeRows, the difference cannot wrap, and asking for too many rows ends the reader.
    if (count > s.layout.height - s.rowsRead) {
        problem = "more rows asked for than the image has";
        s.failed = true;
        return false;
    }
    const size_t rowBytes = s.layout.rowBytes();
    if (s.spool) {
        // Spooled rows lie back to back in the file, so all the rows asked for come from one read,
        // with no decoding and no jump target needed.
        if (!spoolRead(s.spool, uint64_t(s.rowsRead) * rowBytes, rows, size_t(count) * rowBytes)) {
            problem = "the spool file cannot be read";
            s.failed = true;
            return false;
        }
        s.rowsRead += count;
        return true;
    }
    // The target set in begin is no longer valid, so it is set again for the row reads and for
    // png_read_end.
    if (setjmp(png_jmpbuf(s.png))) {
        problem = "damaged PNG (" + s.message + ")";
        s.failed = true;
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) png_read_row(s.png, rows + size_t(i) * rowBytes, nullptr);
    s.rowsRead += count;
    // The checksum of the last data and the chunks after it are checked
    // with the last row, so that a truncated file fails here.
    if (s.rowsRead == s.layout.height) png_read_end(s.png, nullptr);
    return true;
}
