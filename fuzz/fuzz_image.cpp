// libFuzzer target: libtgaimage's C API on arbitrary bytes. The first six
// bytes choose a row range and how it is read, and a convert; the rest is
// the file, opened from memory (pictures of more than 2^16 pixels are
// refused by the open limits, which keeps each input quick). Each input is
// opened, its facts judged, its rows read in every layout top first and in
// every order, the range read, the file checked, and converted to a TGA in
// memory that is opened and read again. Any broken rule aborts.
//
// The rules:
//   - the facts agree with themselves: rows_in_file <= height, a decodable
//     file has a whole header and a known kind, one that is not says why,
//     alpha only on a decodable file (or one refused by the limits only),
//     every text field terminated, the developer tags and the postage
//     stamp as the counts say;
//   - a read that returns OK handed over exactly the rows asked for, each
//     with its place, in the order asked; one that fails handed over
//     rows_delivered rows, says why in words, and fails the same way in
//     every layout and order; a range of a file that reads whole reads too;
//   - every stored row is the file's bytes (an independent reading of the
//     pixel data), and a read in file order that fails stops at the first
//     row that does not decode whole;
//   - the layouts agree: RGB8 is RGBA8 without alpha, GRAY_ALPHA8 carries
//     RGBA8's alpha and its luma (the level of gray pixels), GRAY8 its
//     gray, NATURAL the layout it names, indexed rows their palette's
//     colors; rows of a range are the whole read's;
//   - check() says what a whole read in file order says;
//   - a convert succeeds only for a file that loads, and gives a TGA of the
//     same size that opens, checks and reads as the input within what the
//     output's depth holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ReferenceTga.h"
#include "tgaimage.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void broken(const std::string& rule)
{
    std::fprintf(stderr, "image invariant broken: %s\n", rule.c_str());
    std::abort();
}

void require(bool holds, const char* rule)
{
    if (!holds) broken(rule);
}

template <size_t N>
bool terminated(const char (&field)[N])
{
    return std::memchr(field, 0, N) != nullptr;
}

struct Read {
    tgaimage_status status = TGAIMAGE_OK;
    tgaimage_error error{};
    tgaimage_row_format format{};
    bool formatFailed = false;
    std::vector<Bytes> rows;
    std::vector<uint32_t> ys;
    uint8_t palette[256][4] = {};
};

Read readRows(tgaimage_file* file, const tgaimage_read_options& options)
{
    Read r;
    tgaimage_read_options o = options;
    o.palette = r.palette;
    r.formatFailed = tgaimage_get_row_format(file, &o, &r.format, &r.error) != TGAIMAGE_OK;
    const tgaimage_status formatStatus = r.error.status;
    r.status = tgaimage_read_rows(
        file, &o,
        [](void* user, const uint8_t* row, uint32_t y) {
            Read& read = *static_cast<Read*>(user);
            read.rows.emplace_back(row, row + read.format.row_bytes);
            read.ys.push_back(y);
            return 0;
        },
        &r, &r.error);
    require(r.status == r.error.status, "a read's status is its error's");
    require(r.error.rows_delivered == r.rows.size(), "rows_delivered counts the rows handed over");
    if (r.formatFailed) {
        require(r.status == formatStatus && r.rows.empty(),
                "a read whose format fails fails the same way before any row");
        return r;
    }
    if (r.status == TGAIMAGE_OK) {
        require(r.rows.size() == r.format.rows, "a read that succeeds gives every row asked for");
        require(r.error.message[0] == 0, "a success says nothing");
    } else {
        require(terminated(r.error.message) && r.error.message[0] != 0,
                "a failure says why in words");
    }
    return r;
}

tgaimage_read_options options(tgaimage_layout layout, tgaimage_order order, tgaimage_alpha alpha)
{
    tgaimage_read_options o;
    tgaimage_read_options_init(&o);
    o.layout = layout;
    o.order = order;
    o.alpha = alpha;
    return o;
}

