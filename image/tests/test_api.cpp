// The C API as a host uses it, through tgaimage.h and the shipped library:
// the three ways of opening agree; every layout of every kind of file comes
// out right from every origin corner, compressed or not, in every row order;
// row ranges are slices of the whole picture whichever way a read goes
// (forward, strips read back to front, a spool); a cut file gives the rows
// that decode whole and then the error in words; what the writer writes
// reads back as given, within what the depth holds, and it refuses what an
// output cannot hold; the open limits refuse before any row.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ApiFiles.h"
#include "TgaFiles.h"
#include "TempFolder.h"
#include "tgaimage.h"

namespace {

using namespace apifiles;
namespace fs = std::filesystem;

// A file in memory, opened; closed with the test.
struct Opened {
    // The open is given the member's buffer, not the argument's, so the bytes live until after the
    // destructor's body has closed the handle. The library may therefore keep pointing into them.
    // Every open made through this struct is expected to succeed, even for a cut file, a limited
    // one or one too short for a header: what is wrong with the picture shows in the facts and at
    // the first read.
    explicit Opened(Bytes b, const tgaimage_open_options* options = nullptr) : bytes(std::move(b))
    {
        tgaimage_error error;
        status = tgaimage_open_memory(bytes.data(), bytes.size(), options, &file, &error);
        // A failed open is recorded here but does not stop the test. Callers that need the handle
        // can assert on status.
        EXPECT_EQ(status, TGAIMAGE_OK) << error.message;
    }
    ~Opened() { tgaimage_close(file); }
    // A copy would close the same handle a second time.
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    // The pointer is dereferenced unchecked, so ask for facts only after an open that succeeded.
    const tgaimage_facts& facts() const { return *tgaimage_get_facts(file); }

    Bytes bytes;
    tgaimage_status status = TGAIMAGE_ERR_ARGUMENT;
    tgaimage_file* file = nullptr;
};

// Fixture for the tests that touch the disk: path() and dir_ come from the temporary folder. Tests
// that work in memory alone use plain TEST(Api, ...).
class ApiTest : public TempFolderTest {};

// Turns the two corner bits of a TGA image descriptor into the API's enum: 0x20 (top) becomes 2
// and 0x10 (right) becomes 1. A descriptor of 0x30 gives 3. The low bits, which count alpha bits,
// are ignored, so 0x28 gives 2 just as 0x20 does. The cast relies on the enum being numbered this
// way.
tgaimage_origin originOf(uint8_t descriptor)
{
    return tgaimage_origin(((descriptor & 0x20) ? 2 : 0) | ((descriptor & 0x10) ? 1 : 0));
}

std::string cornerName(uint8_t descriptor)
{
    return tgaimage_origin_name(originOf(descriptor));
}

// Works on its own copy, so the caller's rows keep their order and can be compared again.
std::vector<Bytes> reversed(std::vector<Bytes> rows)
{
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// One layout of one file under one alpha mode: top first as the picture
// says, bottom first and in file order the same rows turned, and indexed
// rows through their palette the picture's colors.
void expectLayout(const Opened& in, const Picture& picture, uint8_t origin, tgaimage_layout layout,
                  tgaimage_alpha mode)
{
    const Kind& kind = picture.kind;
    // Whatever is not AUTO is treated as KEEP, so this helper cannot check a read that drops
    // alpha. AUTO follows what the file declares, KEEP what its pixels can hold.
    const bool alpha = mode == TGAIMAGE_ALPHA_AUTO ? kind.autoAlpha : kind.keepsAlpha;
    const uint32_t width = picture.width, height = picture.height;
    const Rows top = readRows(in.file, readOptions(layout, TGAIMAGE_ORDER_TOP_FIRST, mode));
    // Indexed rows need at most 256 entries known beforehand: a color map has them, and 8-bit gray
    // has one per level. The other kinds must refuse the layout without giving a row.
    const bool indexable = kind.mapped() || (kind.gray() && kind.depth == 8);
    if (layout == TGAIMAGE_LAYOUT_INDEXED8 && !indexable) {
        EXPECT_EQ(top.status, TGAIMAGE_ERR_UNSUPPORTED);
        EXPECT_TRUE(top.rows.empty());
        return;
    }
    ASSERT_EQ(top.status, TGAIMAGE_OK) << top.error.message;
    EXPECT_EQ(top.ys, places(0, height, false));
    // From here on layout names a concrete layout, so the natural choice is tested by the
    // top-first read alone and the reads in the other orders ask for that layout by name. It never
    // becomes INDEXED8, so a natural read skips the palette check at the end.
    if (layout == TGAIMAGE_LAYOUT_NATURAL) {
        // The layout that holds what the pixels hold.
        layout = kind.gray() ? (alpha ? TGAIMAGE_LAYOUT_GRAY_ALPHA8 : TGAIMAGE_LAYOUT_GRAY8)
                             : (alpha ? TGAIMAGE_LAYOUT_RGBA8 : TGAIMAGE_LAYOUT_RGB8);
        EXPECT_EQ(top.format.layout, layout);
    }
    // RGB8 and GRAY8 have no channel to carry alpha, so the format must deny it there even when
    // the mode keeps it.
    EXPECT_EQ(top.format.alpha,
              alpha && layout != TGAIMAGE_LAYOUT_RGB8 && layout != TGAIMAGE_LAYOUT_GRAY8);
    // Only the left-right bit is passed on: reading top first has already settled which row comes
    // first, whatever the file's vertical origin.
    EXPECT_TRUE(top.rows == picture.rows(layout, alpha, origin & 0x10))
        << "the rows differ from the picture's";
    // These rows are compared with the top-first rows just checked, not with the picture again.
    // File order is top first when bit 0x20 is set and bottom first when it is clear, so one of
    // the two passes may repeat an order already read.
    for (const tgaimage_order order : {TGAIMAGE_ORDER_BOTTOM_FIRST, TGAIMAGE_ORDER_FILE}) {
        const Rows other = readRows(in.file, readOptions(layout, order, mode));
        ASSERT_EQ(other.status, TGAIMAGE_OK) << other.error.message;
        const bool bottomFirst = order == TGAIMAGE_ORDER_BOTTOM_FIRST || !(origin & 0x20);
        EXPECT_EQ(other.ys, places(0, height, bottomFirst));
        EXPECT_TRUE(other.rows == (bottomFirst ? reversed(top.rows) : top.rows));
    }
    if (layout != TGAIMAGE_LAYOUT_INDEXED8) return;
    uint8_t palette[256][4];
    tgaimage_read_options o = readOptions(layout, TGAIMAGE_ORDER_TOP_FIRST, mode);
    // The palette is an output of the read: the library fills the array the options point to, so
    // it must outlive the call. The width serves as the stride because an index takes one byte.
    o.palette = palette;
    std::vector<uint8_t> pixels(size_t(width) * height);
    tgaimage_error error;
    ASSERT_EQ(tgaimage_read_into(in.file, &o, pixels.data(), width, &error), TGAIMAGE_OK)
        << error.message;
    // Mismatches are counted and reported once, so a broken palette gives one failure and not one
    // for each pixel. The same habit is used in the later tests.
    size_t wrong = 0;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* entry = palette[pixels[y * width + x]];
            wrong += Rgba(entry, entry + 4) != picture.rgba(picture.pixel(x, y), alpha);
        }
    EXPECT_EQ(wrong, 0u) << "pixels whose palette entry is not their color";
}

// The row reader fills the palette of indexed rows as tgaimage_read_into
// does, by the time the first row comes: for every map and every corner.
TEST(Api, ARowReaderFillsThePaletteOfIndexedRows)
{
    for (const Kind& kind : everyKind()) {
        // The same rule as indexable in expectLayout: color-mapped files and 8-bit gray are the
        // kinds that can give indexes.
        if (!kind.mapped() && !(kind.gray() && kind.depth == 8)) continue;
        const Picture picture = makePicture(kind, 6, 4);
        // These two corners differ in both directions, so between them the rows and the columns
        // are each met in either direction.
        for (const uint8_t origin : {kTopLeft, kBottomRight}) {
            for (const bool runLength : {false, true}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + cornerName(origin) +
                             (runLength ? ", run-length" : ""));
                const Opened in(tgaOf(picture, origin, runLength));
                uint8_t expected[256][4], pulled[256][4];
                // A fill that no palette is likely to match: if the reader left the array alone,
                // the compare below would fail. That compare covers all 256 entries, so entries
                // past the end of a short map must also come out the same from both calls.
                std::memset(pulled, 0x5a, sizeof pulled);
                tgaimage_read_options o = readOptions(TGAIMAGE_LAYOUT_INDEXED8);
                o.palette = expected;
                std::vector<uint8_t> pixels(6 * 4);
                ASSERT_EQ(tgaimage_read_into(in.file, &o, pixels.data(), 6, nullptr), TGAIMAGE_OK);
                o.palette = pulled;
                tgaimage_row_reader* reader = nullptr;
                tgaimage_error error;
                ASSERT_EQ(tgaimage_row_reader_open(in.file, &o, &reader, &error), TGAIMAGE_OK)
                    << error.message;
                uint8_t row[6];
                uint32_t y = 0;
                int hasRow = 0, rows = 0;
                // The loop ends when no row is left and also on an error. An error before the last
                // row shows in the count of 4 checked after the close.
                while (tgaimage_row_reader_next(reader, row, &y, &hasRow, &error) == TGAIMAGE_OK &&
                       hasRow) {
                    // The palette is checked at the first row, not after the loop, because a host
                    // needs it to show that row. A reader that filled it only at the end would
                    // fail here.
                    if (rows++ == 0) {
                        EXPECT_EQ(std::memcmp(pulled, expected, sizeof pulled), 0)
                            << "the palette after the first row";
                    }
                    // The reader's own y picks the row to compare with, so this holds in whatever
                    // order the rows come.
                    EXPECT_EQ(std::memcmp(row, &pixels[y * 6], 6), 0) << "row " << y;
                }
                tgaimage_row_reader_close(reader);
                EXPECT_EQ(rows, 4);
            }
        }
    }
}

