// A thin C++ face of libtgaimage (tgaimage.h): handles that close
// themselves, and row functions that may be any callable. Nothing here adds
// behaviour; every call is the C function of the same name.
//
//     tgaimage_file* opened = nullptr;
//     tgaimage_error error;
//     if (tgaimage_open_path("a.tga", nullptr, &opened, &error) != TGAIMAGE_OK) ...
//     tgaimage::File file(opened);
//     tgaimage_read_options options;
//     tgaimage_read_options_init(&options);
//     tgaimage::readRows(file.get(), options, [&](const uint8_t* row, uint32_t y) {
//         ...;
//         return true;  // false stops the rows
//     }, &error);
#ifndef TGAIMAGE_HPP
#define TGAIMAGE_HPP

#include <cstdint>
#include <exception>
#include <memory>

#include "tgaimage.h"

namespace tgaimage {

struct CloseFile {
    void operator()(tgaimage_file* file) const { tgaimage_close(file); }
};
struct CloseWriter {
    void operator()(tgaimage_writer* writer) const { tgaimage_writer_close(writer); }
};
struct CloseRowReader {
    void operator()(tgaimage_row_reader* reader) const { tgaimage_row_reader_close(reader); }
};
// Owners of what the open functions give.
using File = std::unique_ptr<tgaimage_file, CloseFile>;
using Writer = std::unique_ptr<tgaimage_writer, CloseWriter>;
using RowReader = std::unique_ptr<tgaimage_row_reader, CloseRowReader>;

// tgaimage_read_rows with any callable bool(const uint8_t* row, uint32_t y);
// false stops the rows. What the callable throws stops the rows and is
// thrown again once the library has returned, so that it never unwinds
// through the library.
template <typename Row>
tgaimage_status readRows(tgaimage_file* file, const tgaimage_read_options& options, Row&& row,
                         tgaimage_error* error)
{
    struct Call {
        Row* row;
        std::exception_ptr thrown;
    } call{&row, nullptr};
    auto thunk = [](void* user, const uint8_t* bytes, uint32_t y) -> int {
        auto* c = static_cast<Call*>(user);
        try {
            return (*c->row)(bytes, y) ? 0 : 1;
        } catch (...) {
            c->thrown = std::current_exception();
            return 1;
        }
    };
    const tgaimage_status status = tgaimage_read_rows(file, &options, thunk, &call, error);
    if (call.thrown) std::rethrow_exception(call.thrown);
    return status;
}

}  // namespace tgaimage

#endif  // TGAIMAGE_HPP