// The y of each row a read of count rows from first gives in an order: all
// of them, or of a damaged file the whole rows, at the start of the order or
// (read against the file's order, after the gap of the missing) at its end.
void requirePlaces(const Read& r, uint32_t first, tgaimage_order order, const tgaimage_facts& f)
{
    const bool topFile = (f.descriptor & 0x20) != 0;
    const bool bottomFirst =
        order == TGAIMAGE_ORDER_BOTTOM_FIRST || (order == TGAIMAGE_ORDER_FILE && !topFile);
    const uint32_t count = r.format.rows;
    require(r.ys.size() <= count, "no more rows than asked for");
    const auto place = [&](uint32_t k) { return bottomFirst ? first + count - 1 - k : first + k; };
    uint32_t skipped = 0;
    if (r.status != TGAIMAGE_OK && !r.ys.empty() && r.ys[0] != place(0))
        skipped = count - uint32_t(r.ys.size());
    for (size_t k = 0; k < r.ys.size(); ++k)
        require(r.ys[k] == place(skipped + uint32_t(k)),
                "rows come in the order asked, each with its place");
}

bool grayPixels(const tgaimage_facts& f)
{
    return f.kind == TGAIMAGE_KIND_GRAY ||
           (f.kind == TGAIMAGE_KIND_TRUE_COLOR && f.pixel_depth == 8);
}

void judgeFacts(tgaimage_file* file, const tgaimage_facts& f, size_t size)
{
    require(f.file_size == size, "file_size is the input's");
    require(f.header_complete == (size >= 18),
            "the header is whole exactly when 18 bytes are there");
    require(f.rows_in_file <= f.height, "rows_in_file <= height");
    require(f.image_id_bytes <= f.id_length, "the image ID holds at most id_length bytes");
    require(f.image_id_complete == (f.image_id_bytes == f.id_length), "image_id_complete");
    require(f.tga_version == 1 || f.tga_version == 2, "tga_version is 1 or 2");
    require(terminated(f.problem) && terminated(f.footer_problem) &&
                terminated(f.filter_info_problem) && terminated(f.filter_compression) &&
                terminated(f.extension.author) && terminated(f.extension.job) &&
                terminated(f.extension.software),
            "text fields are terminated");
    if (f.decodable == TGAIMAGE_OK) {
        require(f.header_complete && f.kind != TGAIMAGE_KIND_UNKNOWN && f.problem[0] == 0,
                "a decodable file has a whole header of a known kind");
    } else {
        require(f.problem[0] != 0, "a file that is not decodable says why");
        // A file beyond the limits is described all the same.
        require(!f.alpha || f.decodable == TGAIMAGE_ERR_LIMIT, "alpha only on a decodable file");
    }
    tgaimage_developer_tag tag;
    if (f.developer_tag_count > 0)
        require(tgaimage_get_developer_tag(file, f.developer_tag_count - 1, &tag) == TGAIMAGE_OK,
                "every developer tag counted is there");
    require(tgaimage_get_developer_tag(file, f.developer_tag_count, &tag) == TGAIMAGE_ERR_ARGUMENT,
            "no developer tag past the count");
    size_t stampBytes = 0;
    if (tgaimage_get_postage_stamp(file, &stampBytes) != nullptr)
        require(stampBytes == size_t(f.stamp_width) * f.stamp_height * ((f.pixel_depth + 7u) / 8u),
                "the postage stamp holds its pixels");
}

