// The web module's entry points: libtgaimage's C API, flattened for
// JavaScript (web/package/index.js is the only caller). Numbers and pointers
// cross as they are; what JavaScript reads back (facts, messages) is JSON or
// text owned here until the next call. The module runs on one thread (a page,
// a worker or node each have their own), so the last error is kept in one
// place, as errno is.
//
// Memory: a file's bytes stay in JavaScript, as a file of emscripten's
// memory file system that holds the caller's array itself, and are read from
// there in pieces; rows go out to JavaScript one at a time (tgawebRow). A
// decode needs a few rows of the module's memory whatever the picture's size.
#include <emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "FactsJson.h"
#include "Json.h"
#include "tgaimage.h"

namespace {

tgaimage_error lastError{};
std::string lastResult;  // the JSON of the last answer that was not a number

struct WebFile {
    tgaimage_file* file = nullptr;
};

struct WebWriter {
    tgaimage_writer* writer = nullptr;
    std::vector<uint8_t> output;
    bool outOfMemory = false;
};

tgaimage_status failure(tgaimage_status status, const char* message)
{
    std::memset(&lastError, 0, sizeof lastError);
    lastError.status = status;
    std::snprintf(lastError.message, sizeof lastError.message, "%s", message);
    return status;
}

// A new record of ours, or null with the error said.
template <typename Record>
Record* made()
{
    auto* record = new (std::nothrow) Record;
    if (record == nullptr) failure(TGAIMAGE_ERR_NO_MEMORY, "out of memory");
    return record;
}

int takeOutput(void* user, const void* bytes, size_t count)
{
    auto* web = static_cast<WebWriter*>(user);
    try {
        const auto* first = static_cast<const uint8_t*>(bytes);
        web->output.insert(web->output.end(), first, first + count);
    } catch (const std::bad_alloc&) {
        web->outOfMemory = true;
        return 1;
    }
    return 0;
}

tgaimage_status outputFailure(const WebWriter& web, tgaimage_status status)
{
    if (web.outOfMemory) return failure(TGAIMAGE_ERR_NO_MEMORY, "out of memory for the TGA bytes");
    return status;
}

// The rows a file's bytes can give whole, at most: what a decode may need
// room for before it has read a row. Uncompressed rows are counted from the
// file's size; a run-length packet is a header byte and at least one pixel
// for at most 128 pixels, which bounds what the data after the header and
// color map can hold, however the file lies about its size.
uint32_t rowsHeld(const tgaimage_facts& f)
{
    if (f.decodable != TGAIMAGE_OK || f.width == 0)
        return f.decodable == TGAIMAGE_OK ? f.height : 0;
    if (!f.run_length) return std::min<uint32_t>(f.rows_in_file, f.height);
    const uint64_t mapBytes =
        f.color_map_type == 1 ? uint64_t(f.color_map_length) * ((f.color_map_entry_size + 7) / 8)
                              : 0;
    const uint64_t before = 18 + uint64_t(f.id_length) + mapBytes;
    const uint64_t data = f.file_size > before ? f.file_size - before : 0;
    const uint64_t pixelBytes = (uint64_t(f.pixel_depth) + 7) / 8;
    const uint64_t pixels = data / (1 + pixelBytes) * 128;
    return uint32_t(std::min<uint64_t>(pixels / f.width, f.height));
}

// What a finished write did, as JSON in lastResult.
int report(const tgaimage_write_result& result)
{
    try {
        Json json;
        json.open()
            .number("depth", result.depth)
            .boolean("runLength", result.run_length != 0)
            .boolean("alphaDropped", result.alpha_dropped != 0)
            .boolean("alphaToOneBit", result.alpha_to_one_bit != 0)
            .text("notKept", result.not_kept)
            .close();
        lastResult = json.str();
    } catch (const std::bad_alloc&) {
        return failure(TGAIMAGE_ERR_NO_MEMORY, "out of memory");
    }
    return TGAIMAGE_OK;
}

// The whole content of a scratch file into bytes.
tgaimage_status readBack(int fd, std::vector<uint8_t>& bytes)
{
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return failure(TGAIMAGE_ERR_WRITE, "the converted TGA cannot be read back");
    try {
        bytes.resize(size_t(end));
    } catch (const std::bad_alloc&) {
        return failure(TGAIMAGE_ERR_NO_MEMORY, "out of memory for the TGA bytes");
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return failure(TGAIMAGE_ERR_WRITE, "the converted TGA cannot be read back");
        done += size_t(n);
    }
    return TGAIMAGE_OK;
}

}  // namespace

