// The C API of libtgaimage (tgaimage.h) over the library's modules. Every
// function catches what the C++ beneath it may throw (out of memory, no
// thread) and answers with a status, so nothing crosses the C boundary.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "Errors.h"
#include "Facts.h"
#include "Filter.h"
#include "PullReader.h"
#include "Reader.h"
#include "RowFormats.h"
#include "Sources.h"
#include "Writer.h"
#include "tgaimage.h"

// Plain C handles wrap the C++ objects that read, write and convert TGA pictures. An open call
// builds a file from a source, its facts and a Reader; the row calls then turn the caller's
// options into a ReadRequest, ask the Reader for the ReadShape it gives, and pass the rows on.
// Writers take rows through an ImageWriter over a ByteSink, while a conversion hands the file's
// source and facts to convertTga. The shared templates do the work common to each family of calls,
// and a lambda supplies what differs, such as path, descriptor or memory.
struct tgaimage_filter {
    FilterBinding binding;
};

struct tgaimage_file {
    // Not owned: it points at the binding inside a loaded filter, which is kept for the life of
    // the process, or at the linked one.
    const FilterBinding* filter = nullptr;
    ByteSource source;
    TgaFacts facts;
    // Built from the filter, source and facts above. Being declared last it is destroyed first, so
    // those are still there when it goes; keep that order.
    std::unique_ptr<Reader> reader;
};

struct tgaimage_row_reader {
    // Not owned. tgaimage_row_reader_next reaches the color map through it and pull works on this
    // file's Reader, so the file has to stay open until the row reader is closed.
    tgaimage_file* file = nullptr;
    std::unique_ptr<PullReader> pull;
    // INDEXED8: the caller's palette, filled as the first row is handed over
    // (the read's thread has the map by the time it hands over a row).
    uint8_t (*palette)[4] = nullptr;
    // Filled only when the options name a palette, and read only while palette is set; otherwise
    // it keeps its default values.
    ReadShape shape;
    bool paletteFilled = false;
};

struct tgaimage_writer {
    std::unique_ptr<ImageWriter> writer;
};

namespace {

// The TGA header stores width and height in 16 bits each, so this is the largest size a file can
// state.
constexpr uint32_t kFormatLimit = 65535;

// A null filter selects the binding linked into the library. The result is a reference into the
// handle, not a copy, which works because loaded handles are never freed.
const FilterBinding& bindingOf(const tgaimage_filter* filter)
{
    return filter != nullptr ? filter->binding : linkedFilter();
}

// Runs body, turning what it throws into a status.
template <typename Body>
tgaimage_status guarded(tgaimage_error* error, Body body)
{
    // The order of the handlers matters: the catch-all must stay last. A system_error is reported
    // as lack of memory because a thread that cannot start is a lack of resources, and any other
    // exception becomes TGAIMAGE_ERR_FILTER. The body runs at most once and its own status is
    // passed through unchanged.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(error, TGAIMAGE_ERR_NO_MEMORY, "out of memory");
    } catch (const std::system_error&) {
        return fail(error, TGAIMAGE_ERR_NO_MEMORY, "a thread could not be started");
    } catch (...) {
        return fail(error, TGAIMAGE_ERR_FILTER, "an unexpected failure inside the library");
    }
}