// Every layout against RGBA8, all read top first over the whole picture.
void judgeLayouts(tgaimage_file* file, const tgaimage_facts& f, tgaimage_alpha alpha,
                  const Read& rgba)
{
    const tgaimage_layout layouts[] = {TGAIMAGE_LAYOUT_RGB8, TGAIMAGE_LAYOUT_GRAY8,
                                       TGAIMAGE_LAYOUT_GRAY_ALPHA8, TGAIMAGE_LAYOUT_INDEXED8,
                                       TGAIMAGE_LAYOUT_NATURAL};
    std::vector<Read> reads;
    for (const tgaimage_layout layout : layouts)
        reads.push_back(readRows(file, options(layout, TGAIMAGE_ORDER_TOP_FIRST, alpha)));
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read& r = reads[i];
        if (r.formatFailed) {
            require(layouts[i] == TGAIMAGE_LAYOUT_INDEXED8 && r.status == TGAIMAGE_ERR_UNSUPPORTED,
                    "only indexed rows are refused for a file that reads");
            continue;
        }
        require(r.status == rgba.status, "every layout fails or succeeds alike");
        require(r.rows.size() == rgba.rows.size(), "every layout gives as many rows");
    }
    const uint32_t width = f.width;
    for (size_t k = 0; k < rgba.rows.size(); ++k) {
        const uint8_t* c = rgba.rows[k].data();
        const Read& rgb = reads[0];
        const Read& gray = reads[1];
        const Read& grayAlpha = reads[2];
        const Read& indexed = reads[3];
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = c + 4 * x;
            require(std::memcmp(&rgb.rows[k][3 * x], p, 3) == 0, "RGB8 is RGBA8 without alpha");
            const uint8_t luma =
                grayPixels(f) ? p[0]
                              : uint8_t((p[0] * 299u + p[1] * 587u + p[2] * 114u + 500u) / 1000u);
            require(grayAlpha.rows[k][2 * x] == luma, "GRAY_ALPHA8 holds RGBA8's luma");
            require(grayAlpha.rows[k][2 * x + 1] == p[3], "GRAY_ALPHA8 holds RGBA8's alpha");
            require(gray.rows[k][x] == luma, "GRAY8 holds RGBA8's luma");
            if (!indexed.formatFailed)
                require(std::memcmp(indexed.palette[indexed.rows[k][x]], p, 4) == 0,
                        "indexed rows are their palette's colors");
        }
    }
    const Read& natural = reads[4];
    for (size_t i = 0; i < 3; ++i)
        if (natural.format.layout == layouts[i])
            require(natural.rows == reads[i].rows, "NATURAL gives the layout it names");
    if (natural.format.layout == TGAIMAGE_LAYOUT_RGBA8)
        require(natural.rows == rgba.rows, "NATURAL gives the layout it names");
}

// Rows of no bytes, which the reading below knows nothing of: when they are
// whole is the filter's own rule (its checks in tests/support judge it).
bool rowsOfNoBytes(const tgaimage_facts& f)
{
    return f.width == 0 || f.pixel_depth == 0;
}

// Stored rows against an independent reading of the pixel data.
void judgeStored(const Read& stored, const tgaimage_facts& f, const tgatest::ReferenceImage& ref)
{
    const bool topFile = (f.descriptor & 0x20) != 0;
    if (rowsOfNoBytes(f)) return;
    for (size_t k = 0; k < stored.rows.size(); ++k) {
        const uint32_t fileRow = topFile ? stored.ys[k] : f.height - 1 - stored.ys[k];
        require(fileRow < ref.rows.size() && stored.rows[k] == ref.rows[fileRow],
                "every stored row is the file's bytes");
    }
}

// The convert's output against the input read under the same alpha rule.
void judgeConvert(const Bytes& out, const tgaimage_facts& in, const Read& inRgba, int depth)
{
    tgaimage_file* file = nullptr;
    require(tgaimage_open_memory(out.data(), out.size(), nullptr, &file, nullptr) == TGAIMAGE_OK,
            "a convert's output opens");
    const tgaimage_facts& f = *tgaimage_get_facts(file);
    require(f.decodable == TGAIMAGE_OK && f.width == in.width && f.height == in.height,
            "a convert's output is a TGA of the same size");
    require(depth == 0 || f.pixel_depth == depth, "a convert's output has the depth asked for");
    tgaimage_error error;
    require(tgaimage_check(file, &error) == TGAIMAGE_OK, "a convert's output checks");
    const Read rgba = readRows(
        file, options(TGAIMAGE_LAYOUT_RGBA8, TGAIMAGE_ORDER_TOP_FIRST, TGAIMAGE_ALPHA_AUTO));
    require(rgba.status == TGAIMAGE_OK && rgba.rows.size() == inRgba.rows.size(),
            "a convert's output reads whole");
    const int written = f.pixel_depth;
    for (size_t k = 0; k < rgba.rows.size(); ++k) {
        for (size_t i = 0; i < rgba.rows[k].size(); i += 4) {
            const uint8_t* got = &rgba.rows[k][i];
            const uint8_t* want = &inRgba.rows[k][i];
            const int tolerance = written == 16 ? 4 : 0;
            for (int c = 0; c < 3; ++c)
                require(std::abs(got[c] - want[c]) <= tolerance,
                        "a convert keeps the colors within what its depth holds");
            const uint8_t a = written == 32   ? want[3]
                              : written == 16 ? (want[3] >= 128 ? 255 : 0)
                                              : 255;
            require(got[3] == a, "a convert keeps the alpha its depth holds");
        }
    }
    tgaimage_close(file);
}

