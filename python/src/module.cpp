// tgafilter._tgafilter: libtgaimage for Python.
//
// A thin layer: files opened from a descriptor or from bytes in memory (the
// Python side turns names and file objects into one of those), their facts
// as they are, reads into NumPy arrays, a row reader for strips, the writer
// and the convert. Every call into the library that reads or writes pixels
// runs with the GIL released, so that threads read files side by side. The
// sentences of the errors are the library's; they reach Python as
// tgafilter.TgaError (built by tgafilter._errors).
//
// No allocation follows a header's word alone: a read allocates its array
// only when the file's bytes can hold that many pixels (see
// pixelsTheBytesCanHold); otherwise the rows are decoded and dropped, so that
// the library says what is wrong, and nothing is allocated.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tgaimage.h"

namespace py = pybind11;

namespace {

// Text from the library (its sentences are ASCII, but a name or a field may
// carry any byte): UTF-8 where it is, U+FFFD elsewhere.
py::str text(const char* bytes)
{
    PyObject* s = PyUnicode_DecodeUTF8(bytes, Py_ssize_t(std::strlen(bytes)), "replace");
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Bytes of a fixed field up to its first zero byte.
py::bytes fieldBytes(const char* field, size_t size)
{
    const void* zero = std::memchr(field, 0, size);
    const size_t length = zero != nullptr ? size_t(static_cast<const char*>(zero) - field) : size;
    return py::bytes(field, length);
}

[[noreturn]] void raiseTgaError(const tgaimage_error& e)
{
    py::object cls = py::module_::import("tgafilter._errors").attr("TgaError");
    py::object filterCall = e.filter_call != nullptr ? py::object(text(e.filter_call)) : py::none();
    py::object error = cls(int(e.status), text(e.message), py::arg("filter_call") = filterCall,
                           py::arg("filter_status") = e.filter_status,
                           py::arg("rows_delivered") = e.rows_delivered,
                           py::arg("output_problem") = e.output_problem != 0);
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

void check(tgaimage_status status, const tgaimage_error& error)
{
    if (status != TGAIMAGE_OK) raiseTgaError(error);
}

tgaimage_error clearError()
{
    tgaimage_error error;
    std::memset(&error, 0, sizeof error);
    return error;
}

// One user at a time of a handle (the library's rule): a second thread that
// tries is told so instead of meeting the first inside the library.
class Busy {
public:
    explicit Busy(std::atomic<bool>& flag) : flag_(flag)
    {
        if (flag_.exchange(true))
            throw py::value_error(
                "the TGA file is in use (by another thread, or by an open row iterator)");
    }
    ~Busy() { flag_.store(false); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::atomic<bool>& flag_;
};

size_t storedPixelBytes(const tgaimage_facts& f)
{
    return std::max<size_t>(1, (size_t(f.pixel_depth) + 7) / 8);
}

// The most pixels that the file's bytes can decode to: for uncompressed data
// the rows its bytes hold; for run-length data every packet takes at least a
// byte and one pixel value and gives at most 128 pixels.
uint64_t pixelsTheBytesCanHold(const tgaimage_facts& f)
{
    if (f.rows_known) return uint64_t(f.rows_in_file) * f.width;
    const uint64_t bytes = f.file_size > 18 ? f.file_size - 18 : 0;
    const uint64_t packet = 1 + storedPixelBytes(f);
    return (bytes + packet - 1) / packet * 128;
}

// A file whose facts say it cannot be decoded is refused in their words
// before any read (the library would give the rows of a picture of 0 x 0).
void refuseUndecodable(const tgaimage_facts& f)
{
    if (f.decodable == TGAIMAGE_OK) return;
    tgaimage_error error = clearError();
    error.status = f.decodable;
    std::snprintf(error.message, sizeof error.message, "%s", f.problem);
    raiseTgaError(error);
}

class File {
public:
    // Opens an open descriptor of a regular file; with owned, it is closed
    // with the file.
    static std::unique_ptr<File> fromDescriptor(int fd, bool owned, const py::dict& limits)
    {
        auto file = std::make_unique<File>();
        file->fd_ = owned ? fd : -1;
        const tgaimage_open_options options = openOptions(limits);
        tgaimage_error error = clearError();
        tgaimage_status status;
        {
            py::gil_scoped_release release;
            status = tgaimage_open_fd(fd, &options, &file->file_, &error);
        }
        check(status, error);
        return file;
    }

    // Opens bytes in memory: any object with a contiguous buffer; it is kept
    // (and its buffer held) until the file is closed.
    static std::unique_ptr<File> fromMemory(const py::object& owner, const py::dict& limits)
    {
        auto file = std::make_unique<File>();
        file->view_ =
            std::make_unique<py::buffer_info>(py::reinterpret_borrow<py::buffer>(owner).request());
        file->owner_ = owner;
        const py::buffer_info& view = *file->view_;
        const size_t size = size_t(view.size) * size_t(view.itemsize);
        const tgaimage_open_options options = openOptions(limits);
        tgaimage_error error = clearError();
        tgaimage_status status;
        {
            py::gil_scoped_release release;
            status = tgaimage_open_memory(view.ptr, size, &options, &file->file_, &error);
        }
        check(status, error);
        return file;
    }

    File() = default;
    ~File() { release(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void close()
    {
        if (busy_.load())
            throw py::value_error("the TGA file is in use; close its row iterator first");
        release();
    }

    void release() noexcept
    {
        tgaimage_close(file_);
        file_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        view_.reset();
        owner_ = py::object();
    }

    bool closed() const { return file_ == nullptr; }

    tgaimage_file* handle()
    {
        if (file_ == nullptr) throw py::value_error("I/O operation on a closed TGA file");
        return file_;
    }
    const tgaimage_facts& facts() { return *tgaimage_get_facts(handle()); }
    // The handle, for a read of pixels: refused when the facts say no.
    tgaimage_file* decodable()
    {
        tgaimage_file* file = handle();
        refuseUndecodable(*tgaimage_get_facts(file));
        return file;
    }
    std::atomic<bool>& busy() { return busy_; }

    py::dict factsDict();
    py::list developerTags();
    py::object postageStamp();
    py::object colorCorrection();
    py::object read(const tgaimage_read_options& options, bool wantPalette);
    void checkWhole();
    void readStrips(const tgaimage_read_options& given, uint32_t stripRows,
                    const py::function& take);
    py::dict convertTo(const std::string& path, const py::dict& settings);

private:
    static tgaimage_open_options openOptions(const py::dict& limits)
    {
        tgaimage_open_options options;
        tgaimage_open_options_init(&options);
        if (limits.contains("max_width")) options.max_width = limits["max_width"].cast<uint32_t>();
        if (limits.contains("max_height"))
            options.max_height = limits["max_height"].cast<uint32_t>();
        if (limits.contains("max_pixels"))
            options.max_pixels = limits["max_pixels"].cast<uint64_t>();
        return options;
    }

    tgaimage_file* file_ = nullptr;
    int fd_ = -1;
    py::object owner_;
    std::unique_ptr<py::buffer_info> view_;
    std::atomic<bool> busy_{false};
};

py::dict extensionDict(const tgaimage_extension& e)
{
    py::dict x;
    x["size"] = e.size;
    x["author"] = fieldBytes(e.author, sizeof e.author);
    py::list comments;
    for (const auto& line : e.comments) comments.append(fieldBytes(line, sizeof line));
    x["comments"] = comments;
    x["month"] = e.month;
    x["day"] = e.day;
    x["year"] = e.year;
    x["hour"] = e.hour;
    x["minute"] = e.minute;
    x["second"] = e.second;
    x["job"] = fieldBytes(e.job, sizeof e.job);
    x["job_hours"] = e.job_hours;
    x["job_minutes"] = e.job_minutes;
    x["job_seconds"] = e.job_seconds;
    x["software"] = fieldBytes(e.software, sizeof e.software);
    x["software_version"] = e.software_version;
    x["version_letter"] = e.version_letter;
    x["key_color"] = e.key_color;
    x["aspect_numerator"] = e.aspect_numerator;
    x["aspect_denominator"] = e.aspect_denominator;
    x["gamma_numerator"] = e.gamma_numerator;
    x["gamma_denominator"] = e.gamma_denominator;
    x["color_correction_offset"] = e.color_correction_offset;
    x["postage_stamp_offset"] = e.postage_stamp_offset;
    x["scan_line_offset"] = e.scan_line_offset;
    x["attributes_type"] = e.attributes_type;
    return x;
}

// The facts as the C API has them, under its names; tgafilter._info turns
// them into the JSON schema's.
py::dict File::factsDict()
{
    const tgaimage_facts& f = facts();
    py::dict d;
    d["file_size"] = f.file_size;
    d["header_complete"] = f.header_complete != 0;
    d["id_length"] = f.id_length;
    d["color_map_type"] = f.color_map_type;
    d["image_type"] = f.image_type;
    d["color_map_first"] = f.color_map_first;
    d["color_map_length"] = f.color_map_length;
    d["color_map_entry_size"] = f.color_map_entry_size;
    d["x_origin"] = f.x_origin;
    d["y_origin"] = f.y_origin;
    d["width"] = f.width;
    d["height"] = f.height;
    d["pixel_depth"] = f.pixel_depth;
    d["descriptor"] = f.descriptor;
    d["kind"] = int(f.kind);
    d["kind_name"] = text(tgaimage_kind_name(f.kind));
    d["run_length"] = f.run_length != 0;
    d["origin"] = int(f.origin);
    d["origin_name"] = text(tgaimage_origin_name(f.origin));
    d["attribute_bits"] = f.attribute_bits;
    d["image_id"] = py::bytes(reinterpret_cast<const char*>(f.image_id),
                              std::min<size_t>(f.image_id_bytes, sizeof f.image_id));
    d["image_id_complete"] = f.image_id_complete != 0;
    d["tga_version"] = f.tga_version;
    d["extension_offset"] = f.extension_offset;
    d["developer_directory_offset"] = f.developer_directory_offset;
    d["has_extension"] = f.has_extension != 0;
    d["extension"] = extensionDict(f.extension);
    d["attributes_name"] = text(tgaimage_attributes_type_name(f.extension.attributes_type));
    d["has_attributes_type"] = f.has_attributes_type != 0;
    d["has_developer_directory"] = f.has_developer_directory != 0;
    d["developer_tag_count"] = f.developer_tag_count;
    d["has_postage_stamp"] = f.has_postage_stamp != 0;
    d["stamp_width"] = f.stamp_width;
    d["stamp_height"] = f.stamp_height;
    d["stamp_complete"] = f.stamp_complete != 0;
    d["has_color_correction"] = f.has_color_correction != 0;
    d["has_scan_line_table"] = f.has_scan_line_table != 0;
    d["footer_problem"] = text(f.footer_problem);
    d["decodable"] = int(f.decodable);
    d["problem"] = text(f.problem);
    d["alpha"] = f.alpha != 0;
    d["rows_in_file"] = f.rows_in_file;
    d["rows_known"] = f.rows_known != 0;
    d["filter_info_status"] = f.filter_info_status;
    const char* statusName = tgaimage_filter_status_name(f.filter_info_status);
    d["filter_info_status_name"] =
        statusName != nullptr ? py::object(text(statusName)) : py::object(py::none());
    d["filter_info_problem"] = text(f.filter_info_problem);
    d["filter_format"] = f.filter_format;
    d["filter_compression"] = text(f.filter_compression);
    d["filter_view_perspective"] = f.filter_view_perspective;
    d["filter_color_order"] = f.filter_color_order;
    d["filter_image_size"] = f.filter_image_size;
    d["filter_flags"] = f.filter_flags;
    return d;
}

py::list File::developerTags()
{
    py::list tags;
    const uint32_t count = facts().developer_tag_count;
    for (uint32_t i = 0; i < count; ++i) {
        tgaimage_developer_tag t;
        if (tgaimage_get_developer_tag(handle(), i, &t) != TGAIMAGE_OK) continue;
        py::dict tag;
        tag["tag"] = t.tag;
        tag["offset"] = t.offset;
        tag["size"] = t.size;
        tag["in_file"] = t.in_file != 0;
        tags.append(tag);
    }
    return tags;
}

py::object File::postageStamp()
{
    size_t bytes = 0;
    const uint8_t* stamp = tgaimage_get_postage_stamp(handle(), &bytes);
    if (stamp == nullptr) return py::none();
    return py::bytes(reinterpret_cast<const char*>(stamp), bytes);
}

py::object File::colorCorrection()
{
    const uint8_t* table = tgaimage_get_color_correction(handle());
    if (table == nullptr) return py::none();
    return py::bytes(reinterpret_cast<const char*>(table), 2048);
}

py::array_t<uint8_t> paletteArray(const uint8_t (*palette)[4])
{
    py::array_t<uint8_t> out({py::ssize_t(256), py::ssize_t(4)});
    std::memcpy(out.mutable_data(), palette, 256 * 4);
    return out;
}

py::object File::read(const tgaimage_read_options& given, bool wantPalette)
{
    Busy busy(busy_);
    tgaimage_file* file = decodable();
    tgaimage_read_options options = given;
    std::array<uint8_t[4], 256> palette{};
    options.palette = palette.data();
    tgaimage_row_format format;
    tgaimage_error error = clearError();
    check(tgaimage_get_row_format(file, &options, &format, &error), error);
    const tgaimage_facts& f = *tgaimage_get_facts(file);
    const uint64_t wanted = uint64_t(format.rows) * format.width;
    if (wanted > pixelsTheBytesCanHold(f)) {
        // The file cannot hold these rows: decode them without keeping them,
        // for the library's words on why.
        tgaimage_status status;
        {
            py::gil_scoped_release release;
            status = tgaimage_read_rows(
                file, &options, [](void*, const uint8_t*, uint32_t) { return 0; }, nullptr, &error);
        }
        check(status, error);
    }
    py::array_t<uint8_t> pixels(
        {py::ssize_t(format.rows), py::ssize_t(format.width), py::ssize_t(format.channels)});
    uint8_t* data = pixels.mutable_data();
    tgaimage_status status;
    // Rows stored in the other order than the one asked for would go through
    // the library's spool (run-length) or its strips read back to front
    // (uncompressed), a scratch file or 4 MiB buffers: read as stored and put
    // in place instead, since the whole array is here anyway. Memory is then
    // the array and a few rows.
    const bool storedTopFirst =
        f.origin == TGAIMAGE_ORIGIN_TOP_LEFT || f.origin == TGAIMAGE_ORIGIN_TOP_RIGHT;
    const bool againstTheFile = options.order != TGAIMAGE_ORDER_FILE &&
                                storedTopFirst != (options.order == TGAIMAGE_ORDER_TOP_FIRST);
    if (againstTheFile) {
        struct Place {
            uint8_t* data;
            size_t rowBytes;
            uint32_t first, last;
            bool bottomFirst;
        } place{data, format.row_bytes, options.first_row,
                options.first_row + std::max<uint32_t>(format.rows, 1) - 1,
                options.order == TGAIMAGE_ORDER_BOTTOM_FIRST};
        options.order = TGAIMAGE_ORDER_FILE;
        py::gil_scoped_release release;
        status = tgaimage_read_rows(
            file, &options,
            [](void* user, const uint8_t* row, uint32_t y) {
                const auto* p = static_cast<const Place*>(user);
                if (y < p->first || y > p->last) return 1;
                const size_t k = p->bottomFirst ? p->last - y : y - p->first;
                if (p->rowBytes > 0) std::memcpy(p->data + k * p->rowBytes, row, p->rowBytes);
                return 0;
            },
            &place, &error);
    } else {
        py::gil_scoped_release release;
        status = tgaimage_read_into(file, &options, data, format.row_bytes, &error);
    }
    check(status, error);
    if (!wantPalette) return std::move(pixels);
    return py::make_tuple(pixels, paletteArray(palette.data()));
}

// Rows handed to a Python function a strip at a time, from the library's
// pushing read (no thread, no queue between): take(y of the strip's first
// row, a (rows, row bytes) array over the strip's buffer, valid during the
// call only, the palette of an indexed read with the first strip, else
// None). An array rather than a memoryview: Pillow's decoders take only
// buffers that need no release. The rows before a damage come, then the
// error.
void File::readStrips(const tgaimage_read_options& given, uint32_t stripRows,
                      const py::function& take)
{
    Busy busy(busy_);
    tgaimage_file* file = decodable();
    tgaimage_read_options options = given;
    std::array<uint8_t[4], 256> palette{};
    options.palette = palette.data();
    tgaimage_row_format format;
    tgaimage_error error = clearError();
    check(tgaimage_get_row_format(file, &options, &format, &error), error);
    struct Strips {
        std::vector<uint8_t> buffer;
        size_t rowBytes = 0;
        uint32_t capacity = 1, count = 0, firstY = 0;
        const py::function* take = nullptr;
        uint8_t (*palette)[4] = nullptr;
        bool paletteGiven = false;
        std::unique_ptr<py::error_already_set> failure;

        bool flush()
        {
            if (count == 0 || failure) return !failure;
            py::gil_scoped_acquire acquire;
            try {
                py::object entries = py::none();
                if (palette != nullptr && !paletteGiven) {
                    entries = paletteArray(palette);
                    paletteGiven = true;
                }
                // Not the owner: the buffer stays ours (a base that frees nothing).
                py::array_t<uint8_t> rows({py::ssize_t(count), py::ssize_t(rowBytes)},
                                          {py::ssize_t(rowBytes), py::ssize_t(1)}, buffer.data(),
                                          py::capsule(buffer.data(), [](void*) {}));
                (*take)(firstY, rows, entries);
            } catch (py::error_already_set& e) {
                failure = std::make_unique<py::error_already_set>(std::move(e));
            }
            count = 0;
            return !failure;
        }
    } strips;
    strips.rowBytes = format.row_bytes;
    strips.capacity =
        std::max<uint32_t>(1, std::min(stripRows, std::max<uint32_t>(1, format.rows)));
    strips.buffer.resize(size_t(strips.capacity) * std::max<size_t>(1, format.row_bytes));
    strips.take = &take;
    if (format.layout == TGAIMAGE_LAYOUT_INDEXED8) strips.palette = palette.data();
    tgaimage_status status;
    {
        py::gil_scoped_release release;
        status = tgaimage_read_rows(
            file, &options,
            [](void* user, const uint8_t* row, uint32_t y) {
                auto* s = static_cast<Strips*>(user);
                if (s->count == 0) s->firstY = y;
                if (s->rowBytes > 0)
                    std::memcpy(s->buffer.data() + size_t(s->count) * s->rowBytes, row,
                                s->rowBytes);
                ++s->count;
                if (s->count == s->capacity && !s->flush()) return 1;
                return 0;
            },
            &strips, &error);
        strips.flush();
    }
    if (strips.failure) {
        std::unique_ptr<py::error_already_set> failure = std::move(strips.failure);
        throw std::move(*failure);
    }
    check(status, error);
}

void File::checkWhole()
{
    Busy busy(busy_);
    tgaimage_file* file = decodable();
    tgaimage_error error = clearError();
    tgaimage_status status;
    {
        py::gil_scoped_release release;
        status = tgaimage_check(file, &error);
    }
    check(status, error);
}

py::dict resultDict(const tgaimage_write_result& r)
{
    py::dict d;
    d["depth"] = r.depth;
    d["run_length"] = r.run_length != 0;
    d["alpha_dropped"] = r.alpha_dropped != 0;
    d["alpha_to_one_bit"] = r.alpha_to_one_bit != 0;
    d["not_kept"] = text(r.not_kept);
    return d;
}

// A text field of size bytes keeps size - 2 of them: the format's field ends
// in a zero byte, and so does the C record's.
void copyField(char* field, size_t size, const py::handle& value)
{
    const std::string bytes = value.cast<std::string>();
    if (bytes.size() > size - 2)
        throw py::value_error("a TGA 2.0 text field holds at most " + std::to_string(size - 2) +
                              " bytes");
    std::memset(field, 0, size);
    std::memcpy(field, bytes.data(), bytes.size());
}

// The extension area from a dict of the C names (tgafilter._fields makes it).
tgaimage_extension extensionFromDict(const py::dict& d)
{
    tgaimage_extension e;
    std::memset(&e, 0, sizeof e);
    e.version_letter = ' ';
    for (auto item : d) {
        const std::string key = item.first.cast<std::string>();
        const py::handle value = item.second;
        if (key == "author")
            copyField(e.author, sizeof e.author, value);
        else if (key == "comments") {
            const py::list lines = value.cast<py::list>();
            if (lines.size() > 4) throw py::value_error("a TGA 2.0 file holds 4 comment lines");
            for (size_t i = 0; i < lines.size(); ++i)
                copyField(e.comments[i], sizeof e.comments[i], lines[i]);
        } else if (key == "job")
            copyField(e.job, sizeof e.job, value);
        else if (key == "software")
            copyField(e.software, sizeof e.software, value);
        else if (key == "month")
            e.month = value.cast<uint16_t>();
        else if (key == "day")
            e.day = value.cast<uint16_t>();
        else if (key == "year")
            e.year = value.cast<uint16_t>();
        else if (key == "hour")
            e.hour = value.cast<uint16_t>();
        else if (key == "minute")
            e.minute = value.cast<uint16_t>();
        else if (key == "second")
            e.second = value.cast<uint16_t>();
        else if (key == "job_hours")
            e.job_hours = value.cast<uint16_t>();
        else if (key == "job_minutes")
            e.job_minutes = value.cast<uint16_t>();
        else if (key == "job_seconds")
            e.job_seconds = value.cast<uint16_t>();
        else if (key == "software_version")
            e.software_version = value.cast<uint16_t>();
        else if (key == "version_letter")
            e.version_letter = value.cast<uint8_t>();
        else if (key == "key_color")
            e.key_color = value.cast<uint32_t>();
        else if (key == "aspect_numerator")
            e.aspect_numerator = value.cast<uint16_t>();
        else if (key == "aspect_denominator")
            e.aspect_denominator = value.cast<uint16_t>();
        else if (key == "gamma_numerator")
            e.gamma_numerator = value.cast<uint16_t>();
        else if (key == "gamma_denominator")
            e.gamma_denominator = value.cast<uint16_t>();
        else
            throw py::value_error("no TGA 2.0 field is called " + key);
    }
    return e;
}

py::dict File::convertTo(const std::string& path, const py::dict& settings)
{
    Busy busy(busy_);
    tgaimage_file* file = decodable();
    tgaimage_convert_options options;
    tgaimage_convert_options_init(&options);
    options.depth = settings["depth"].cast<int>();
    options.run_length = settings["run_length"].cast<int>();
    options.alpha = tgaimage_alpha(settings["alpha"].cast<int>());
    const std::string software = settings["software"].cast<std::string>();
    options.software = software.c_str();
    options.software_version = settings["software_version"].cast<uint16_t>();
    std::string spool;
    if (!settings["spool_folder"].is_none()) {
        spool = settings["spool_folder"].cast<std::string>();
        options.spool_folder = spool.c_str();
    }
    tgaimage_write_result result;
    std::memset(&result, 0, sizeof result);
    tgaimage_error error = clearError();
    tgaimage_status status;
    {
        py::gil_scoped_release release;
        status = tgaimage_convert_to_path(file, path.c_str(), &options, &result, &error);
    }
    check(status, error);
    return resultDict(result);
}

// Strips of rows through the library's pulling reader, which decodes on a
// thread of its own a few rows ahead.
class RowReader {
public:
    RowReader(py::object owner, File& file, const tgaimage_read_options& given)
        : owner_(std::move(owner)), busy_(file.busy())
    {
        tgaimage_read_options options = given;
        options.palette = palette_.data();
        tgaimage_error error = clearError();
        tgaimage_file* handle = file.decodable();
        check(tgaimage_get_row_format(handle, &options, &format_, &error), error);
        tgaimage_status status;
        {
            py::gil_scoped_release release;
            status = tgaimage_row_reader_open(handle, &options, &reader_, &error);
        }
        check(status, error);
    }
    ~RowReader() { release(); }  // no call can be running: it would hold a reference
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Refused while another thread takes a strip, which uses the reader.
    void close()
    {
        if (inUse_.load()) throw py::value_error("the row iterator is in use by another thread");
        release();
    }

    void release()
    {
        // Taken from the object while the GIL is held, so that no thread
        // finds it half closed; closed without the GIL (its thread joins).
        // Only the thread that took it gives the file back.
        tgaimage_row_reader* reader = std::exchange(reader_, nullptr);
        if (reader == nullptr) return;
        {
            py::gil_scoped_release release;
            tgaimage_row_reader_close(reader);
        }
        busy_.reset();
        owner_ = py::object();
    }

    // The next strip of at most count rows as (y of its first row, array);
    // None after the last. An error comes after the rows before it.
    py::object next(uint32_t count)
    {
        if (pending_) {
            const tgaimage_error error = *pending_;
            pending_.reset();
            finished_ = true;
            release();
            raiseTgaError(error);
        }
        if (finished_ || reader_ == nullptr) return py::none();
        if (inUse_.exchange(true))
            throw py::value_error("the row iterator is in use by another thread");
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
        } leaving{inUse_};
        count =
            std::max<uint32_t>(1, std::min(count, format_.rows - std::min(format_.rows, given_)));
        py::array_t<uint8_t> strip(
            {py::ssize_t(count), py::ssize_t(format_.width), py::ssize_t(format_.channels)});
        uint8_t* data = strip.mutable_data();
        uint32_t got = 0, firstY = 0;
        tgaimage_status status = TGAIMAGE_OK;
        tgaimage_error error = clearError();
        bool ended = false;
        {
            py::gil_scoped_release unlocked;
            for (; got < count; ++got) {
                uint32_t y = 0;
                int hasRow = 0;
                status = tgaimage_row_reader_next(reader_, data + size_t(got) * format_.row_bytes,
                                                  &y, &hasRow, &error);
                if (!hasRow) {
                    ended = true;
                    break;
                }
                if (got == 0) firstY = y;
            }
        }
        given_ += got;
        if (ended) {
            if (status != TGAIMAGE_OK)
                pending_ = error;
            else
                finished_ = true;
        }
        if (got == 0) {
            if (pending_) return next(count);
            release();
            return py::none();
        }
        py::object rows = std::move(strip);
        if (got < count) rows = rows[py::slice(0, got, 1)];
        return py::make_tuple(firstY, rows);
    }

    py::dict format() const
    {
        py::dict d;
        d["width"] = format_.width;
        d["rows"] = format_.rows;
        d["channels"] = format_.channels;
        d["row_bytes"] = format_.row_bytes;
        d["layout"] = int(format_.layout);
        d["alpha"] = format_.alpha != 0;
        return d;
    }

    py::array_t<uint8_t> palette() const { return paletteArray(palette_.data()); }

private:
    py::object owner_;  // the File's Python object, kept alive
    std::optional<Busy> busy_;
    tgaimage_row_reader* reader_ = nullptr;
    tgaimage_row_format format_{};
    std::array<uint8_t[4], 256> palette_{};
    std::optional<tgaimage_error> pending_;
    uint32_t given_ = 0;
    bool finished_ = false;
    std::atomic<bool> inUse_{false};
};

// Output bytes handed to a Python callable in pieces of about a megabyte.
// The library calls write() on its save thread: bytes are gathered without
// the GIL and handed over with it.
struct CallableSink {
    py::object write;
    std::vector<uint8_t> pending;
    std::unique_ptr<py::error_already_set> failure;

    bool flush()
    {
        if (pending.empty() || failure) return !failure;
        py::gil_scoped_acquire acquire;
        try {
            write(py::memoryview::from_memory(pending.data(), py::ssize_t(pending.size())));
        } catch (py::error_already_set& e) {
            failure = std::make_unique<py::error_already_set>(std::move(e));
        }
        pending.clear();
        return !failure;
    }

    static int take(void* user, const void* bytes, size_t count)
    {
        auto* sink = static_cast<CallableSink*>(user);
        if (sink->failure) return 1;
        const auto* b = static_cast<const uint8_t*>(bytes);
        sink->pending.insert(sink->pending.end(), b, b + count);
        if (sink->pending.size() >= (1u << 20) && !sink->flush()) return 1;
        return 0;
    }
};

tgaimage_layout layoutOf(int value)
{
    if (value < TGAIMAGE_LAYOUT_NATURAL || value > TGAIMAGE_LAYOUT_STORED)
        throw py::value_error("unknown layout");
    return tgaimage_layout(value);
}

// Writes pixels ((h, w, c) uint8, C-contiguous) to a path (bytes) or to a
// callable that takes the bytes, bottom row first so that nothing is spooled.
py::dict writePixels(const py::object& target,
                     const py::array_t<uint8_t, py::array::c_style>& pixels,
                     const py::dict& settings)
{
    if (pixels.ndim() != 3) throw py::value_error("pixels are an (h, w, c) array");
    tgaimage_write_options options;
    tgaimage_write_options_init(&options);
    const auto height = pixels.shape(0), width = pixels.shape(1), channels = pixels.shape(2);
    if (height > 65535 || width > 65535)
        throw py::value_error("a TGA holds at most 65535 x 65535 pixels");
    options.width = uint32_t(width);
    options.height = uint32_t(height);
    options.layout = layoutOf(settings["layout"].cast<int>());
    // The rows are read as the layout's bytes per pixel: the array must have them.
    const py::ssize_t expected =
        options.layout == TGAIMAGE_LAYOUT_RGBA8                                                 ? 4
        : options.layout == TGAIMAGE_LAYOUT_RGB8                                                ? 3
        : options.layout == TGAIMAGE_LAYOUT_GRAY_ALPHA8                                         ? 2
        : options.layout == TGAIMAGE_LAYOUT_GRAY8 || options.layout == TGAIMAGE_LAYOUT_INDEXED8 ? 1
                                                                                                : 0;
    if (channels != expected)
        throw py::value_error("the pixels' channels do not fit the layout written");
    std::vector<uint8_t> palette;
    if (!settings["palette"].is_none()) {
        const auto entries = settings["palette"].cast<py::array_t<uint8_t, py::array::c_style>>();
        if (entries.ndim() != 2 || entries.shape(1) != 4 || entries.shape(0) < 1 ||
            entries.shape(0) > 256)
            throw py::value_error("a palette is 1 to 256 entries of R, G, B, A");
        palette.assign(entries.data(), entries.data() + entries.size());
        options.palette = reinterpret_cast<const uint8_t(*)[4]>(palette.data());
        options.palette_entries = uint32_t(entries.shape(0));
    }
    options.depth = settings["depth"].cast<int>();
    options.run_length = settings["run_length"].cast<bool>() ? 1 : 0;
    options.alpha = tgaimage_alpha(settings["alpha"].cast<int>());
    options.order = TGAIMAGE_ORDER_BOTTOM_FIRST;
    tgaimage_extension extension;
    if (!settings["extension"].is_none()) {
        extension = extensionFromDict(settings["extension"].cast<py::dict>());
        options.extension = &extension;
    }
    std::string imageId;
    if (!settings["image_id"].is_none()) {
        imageId = settings["image_id"].cast<std::string>();
        options.image_id = reinterpret_cast<const uint8_t*>(imageId.data());
        options.image_id_bytes = uint32_t(std::min<size_t>(imageId.size(), 1u << 16));
    }
    const std::string software = settings["software"].cast<std::string>();
    options.software = software.c_str();
    options.software_version = settings["software_version"].cast<uint16_t>();
    std::string spool;
    if (!settings["spool_folder"].is_none()) {
        spool = settings["spool_folder"].cast<std::string>();
        options.spool_folder = spool.c_str();
    }

    tgaimage_writer* writer = nullptr;
    tgaimage_error error = clearError();
    CallableSink sink;
    std::string path;
    tgaimage_status status;
    if (py::isinstance<py::bytes>(target)) {
        path = target.cast<std::string>();
        py::gil_scoped_release release;
        status = tgaimage_writer_open_path(path.c_str(), &options, &writer, &error);
    } else {
        sink.write = target;
        py::gil_scoped_release release;
        status =
            tgaimage_writer_open_function(&CallableSink::take, &sink, &options, &writer, &error);
    }
    check(status, error);
    tgaimage_write_result result;
    std::memset(&result, 0, sizeof result);
    const uint8_t* rows = pixels.data();
    const size_t rowBytes = size_t(width) * size_t(channels);
    {
        py::gil_scoped_release release;
        for (py::ssize_t y = height; y-- > 0 && status == TGAIMAGE_OK;)
            status =
                tgaimage_writer_put_rows(writer, rows + size_t(y) * rowBytes, 1, rowBytes, &error);
        if (status == TGAIMAGE_OK) status = tgaimage_writer_finish(writer, &result, &error);
        tgaimage_writer_close(writer);
        if (status == TGAIMAGE_OK && !sink.flush()) status = TGAIMAGE_ERR_WRITE;
    }
    if (sink.failure) {
        std::unique_ptr<py::error_already_set> failure = std::move(sink.failure);
        throw std::move(*failure);
    }
    check(status, error);
    return resultDict(result);
}

tgaimage_read_options readOptions(int layout, int alpha, int order, uint32_t first, uint32_t count,
                                  const py::object& spoolFolder, std::string& spool)
{
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = layoutOf(layout);
    if (alpha < TGAIMAGE_ALPHA_AUTO || alpha > TGAIMAGE_ALPHA_DROP)
        throw py::value_error("unknown alpha rule");
    options.alpha = tgaimage_alpha(alpha);
    if (order < TGAIMAGE_ORDER_TOP_FIRST || order > TGAIMAGE_ORDER_FILE)
        throw py::value_error("unknown row order");
    options.order = tgaimage_order(order);
    options.first_row = first;
    options.row_count = count;
    if (!spoolFolder.is_none()) {
        spool = spoolFolder.cast<std::string>();
        options.spool_folder = spool.c_str();
    }
    return options;
}

}  // namespace

PYBIND11_MODULE(_tgafilter, m)
{
    m.doc() = "libtgaimage for Python; use the tgafilter package, not this module";
    m.def("version", [] { return std::string(tgaimage_version()); });
    m.def("status_text",
          [](int status) { return text(tgaimage_status_text(tgaimage_status(status))); });

    py::class_<File>(m, "File")
        .def_static("open_fd", &File::fromDescriptor, py::arg("fd"), py::arg("owned"),
                    py::arg("limits"))
        .def_static("open_memory", &File::fromMemory, py::arg("buffer"), py::arg("limits"))
        .def("close", &File::close)
        .def_property_readonly("closed", &File::closed)
        .def("facts", &File::factsDict)
        .def("developer_tags", &File::developerTags)
        .def("postage_stamp", &File::postageStamp)
        .def("color_correction", &File::colorCorrection)
        .def("row_format",
             [](File& file, int layout, int alpha, int order, uint32_t first, uint32_t count) {
                 std::string spool;
                 tgaimage_read_options options =
                     readOptions(layout, alpha, order, first, count, py::none(), spool);
                 tgaimage_row_format format;
                 tgaimage_error error = clearError();
                 check(tgaimage_get_row_format(file.decodable(), &options, &format, &error), error);
                 py::dict d;
                 d["width"] = format.width;
                 d["rows"] = format.rows;
                 d["channels"] = format.channels;
                 d["row_bytes"] = format.row_bytes;
                 d["layout"] = int(format.layout);
                 d["alpha"] = format.alpha != 0;
                 return d;
             })
        .def(
            "read",
            [](File& file, int layout, int alpha, int order, uint32_t first, uint32_t count,
               const py::object& spoolFolder) {
                std::string spool;
                const tgaimage_read_options options =
                    readOptions(layout, alpha, order, first, count, spoolFolder, spool);
                return file.read(options, options.layout == TGAIMAGE_LAYOUT_INDEXED8);
            },
            py::arg("layout"), py::arg("alpha"), py::arg("order"), py::arg("first"),
            py::arg("count"), py::arg("spool_folder"))
        .def(
            "read_strips",
            [](File& file, int layout, int alpha, int order, uint32_t first, uint32_t count,
               uint32_t stripRows, const py::function& take, const py::object& spoolFolder) {
                std::string spool;
                const tgaimage_read_options options =
                    readOptions(layout, alpha, order, first, count, spoolFolder, spool);
                file.readStrips(options, stripRows, take);
            },
            py::arg("layout"), py::arg("alpha"), py::arg("order"), py::arg("first"),
            py::arg("count"), py::arg("strip_rows"), py::arg("take"), py::arg("spool_folder"))
        .def("check", &File::checkWhole)
        .def(
            "convert_to",
            [](File& file, const py::bytes& path, const py::dict& settings) {
                return file.convertTo(path.cast<std::string>(), settings);
            },
            py::arg("path"), py::arg("settings"));

    py::class_<RowReader>(m, "RowReader")
        .def(py::init([](py::object owner, int layout, int alpha, int order, uint32_t first,
                         uint32_t count, const py::object& spoolFolder) {
                 File& file = owner.cast<File&>();
                 std::string spool;
                 const tgaimage_read_options options =
                     readOptions(layout, alpha, order, first, count, spoolFolder, spool);
                 return std::make_unique<RowReader>(owner, file, options);
             }),
             py::arg("file"), py::arg("layout"), py::arg("alpha"), py::arg("order"),
             py::arg("first"), py::arg("count"), py::arg("spool_folder"))
        .def("next", &RowReader::next, py::arg("count"))
        .def("close", &RowReader::close)
        .def("format", &RowReader::format)
        .def("palette", &RowReader::palette);

    m.def("write", &writePixels, py::arg("target"), py::arg("pixels"), py::arg("settings"));
}
