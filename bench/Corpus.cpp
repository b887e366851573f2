/*
 * Computes test pictures pixel by pixel from a shape and a position, and turns them into TGA files
 * and back. Pixel values come from fixed hashes with no stored random state, so makeRow gives the
 * same bytes for the same row in whatever order rows are asked for. writeTgaFile takes rows from
 * makeRow or from a ready picture and, for run-length output, pushes their pixels through one
 * PacketStream that lives as long as the file, so its finish has to come after the last row.
 * plainReadTga parses such bytes without using the writer's code, so it can disagree with an
 * encoder.
 */
#include "Corpus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tgabench {

namespace {

// Each xor-shift and each multiplication by an odd constant can be undone, so distinct inputs give
// distinct outputs, and 0 stays 0. Unsigned arithmetic keeps the overflow well defined.
uint32_t mix(uint32_t a)
{
    a ^= a >> 16;
    a *= 0x7feb352dU;
    a ^= a >> 15;
    a *= 0x846ca68bU;
    a ^= a >> 16;
    return a;
}

// y and salt are mixed first and x is folded into the result, so x and y are not interchangeable.
// Callers use different salts (1 for lines, 2 for spaces, 3 for ink, 7 for photo noise) to keep
// their patterns apart.
uint32_t hash3(uint32_t x, uint32_t y, uint32_t salt)
{
    return mix(x * 0x9E3779B1U ^ mix(y + salt * 0x85EBCA6BU));
}

// Noise can carry a gradient past either end: -8 becomes 0 and 262 becomes 255 instead of wrapping
// round.
uint8_t clampByte(int value)
{
    return static_cast<uint8_t>(std::min(255, std::max(0, value)));
}

// Palette indexes of the screen's flat colors.
enum : uint8_t {
    // These values index the first sixteen entries of benchPalette, and 8-bit screens store them
    // unchanged, so a value and its palette entry have to move together.
    kInkBlack = 1,
    kTaskbar = 2,
    kIconFirst = 3,  // five icon colors
    kTitleActive = 8,
    kTitleIdle = 9,
    kDesktop = 10,
    kBodyLight = 11,
    kInkBlue = 12,
    kBodyWhite = 15,
};

// The right and bottom edges are exclusive: in a picture 1024 pixels wide, the window from 3 to 36
// covers columns 48 to 575.
struct Window {
    int x0, y0, x1, y1;  // in 1/64 of the picture, top-down
};

// Back to front; the last one is the active window.
constexpr Window kWindows[] = {{3, 4, 36, 40}, {40, 3, 58, 16}, {6, 42, 30, 58}, {26, 18, 60, 54}};
constexpr int kWindowCount = static_cast<int>(sizeof kWindows / sizeof kWindows[0]);

// Text in a window body: lines of glyph cells with a few ink pixels each, so
// that body rows hold many short runs between long white ones.
uint8_t textPixel(int window, int bodyX, int bodyY, int bodyWidth, uint8_t background)
{
    constexpr int kMargin = 8, kLinePitch = 16, kGlyphTop = 3, kGlyphRows = 10, kCell = 7;
    const int line = bodyY / kLinePitch;
    // Of the 16 rows in a line, rows 3 to 12 carry glyphs. The rows above them give a negative
    // value and those below give 10 or more, and both stay background.
    const int rowInLine = bodyY % kLinePitch - kGlyphTop;
    if (rowInLine < 0 || rowInLine >= kGlyphRows || bodyX < kMargin) return background;
    const uint32_t lineHash = hash3(static_cast<uint32_t>(window), static_cast<uint32_t>(line), 1);
    // A line fills 30 to 95 percent of the room between the margins: a body 516 wide leaves 500,
    // so 150 to 475 pixels. In a body narrower than both margins the length is zero or negative,
    // and the test on x below then rejects every column.
    const int lineLength =
        static_cast<int>((bodyWidth - 2 * kMargin) * (30 + static_cast<int>(lineHash % 66)) / 100);
    const int x = bodyX - kMargin;
    if (x >= lineLength) return background;
    const int cell = x / kCell, column = x % kCell;
    // The seventh column of a cell stays blank, which separates neighbouring glyphs.
    if (column == kCell - 1) return background;
    if (hash3(static_cast<uint32_t>(cell), lineHash, 2) % 6 == 0) return background;  // a space
    // Columns go up to 5 here, so cell * 8 + column never collides between cells. Halving
    // rowInLine gives two rows the same ink, which makes strokes two pixels tall, and the test
    // below inks about one position in four.
    const uint32_t ink = hash3(static_cast<uint32_t>(cell * 8 + column),
                               lineHash + static_cast<uint32_t>(rowInLine / 2), 3);
    if ((ink & 3) != 0) return background;
    return (lineHash & 7) == 0 ? kInkBlue : kInkBlack;
}

uint8_t screenIndex(const PictureShape& shape, int x, int yTop)
{
    const int w = shape.width, h = shape.height;
    // With a height of 1024 the bar is 32 rows and a cell is 64 columns; an icon then takes rows 8
    // to 23 of the bar and columns 8 to 39 of its cell. The bar is tested before the windows, so
    // it covers any window that reaches into it.
    const int taskbar = std::max(8, h / 32);
    if (yTop >= h - taskbar) {
        const int t = yTop - (h - taskbar), cell = taskbar * 2;
        const int inCell = x % cell;
        if (t >= taskbar / 4 && t < taskbar * 3 / 4 && inCell >= taskbar / 4 &&
            inCell < taskbar * 5 / 4) {
            return static_cast<uint8_t>(kIconFirst + (x / cell) % 5);
        }
        return kTaskbar;
    }
    // The search runs from the front window to the back and returns at the first hit, so a covered
    // window never shows through.
    for (int i = kWindowCount - 1; i >= 0; --i) {
        const Window& win = kWindows[i];
        const int x0 = win.x0 * w / 64, x1 = win.x1 * w / 64;
        const int y0 = win.y0 * h / 64, y1 = win.y1 * h / 64;
        if (x < x0 || x >= x1 || yTop < y0 || yTop >= y1) continue;
        if (x == x0 || x == x1 - 1 || yTop == y0 || yTop == y1 - 1) return kInkBlack;
        const int title = std::max(4, h / 48);
        if (yTop < y0 + 1 + title) return i == kWindowCount - 1 ? kTitleActive : kTitleIdle;
        const uint8_t body = i == 1 ? kBodyLight : kBodyWhite;
        // Text coordinates start inside the one-pixel border and below the title bar, and the
        // width leaves out both side borders.
        return textPixel(i, x - x0 - 1, yTop - y0 - 1 - title, x1 - x0 - 2, body);
    }
    return kDesktop;
}

void photoPixel(const PictureShape& shape, int x, int yTop, uint8_t* out)
{
    const uint32_t noise = hash3(static_cast<uint32_t>(x), static_cast<uint32_t>(yTop), 7);
    const int w = shape.width, h = shape.height;
    // Two gradients are averaged to 0 to 239, shifted by noise of -6 to 6, clamped and raised by
    // 16. The index thus stays within 16 to 255, on the palette's ramp and clear of the screen
    // colors.
    if (shape.bitsPerPixel == 8) {
        const int level = (x * 239 / std::max(1, w - 1) + yTop * 239 / std::max(1, h - 1)) / 2;
        out[0] = static_cast<uint8_t>(
            16 + std::min(239, std::max(0, level + static_cast<int>(noise % 13) - 6)));
        return;
    }
    // Each channel takes its own four bits of the noise, giving -8 to 7, so the channels vary
    // independently. The max with 1 keeps a picture one pixel wide or high from dividing by zero.
    out[0] = clampByte(x * 255 / std::max(1, w - 1) + static_cast<int>(noise & 15) - 8);
    out[1] = clampByte(yTop * 255 / std::max(1, h - 1) + static_cast<int>((noise >> 4) & 15) - 8);
    out[2] = clampByte((x + yTop) * 255 / std::max(1, w + h - 2) +
                       static_cast<int>((noise >> 8) & 15) - 8);
    if (shape.bitsPerPixel == 32) out[3] = 255;
}

// Packs a stream of pixels into run-length packets, carrying runs and raw
// stretches across rows: two or more equal pixels make a run packet.
class PacketStream {
public:
    explicit PacketStream(int bytesPerPixel) : bpp_(bytesPerPixel) {}