// A picture beyond the caller's limits is refused before any row is read;
// its facts still describe it.
void applyLimits(const tgaimage_open_options* options, tgaimage_facts& f)
{
    // A picture already found undecodable keeps its first reason; the limits do not overwrite it.
    if (options == nullptr || f.decodable != TGAIMAGE_OK) return;
    // Zero means no limit of the caller's own, as after tgaimage_open_options_init, and falls back
    // to the largest size the format can state.
    const uint32_t maxWidth = options->max_width != 0 ? options->max_width : kFormatLimit;
    const uint32_t maxHeight = options->max_height != 0 ? options->max_height : kFormatLimit;
    // Widened before multiplying so that the product does not overflow a narrower type: 65535 by
    // 65535 is 4294836225, beyond a signed 32-bit int. With max_pixels at 10000000, a picture of
    // 4000 by 3000 gives 12000000 and is refused, even if both sides are within their own limits.
    const uint64_t pixels = uint64_t(f.width) * f.height;
    if (f.width > maxWidth || f.height > maxHeight ||
        (options->max_pixels != 0 && pixels > options->max_pixels)) {
        f.decodable = TGAIMAGE_ERR_LIMIT;
        copyText(f.problem, std::to_string(f.width) + "x" + std::to_string(f.height) +
                                " pixels are more than this reader takes");
    }
}