TEST(Api, EveryLayoutOfEveryKindFromEveryCorner)
{
    for (const Kind& kind : everyKind()) {
        // Width and height differ, so swapping them anywhere would show.
        const Picture picture = makePicture(kind, 7, 5);
        for (const uint8_t origin : {kTopLeft, kTopRight, kBottomLeft, kBottomRight}) {
            for (const bool runLength : {false, true}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + cornerName(origin) +
                             (runLength ? ", run-length" : ""));
                const Opened in(tgaOf(picture, origin, runLength));
                ASSERT_EQ(in.status, TGAIMAGE_OK);
                const tgaimage_facts& f = in.facts();
                EXPECT_EQ(f.decodable, TGAIMAGE_OK) << f.problem;
                EXPECT_EQ(f.kind, tgaimage_kind(kind.imageType));
                EXPECT_EQ(f.run_length, runLength);
                EXPECT_EQ(f.origin, originOf(origin));
                // The alpha fact is what AUTO goes by. Pixels may hold more than the file
                // declares, and that is what the KEEP pass below reads.
                EXPECT_EQ(f.alpha, kind.autoAlpha);
                EXPECT_EQ(f.rows_in_file, 5u);
                // How many rows an uncompressed file holds follows from its size. Run-length data
                // have to be decoded to tell, so the count stands at the header's 5 rows but is
                // not marked as known.
                EXPECT_EQ(f.rows_known, !runLength);
                // DROP is left out because expectLayout would take it for KEEP.
                for (const tgaimage_alpha mode : {TGAIMAGE_ALPHA_AUTO, TGAIMAGE_ALPHA_KEEP}) {
                    for (const tgaimage_layout layout :
                         {TGAIMAGE_LAYOUT_RGBA8, TGAIMAGE_LAYOUT_RGB8, TGAIMAGE_LAYOUT_GRAY8,
                          TGAIMAGE_LAYOUT_GRAY_ALPHA8, TGAIMAGE_LAYOUT_INDEXED8,
                          TGAIMAGE_LAYOUT_STORED, TGAIMAGE_LAYOUT_NATURAL}) {
                        SCOPED_TRACE("layout " + std::to_string(layout) +
                                     (mode == TGAIMAGE_ALPHA_KEEP ? ", alpha kept" : ""));
                        expectLayout(in, picture, origin, layout, mode);
                    }
                }
            }
        }
    }
}