Bytes convertToMemory(tgaimage_file* file, const tgaimage_convert_options& o,
                      tgaimage_status& status)
{
    Bytes out;
    const int fd = memfd_create("fuzz-image", 0);
    if (fd < 0) broken("no memfd for the convert");
    tgaimage_error error;
    status = tgaimage_convert_to_fd(file, fd, &o, nullptr, &error);
    require(status == error.status, "a convert's status is its error's");
    require(status == TGAIMAGE_OK || error.message[0] != 0, "a failed convert says why in words");
    if (status == TGAIMAGE_OK) {
        const off_t end = lseek(fd, 0, SEEK_END);
        out.resize(size_t(end));
        if (end > 0 && pread(fd, out.data(), out.size(), 0) != end) broken("memfd read back");
    }
    close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kParameters = 6;
    uint8_t p[kParameters] = {};
    std::memcpy(p, data, size < kParameters ? size : kParameters);
    const Bytes bytes(data + (size < kParameters ? size : kParameters), data + size);
    // p[0]: the range's order (bits 0-1), alpha rule (2-3), layout (4-6);
    // p[1]: the convert's depth (bits 0-2: 0 same, 8, 16, 24, 32), run-length
    // (3-4: as the input, raw, run-length), alpha rule (5-6);
    // p[2..5]: the range's first row and count, little-endian.
    const tgaimage_order rangeOrder = tgaimage_order(p[0] % 3);
    const tgaimage_alpha alpha = tgaimage_alpha((p[0] >> 2) % 3);
    const tgaimage_layout rangeLayout = tgaimage_layout((p[0] >> 4) % 7);
    static const int kDepths[] = {0, 8, 16, 24, 32};
    tgaimage_convert_options convert;
    tgaimage_convert_options_init(&convert);
    convert.depth = kDepths[(p[1] & 7) % 5];
    convert.run_length = int((p[1] >> 3) % 3) - 1;
    convert.alpha = tgaimage_alpha((p[1] >> 5) % 3);

    tgaimage_open_options limits;
    tgaimage_open_options_init(&limits);
    limits.max_pixels = uint64_t(1) << 16;
    tgaimage_file* file = nullptr;
    tgaimage_error error;
    require(tgaimage_open_memory(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &limits,
                                 &file, &error) == TGAIMAGE_OK,
            "bytes in memory always open");
    const tgaimage_facts& f = *tgaimage_get_facts(file);
    judgeFacts(file, f, bytes.size());

    // The whole picture, top first, in RGBA8 and every other layout.
    const Read rgba =
        readRows(file, options(TGAIMAGE_LAYOUT_RGBA8, TGAIMAGE_ORDER_TOP_FIRST, alpha));
    require(!rgba.formatFailed, "RGBA8 has a format for any file");
    requirePlaces(rgba, 0, TGAIMAGE_ORDER_TOP_FIRST, f);
    if (f.decodable != TGAIMAGE_OK)
        require(rgba.status != TGAIMAGE_OK && rgba.rows.empty(),
                "a file not decodable gives no row");
    if (rgba.status == TGAIMAGE_OK) judgeLayouts(file, f, alpha, rgba);

    // Every order, stored rows checked against the file's bytes.
    const tgatest::ReferenceImage ref = tgatest::referenceDecode(bytes);
    tgaimage_status fileOrder = TGAIMAGE_OK;
    for (const tgaimage_order order :
         {TGAIMAGE_ORDER_TOP_FIRST, TGAIMAGE_ORDER_BOTTOM_FIRST, TGAIMAGE_ORDER_FILE}) {
        const Read stored = readRows(file, options(TGAIMAGE_LAYOUT_STORED, order, alpha));
        require(stored.status == rgba.status, "every order fails or succeeds alike");
        requirePlaces(stored, 0, order, f);
        if (f.decodable == TGAIMAGE_OK) judgeStored(stored, f, ref);
        const bool cut =
            stored.status == TGAIMAGE_ERR_TRUNCATED || stored.status == TGAIMAGE_ERR_DAMAGED;
        if (order == TGAIMAGE_ORDER_FILE && f.decodable == TGAIMAGE_OK && cut && !rowsOfNoBytes(f))
            require(stored.rows.size() == ref.rows.size(),
                    "a read in file order stops at the first row that does not decode whole");
        if (order == TGAIMAGE_ORDER_FILE) fileOrder = stored.status;
        const Read turned = readRows(file, options(TGAIMAGE_LAYOUT_RGBA8, order, alpha));
        require(turned.status == rgba.status, "every order fails or succeeds alike");
        if (turned.status == TGAIMAGE_OK) {
            const bool reversed = turned.ys.size() > 1 && turned.ys[0] > turned.ys[1];
            for (size_t k = 0; k < turned.rows.size(); ++k)
                require(turned.rows[k] == rgba.rows[reversed ? rgba.rows.size() - 1 - k : k],
                        "every order gives the same rows");
        }
    }

    // The range the parameters choose, against the same layout read whole.
    tgaimage_read_options range = options(rangeLayout, rangeOrder, alpha);
    const uint32_t bound = uint32_t(f.height) + 2;
    range.first_row = uint32_t(p[2] | p[3] << 8) % bound;
    range.row_count = uint32_t(p[4] | p[5] << 8) % bound;
    const Read part = readRows(file, range);
    const bool inside =
        range.first_row <= f.height && range.row_count <= f.height - range.first_row;
    if (!inside)
        require(part.status == TGAIMAGE_ERR_ARGUMENT, "a range outside the picture is refused");
    if (inside && !part.formatFailed) {
        requirePlaces(part, range.first_row, rangeOrder, f);
        const Read whole =
            rangeLayout == TGAIMAGE_LAYOUT_RGBA8
                ? rgba
                : readRows(file, options(rangeLayout, TGAIMAGE_ORDER_TOP_FIRST, alpha));
        if (whole.status == TGAIMAGE_OK) {
            require(part.status == TGAIMAGE_OK, "a range of a file that reads whole reads");
            for (size_t k = 0; k < part.rows.size(); ++k)
                require(part.rows[k] == whole.rows[part.ys[k]],
                        "a range's rows are the whole read's");
        }
    }

    // check() says what a whole read in file order says.
    const tgaimage_status checked = tgaimage_check(file, &error);
    require(checked == fileOrder, "check says what a read says");
    if (checked != TGAIMAGE_OK) require(error.message[0] != 0, "a failed check says why in words");

    tgaimage_status converted = TGAIMAGE_OK;
    const Bytes out = convertToMemory(file, convert, converted);
    if (converted == TGAIMAGE_OK) {
        require(checked == TGAIMAGE_OK, "only a file that loads converts");
        const Read source = convert.alpha == alpha
                                ? rgba
                                : readRows(file, options(TGAIMAGE_LAYOUT_RGBA8,
                                                         TGAIMAGE_ORDER_TOP_FIRST, convert.alpha));
        require(source.status == TGAIMAGE_OK, "a file that converts reads");
        judgeConvert(out, f, source, convert.depth);
    }
    tgaimage_close(file);
    return 0;
}