    // The newest pixel is held back until the next one shows whether it starts a run. For A A B C
    // the third push emits 0x81 A, the fourth moves B to the literals, and finish adds C and emits
    // 0x01 B C.
    void push(const uint8_t* pixel)
    {
        if (held_ == 0) {
            std::memcpy(heldPixel_, pixel, bpp_);
            held_ = 1;
            return;
        }
        if (std::memcmp(pixel, heldPixel_, bpp_) == 0) {
            // Literals come before the held pixel in the picture, so they have to go out before
            // its run begins. From here until the run ends the literal buffer stays empty.
            if (held_ == 1) flushLiterals();
            // A packet's count is seven bits holding the length less one, so 128 is the longest
            // run; the next pixel starts afresh.
            if (++held_ == 128) {
                emitRun();
                held_ = 0;
            }
            return;
        }
        if (held_ >= 2) {
            emitRun();
        } else {
            appendLiteral(heldPixel_);
        }
        std::memcpy(heldPixel_, pixel, bpp_);
        held_ = 1;
    }

    // Must be called once after the last push, or the held pixel and the pending literals are
    // lost. A held run implies empty literals, so emitting it ahead of the flush keeps the order.
    void finish()
    {
        if (held_ >= 2) emitRun();
        if (held_ == 1) appendLiteral(heldPixel_);
        held_ = 0;
        flushLiterals();
    }