// Opened by name, by descriptor or from memory, a file gives the same facts
// and the same rows.
TEST_F(ApiTest, PathDescriptorAndMemoryGiveTheSameFactsAndRows)
{
    const Bytes files[] = {toolfiles::fullFile().bytes,
                           tgaOf(makePicture(everyKind()[3], 9, 4), kBottomRight, true),
                           tgaOf(makePicture(everyKind()[5], 9, 4), kTopLeft, false)};
    for (const Bytes& bytes : files) {
        // Each round writes over the file of the round before, after its handles and descriptor
        // have been closed.
        toolfiles::spit(path("in.tga"), bytes);
        const int fd = open(path("in.tga").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        tgaimage_file* byPath = nullptr;
        tgaimage_file* byFd = nullptr;
        tgaimage_file* byMemory = nullptr;
        tgaimage_error error;
        ASSERT_EQ(tgaimage_open_path(path("in.tga").c_str(), nullptr, &byPath, &error),
                  TGAIMAGE_OK);
        ASSERT_EQ(tgaimage_open_fd(fd, nullptr, &byFd, &error), TGAIMAGE_OK);
        ASSERT_EQ(tgaimage_open_memory(bytes.data(), bytes.size(), nullptr, &byMemory, &error),
                  TGAIMAGE_OK);
        const tgaimage_facts& m = *tgaimage_get_facts(byMemory);
        EXPECT_EQ(m.file_size, bytes.size());
        EXPECT_EQ(m.decodable, TGAIMAGE_OK) << m.problem;
        EXPECT_EQ(m.filter_info_status, 1) << m.filter_info_problem;
        const Rows want = readRows(byMemory, readOptions(TGAIMAGE_LAYOUT_RGBA8));
        ASSERT_EQ(want.status, TGAIMAGE_OK);
        // The file opened from memory is the reference, and the path and descriptor opens are each
        // compared with it.
        for (tgaimage_file* file : {byPath, byFd}) {
            const tgaimage_facts& f = *tgaimage_get_facts(file);
            EXPECT_EQ(f.file_size, m.file_size);
            // Put side by side in two vectors, the facts are compared at once and a failure prints
            // them all. The order must be the same in both lists. The int casts are there because
            // a braced list refuses to narrow wider or unsigned values.
            EXPECT_EQ(
                std::vector<int>({f.image_type, f.width, f.height, f.pixel_depth, f.descriptor,
                                  f.color_map_length, int(f.image_id_bytes), f.tga_version,
                                  int(f.extension_offset), f.has_extension, f.has_postage_stamp,
                                  f.has_color_correction, int(f.developer_tag_count), f.alpha,
                                  int(f.rows_in_file), f.rows_known, f.filter_info_status,
                                  f.filter_format, int(f.filter_image_size)}),
                std::vector<int>({m.image_type, m.width, m.height, m.pixel_depth, m.descriptor,
                                  m.color_map_length, int(m.image_id_bytes), m.tga_version,
                                  int(m.extension_offset), m.has_extension, m.has_postage_stamp,
                                  m.has_color_correction, int(m.developer_tag_count), m.alpha,
                                  int(m.rows_in_file), m.rows_known, m.filter_info_status,
                                  m.filter_format, int(m.filter_image_size)}));
            EXPECT_STREQ(f.extension.author, m.extension.author);
            EXPECT_STREQ(f.footer_problem, m.footer_problem);
            EXPECT_STREQ(f.problem, m.problem);
            const Rows got = readRows(file, readOptions(TGAIMAGE_LAYOUT_RGBA8));
            EXPECT_EQ(got.status, TGAIMAGE_OK) << got.error.message;
            EXPECT_TRUE(got.rows == want.rows);
        }
        tgaimage_close(byPath);
        tgaimage_close(byFd);
        tgaimage_close(byMemory);
        // The descriptor stays the caller's and where it stood.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        // This succeeds only if closing byFd left the descriptor open: closing one that is already
        // closed returns -1.
        EXPECT_EQ(close(fd), 0);
    }
}

// A picture tall and wide enough for three strips of an uncompressed read
// back to front (4 MiB each: 69 rows of 60000 bytes); its rows in runs.
Bytes stripedFile(uint8_t origin, bool runLength, std::vector<Bytes>& topFirst)
{
    // At 3 bytes a pixel the picture takes 160 * 60000 = 9600000 bytes. 4 MiB hold 69 whole rows,
    // so a full read back to front takes strips of 69, 69 and 22 rows. A smaller height or width
    // could bring it down to one strip and leave the seams untested.
    const uint16_t width = 20000, height = 160;
    // Sized beforehand because a bottom-up file fills it from the last row to the first.
    topFirst.assign(height, Bytes());
    Bytes pixels;
    for (uint32_t r = 0; r < height; ++r) {
        // r counts rows as they lie in the file, y as they are seen. For a bottom origin, file row
        // 0 is picture row 159.
        const uint32_t y = origin & 0x20 ? r : height - 1 - r;
        Bytes& row = topFirst[y];
        // The first byte is the row number, at most 159, so no two rows are alike and a misplaced
        // row cannot pass. The second changes every 97 pixels and the third every 1000, which
        // leaves long runs for the packer to pack.
        for (uint32_t x = 0; x < width; ++x)
            row.insert(row.end(), {uint8_t(y), uint8_t(x / 97), uint8_t(y * 3 + x / 1000)});
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    tgatest::HeaderFields h;
    // In TGA, type 2 is uncompressed true-color and type 10 the same in run-length packets.
    h.imageType = runLength ? 10 : 2;
    h.width = width;
    h.height = height;
    h.pixelDepth = 24;
    h.imageDescriptor = origin;
    if (runLength) pixels = tgatest::rlePack(pixels, 3, width, false);
    return tgatest::tgaFile(h, {}, pixels);
}

TEST_F(ApiTest, RowRangesInEitherOrderAreSlicesOfTheWholePicture)
{
    // A count of 0 stands for everything from first to the last row.
    struct Range {
        uint32_t first, count;
    };
    // Whole, one row at either end, ranges of two strips and of one (strips
    // count back from a range's end), the rest from a row.
    const Range ranges[] = {{0, 0}, {0, 1}, {159, 1}, {10, 100}, {68, 2}, {90, 70}, {100, 0}};
    for (const uint8_t origin : {kTopLeft, kBottomLeft}) {
        for (const bool runLength : {false, true}) {
            SCOPED_TRACE(cornerName(origin) + (runLength ? ", run-length" : ""));
            std::vector<Bytes> picture;
            const Opened in(stripedFile(origin, runLength, picture));
            for (Bytes& row : picture) {
                // As RGB: the stored bytes are B, G, R.
                for (size_t i = 0; i < row.size(); i += 3) std::swap(row[i], row[i + 2]);
            }
            // With 69 rows to a strip, rows 10 to 109 split into 41 to 109 and then 10 to 40. Rows
            // 68 and 69 would straddle a seam counted from the top, but fit one strip counted from
            // the range's end. Rows 90 to 159 are 70, one more than a strip holds. {100, 0} is the
            // last 60 rows.
            for (const Range& range : ranges) {
                for (const tgaimage_order order :
                     {TGAIMAGE_ORDER_TOP_FIRST, TGAIMAGE_ORDER_BOTTOM_FIRST, TGAIMAGE_ORDER_FILE}) {
                    SCOPED_TRACE("rows " + std::to_string(range.first) + " +" +
                                 std::to_string(range.count) + ", order " + std::to_string(order));
                    tgaimage_read_options o = readOptions(TGAIMAGE_LAYOUT_RGB8, order);
                    o.first_row = range.first;
                    o.row_count = range.count;
                    // Run-length rows can be found only by decoding from the front, so a read
                    // against the file's order may have to park them on disk. Pointing the spool
                    // at the test's folder lets the check after the loops see anything left
                    // behind.
                    o.spool_folder = dir_.c_str();
                    const Rows got = readRows(in.file, o);
                    ASSERT_EQ(got.status, TGAIMAGE_OK) << got.error.message;
                    // What a count of 0 must turn into: {100, 0} gives 160 - 100 = 60 rows.
                    const uint32_t count = range.count != 0 ? range.count : 160 - range.first;
                    EXPECT_EQ(got.format.rows, count);
                    const bool bottomFirst = order == TGAIMAGE_ORDER_BOTTOM_FIRST ||
                                             (order == TGAIMAGE_ORDER_FILE && !(origin & 0x20));
                    const std::vector<uint32_t> ys = places(range.first, count, bottomFirst);
                    // Asserted, not just expected, because the loop below indexes both the rows
                    // read and the picture by these numbers. They are numbers in the whole
                    // picture, not within the range.
                    ASSERT_EQ(got.ys, ys);
                    // Counted so that a failure does not print rows of 60000 bytes.
                    size_t wrong = 0;
                    for (size_t k = 0; k < ys.size(); ++k) wrong += got.rows[k] != picture[ys[k]];
                    EXPECT_EQ(wrong, 0u) << "rows that differ from the picture's";
                }
            }
            // Nothing of the spool is left in its folder.
            EXPECT_TRUE(fs::is_empty(dir_));
        }
    }
}

// A file cut inside its rows: a read gives the rows that decode whole (in
// file order; a read the other way, which starts at the missing end, none),
// then the error with their count and the reason in words.
TEST(Api, ACutFileGivesTheRowsThatDecodeWholeThenTheError)
{
    const Picture picture = makePicture(everyKind()[6], 7, 20);  // 24-bit
    struct Case {
        uint8_t origin;
        bool runLength;
    };
    for (const Case c : {Case{kBottomLeft, false}, Case{kTopLeft, false}, Case{kBottomLeft, true},
                         Case{kTopRight, true}}) {
        SCOPED_TRACE(cornerName(c.origin) + (c.runLength ? ", run-length" : ""));
        const Bytes whole = tgaOf(picture, c.origin, c.runLength);
        const Opened full(whole);
        // Read in file order, so that index k is file row k whichever corner the file starts from.
        // The slices below depend on that.
        const Rows all =
            readRows(full.file, readOptions(TGAIMAGE_LAYOUT_RGBA8, TGAIMAGE_ORDER_FILE));
        ASSERT_EQ(all.status, TGAIMAGE_OK);
        // Cut in the middle of file row 12: raw rows are 21 bytes; run-length
        // rows are found by cutting until exactly 12 rows decode.
        size_t cut = 18 + 12 * 21 + 10;
        // The uncompressed cut is at byte 280: 18 of header, 252 for 12 rows, and 10 of the 21
        // bytes of the next row. The run-length search walks back from the end and stops at the
        // longest cut that gives exactly 12 rows, so a single byte more would complete another.
        // Were there no such cut, it would end at the header and the checks for 12 rows would
        // fail.
        if (c.runLength) {
            for (cut = whole.size() - 1; cut > 18; --cut) {
                const Opened part(Bytes(whole.begin(), whole.begin() + long(cut)));
                if (readRows(part.file, readOptions(TGAIMAGE_LAYOUT_RGBA8, TGAIMAGE_ORDER_FILE))
                        .rows.size() == 12)
                    break;
            }
        }
        const Opened in(Bytes(whole.begin(), whole.begin() + long(cut)));
        // The two kinds fail differently: missing uncompressed rows are plain from the file's
        // size, while run-length data prove short only when the decoder runs out.
        const tgaimage_status status = c.runLength ? TGAIMAGE_ERR_DAMAGED : TGAIMAGE_ERR_TRUNCATED;
        const std::string words = c.runLength
                                      ? "run-length data end before the last row"
                                      : "image data end before the last row (12 of 20 rows read)";
        EXPECT_EQ(in.facts().decodable, TGAIMAGE_OK) << "the header is whole";
        // (280 - 18) / 21 is 12 whole rows and a remainder. For run-length files the fact is not a
        // count of what decodes, so it is not checked.
        if (!c.runLength) {
            EXPECT_EQ(in.facts().rows_in_file, 12u);
        }
        const Rows forward =
            readRows(in.file, readOptions(TGAIMAGE_LAYOUT_RGBA8, TGAIMAGE_ORDER_FILE));
        EXPECT_EQ(forward.status, status);
        EXPECT_EQ(forward.error.status, status);
        EXPECT_EQ(forward.error.rows_delivered, 12u);
        // Asserted so that the compare and the slices of 12 below stay within bounds.
        ASSERT_EQ(forward.rows.size(), 12u);
        EXPECT_TRUE(std::equal(forward.rows.begin(), forward.rows.end(), all.rows.begin()));
        EXPECT_EQ(forward.ys, std::vector<uint32_t>(all.ys.begin(), all.ys.begin() + 12));
        EXPECT_EQ(forward.error.message, words);
        // The order opposite to the file's: a file stored from the top is read from the bottom,
        // and the other way round.
        const tgaimage_order back =
            c.origin & 0x20 ? TGAIMAGE_ORDER_BOTTOM_FIRST : TGAIMAGE_ORDER_TOP_FIRST;
        // Read the other way, the same whole rows come, last first, after
        // the gap of the missing ones, and the same verdict.
        const Rows backward = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_RGBA8, back));
        EXPECT_EQ(backward.status, status);
        EXPECT_EQ(backward.error.rows_delivered, 12u);
        ASSERT_EQ(backward.rows.size(), 12u);
        // Reversed, the 20 rows start with the missing ones, file rows 19 down to 12. Skipping
        // those 8 leaves rows 11 down to 0, which is what the read must deliver.
        EXPECT_TRUE(std::equal(backward.rows.begin(), backward.rows.end(), all.rows.rbegin() + 8));
        EXPECT_EQ(backward.ys, std::vector<uint32_t>(all.ys.rbegin() + 8, all.ys.rend()));
        EXPECT_EQ(backward.error.message, words);
        tgaimage_error error;
        // The check hands out no rows, yet must reach the same verdict, count and words as a full
        // read.
        EXPECT_EQ(tgaimage_check(in.file, &error), status);
        EXPECT_EQ(error.rows_delivered, 12u);
        EXPECT_EQ(error.message, words);
        EXPECT_STREQ(error.filter_call, "fltLoad");
    }
}

