/*
 * Turns pixel rows from one byte layout into another, one row per call, for loading and for
 * saving. On the load side a stored TGA row goes through a path that the RowExpander constructor
 * picks once from the file's facts, and convertChannels can then change the channel count. On the
 * save side an 8-bit picture takes two passes: the rows or indexes are first fed to ColorTable or
 * IndexRemap, finish numbers the colors, and after that RowPacker or the index map can translate
 * pixels. Both numberings rest on the earliest position at which a color was seen, so the order of
 * the calls that add rows does not change the result.
 */
#include "RowFormats.h"

#include <algorithm>
#include <cstring>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

#include "Facts.h"

// Adding half the alpha before dividing rounds to the nearest value: 64 at alpha 128 gives (16320
// + 64) / 128 = 128. A channel larger than its alpha would overflow the byte, as 200 at alpha 100
// gives 510, hence the cap before the cast.
void unpremultiply(uint8_t* pixel, int colorChannels, uint8_t alpha)
{
    for (int c = 0; c < colorChannels; ++c) {
        unsigned value = alpha == 0 ? 0 : (pixel[c] * 255u + alpha / 2u) / alpha;
        pixel[c] = uint8_t(value > 255 ? 255 : value);
    }
}

namespace {

uint32_t keyOf(const uint8_t* p)
{
    // The bit above the 24 color bits keeps black from becoming key 0, which marks an empty slot
    // in ColorTable.
    return 0x1000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The pixels of expandRgba's true-color paths from x on that a vector step
// serves, four at a time: B, G, R (and A) to R, G, B, A. WebAssembly's
// compilers do not vectorize these byte shuffles by themselves; elsewhere
// the scalar loops below take every pixel.
uint32_t rgbaVectorPixels(const uint8_t* in, uint8_t* out, uint32_t width, int inBytes, bool opaque)
{
#if defined(__wasm_simd128__)
    // The value is ORed over the shuffled pixels. Opaque output gets 255 in the fourth byte
    // whatever was there; otherwise ORing 0 leaves the stored alpha alone.
    const v128_t alpha = opaque ? wasm_i32x4_splat(int32_t(0xFF000000u)) : wasm_i32x4_splat(0);
    uint32_t x = 0;
    if (inBytes == 3) {
        // A step loads 16 bytes for 12: it stops while 4 are left to read.
        const v128_t order = wasm_i8x16_make(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
        // Six pixels are 18 bytes and cover the 16-byte load, while five are 15 and would not.
        // With width 10 the steps run at x = 0 and 4 and the last two pixels are left to the
        // caller. The sum is taken in 64 bits so that it cannot wrap near the largest width.
        for (; uint64_t(x) + 6 <= width; x += 4, in += 12, out += 16)
            wasm_v128_store(out,
                            wasm_v128_or(wasm_i8x16_swizzle(wasm_v128_load(in), order), alpha));
    } else {
        const v128_t order = wasm_i8x16_make(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
        // Four pixels of 4 bytes fill the load exactly, so no spare pixels are needed here.
        for (; uint64_t(x) + 4 <= width; x += 4, in += 16, out += 16)
            wasm_v128_store(out,
                            wasm_v128_or(wasm_i8x16_swizzle(wasm_v128_load(in), order), alpha));
    }
    // Pixels done, a multiple of four. The pointers advanced here are copies, so the caller has to
    // move its own by this count.
    return x;
#else
    (void)in, (void)out, (void)width, (void)inBytes, (void)opaque;
    return 0;
#endif
}

}  // namespace

bool RowLayout::hasAlpha() const
{
    // For an indexed layout every palette entry counts, used by a pixel or not; ColorTable::addRow
    // is stricter and looks at the indexes that occur.
    if (!indexed) return channels == 2 || channels == 4;
    for (const auto& entry : palette)
        if (entry[3] != 255) return true;
    return false;
}

int naturalChannels(const tgaimage_facts& facts, bool alpha)
{
    return grayPixels(facts) ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
}

// --- stored TGA rows to the natural layout -------------------------------------

RowExpander::RowExpander(const tgaimage_facts& facts, bool alpha, bool premultiplied,
                         std::vector<Rgba> palette)
    : facts_(facts),
      width_(facts.width),
      alpha_(alpha),
      unpremultiply_(premultiplied),
      palette_(std::move(palette))
{
    channels_ = naturalChannels(facts, alpha);
    bytesPerPixel_ = storedPixelBytes(facts);
    // Padding to 256 entries lets an 8-bit index from the file be looked up without a range check;
    // indexes past the given palette become transparent black.
    if (palette_.size() < 256) palette_.resize(256, Rgba{0, 0, 0, 0});
    const bool left = !rightOrigin(facts);
    const bool trueColor = facts.kind == TGAIMAGE_KIND_TRUE_COLOR;
    // The common layouts each get one tight loop; the rest go pixel by pixel.
    path_ = Path::General;
    // These tests need a left origin because the tight loops read pixels in stored order; mirrored
    // rows stay on the general path.
    if (left && grayPixels(facts) && !alpha && facts.pixel_depth == 8) path_ = Path::Copy;
    if (left && trueColor && facts.pixel_depth == 24 && !alpha) path_ = Path::Bgr24;
    // With 1 to 7 attribute bits the fourth byte needs shifting before it is an alpha value, which
    // only expandGeneral does, so those files are kept off the 32-bit loops.
    if (left && trueColor && facts.pixel_depth == 32 &&
        (facts.attribute_bits == 0 || facts.attribute_bits >= 8))
        path_ = alpha ? Path::Bgra32 : Path::Bgra32Opaque;
    if (left && facts.kind == TGAIMAGE_KIND_COLOR_MAPPED && facts.pixel_depth == 8)
        path_ = Path::Mapped;
}

void RowExpander::expand(const uint8_t* in, uint8_t* out) const
{
    // The loops move out along the row, so the start is kept for the alpha pass at the end.
    uint8_t* const start = out;
    const uint32_t width = width_;
    switch (path_) {
    case Path::Copy:
        if (width > 0) std::memcpy(out, in, width);
        break;
    case Path::Bgr24:
        for (uint32_t x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        break;
    case Path::Bgra32:
        // Going through memcpy avoids unaligned word access. The masks assume little-endian words:
        // bytes 10 20 30 40 (hex) load as 0x40302010, become 0x40102030 and are stored as 30 20 10
        // 40.
        for (uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
            uint32_t v;
            std::memcpy(&v, in, 4);
            // B, G, R, A to R, G, B, A: swap the first and third bytes.
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(out, &v, 4);
        }
        break;
    case Path::Bgra32Opaque:
        for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        break;
    case Path::Mapped:
        if (alpha_) {
            for (uint32_t x = 0; x < width; ++x, out += 4)
                std::memcpy(out, palette_[in[x]].data(), 4);
        } else {
            for (uint32_t x = 0; x < width; ++x, out += 3) {
                const Rgba& entry = palette_[in[x]];
                out[0] = entry[0];
                out[1] = entry[1];
                out[2] = entry[2];
            }
        }
        break;
    case Path::General: expandGeneral(in, out); break;
    }
    // Runs in place on the finished row. The last channel of each pixel is taken as its alpha, so
    // this presumes rows that carry one.
    if (unpremultiply_) {
        const size_t channels = size_t(channels_);
        for (size_t i = 0; i < size_t(width_) * channels; i += channels)
            unpremultiply(start + i, int(channels) - 1, start[i + channels - 1]);
    }
}

void RowExpander::expandRgba(const uint8_t* in, uint8_t* out) const
{
    uint8_t* const start = out;
    const uint32_t width = width_;
    switch (path_) {
    case Path::Copy:
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            out[0] = out[1] = out[2] = in[x];
            out[3] = 255;
        }
        break;
    case Path::Bgr24: {
        // The vector step takes what it can and the scalar loop finishes from there; where there
        // is no vector code done is 0 and the loop takes the whole row.
        const uint32_t done = rgbaVectorPixels(in, out, width, 3, true);
        in += size_t(done) * 3;
        out += size_t(done) * 4;
        for (uint32_t x = done; x < width; ++x, in += 3, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 255;
        }
        break;
    }
    case Path::Bgra32:
    case Path::Bgra32Opaque: {
        const bool opaquePixels = path_ == Path::Bgra32Opaque;
        // The mask sets the top byte of the little-endian word, which is the alpha byte in memory.
        const uint32_t opaque = opaquePixels ? 0xFF000000u : 0;
        const uint32_t done = rgbaVectorPixels(in, out, width, 4, opaquePixels);
        in += size_t(done) * 4;
        out += size_t(done) * 4;
        for (uint32_t x = done; x < width; ++x, in += 4, out += 4) {
            uint32_t v;
            std::memcpy(&v, in, 4);
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | opaque;
            std::memcpy(out, &v, 4);
        }
        break;
    }
    case Path::Mapped:
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            std::memcpy(out, palette_[in[x]].data(), 4);
            // The palette's own alpha was copied along with the color and must be overwritten when
            // the rows carry none.
            if (!alpha_) out[3] = 255;
        }
        break;
    // Nothing is written to out on this path, which is why callers must ask rgbaInOnePass() first.
    case Path::General: return;
    }
    // A pixel at alpha 255 comes through unchanged, since (c * 255 + 127) / 255 is c again, so
    // rows filled in as opaque keep their colors.
    if (unpremultiply_)
        for (size_t i = 0; i < size_t(width_) * 4; i += 4)
            unpremultiply(start + i, 3, start[i + 3]);
}

// Handles any origin and depth by working out the source address of each pixel, at the price of
// testing the format per pixel.
void RowExpander::expandGeneral(const uint8_t* row, uint8_t* outRow) const
{
    const tgaimage_facts& f = facts_;
    const size_t channels = size_t(channels_);
    const bool gray = grayPixels(f);
    const bool mapped = f.kind == TGAIMAGE_KIND_COLOR_MAPPED;
    for (uint32_t x = 0; x < width_; ++x) {
        // Output runs left to right, so a right-origin row is read from its far end: with width 4,
        // x = 0 takes stored pixel 3.
        const uint32_t sx = rightOrigin(f) ? width_ - 1 - x : x;
        const uint8_t* in = row + size_t(sx) * bytesPerPixel_;
        uint8_t* out = outRow + size_t(x) * channels;
        Rgba rgba{0, 0, 0, 255};
        if (mapped) {
            rgba = palette_[in[0]];
        } else if (gray) {
            out[0] = in[0];
            // Sixteen-bit gray keeps its alpha in the second byte; at other depths the pixel is
            // opaque. The continue then skips the color writes below, which would overrun a one-
            // or two-channel pixel.
            if (alpha_) out[1] = f.pixel_depth == 16 ? in[1] : 255;
            continue;
        } else if (f.pixel_depth <= 16) {
            // The word is assembled low byte first, independent of the machine's byte order. Its
            // fields are red in bits 10 to 14, green in 5 to 9 and blue in 0 to 4; the top bit
            // counts as alpha only at depth 16.
            unsigned w = in[0] | (in[1] << 8);
            rgba = Rgba{widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31),
                        (f.pixel_depth == 16 && (w & 0x8000)) ? uint8_t(255) : uint8_t(0)};
        } else {
            uint8_t a = 255;
            if (f.pixel_depth == 32) {
                // Fewer than 8 attribute bits: the low bits of the fourth
                // byte, moved to the top of the alpha value.
                const int bits = f.attribute_bits;
                // With 4 attribute bits a fourth byte of 0x3A keeps 0x0A and becomes 0xA0, or 160.
                a = bits > 0 && bits < 8 ? uint8_t((in[3] & ((1u << bits) - 1u)) << (8 - bits))
                                         : in[3];
            }
            rgba = Rgba{in[2], in[1], in[0], a};
        }
        out[0] = rgba[0];
        out[1] = rgba[1];
        out[2] = rgba[2];
        if (alpha_) out[3] = rgba[3];
    }
}

void convertChannels(const uint8_t* in, int inChannels, uint8_t* out, int outChannels,
                     uint32_t width)
{
    const bool inGray = inChannels <= 2, outGray = outChannels <= 2;
    const bool inAlpha = inChannels == 2 || inChannels == 4;
    const bool outAlpha = outChannels == 2 || outChannels == 4;
    for (uint32_t x = 0; x < width; ++x, in += inChannels, out += outChannels) {
        // The weights add up to 1000, so white stays 255, and the added 500 rounds: pure red gives
        // (76245 + 500) / 1000 = 76.
        if (outGray) {
            // ITU-R BT.601 luma, in integers, rounded.
            out[0] = inGray ? in[0]
                            : uint8_t((in[0] * 299u + in[1] * 587u + in[2] * 114u + 500u) / 1000u);
        } else if (inGray) {
            out[0] = out[1] = out[2] = in[0];
        } else {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
        // Alpha is the last channel in both two- and four-channel layouts, so one index serves
        // both.
        if (outAlpha) out[outChannels - 1] = inAlpha ? in[inChannels - 1] : 255;
    }
}

// --- colors for an 8-bit save --------------------------------------------------------

ColorTable::ColorTable(const RowLayout& layout) : layout_(layout)
{
    // An empty slots_ is how the other methods know that gray and indexed pictures do not collect
    // colors.
    if (!layout.indexed && !layout.gray()) slots_.resize(1024);
}

size_t ColorTable::find(uint32_t key) const
{
    // The product wraps at 32 bits and its top 10 bits pick the slot. Linear probing returns the
    // key's slot or the first empty one, and it must end because at most 256 of the 1024 slots are
    // filled.
    size_t i = (key * 2654435761u) >> 22;  // 10 bits: slots_ has 1024 entries
    while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & 1023;
    return i;
}

void ColorTable::addColor(uint32_t rgb, uint64_t position)
{
    if (slots_.empty() || tooMany_) return;
    const uint32_t key = 0x1000000u | (rgb & 0xFFFFFFu);
    Slot& slot = slots_[find(key)];
    if (slot.key == key) {
        // Rows may arrive bottom first, so a color already known can still move to an earlier
        // position.
        slot.first = std::min(slot.first, position);
        return;
    }
    // Reached only for a color not yet held, so exactly 256 colors are fine and the 257th sets the
    // flag, after which no more are taken in.
    if (used_ == 256) {
        tooMany_ = true;
        return;
    }
    slot.key = key;
    slot.first = position;
    ++used_;
}

void ColorTable::addRow(const uint8_t* row, uint32_t y)
{
    const uint32_t width = layout_.width;
    const size_t channels = size_t(layout_.channels);
    if (layout_.indexed) {
        // Stops at the first pixel found transparent. An index beyond the palette does not count
        // as transparent, matching pixelAt, which makes it opaque black.
        for (uint32_t x = 0; x < width && !transparent_; ++x)
            if (row[x] < layout_.palette.size() && layout_.palette[row[x]][3] != 255)
                transparent_ = true;
        return;
    }
    if (channels == 2 || channels == 4) {
        for (uint32_t x = 0; x < width && !transparent_; ++x)
            if (row[x * channels + channels - 1] != 255) transparent_ = true;
    }
    // Alpha is left out of the key, so pixels differing only in alpha share a number. The position
    // is in reading order: with width 10, row 2, column 3 is 23.
    for (uint32_t x = 0; x < width && !slots_.empty() && !tooMany_; ++x)
        addColor(keyOf(row + x * channels), uint64_t(y) * width + x);
}

void ColorTable::finish()
{
    if (slots_.empty()) return;
    std::vector<Slot*> order;
    for (Slot& slot : slots_)
        if (slot.key != 0) order.push_back(&slot);
    // Sorting pointers leaves the slots where their hash put them, so find still works when the
    // numbers are written back.
    std::sort(order.begin(), order.end(),
              [](const Slot* a, const Slot* b) { return a->first < b->first; });
    palette_.clear();
    for (size_t i = 0; i < order.size(); ++i) {
        order[i]->index = uint8_t(i);
        const uint32_t key = order[i]->key;
        palette_.push_back(Rgba{uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key), 255});
    }
}

// Valid after finish, and only for a table that collects colors. A color the table lacks ends at
// an empty slot and yields 0.
uint8_t ColorTable::indexOf(uint32_t rgb) const
{
    return slots_[find(0x1000000u | (rgb & 0xFFFFFFu))].index;
}

uint8_t ColorTable::indexOf(const uint8_t* p) const
{
    return slots_[find(keyOf(p))].index;
}

namespace {

// Three channels and no indexes make ColorTable set up its slots. The width can stay 0 because
// IndexRemap feeds it through addColor, not addRow.
RowLayout colorLayout()
{
    RowLayout layout;
    layout.channels = 3;
    return layout;
}

uint32_t rgbOf(const Rgba& c)
{
    return uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
}

}  // namespace

IndexRemap::IndexRemap() : table_(colorLayout())
{
    // kNever is the largest 64-bit value, so the first real position wins the min in addIndexes.
    std::fill(std::begin(first_), std::end(first_), kNever);
}

void IndexRemap::addRow(const uint8_t* row, uint32_t y, uint32_t width)
{
    addIndexes(row, width, uint64_t(y) * width);
}

void IndexRemap::addIndexes(const uint8_t* indexes, size_t count, uint64_t start)
{
    for (size_t i = 0; i < count; ++i) first_[indexes[i]] = std::min(first_[indexes[i]], start + i);
}

// Indexes with equal colors merge. If 7 (red), 3 (blue) and 5 (red) first appear at positions 0, 1
// and 2, red becomes 0 and blue 1, so 7 and 5 map to 0 and 3 maps to 1. The source palette must
// reach every index that was seen; unseen ones keep 0 in the map.
void IndexRemap::finish(const std::vector<Rgba>& source, bool alpha)
{
    // Colors, as the layout sees them (alpha aside), by where they first appear.
    for (unsigned i = 0; i < 256; ++i) {
        if (first_[i] == kNever) continue;
        if (alpha && source[i][3] != 255) transparent_ = true;
        table_.addColor(rgbOf(source[i]), first_[i]);
    }
    table_.finish();
    // A second pass is needed because the numbers exist only once the table has seen all colors
    // and finished.
    for (unsigned i = 0; i < 256; ++i)
        if (first_[i] != kNever) to_[i] = table_.indexOf(rgbOf(source[i]));
}

// --- a layout to a TGA save -----------------------------------------------------------

RowPacker::RowPacker(const RowLayout& layout, int depth, bool opaque, const ColorTable* table)
    : layout_(layout), depth_(depth), alpha_(!opaque && layout.hasAlpha()), table_(table)
{
    // Entry i holds gray level i, so pack can write a level directly as its palette index.
    if (depth == 8 && layout.gray()) {
        for (unsigned i = 0; i < 256; ++i)
            grayRamp_.push_back(Rgba{uint8_t(i), uint8_t(i), uint8_t(i), 255});
    }
}

const std::vector<Rgba>& RowPacker::palette() const
{
    if (layout_.indexed) return layout_.palette;
    if (layout_.gray()) return grayRamp_;
    // Color rows have no palette of their own, so this case needs a table, already finished.
    return table_->palette();
}

Rgba RowPacker::pixelAt(const uint8_t* p) const
{
    if (layout_.indexed) {
        // The palette here may be shorter than 256 entries, so an index past its end is answered
        // with opaque black instead of being read.
        if (p[0] < layout_.palette.size()) return layout_.palette[p[0]];
        return Rgba{0, 0, 0, 255};
    }
    switch (layout_.channels) {
    case 1: return Rgba{p[0], p[0], p[0], 255};
    case 2: return Rgba{p[0], p[0], p[0], p[1]};
    case 3: return Rgba{p[0], p[1], p[2], 255};
    default: return Rgba{p[0], p[1], p[2], p[3]};
    }
}

void RowPacker::pack(const uint8_t* in, uint8_t* out) const
{
    const uint32_t width = layout_.width;
    const size_t channels = size_t(layout_.channels);
    if (depth_ == 8) {
        if (layout_.indexed) {
            if (width > 0) std::memcpy(out, in, width);
        } else if (layout_.gray()) {
            // The stride steps over the alpha byte of gray and alpha rows, which an 8-bit save
            // does not store.
            for (uint32_t x = 0; x < width; ++x) out[x] = in[x * channels];
        } else {
            for (uint32_t x = 0; x < width; ++x) out[x] = table_->indexOf(in + x * channels);
        }
        return;
    }
    // Indexed and gray rows are excluded because they need pixelAt to produce three color
    // channels.
    if (!layout_.indexed && channels >= 3 && depth_ >= 24) {
        // The common layouts in one tight loop each: RGB(A) to BGR(A).
        const bool fourth = depth_ == 32;
        const bool keepAlpha = alpha_ && channels == 4;
        for (uint32_t x = 0; x < width; ++x, in += channels) {
            *out++ = in[2];
            *out++ = in[1];
            *out++ = in[0];
            if (fourth) *out++ = keepAlpha ? in[3] : 255;
        }
        return;
    }
    for (uint32_t x = 0; x < width; ++x, in += channels) {
        Rgba p = pixelAt(in);
        uint8_t a = alpha_ ? p[3] : 255;
        switch (depth_) {
        case 16: {
            // Alpha shrinks to one bit, set from 128 up. Opaque 255, 128, 0 narrows to 31, 16, 0
            // and packs as 0xFE00, written low byte first as 00 FE.
            unsigned w = (a >= 128 ? 0x8000u : 0u) | unsigned(narrow5(p[0])) << 10 |
                         unsigned(narrow5(p[1])) << 5 | narrow5(p[2]);
            *out++ = uint8_t(w);
            *out++ = uint8_t(w >> 8);
            break;
        }
        case 24:
            *out++ = p[2];
            *out++ = p[1];
            *out++ = p[0];
            break;
        default:
            *out++ = p[2];
            *out++ = p[1];
            *out++ = p[0];
            *out++ = a;
        }
    }
}