    // The caller may write out and clear these bytes between pushes: the held pixel and the
    // literals are kept elsewhere, so an open packet continues undisturbed.
    std::vector<uint8_t>& out() { return out_; }

private:
    // Leaves held_ as it is; the caller resets it or puts a new pixel in its place.
    void emitRun()
    {
        out_.push_back(static_cast<uint8_t>(0x80 | (held_ - 1)));
        out_.insert(out_.end(), heldPixel_, heldPixel_ + bpp_);
    }
    // Flushing as soon as the count reaches 128 keeps the next copy inside literals_, which has
    // room for 128 pixels of four bytes.
    void appendLiteral(const uint8_t* pixel)
    {
        std::memcpy(literals_ + literalCount_ * bpp_, pixel, bpp_);
        if (++literalCount_ == 128) flushLiterals();
    }
    void flushLiterals()
    {
        if (literalCount_ == 0) return;
        out_.push_back(static_cast<uint8_t>(literalCount_ - 1));
        out_.insert(out_.end(), literals_, literals_ + literalCount_ * bpp_);
        literalCount_ = 0;
    }

    int bpp_;
    uint8_t heldPixel_[4] = {};
    int held_ = 0;  // copies of heldPixel_ not yet placed
    uint8_t literals_[128 * 4] = {};
    int literalCount_ = 0;
    std::vector<uint8_t> out_;
};

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

const char* contentName(Content content)
{
    return content == Content::Photo ? "photo" : "screen";
}

const std::vector<uint8_t>& benchPalette()
{
    // Built on the first call and shared from then on, so the returned reference stays valid while
    // the program runs.
    static const std::vector<uint8_t> palette = [] {
        static const uint8_t ui[16][3] = {
            {0, 0, 0},     {0, 0, 0},       {48, 48, 48},  {40, 180, 220},
            {60, 200, 90}, {210, 120, 50},  {90, 60, 200}, {200, 200, 40},
            {160, 90, 20}, {150, 150, 150}, {128, 128, 0}, {236, 236, 236},
            {200, 60, 20}, {0, 0, 0},       {0, 0, 0},     {255, 255, 255}};
        std::vector<uint8_t> p(256 * 3);
        for (int i = 0; i < 256; ++i) {
            if (i < 16) {
                std::memcpy(&p[i * 3], ui[i], 3);
            } else {
                // Entries from 16 up form a ramp with blue rising and red falling: entry 16 is 16,
                // 44, 239 and entry 255 is 255, 223, 0.
                p[i * 3 + 0] = static_cast<uint8_t>(i);
                p[i * 3 + 1] = static_cast<uint8_t>((i * 3) / 4 + 32);
                p[i * 3 + 2] = static_cast<uint8_t>(255 - i);
            }
        }
        return p;
    }();
    return palette;
}

void makeRow(const PictureShape& shape, int32_t fileRow, uint8_t* out)
{
    // The painters count rows from the top: in a picture 100 rows high, file row 0 is painted as
    // row 99.
    const int yTop = shape.height - 1 - fileRow;
    const int bpp = shape.bytesPerPixel();
    const std::vector<uint8_t>& palette = benchPalette();
    for (int x = 0; x < shape.width; ++x) {
        uint8_t* pixel = out + static_cast<size_t>(x) * bpp;
        if (shape.content == Content::Photo) {
            photoPixel(shape, x, yTop, pixel);
            continue;
        }
        const uint8_t index = screenIndex(shape, x, yTop);
        if (bpp == 1) {
            pixel[0] = index;
        } else {
            std::memcpy(pixel, &palette[index * 3], 3);
            if (bpp == 4) pixel[3] = 255;
        }
    }
}

Picture makePicture(const PictureShape& shape)
{
    Picture picture;
    picture.shape = shape;
    picture.pixels.resize(shape.pixelBytes());
    for (int32_t r = 0; r < shape.height; ++r) {
        // rowBytes() is a size_t, so the offset is computed in that type and can pass the range of
        // a 32-bit int.
        makeRow(shape, r, picture.pixels.data() + shape.rowBytes() * r);
    }
    return picture;
}

uint64_t writeTgaFile(const std::string& path, const PictureShape& shape, bool runLength,
                      const uint8_t* pixels)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return 0;
    const bool mapped = shape.bitsPerPixel == 8;
    uint8_t header[18] = {};
    header[1] = mapped ? 1 : 0;
    // Adding 8 turns type 1 into 9 and type 2 into 10, the run-length forms.
    header[2] = static_cast<uint8_t>((mapped ? 1 : 2) + (runLength ? 8 : 0));
    if (mapped) {
        header[5] = 0;  // 256 entries, little-endian
        header[6] = 1;
        header[7] = 24;
    }
    // Sizes are stored as two bytes, low byte first, so width and height must not exceed 65535:
    // 1000 becomes 0xE8, 0x03.
    header[12] = static_cast<uint8_t>(shape.width & 0xFF);
    header[13] = static_cast<uint8_t>(shape.width >> 8);
    header[14] = static_cast<uint8_t>(shape.height & 0xFF);
    header[15] = static_cast<uint8_t>(shape.height >> 8);
    header[16] = static_cast<uint8_t>(shape.bitsPerPixel);
    header[17] = shape.bitsPerPixel == 32 ? 8 : 0;  // bottom left, alpha bits
    uint64_t size = 0;
    auto put = [&](const uint8_t* bytes, size_t count) {
        if (std::fwrite(bytes, 1, count, file.get()) != count) return false;
        size += count;
        return true;
    };
    if (!put(header, sizeof header)) return 0;
    if (mapped && !put(benchPalette().data(), benchPalette().size())) return 0;
    std::vector<uint8_t> row(shape.rowBytes());
    PacketStream packets(shape.bytesPerPixel());
    for (int32_t r = 0; r < shape.height; ++r) {
        const uint8_t* bytes = row.data();
        if (pixels != nullptr) {
            bytes = pixels + shape.rowBytes() * r;
        } else {
            makeRow(shape, r, row.data());
        }
        if (!runLength) {
            if (!put(bytes, shape.rowBytes())) return 0;
            continue;
        }
        for (int32_t x = 0; x < shape.width; ++x) packets.push(&bytes[x * shape.bytesPerPixel()]);
        // Draining at 1 MiB bounds the memory by that amount plus about one row's packets,
        // whatever the picture's size.
        if (packets.out().size() >= (1u << 20)) {
            if (!put(packets.out().data(), packets.out().size())) return 0;
            packets.out().clear();
        }
    }
    if (runLength) {
        packets.finish();
        if (!put(packets.out().data(), packets.out().size())) return 0;
    }
    // fwrite may just have filled the stream's buffer, so the flush brings out a late write error
    // before the size is reported.
    if (std::fflush(file.get()) != 0) return 0;
    return size;
}