// A picture of every layout the writer takes, its alpha varied (or opaque,
// with at most 256 colors, for 8-bit outputs).
struct Source {
    tgaimage_layout layout;
    // Bytes a pixel takes in pixels. An indexed pixel takes 1, whatever its palette entry holds.
    int channels;
    uint32_t width = 9, height = 6;
    std::vector<uint8_t> pixels;   // top row first
    std::vector<uint8_t> palette;  // INDEXED8: R, G, B, A entries
    // What a reader should see before the output's depth takes anything away, so the tests compare
    // with this and not with pixels.
    std::vector<Rgba> rgba;        // each pixel as RGBA

    Source(tgaimage_layout l, int n, bool opaque) : layout(l), channels(n)
    {
        if (layout == TGAIMAGE_LAYOUT_INDEXED8) {
            // Unless the source is opaque, every third entry gets an alpha of ten times its
            // number: entry 0 has 0, entry 3 has 30, entry 18 has 180, and the rest have 255.
            for (uint32_t i = 0; i < 20; ++i)
                palette.insert(palette.end(), {uint8_t(i * 12), uint8_t(200 - i), uint8_t(i * i),
                                               uint8_t(opaque || i % 3 != 0 ? 255 : i * 10)});
        }
        for (uint32_t i = 0; i < width * height; ++i) {
            const uint32_t v = mix(i + 99);
            uint8_t a = opaque ? 255 : uint8_t(v >> 24);
            // Every fourth pixel is set to an extreme, in turn: pixels 0, 8 and 16 get alpha 0,
            // pixels 4, 12 and 20 get 255. Both ends are thus present whatever mix returns. The 54
            // pixels can never have more than 54 colors, so an opaque source fits an 8-bit map.
            if (!opaque && i % 4 == 0) a = i % 8 == 0 ? 0 : 255;
            Rgba c{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), a};
            switch (layout) {
            case TGAIMAGE_LAYOUT_GRAY8:
                // Layouts without alpha expect 255, so a GRAY8 or RGB8 source counts as opaque
                // even when made with opaque false.
                c = {c[0], c[0], c[0], 255};
                pixels.push_back(c[0]);
                break;
            case TGAIMAGE_LAYOUT_GRAY_ALPHA8:
                c = {c[0], c[0], c[0], a};
                pixels.insert(pixels.end(), {c[0], a});
                break;
            case TGAIMAGE_LAYOUT_RGB8:
                c[3] = 255;
                pixels.insert(pixels.end(), c.begin(), c.begin() + 3);
                break;
            case TGAIMAGE_LAYOUT_RGBA8: pixels.insert(pixels.end(), c.begin(), c.end()); break;
            default: {
                const uint8_t index = uint8_t(v % 23);  // 20 to 22: past the palette, black
                pixels.push_back(index);
                // An index past the 20 entries must be written as opaque black. Index 22 thus
                // expects 0, 0, 0, 255 and not a read beyond the palette.
                c = index < 20 ? Rgba(&palette[index * 4], &palette[index * 4] + 4)
                               : Rgba{0, 0, 0, 255};
            }
            }
            rgba.push_back(c);
        }
    }
    // Looks at the pixels, not at the palette: a transparent entry that no pixel uses does not
    // count. Partial alpha counts as well as zero.
    bool transparent() const
    {
        return std::any_of(rgba.begin(), rgba.end(), [](const Rgba& c) { return c[3] != 255; });
    }
};