// Rows reach JavaScript through the row function that tgaweb_read's caller
// set for cookie: 0 to go on, anything else to stop.
EM_JS(int, tgawebRow, (int cookie, const uint8_t* row, uint32_t y),
      { return Module["tgawebRow"](cookie, row, y); });

extern "C" {

EMSCRIPTEN_KEEPALIVE int tgaweb_error_status()
{
    return lastError.status;
}
EMSCRIPTEN_KEEPALIVE const char* tgaweb_error_name()
{
    return statusName(lastError.status);
}
EMSCRIPTEN_KEEPALIVE const char* tgaweb_error_message()
{
    return lastError.message;
}
EMSCRIPTEN_KEEPALIVE const char* tgaweb_error_filter_call()
{
    return lastError.filter_call != nullptr ? lastError.filter_call : "";
}
EMSCRIPTEN_KEEPALIVE int tgaweb_error_filter_status()
{
    return lastError.filter_status;
}
EMSCRIPTEN_KEEPALIVE uint32_t tgaweb_error_rows()
{
    return lastError.rows_delivered;
}
EMSCRIPTEN_KEEPALIVE const char* tgaweb_version()
{
    return tgaimage_version();
}
// The text of the last answer (facts, a write's report).
EMSCRIPTEN_KEEPALIVE const char* tgaweb_result()
{
    return lastResult.c_str();
}

// Opens input number n of the module's memory file system (the name that
// index.js gives it), where JavaScript put the caller's bytes without a copy.
// Limits of 0 are the format's own. Null on failure.
EMSCRIPTEN_KEEPALIVE WebFile* tgaweb_open(uint32_t n, uint32_t maxWidth, uint32_t maxHeight,
                                          double maxPixels)
{
    char path[48];
    std::snprintf(path, sizeof path, "/tgaimage-input-%u.tga", unsigned(n));
    auto* web = made<WebFile>();
    if (web == nullptr) return nullptr;
    tgaimage_open_options options;
    tgaimage_open_options_init(&options);
    options.max_width = maxWidth;
    options.max_height = maxHeight;
    options.max_pixels = maxPixels > 0 ? uint64_t(maxPixels) : 0;
    if (tgaimage_open_path(path, &options, &web->file, &lastError) != TGAIMAGE_OK) {
        delete web;
        return nullptr;
    }
    return web;
}

EMSCRIPTEN_KEEPALIVE void tgaweb_close(WebFile* web)
{
    if (web == nullptr) return;
    tgaimage_close(web->file);
    delete web;
}

// The facts as JSON, in tgaweb_result(); 0 on success.
EMSCRIPTEN_KEEPALIVE int tgaweb_facts(WebFile* web)
{
    try {
        lastResult = factsJson(web->file);
    } catch (const std::bad_alloc&) {
        return failure(TGAIMAGE_ERR_NO_MEMORY, "out of memory");
    }
    return TGAIMAGE_OK;
}

EMSCRIPTEN_KEEPALIVE uint32_t tgaweb_rows_held(WebFile* web)
{
    return rowsHeld(*tgaimage_get_facts(web->file));
}

// Reads rows as RGBA, top row first, bottom first or in the file's order
// (order 0, 1, 2), alpha auto, keep or drop (0, 1, 2); each row goes to
// tgawebRow(cookie, row, y). The status, with the error in tgaweb_error_*.
EMSCRIPTEN_KEEPALIVE int tgaweb_read(WebFile* web, int order, int alpha, uint32_t firstRow,
                                     uint32_t rowCount, int cookie)
{
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = TGAIMAGE_LAYOUT_RGBA8;
    options.order = tgaimage_order(order);
    options.alpha = tgaimage_alpha(alpha);
    options.first_row = firstRow;
    options.row_count = rowCount;
    auto deliver = [](void* user, const uint8_t* row, uint32_t y) {
        return tgawebRow(int(reinterpret_cast<intptr_t>(user)), row, y);
    };
    return tgaimage_read_rows(web->file, &options, deliver,
                              reinterpret_cast<void*>(intptr_t(cookie)), &lastError);
}

// A TGA of width x height RGBA rows given bottom row first, at depth 8, 16,
// 24 or 32 bits, raw or run-length, alpha auto or drop (0, 2). Null on failure.
EMSCRIPTEN_KEEPALIVE WebWriter* tgaweb_writer_open(uint32_t width, uint32_t height, int depth,
                                                   int runLength, int alpha)
{
    auto* web = made<WebWriter>();
    if (web == nullptr) return nullptr;
    tgaimage_write_options options;
    tgaimage_write_options_init(&options);
    options.width = width;
    options.height = height;
    options.layout = TGAIMAGE_LAYOUT_RGBA8;
    options.depth = depth;
    options.run_length = runLength;
    options.alpha = tgaimage_alpha(alpha);
    // Bottom first, the order a TGA stores its rows in: nothing waits in a
    // spool (but an 8-bit output, which numbers its colors first).
    options.order = TGAIMAGE_ORDER_BOTTOM_FIRST;
    if (tgaimage_writer_open_function(takeOutput, web, &options, &web->writer, &lastError) !=
        TGAIMAGE_OK) {
        delete web;
        return nullptr;
    }
    return web;
}

// count rows of width x 4 bytes, one after the other, the lowest first.
EMSCRIPTEN_KEEPALIVE int tgaweb_writer_put(WebWriter* web, const uint8_t* rows, uint32_t count,
                                           uint32_t width)
{
    return tgaimage_writer_put_rows(web->writer, rows, count, size_t(width) * 4, &lastError);
}

// Finishes the TGA: its bytes at tgaweb_output(), what the write did as
// JSON in tgaweb_result().
EMSCRIPTEN_KEEPALIVE int tgaweb_writer_finish(WebWriter* web)
{
    tgaimage_write_result result;
    const tgaimage_status status = tgaimage_writer_finish(web->writer, &result, &lastError);
    if (status != TGAIMAGE_OK) return outputFailure(*web, status);
    return report(result);
}

EMSCRIPTEN_KEEPALIVE const uint8_t* tgaweb_writer_bytes(WebWriter* web)
{
    return web->output.data();
}
EMSCRIPTEN_KEEPALIVE size_t tgaweb_writer_size(WebWriter* web)
{
    return web->output.size();
}

EMSCRIPTEN_KEEPALIVE void tgaweb_writer_close(WebWriter* web)
{
    if (web == nullptr) return;
    tgaimage_writer_close(web->writer);
    delete web;
}

// The file as a new TGA at depth (0: what keeps everything), run-length -1
// (as the file), 0 or 1, alpha auto, keep or drop, its TGA 2.0 fields carried
// over. The bytes go to a writer's output (null on failure): the library
// converts to a descriptor, here a scratch file of the module's own memory.
EMSCRIPTEN_KEEPALIVE WebWriter* tgaweb_convert(WebFile* source, int depth, int runLength, int alpha)
{
    auto* web = made<WebWriter>();
    if (web == nullptr) return nullptr;
    char name[] = "/tmp/convert-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        delete web;
        failure(TGAIMAGE_ERR_CREATE, "no scratch file for the converted TGA");
        return nullptr;
    }
    unlink(name);
    tgaimage_convert_options options;
    tgaimage_convert_options_init(&options);
    options.depth = depth;
    options.run_length = runLength;
    options.alpha = tgaimage_alpha(alpha);
    tgaimage_write_result result;
    tgaimage_status status =
        tgaimage_convert_to_fd(source->file, fd, &options, &result, &lastError);
    if (status == TGAIMAGE_OK) status = tgaimage_status(report(result));
    if (status == TGAIMAGE_OK) status = readBack(fd, web->output);
    close(fd);
    if (status != TGAIMAGE_OK) {
        delete web;
        return nullptr;
    }
    return web;
}

}  // extern "C"