// Every length is checked against the file before its bytes are read. On failure image may be
// partly filled, so use it just when the result is true.
bool plainReadTga(const std::vector<uint8_t>& file, PlainImage& image, std::string& why)
{
    if (file.size() < 18) {
        why = "shorter than a header";
        return false;
    }
    const uint8_t* h = file.data();
    const int idLength = h[0], mapType = h[1], type = h[2];
    const int mapFirst = h[3] | h[4] << 8, mapLength = h[5] | h[6] << 8, mapEntry = h[7];
    image.width = h[12] | h[13] << 8;
    image.height = h[14] | h[15] << 8;
    image.bitsPerPixel = h[16];
    image.imageType = type;
    const int descriptor = h[17];
    if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) {
        why = "image type " + std::to_string(type);
        return false;
    }
    if (descriptor & 0x10) {
        why = "right-to-left rows";
        return false;
    }
    // Rounds up to whole bytes, so 15-bit pixels take two.
    const int bpp = (image.bitsPerPixel + 7) / 8;
    if (bpp < 1 || bpp > 4) {
        why = "pixel depth " + std::to_string(image.bitsPerPixel);
        return false;
    }
    size_t at = 18 + static_cast<size_t>(idLength);
    image.colorMap.clear();
    // A map is stepped over even when the image type does not use it, since the pixels start after
    // it.
    if (mapType == 1) {
        const size_t mapBytes = static_cast<size_t>(mapLength) * ((mapEntry + 7) / 8);
        if (at + mapBytes > file.size()) {
            why = "color map cut short";
            return false;
        }
        if (mapEntry == 24 && mapFirst == 0) image.colorMap.assign(&file[at], &file[at] + mapBytes);
        at += mapBytes;
    }
    const size_t rowBytes = static_cast<size_t>(image.width) * bpp;
    const size_t total = rowBytes * image.height;
    image.pixels.assign(total, 0);
    if (type < 9) {
        if (at + total > file.size()) {
            why = "pixel data cut short";
            return false;
        }
        std::memcpy(image.pixels.data(), &file[at], total);
    } else {
        size_t out = 0;
        // count is in bytes: at 24 bits, packet 0x83 is a run of four pixels that reads 3 bytes
        // and fills 12. Each packet covers at least one pixel, so the loop always advances.
        while (out < total) {
            if (at >= file.size()) {
                why = "packets cut short";
                return false;
            }
            const int packet = file[at++];
            const size_t count = static_cast<size_t>((packet & 0x7F) + 1) * bpp;
            if (out + count > total) {
                why =
                    "a packet runs past the image";  // our readers carry it on; none of ours writes it
                return false;
            }
            if (packet & 0x80) {
                if (at + bpp > file.size()) {
                    why = "run pixel cut short";
                    return false;
                }
                for (size_t i = 0; i < count; i += bpp)
                    std::memcpy(&image.pixels[out + i], &file[at], bpp);
                at += bpp;
            } else {
                if (at + count > file.size()) {
                    why = "raw packet cut short";
                    return false;
                }
                std::memcpy(&image.pixels[out], &file[at], count);
                at += count;
            }
            out += count;
        }
    }
    if (descriptor & 0x20) {  // top-left origin: bring row 0 to the bottom
        std::vector<uint8_t> swap(rowBytes);
        // Stopping at half the height swaps each pair once; with five rows, 0 trades with 4 and 1
        // with 3, and row 2 stays.
        for (int y = 0; y < image.height / 2; ++y) {
            uint8_t* a = &image.pixels[rowBytes * y];
            uint8_t* b = &image.pixels[rowBytes * (image.height - 1 - y)];
            std::memcpy(swap.data(), a, rowBytes);
            std::memcpy(a, b, rowBytes);
            std::memcpy(b, swap.data(), rowBytes);
        }
    }
    return true;
}

// A file that cannot be opened gives an empty vector, as an empty file does, and plainReadTga
// rejects that as shorter than a header.
std::vector<uint8_t> readWholeFile(const std::string& path)
{
    std::vector<uint8_t> bytes;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return bytes;
    uint8_t block[1 << 16];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    return bytes;
}

}  // namespace tgabench