struct Output {
    Bytes bytes;
    // The writer's output callback. Each piece is appended to the ones before, so the file comes
    // out whole only if the writer sends it strictly front to back. Returning 0 reports success.
    static int write(void* user, const void* data, size_t count)
    {
        auto* out = static_cast<Output*>(user);
        const auto* p = static_cast<const uint8_t*>(data);
        out->bytes.insert(out->bytes.end(), p, p + count);
        return 0;
    }
};

// The order set here must be the one given to putAll, which lays out the rows to suit it.
tgaimage_write_options writeOptions(const Source& s, int depth, tgaimage_order order,
                                    bool runLength)
{
    tgaimage_write_options o;
    tgaimage_write_options_init(&o);
    o.width = s.width;
    o.height = s.height;
    o.layout = s.layout;
    o.depth = depth;
    o.order = order;
    o.run_length = runLength;
    if (!s.palette.empty()) {
        // The flat bytes are viewed as entries of four. The options point into the source, so the
        // source has to outlive them.
        o.palette = reinterpret_cast<const uint8_t(*)[4]>(s.palette.data());
        o.palette_entries = uint32_t(s.palette.size() / 4);
    }
    return o;
}

// Puts the rows in the order asked, in two calls, with a stride longer than a row.
tgaimage_status putAll(tgaimage_writer* writer, const Source& s, tgaimage_order order,
                       tgaimage_error* error)
{
    // The 5 bytes after each row are 0xEE, so a writer that ignored the stride would take padding
    // for pixels and the read back would differ.
    const size_t rowBytes = size_t(s.width) * size_t(s.channels), stride = rowBytes + 5;
    Bytes strided(stride * s.height, 0xEE);
    // k is the place in the order of putting, y the row of the picture: bottom first, a picture of
    // 6 rows starts with y = 5.
    for (uint32_t k = 0; k < s.height; ++k) {
        const uint32_t y = order == TGAIMAGE_ORDER_TOP_FIRST ? k : s.height - 1 - k;
        std::copy_n(&s.pixels[y * rowBytes], rowBytes, &strided[k * stride]);
    }
    // Splitting the rows over two calls tests that the writer keeps its place between them. The
    // source must have at least 2 rows, or the second count would wrap around.
    if (const tgaimage_status status =
            tgaimage_writer_put_rows(writer, strided.data(), 2, stride, error))
        return status;
    return tgaimage_writer_put_rows(writer, strided.data() + 2 * stride, s.height - 2, stride,
                                    error);
}