// Shared by the three open calls; open only has to fill file.source. An early return or an
// exception frees the half-built file through its unique_ptr, and *out is set only at the end, so
// the caller has something to close only after TGAIMAGE_OK.
template <typename Open>
tgaimage_status openWith(const tgaimage_open_options* options, tgaimage_file** out,
                         tgaimage_error* error, Open open)
{
    if (out == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no place for the file given");
    *out = nullptr;
    return guarded(error, [&] {
        auto file = std::make_unique<tgaimage_file>();
        // Set before open runs, because the lambdas pass *f.filter to the source.
        file->filter = &bindingOf(options != nullptr ? options->filter : nullptr);
        if (const tgaimage_status status = open(*file)) return status;
        // No status comes back here: a picture that cannot be decoded still opens, and its facts
        // carry the reason in decodable and problem. A caller therefore has to look at decodable
        // as well as at the status of the open.
        readFacts(*file->filter, file->source, file->facts);
        // Before the Reader is built, so that the facts it is given already hold a refusal by the
        // limits.
        applyLimits(options, file->facts.record);
        file->reader = std::make_unique<Reader>(*file->filter, file->source, file->facts);
        *out = file.release();
        succeed(error);
        return TGAIMAGE_OK;
    });
}

// Null options read as freshly initialized ones. The palette is not part of the request; readWith
// and tgaimage_row_reader_open take it from the options themselves.
ReadRequest requestOf(const tgaimage_read_options* options)
{
    tgaimage_read_options defaults;
    tgaimage_read_options_init(&defaults);
    const tgaimage_read_options& o = options != nullptr ? *options : defaults;
    ReadRequest request;
    request.layout = o.layout;
    request.alpha = o.alpha;
    request.order = o.order;
    request.firstRow = o.first_row;
    request.rowCount = o.row_count;
    if (o.spool_folder != nullptr) request.spoolFolder = o.spool_folder;
    return request;
}

// The palette an indexed read gives: the file's map, or the gray ramp;
// opaque unless alpha is in effect.
void fillPalette(const tgaimage_file& file, const ReadShape& shape, uint8_t (*palette)[4])
{
    const tgaimage_facts& f = file.facts.record;
    const std::vector<Rgba>& map = file.reader->palette();
    // All 256 entries are written whatever the size of the map, so the caller's array needs 256 by
    // 4 bytes. Without a color map, index 100 gives 100, 100, 100, 255. With a map of 16 entries,
    // index 20 lies past its end and gives transparent black, which the next step turns into
    // opaque black when alpha is not in effect.
    for (unsigned i = 0; i < 256; ++i) {
        Rgba entry{uint8_t(i), uint8_t(i), uint8_t(i), 255};
        if (f.kind == TGAIMAGE_KIND_COLOR_MAPPED)
            entry = i < map.size() ? map[i] : Rgba{0, 0, 0, 0};
        if (!shape.alpha) entry[3] = 255;
        // Undone as the rows of the other layouts are.
        if (shape.unpremultiply) unpremultiply(entry.data(), 3, entry[3]);
        std::memcpy(palette[i], entry.data(), 4);
    }
}

// Common path of tgaimage_read_rows and tgaimage_read_into. take gets the row's bytes, its y and a
// count of the rows handed over so far, and returns false to end the read.
tgaimage_status readWith(tgaimage_file* file, const tgaimage_read_options* options,
                         tgaimage_error* error,
                         const std::function<bool(const uint8_t*, uint32_t, uint32_t)>& take)
{
    if (file == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file given");
    return guarded(error, [&] {
        const ReadRequest request = requestOf(options);
        ReadShape shape;
        // Asked before the read so that a request the Reader refuses returns its error here, and
        // so that the row lambda knows the layout actually given rather than the one asked for.
        if (const tgaimage_status status = file->reader->shape(request, shape, error))
            return status;
        uint8_t(*palette)[4] = options != nullptr ? options->palette : nullptr;
        uint32_t index = 0;
        return file->reader->read(
            request,
            [&](const uint8_t* row, uint32_t y) {
                // Filled at the first row and before take sees it, so a row callback can already
                // look up colors. If no row arrives, the caller's palette stays untouched.
                if (index == 0 && palette != nullptr && shape.layout == TGAIMAGE_LAYOUT_INDEXED8)
                    fillPalette(*file, shape, palette);
                return take(row, y, index++);
            },
            error);
    });
}

// The sink is opened first, then owned by the ImageWriter, then begin checks in the options.
// Whichever step fails, the unique_ptrs release what exists and *out stays null.
template <typename Open>
tgaimage_status openWriter(const tgaimage_write_options* options, tgaimage_writer** out,
                           tgaimage_error* error, Open open)
{
    if (out == nullptr || options == nullptr)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "no options or no place for the writer given");
    *out = nullptr;
    return guarded(error, [&] {
        const FilterBinding& filter = bindingOf(options->filter);
        auto sink = std::make_unique<ByteSink>();
        if (const tgaimage_status status = open(filter, *sink)) return status;
        auto writer = std::make_unique<tgaimage_writer>();
        writer->writer = std::make_unique<ImageWriter>(filter, std::move(sink));
        if (const tgaimage_status status = writer->writer->begin(*options, error)) return status;
        *out = writer.release();
        succeed(error);
        return TGAIMAGE_OK;
    });
}

// Unlike the read calls this does not read through input->reader: convertTga builds a Reader of
// its own over the same source and facts. The input's filter serves both the load and the save.
template <typename Open>
tgaimage_status convertWith(tgaimage_file* input, const tgaimage_convert_options* options,
                            tgaimage_write_result* result, tgaimage_error* error, Open open)
{
    if (input == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no input given");
    return guarded(error, [&] {
        tgaimage_convert_options defaults;
        tgaimage_convert_options_init(&defaults);
        // A file that cannot be read is refused before the output is made.
        if (input->facts.record.decodable != TGAIMAGE_OK) return input->reader->check(error);
        // Lives on the stack, so the output belongs to this one call and the sink is destroyed on
        // return, whether the conversion worked or not.
        ByteSink sink;
        if (const tgaimage_status status = open(*input->filter, sink)) return status;
        return convertTga(*input->filter, input->source, input->facts, sink,
                          options != nullptr ? *options : defaults, result, error);
    });
}

}  // namespace

extern "C" {

const char* tgaimage_version(void)
{
    return TGAIMAGE_VERSION_TEXT;
}

const char* tgaimage_status_text(tgaimage_status status)
{
    // Without a default label a compiler can warn when a new status has no text here. A number
    // outside the enum, which C callers can pass, drops out of the switch to the last return.
    switch (status) {
    case TGAIMAGE_OK: return "success";
    case TGAIMAGE_ERR_ARGUMENT: return "a null pointer or a value out of range was given";
    case TGAIMAGE_ERR_NO_MEMORY: return "out of memory";
    case TGAIMAGE_ERR_OPEN: return "the input cannot be opened or read";
    case TGAIMAGE_ERR_NOT_TGA: return "not a TGA file that can be read";
    case TGAIMAGE_ERR_UNSUPPORTED: return "a TGA whose pixels are of a kind not converted";
    case TGAIMAGE_ERR_TRUNCATED: return "the file ends before its last row";
    case TGAIMAGE_ERR_DAMAGED: return "the run-length data do not decode";
    case TGAIMAGE_ERR_LIMIT: return "the picture is larger than the limits allow";
    case TGAIMAGE_ERR_STOPPED: return "the rows were not taken further";
    case TGAIMAGE_ERR_CREATE: return "the output cannot be created";
    case TGAIMAGE_ERR_WRITE: return "the output cannot be written";
    case TGAIMAGE_ERR_SPOOL: return "the scratch file that reorders rows failed";
    case TGAIMAGE_ERR_FILTER: return "the filter cannot be loaded or failed";
    case TGAIMAGE_ERR_TOO_MANY_COLORS: return "an 8-bit output holds at most 256 colors";
    case TGAIMAGE_ERR_ALPHA_NOT_HELD: return "an 8-bit output holds no transparent pixels";
    case TGAIMAGE_ERR_ROWS_MISSING: return "the rows ended before the last one";
    }
    return "unknown status";
}

// Each successful call adds a new handle, also for a path loaded before. There is no matching
// unload, so the pointer given back stays valid and may be shared by many files and writers.
tgaimage_status tgaimage_filter_load(const char* path, const tgaimage_filter** filter,
                                     tgaimage_error* error)
{
    if (path == nullptr || filter == nullptr)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "no filter path given");
    *filter = nullptr;
    return guarded(error, [&] {
        auto loaded = std::make_unique<tgaimage_filter>();
        std::string problem;
        if (!loadFilterBinding(path, loaded->binding, problem))
            return fail(error, TGAIMAGE_ERR_FILTER, problem);
        // A loaded library stays for the life of the process, and so does
        // its binding: kept where every thread may still reach it at exit.
        static std::mutex mutex;
        // Allocated once and never deleted on purpose, so no static destructor frees the bindings
        // at exit while another thread still uses them. It holds unique_ptrs, so a handle keeps
        // its address when the vector grows.
        static auto* kept = new std::vector<std::unique_ptr<tgaimage_filter>>;
        // Two threads may load filters at once. Both push_back and the back() after it need the
        // lock, or one caller could be given the other's handle.
        std::lock_guard<std::mutex> lock(mutex);
        kept->push_back(std::move(loaded));
        *filter = kept->back().get();
        succeed(error);
        return TGAIMAGE_OK;
    });
}

void tgaimage_open_options_init(tgaimage_open_options* options)
{
    // All zero stands for the linked filter and no limits, the same as passing null options to an
    // open call.
    if (options != nullptr) std::memset(options, 0, sizeof *options);
}

tgaimage_status tgaimage_open_path(const char* path, const tgaimage_open_options* options,
                                   tgaimage_file** file, tgaimage_error* error)
{
    if (path == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file name given");
    return openWith(options, file, error,
                    [&](tgaimage_file& f) { return f.source.openPath(*f.filter, path, error); });
}

tgaimage_status tgaimage_open_fd(int fd, const tgaimage_open_options* options, tgaimage_file** file,
                                 tgaimage_error* error)
{
    return openWith(options, file, error, [&](tgaimage_file& f) {
        return f.source.openDescriptor(*f.filter, fd, error);
    });
}

tgaimage_status tgaimage_open_memory(const void* bytes, size_t size,
                                     const tgaimage_open_options* options, tgaimage_file** file,
                                     tgaimage_error* error)
{
    return openWith(options, file, error, [&](tgaimage_file& f) {
        return f.source.openMemory(*f.filter, bytes, size, error);
    });
}

void tgaimage_close(tgaimage_file* file)
{
    delete file;
}

// Points into the file, so it is valid until tgaimage_close and must not be freed by the caller.
const tgaimage_facts* tgaimage_get_facts(const tgaimage_file* file)
{
    return file != nullptr ? &file->facts.record : nullptr;
}

const char* tgaimage_kind_name(tgaimage_kind kind)
{
    switch (kind) {
    case TGAIMAGE_KIND_COLOR_MAPPED: return "color-mapped";
    case TGAIMAGE_KIND_TRUE_COLOR: return "true-color";
    case TGAIMAGE_KIND_GRAY: return "gray";
    default: return "unknown";
    }
}

const char* tgaimage_origin_name(tgaimage_origin origin)
{
    switch (origin) {
    case TGAIMAGE_ORIGIN_BOTTOM_LEFT: return "bottom-left";
    case TGAIMAGE_ORIGIN_BOTTOM_RIGHT: return "bottom-right";
    case TGAIMAGE_ORIGIN_TOP_LEFT: return "top-left";
    case TGAIMAGE_ORIGIN_TOP_RIGHT: return "top-right";
    }
    return "unknown";
}

// Takes the number as the file's extension area states it, so any value may come; those above 4
// are unknown.
const char* tgaimage_attributes_type_name(int attributes_type)
{
    switch (attributes_type) {
    case 0: return "no alpha";
    case 1: return "undefined (ignore)";
    case 2: return "undefined (keep)";
    case 3: return "alpha";
    case 4: return "premultiplied alpha";
    default: return "unknown";
    }
}

const char* tgaimage_filter_status_name(int32_t status)
{
    return filterStatusName(status);
}

// Takes no error record; the status alone answers. Counting index up from 0 until
// TGAIMAGE_ERR_ARGUMENT visits all tags, and a file without tags answers so at once.
tgaimage_status tgaimage_get_developer_tag(const tgaimage_file* file, uint32_t index,
                                           tgaimage_developer_tag* tag)
{
    if (file == nullptr || tag == nullptr || index >= file->facts.developerTags.size())
        return TGAIMAGE_ERR_ARGUMENT;
    *tag = file->facts.developerTags[index];
    return TGAIMAGE_OK;
}

const uint8_t* tgaimage_get_postage_stamp(const tgaimage_file* file, size_t* bytes)
{
    // Cleared first, so that a null result always goes with a size of 0. The pixels belong to the
    // file and last until it is closed.
    if (bytes != nullptr) *bytes = 0;
    if (file == nullptr || file->facts.stampPixels.empty()) return nullptr;
    if (bytes != nullptr) *bytes = file->facts.stampPixels.size();
    return file->facts.stampPixels.data();
}

const uint8_t* tgaimage_get_color_correction(const tgaimage_file* file)
{
    if (file == nullptr || file->facts.colorCorrection.empty()) return nullptr;
    return file->facts.colorCorrection.data();
}

void tgaimage_read_options_init(tgaimage_read_options* options)
{
    if (options != nullptr) std::memset(options, 0, sizeof *options);
}

// Reads no rows. It asks the same shape function that readWith asks, so for equal options the
// sizes given here are those of the rows that follow.
tgaimage_status tgaimage_get_row_format(const tgaimage_file* file,
                                        const tgaimage_read_options* options,
                                        tgaimage_row_format* format, tgaimage_error* error)
{
    if (file == nullptr || format == nullptr)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file or no place for the format given");
    return guarded(error, [&] {
        ReadShape shape;
        if (const tgaimage_status status = file->reader->shape(requestOf(options), shape, error))
            return status;
        format->width = shape.width;
        format->rows = shape.rows;
        format->channels = uint32_t(shape.channels);
        format->row_bytes = shape.rowBytes();
        format->layout = shape.layout;
        format->alpha = shape.alpha;
        succeed(error);
        return TGAIMAGE_OK;
    });
}

tgaimage_status tgaimage_read_rows(tgaimage_file* file, const tgaimage_read_options* options,
                                   tgaimage_row_fn row, void* user, tgaimage_error* error)
{
    if (row == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no row function given");
    return readWith(file, options, error, [&](const uint8_t* bytes, uint32_t y, uint32_t) {
        // The C callback returns 0 to go on and anything else to stop, the reverse of the bool
        // that take returns.
        return row(user, bytes, y) == 0;
    });
}

tgaimage_status tgaimage_read_into(tgaimage_file* file, const tgaimage_read_options* options,
                                   uint8_t* pixels, size_t stride, tgaimage_error* error)
{
    if (file == nullptr || pixels == nullptr)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file or no pixels given");
    tgaimage_row_format format;
    if (const tgaimage_status status = tgaimage_get_row_format(file, options, &format, error))
        return status;
    // A longer stride is allowed, and the bytes between rows are left as they are. The buffer
    // needs (rows - 1) * stride + row_bytes bytes, as the last row is not padded.
    if (stride < format.row_bytes)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "the stride is shorter than a row");
    return readWith(file, options, error, [&](const uint8_t* bytes, uint32_t, uint32_t index) {
        // Placed by the order of arrival, not by y: with a stride of 1024 the fourth row handed
        // over goes to offset 3072 even if its y is 103. If the read fails midway, the rows
        // already copied remain.
        if (format.row_bytes > 0)
            std::memcpy(pixels + size_t(index) * stride, bytes, format.row_bytes);
        return true;
    });
}

tgaimage_status tgaimage_row_reader_open(tgaimage_file* file, const tgaimage_read_options* options,
                                         tgaimage_row_reader** reader, tgaimage_error* error)
{
    if (file == nullptr || reader == nullptr)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file or no place for the reader given");
    *reader = nullptr;
    return guarded(error, [&] {
        auto opened = std::make_unique<tgaimage_row_reader>();
        opened->file = file;
        // Works on the file's own Reader, so the file should not be read by other calls while this
        // row reader is open.
        opened->pull = std::make_unique<PullReader>(*file->reader);
        const ReadRequest request = requestOf(options);
        // The shape before the read's thread starts, which then owns the reader.
        if (options != nullptr && options->palette != nullptr &&
            file->reader->shape(request, opened->shape, nullptr) == TGAIMAGE_OK &&
            opened->shape.layout == TGAIMAGE_LAYOUT_INDEXED8)
            opened->palette = options->palette;
        // start answers only true or false, so the status is taken from the error record it
        // filled. A caller who gave no record gets TGAIMAGE_ERR_ARGUMENT for any failure.
        if (!opened->pull->start(request, error))
            return error != nullptr ? error->status : TGAIMAGE_ERR_ARGUMENT;
        *reader = opened.release();
        succeed(error);
        return TGAIMAGE_OK;
    });
}

tgaimage_status tgaimage_row_reader_next(tgaimage_row_reader* reader, uint8_t* row, uint32_t* y,
                                         int* has_row, tgaimage_error* error)
{
    // Cleared before anything can fail, so a caller who tests only has_row does not use a row that
    // was never written.
    if (has_row != nullptr) *has_row = 0;
    if (reader == nullptr || row == nullptr || has_row == nullptr)
        return fail(error, TGAIMAGE_ERR_ARGUMENT, "no reader, row or has_row given");
    return guarded(error, [&] {
        bool hasRow = false;
        const tgaimage_status status = reader->pull->next(row, y, hasRow, error);
        *has_row = hasRow;
        // Done on the caller's thread, once, after the first row has come. The flag, not a row
        // count, guards it, so later calls leave any changes the caller made to the palette alone.
        if (hasRow && reader->palette != nullptr && !reader->paletteFilled) {
            fillPalette(*reader->file, reader->shape, reader->palette);
            reader->paletteFilled = true;
        }
        return status;
    });
}

// Comes before tgaimage_close of the same file, since the pull was built on that file's Reader.
// Null is accepted, as delete ignores it.
void tgaimage_row_reader_close(tgaimage_row_reader* reader)
{
    delete reader;
}

tgaimage_status tgaimage_check(tgaimage_file* file, tgaimage_error* error)
{
    if (file == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file given");
    return guarded(error, [&] { return file->reader->check(error); });
}

void tgaimage_write_options_init(tgaimage_write_options* options)
{
    if (options == nullptr) return;
    std::memset(options, 0, sizeof *options);
    // The one field whose default is set by name instead of being left at zero.
    options->layout = TGAIMAGE_LAYOUT_RGBA8;
}

tgaimage_status tgaimage_writer_open_path(const char* path, const tgaimage_write_options* options,
                                          tgaimage_writer** writer, tgaimage_error* error)
{
    if (path == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file name given");
    return openWriter(options, writer, error, [&](const FilterBinding& filter, ByteSink& sink) {
        return sink.openPath(filter, path, error);
    });
}

tgaimage_status tgaimage_writer_open_fd(int fd, const tgaimage_write_options* options,
                                        tgaimage_writer** writer, tgaimage_error* error)
{
    return openWriter(options, writer, error, [&](const FilterBinding& filter, ByteSink& sink) {
        return sink.openDescriptor(filter, fd, error);
    });
}

tgaimage_status tgaimage_writer_open_function(tgaimage_write_fn write, void* user,
                                              const tgaimage_write_options* options,
                                              tgaimage_writer** writer, tgaimage_error* error)
{
    return openWriter(options, writer, error, [&](const FilterBinding& filter, ByteSink& sink) {
        return sink.openFunction(filter, write, user, error);
    });
}

tgaimage_status tgaimage_writer_put_rows(tgaimage_writer* writer, const uint8_t* rows,
                                         uint32_t count, size_t stride, tgaimage_error* error)
{
    if (writer == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no writer given");
    return guarded(error, [&] { return writer->writer->put(rows, count, stride, error); });
}

// Does not free the handle: tgaimage_writer_close is still needed afterwards, whether finishing
// worked or not.
tgaimage_status tgaimage_writer_finish(tgaimage_writer* writer, tgaimage_write_result* result,
                                       tgaimage_error* error)
{
    if (writer == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no writer given");
    return guarded(error, [&] { return writer->writer->finish(result, error); });
}

void tgaimage_writer_close(tgaimage_writer* writer)
{
    delete writer;
}

void tgaimage_convert_options_init(tgaimage_convert_options* options)
{
    if (options == nullptr) return;
    std::memset(options, 0, sizeof *options);
    // Negative means keep the input's coding: convertTga then uses run-length only if the input
    // did. Zero would force uncompressed output and any positive value run-length, so clearing the
    // struct alone is not enough. A depth of 0 does mean the depth that fits the input.
    options->run_length = -1;
}

tgaimage_status tgaimage_convert_to_path(tgaimage_file* input, const char* path,
                                         const tgaimage_convert_options* options,
                                         tgaimage_write_result* result, tgaimage_error* error)
{
    if (path == nullptr) return fail(error, TGAIMAGE_ERR_ARGUMENT, "no file name given");
    // When the options name no spool folder, convertTga puts its scratch file in the folder the
    // sink reports.
    return convertWith(input, options, result, error,
                       [&](const FilterBinding& filter, ByteSink& sink) {
                           return sink.openPath(filter, path, error);
                       });
}

tgaimage_status tgaimage_convert_to_fd(tgaimage_file* input, int fd,
                                       const tgaimage_convert_options* options,
                                       tgaimage_write_result* result, tgaimage_error* error)
{
    return convertWith(input, options, result, error,
                       [&](const FilterBinding& filter, ByteSink& sink) {
                           return sink.openDescriptor(filter, fd, error);
                       });
}

}  // extern "C"