TEST(Api, WhatIsWrittenReadsBackWithinWhatTheDepthHolds)
{
    struct Layout {
        tgaimage_layout layout;
        int channels;
    };
    const Layout layouts[] = {{TGAIMAGE_LAYOUT_RGBA8, 4},
                              {TGAIMAGE_LAYOUT_RGB8, 3},
                              {TGAIMAGE_LAYOUT_GRAY8, 1},
                              {TGAIMAGE_LAYOUT_GRAY_ALPHA8, 2},
                              {TGAIMAGE_LAYOUT_INDEXED8, 1}};
    for (const Layout& l : layouts) {
        for (const int depth : {0, 8, 16, 24, 32}) {
            // 8 bits hold no alpha: those get opaque pictures.
            const Source source(l.layout, l.channels, depth == 8);
            const bool alpha = source.transparent();
            // Depth 0: 32 for rows that hold alpha, 8 for gray and indexed rows, else 24.
            const bool alphaRows = l.layout == TGAIMAGE_LAYOUT_RGBA8 ||
                                   l.layout == TGAIMAGE_LAYOUT_GRAY_ALPHA8 ||
                                   (l.layout == TGAIMAGE_LAYOUT_INDEXED8 && alpha);
            const bool eightBit =
                l.layout == TGAIMAGE_LAYOUT_GRAY8 || l.layout == TGAIMAGE_LAYOUT_INDEXED8;
            // The test for alpha comes first because an indexed source satisfies both: with a
            // transparent pixel in use it is written at 32 bits, without one at 8.
            const int written = depth != 0 ? depth : alphaRows ? 32 : eightBit ? 8 : 24;
            for (const tgaimage_order order :
                 {TGAIMAGE_ORDER_TOP_FIRST, TGAIMAGE_ORDER_BOTTOM_FIRST}) {
                for (const bool runLength : {false, true}) {
                    SCOPED_TRACE(
                        "layout " + std::to_string(l.layout) + " at depth " +
                        std::to_string(depth) +
                        (order == TGAIMAGE_ORDER_TOP_FIRST ? ", top first" : ", bottom first") +
                        (runLength ? ", run-length" : ""));
                    Output out;
                    tgaimage_writer* writer = nullptr;
                    tgaimage_error error;
                    const tgaimage_write_options o = writeOptions(source, depth, order, runLength);
                    ASSERT_EQ(
                        tgaimage_writer_open_function(Output::write, &out, &o, &writer, &error),
                        TGAIMAGE_OK)
                        << error.message;
                    ASSERT_EQ(putAll(writer, source, order, &error), TGAIMAGE_OK) << error.message;
                    tgaimage_write_result result;
                    ASSERT_EQ(tgaimage_writer_finish(writer, &result, &error), TGAIMAGE_OK)
                        << error.message;
                    tgaimage_writer_close(writer);
                    EXPECT_EQ(result.depth, written);
                    // 24 bits have no room for alpha, so its loss must be reported, but only when
                    // there was some to lose.
                    EXPECT_EQ(result.alpha_dropped, written == 24 && alpha);
                    const bool partial =
                        std::any_of(source.rgba.begin(), source.rgba.end(),
                                    [](const Rgba& c) { return c[3] != 0 && c[3] != 255; });
                    // 16-bit pixels keep one bit of alpha. Values of 0 and 255 survive that
                    // unchanged, so the flag is due only when some pixel lies between.
                    EXPECT_EQ(result.alpha_to_one_bit, written == 16 && partial);

                    const Opened back(out.bytes);
                    const tgaimage_facts& f = back.facts();
                    EXPECT_EQ(f.pixel_depth, written);
                    EXPECT_EQ(f.run_length, runLength);
                    EXPECT_EQ(f.tga_version, 2);
                    if (alpha && (written == 32 || written == 16)) {
                        EXPECT_TRUE(f.alpha) << "the file declares the alpha it holds";
                    }
                    const Rows rows = readRows(back.file, readOptions(TGAIMAGE_LAYOUT_RGBA8));
                    ASSERT_EQ(rows.status, TGAIMAGE_OK) << rows.error.message;
                    int worst = 0;
                    size_t wrongAlpha = 0;
                    for (uint32_t i = 0; i < source.width * source.height; ++i) {
                        const Rgba& in = source.rgba[i];
                        // Pixel i counts through the picture row by row: with a width of 9, pixel
                        // 10 is row 1, column 1, which starts at byte 4.
                        const uint8_t* got = &rows.rows[i / source.width][(i % source.width) * 4];
                        for (int c = 0; c < 3; ++c)
                            worst = std::max(worst, std::abs(got[c] - in[size_t(c)]));
                        // One bit of alpha is set from 128 up: 127 reads back as 0 and 128 as 255.
                        const uint8_t a = written == 32   ? in[3]
                                          : written == 16 ? (in[3] >= 128 ? 255 : 0)
                                                          : 255;
                        wrongAlpha += got[3] != a;
                    }
                    // Five bits a channel give levels about 8 apart, so the nearest is at most 4
                    // away: 12 lies between 8 and 16. Cutting off the low bits would fail, since
                    // 15 would fall to 8, a change of 7. The other depths must keep the color
                    // exactly.
                    EXPECT_LE(worst, written == 16 ? 4 : 0) << "the largest change of a channel";
                    EXPECT_EQ(wrongAlpha, 0u) << "pixels whose alpha is not what the depth keeps";
                }
            }
        }
    }
}

TEST(Api, AnEightBitOutputRefusesWhatItCannotHold)
{
    struct Case {
        const char* name;
        tgaimage_layout layout;
        int channels;
        bool manyColors;
        tgaimage_alpha alpha;
        tgaimage_status status;
    };
    const Case cases[] = {
        {"257 colors", TGAIMAGE_LAYOUT_RGB8, 3, true, TGAIMAGE_ALPHA_AUTO,
         TGAIMAGE_ERR_TOO_MANY_COLORS},
        {"transparent pixels", TGAIMAGE_LAYOUT_RGBA8, 4, false, TGAIMAGE_ALPHA_AUTO,
         TGAIMAGE_ERR_ALPHA_NOT_HELD},
        {"transparent gray", TGAIMAGE_LAYOUT_GRAY_ALPHA8, 2, false, TGAIMAGE_ALPHA_AUTO,
         TGAIMAGE_ERR_ALPHA_NOT_HELD},
        {"transparent entries", TGAIMAGE_LAYOUT_INDEXED8, 1, false, TGAIMAGE_ALPHA_AUTO,
         TGAIMAGE_ERR_ALPHA_NOT_HELD},
        {"transparent pixels dropped", TGAIMAGE_LAYOUT_RGBA8, 4, false, TGAIMAGE_ALPHA_DROP,
         TGAIMAGE_OK},
        {"transparent entries dropped", TGAIMAGE_LAYOUT_INDEXED8, 1, false, TGAIMAGE_ALPHA_DROP,
         TGAIMAGE_OK},
    };
    for (const Case& c : cases) {
        for (const tgaimage_order order : {TGAIMAGE_ORDER_TOP_FIRST, TGAIMAGE_ORDER_BOTTOM_FIRST}) {
            SCOPED_TRACE(std::string(c.name) +
                         (order == TGAIMAGE_ORDER_TOP_FIRST ? ", top first" : ", bottom first"));
            Source source(c.layout, c.channels, false);
            // Only the pixels are replaced: rgba still describes the 9 x 6 picture. That does no
            // harm, since this case is refused and leaves the loop before any color is compared.
            if (c.manyColors) {
                // 16 x 17 pixels, every one a color of its own.
                source.width = 16;
                source.height = 17;
                source.pixels.clear();
                // The second byte takes over where the first wraps: pixel 0 is 0, 0, 1 and pixel
                // 256 is 0, 1, 1. That makes 272 different colors, 16 more than a map of 256 can
                // hold.
                for (uint32_t i = 0; i < 16 * 17; ++i)
                    source.pixels.insert(source.pixels.end(), {uint8_t(i), uint8_t(i >> 8), 1});
            }
            // Which palette entries are used depends on mix, so this makes sure that a case about
            // alpha really contains some.
            ASSERT_TRUE(c.manyColors || source.transparent());
            Output out;
            tgaimage_write_options o = writeOptions(source, 8, order, false);
            o.alpha = c.alpha;
            tgaimage_writer* writer = nullptr;
            tgaimage_error error;
            ASSERT_EQ(tgaimage_writer_open_function(Output::write, &out, &o, &writer, &error),
                      TGAIMAGE_OK);
            // The rows themselves are accepted. Whether the picture fits 8 bits is judged at the
            // finish, so a host must not take successful puts for a written file.
            ASSERT_EQ(putAll(writer, source, order, &error), TGAIMAGE_OK) << error.message;
            EXPECT_EQ(tgaimage_writer_finish(writer, nullptr, &error), c.status);
            EXPECT_EQ(error.status, c.status);
            tgaimage_writer_close(writer);
            if (c.status != TGAIMAGE_OK) {
                EXPECT_STRNE(error.message, "");
                continue;
            }
            const Opened back(out.bytes);
            EXPECT_EQ(back.facts().pixel_depth, 8);
            const Rows rows = readRows(back.file, readOptions(TGAIMAGE_LAYOUT_RGBA8));
            ASSERT_EQ(rows.status, TGAIMAGE_OK);
            size_t wrong = 0;
            for (uint32_t i = 0; i < source.width * source.height; ++i) {
                Rgba want = source.rgba[i];
                // Dropping alpha makes a pixel opaque but leaves its color: even one with alpha 0
                // must come back in the color it was given.
                want[3] = 255;
                wrong += Rgba(&rows.rows[i / source.width][(i % source.width) * 4],
                              &rows.rows[i / source.width][(i % source.width) * 4] + 4) != want;
            }
            EXPECT_EQ(wrong, 0u) << "pixels not written opaque in their color";
        }
    }
}

TEST(Api, RowsPastTheHeightOrMissingAreErrors)
{
    const Source source(TGAIMAGE_LAYOUT_RGB8, 3, true);
    for (const tgaimage_order order : {TGAIMAGE_ORDER_TOP_FIRST, TGAIMAGE_ORDER_BOTTOM_FIRST}) {
        SCOPED_TRACE(order == TGAIMAGE_ORDER_TOP_FIRST ? "top first" : "bottom first");
        const size_t rowBytes = 9 * 3;
        Output out;
        const tgaimage_write_options o = writeOptions(source, 24, order, true);
        tgaimage_writer* writer = nullptr;
        tgaimage_error error;
        ASSERT_EQ(tgaimage_writer_open_function(Output::write, &out, &o, &writer, &error),
                  TGAIMAGE_OK);
        // One row too many is refused whole, and the writer goes on.
        Bytes seven(source.pixels);
        seven.insert(seven.end(), source.pixels.begin(), source.pixels.begin() + long(rowBytes));
        EXPECT_EQ(tgaimage_writer_put_rows(writer, seven.data(), 7, rowBytes, &error),
                  TGAIMAGE_ERR_ARGUMENT);
        EXPECT_STRNE(error.message, "");
        // Fits only if none of the 7 refused rows was counted.
        ASSERT_EQ(tgaimage_writer_put_rows(writer, source.pixels.data(), 4, rowBytes, &error),
                  TGAIMAGE_OK);
        // 4 rows are in, so 3 more would make 7 of 6. Like the first excess, this call must leave
        // the count alone, as the message below shows.
        EXPECT_EQ(tgaimage_writer_put_rows(writer, source.pixels.data(), 3, rowBytes, &error),
                  TGAIMAGE_ERR_ARGUMENT);
        // Finished two rows short.
        EXPECT_EQ(tgaimage_writer_finish(writer, nullptr, &error), TGAIMAGE_ERR_ROWS_MISSING);
        EXPECT_STREQ(error.message, "4 of 6 rows were given");
        // Two rows would still fit, but the finish has ended the writer even though it failed.
        // Putting rows or finishing again is now an argument error, and closing is what remains.
        EXPECT_EQ(tgaimage_writer_put_rows(writer, source.pixels.data(), 2, rowBytes, &error),
                  TGAIMAGE_ERR_ARGUMENT);
        EXPECT_EQ(tgaimage_writer_finish(writer, nullptr, &error), TGAIMAGE_ERR_ARGUMENT);
        tgaimage_writer_close(writer);
    }
}

// Pictures beyond the limits open (their facts tell what they are) and
// refuse every read before a row, and a convert before any output.
TEST_F(ApiTest, OpenLimitsRefuseBeforeAnyRow)
{
    const Bytes bytes = tgaOf(makePicture(everyKind()[6], 30, 20), kBottomLeft, true);
    struct Case {
        uint32_t maxWidth, maxHeight;
        uint64_t maxPixels;
        bool refused;
    };
    // A limit of 0 means no limit of that kind, and a limit includes its own value: 30 x 20 is 600
    // pixels, which passes at 600 and is refused at 599. One limit exceeded is enough to refuse.
    const Case cases[] = {{30, 20, 600, false}, {29, 0, 0, true}, {0, 19, 0, true},
                          {0, 0, 599, true},    {0, 0, 0, false}, {65535, 65535, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxWidth) + " x " + std::to_string(c.maxHeight) + ", " +
                     std::to_string(c.maxPixels) + " pixels");
        tgaimage_open_options limits;
        tgaimage_open_options_init(&limits);
        limits.max_width = c.maxWidth;
        limits.max_height = c.maxHeight;
        limits.max_pixels = c.maxPixels;
        const Opened in(bytes, &limits);
        ASSERT_EQ(in.status, TGAIMAGE_OK);
        EXPECT_EQ(in.facts().width, 30);
        EXPECT_EQ(in.facts().decodable, c.refused ? TGAIMAGE_ERR_LIMIT : TGAIMAGE_OK);
        const tgaimage_status want = c.refused ? TGAIMAGE_ERR_LIMIT : TGAIMAGE_OK;
        // The file is stored bottom first, so the first order reads against it and the second
        // along with it. Both ways must refuse.
        for (const tgaimage_order order : {TGAIMAGE_ORDER_TOP_FIRST, TGAIMAGE_ORDER_FILE}) {
            const Rows rows = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_RGBA8, order));
            EXPECT_EQ(rows.status, want);
            EXPECT_EQ(rows.rows.size(), c.refused ? 0u : 20u);
            EXPECT_EQ(rows.error.rows_delivered, rows.rows.size());
            if (c.refused) {
                EXPECT_STREQ(rows.error.message, "30x20 pixels are more than this reader takes");
            }
        }
        tgaimage_error error;
        EXPECT_EQ(tgaimage_check(in.file, &error), want);
        const std::string out = path("out.tga");
        EXPECT_EQ(tgaimage_convert_to_path(in.file, out.c_str(), nullptr, nullptr, &error), want);
        // A refused convert must not even leave an empty file.
        EXPECT_EQ(fs::exists(out), !c.refused);
        // Otherwise the output of an accepted case would still be there when the next refused one
        // checks that none exists. Removing a file that is not there is no error.
        fs::remove(out);
    }
}

// A file shorter than a header is no TGA, and its facts say so in words.
TEST(Api, AFileShorterThanAHeaderSaysWhyItIsNoTga)
{
    // 17 is one byte short of the 18 of a TGA header. At 0 the vector's data pointer may be null,
    // and the open must still succeed.
    for (const size_t size : {size_t(0), size_t(1), size_t(17)}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const Opened in(Bytes(size, 2));
        EXPECT_FALSE(in.facts().header_complete);
        EXPECT_EQ(in.facts().decodable, TGAIMAGE_ERR_NOT_TGA);
        EXPECT_EQ(std::string(in.facts().problem),
                  "file too short for a TGA header (" + std::to_string(size) + " bytes)");
        const Rows rows = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_RGBA8));
        EXPECT_EQ(rows.status, TGAIMAGE_ERR_NOT_TGA);
        // The failed read repeats the words of the facts, so a host can show either.
        EXPECT_STREQ(rows.error.message, in.facts().problem);
    }
}

// The file with a TGA 2.0 tail whose extension area declares an attributes type.
Bytes withAttributesType(Bytes file, uint8_t type)
{
    const size_t area = file.size();
    // A TGA 2.0 extension area takes 495 bytes. It starts with its own size and ends with the
    // attributes type, at offset 494. The other fields stay zero, which means unset.
    file.resize(area + 495, 0);
    toolfiles::put16(file, area, 495);
    file[area + 494] = type;
    const size_t footer = file.size();
    // The footer is the last 26 bytes of the file: the offset of the extension area, the offset of
    // a developer area (zero for none), and the signature from byte 8. The zero fill also supplies
    // the null byte that must end the signature.
    file.resize(footer + 26, 0);
    toolfiles::put32(file, footer, area);
    toolfiles::putText(file, footer + 8, "TRUEVISION-XFILE.");
    return file;
}

// Premultiplied colors are undone in every layout, those without alpha too:
// dropping the alpha of a picture leaves the colors RGBA8 gives, as a
// convert to 24 bits does.
TEST(Api, PremultipliedColorsAreUndoneInEveryLayout)
{
    struct Case {
        const char* name;
        Bytes file;
        Bytes rgba;  // the pixels undone
    };
    Bytes trueColor = toolfiles::header(2, 32, 2, 1, 0x28);
    // Undoing divides by alpha: red 100 * 255 / 128 is 199, green 64 * 255 / 128 rounds to 128,
    // and blue stays 0. The second pixel is opaque and keeps its color.
    trueColor.insert(trueColor.end(), {0, 64, 100, 128, 10, 20, 30, 255});  // B, G, R, A
    Bytes gray = toolfiles::header(3, 16, 2, 1, 0x28);
    // The level 50 at alpha 100 becomes 50 * 255 / 100, rounded to 128. With alpha 0 there is
    // nothing to divide by, so the level 7 is expected to come out as 0.
    gray.insert(gray.end(), {50, 100, 7, 0});  // level, alpha
    Bytes mapped = toolfiles::header(1, 8, 2, 1, 0x28);
    mapped[1] = 1;                   // a map
    toolfiles::put16(mapped, 5, 2);  // of two entries
    mapped[7] = 32;                  // B, G, R, A
    // Two map entries, then the indexes 1 and 0. The first pixel uses the second entry, which is
    // why the expected colors below stand in the opposite order to the map.
    mapped.insert(mapped.end(), {0, 64, 100, 128, 10, 20, 30, 255, 1, 0});
    // Attributes type 4 is how TGA 2.0 marks colors already multiplied by alpha.
    const Case cases[] = {
        {"true-color", withAttributesType(trueColor, 4), {199, 128, 0, 128, 30, 20, 10, 255}},
        {"gray", withAttributesType(gray, 4), {128, 128, 128, 100, 0, 0, 0, 0}},
        {"color-mapped", withAttributesType(mapped, 4), {30, 20, 10, 255, 199, 128, 0, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened in(c.file);
        const Rows rgba = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_RGBA8));
        ASSERT_EQ(rgba.status, TGAIMAGE_OK) << rgba.error.message;
        EXPECT_EQ(rgba.rows[0], c.rgba);
        const Rows rgb = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_RGB8));
        const Rows grayAlpha = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_GRAY_ALPHA8));
        const Rows gray8 = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_GRAY8));
        ASSERT_EQ(rgb.rows.size(), 1u);
        ASSERT_EQ(grayAlpha.rows.size(), 1u);
        ASSERT_EQ(gray8.rows.size(), 1u);
        for (size_t x = 0; x < 2; ++x) {
            EXPECT_EQ(Bytes(&rgb.rows[0][3 * x], &rgb.rows[0][3 * x] + 3),
                      Bytes(&c.rgba[4 * x], &c.rgba[4 * x] + 3))
                << "pixel " << x;
            // The two gray layouts are only held to agree with each other, so this does not depend
            // on how a color is weighed into gray.
            EXPECT_EQ(gray8.rows[0][x], grayAlpha.rows[0][2 * x]) << "pixel " << x;
        }
        if (in.facts().kind != TGAIMAGE_KIND_COLOR_MAPPED) continue;
        uint8_t palette[256][4];
        tgaimage_read_options o = readOptions(TGAIMAGE_LAYOUT_INDEXED8);
        o.palette = palette;
        uint8_t indexes[2];
        // The palette handed out with the indexes must hold the undone colors too, or a host
        // drawing through it would show darker pixels than RGBA8 gives.
        ASSERT_EQ(tgaimage_read_into(in.file, &o, indexes, 2, nullptr), TGAIMAGE_OK);
        for (size_t x = 0; x < 2; ++x)
            EXPECT_EQ(Bytes(palette[indexes[x]], palette[indexes[x]] + 4),
                      Bytes(&c.rgba[4 * x], &c.rgba[4 * x] + 4))
                << "the palette entry of pixel " << x;
    }
}

}  // namespace

// A convert at the same depth of a picture with premultiplied colors writes
// straight alpha, so it must write the colors undone, as they decode: a
// transparent pixel's stored color is not kept.
TEST_F(ApiTest, AConvertOfPremultipliedPixelsKeepsTheirDecodedColors)
{
    Bytes sixteen = toolfiles::header(2, 16, 2, 1, 0x21);
    // Read low byte first, the words are 0x7FFF, with every color bit set and the top bit clear,
    // and 0x801F, with only blue and the top bit. The top bit is the alpha that descriptor 0x21
    // declares.
    sixteen.insert(sixteen.end(), {0xFF, 0x7F, 0x1F, 0x80});  // transparent white, opaque blue
    Bytes thirtyTwo = toolfiles::header(2, 32, 2, 1, 0x28);
    thirtyTwo.insert(thirtyTwo.end(), {0, 64, 100, 128, 10, 20, 30, 255});
    for (const Bytes& file : {sixteen, thirtyTwo}) {
        const Opened in(withAttributesType(file, 4));
        SCOPED_TRACE(int(in.facts().pixel_depth));
        const Rows want = readRows(in.file, readOptions(TGAIMAGE_LAYOUT_RGBA8));
        ASSERT_EQ(want.status, TGAIMAGE_OK) << want.error.message;
        const std::string out = path("out.tga");
        tgaimage_error error;
        // Without options the convert keeps the depth, which is where copying the stored pixels
        // would be tempting. For the 32-bit file that would give 100, 64, 0 at alpha 128 where
        // 199, 128, 0 is wanted, and the last compare would catch it.
        ASSERT_EQ(tgaimage_convert_to_path(in.file, out.c_str(), nullptr, nullptr, &error),
                  TGAIMAGE_OK)
            << error.message;
        tgaimage_file* converted = nullptr;
        ASSERT_EQ(tgaimage_open_path(out.c_str(), nullptr, &converted, &error), TGAIMAGE_OK);
        EXPECT_EQ(tgaimage_get_facts(converted)->pixel_depth, in.facts().pixel_depth);
        const Rows got = readRows(converted, readOptions(TGAIMAGE_LAYOUT_RGBA8));
        // Closed before the asserts, so a failed read does not leave the handle open. The rows are
        // already held in got.
        tgaimage_close(converted);
        ASSERT_EQ(got.status, TGAIMAGE_OK) << got.error.message;
        EXPECT_EQ(got.rows, want.rows);
    }
}
