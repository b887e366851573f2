/*
 * Decides whether a TGA's alpha bits count, and converts pixel rows in both directions between TGA
 * storage and the tool's layout. On the way in, TgaRowExpander picks a loop once in its
 * constructor and expand runs it for each row, undoing premultiplication last. On the way out,
 * RowPacker writes rows at the depth of the save. An 8-bit save of a colour picture needs two
 * passes: ColourTable sees the rows through addRow, finish numbers the colours, and only then can
 * RowPacker look up indexes.
 */
#include "RowFormats.h"

#include <algorithm>
#include <cstring>

namespace {

// 5-bit channel to 8 bits by replicating its top bits into the low ones, so
// that 0 stays 0 and 31 becomes 255.
uint8_t widen5(unsigned value)
{
    // For example 16 gives 128 | 4 = 132.
    return uint8_t((value << 3) | (value >> 2));
}

uint8_t narrow5(uint8_t value)
{
    // Adding 127 rounds to the nearest level: 4 gives 251 / 255 = 0, 5 gives 282 / 255 = 1, and
    // 255 gives 31. A value made by widen5 comes back as the level it started from.
    return uint8_t((value * 31u + 127u) / 255u);
}

void unpremultiply(uint8_t* pixel, int colourChannels, uint8_t alpha)
{
    for (int c = 0; c < colourChannels; ++c) {
        // Half of alpha is added to round to nearest: a stored 64 under alpha 128 gives (16320 +
        // 64) / 128 = 128. Zero alpha has no colour to recover and would divide by zero, so it
        // gives black. A colour larger than its alpha would exceed 255 and is clamped below.
        unsigned value = alpha == 0 ? 0 : (pixel[c] * 255u + alpha / 2u) / alpha;
        pixel[c] = uint8_t(value > 255 ? 255 : value);
    }
}

}  // namespace

bool tgaAlphaInEffect(const TgaFacts& facts, AlphaMode mode)
{
    const bool mappedAlpha = facts.kind() == 1 && facts.colorMapEntrySize == 32;
    const bool trueColor16 = facts.kind() == 2 && facts.pixelDepth == 16;
    bool carried = trueColor16 || mappedAlpha || (facts.kind() == 2 && facts.pixelDepth == 32) ||
                   (facts.kind() == 3 && facts.pixelDepth == 16);
    // Keep cannot add alpha to a format without room for it: a 24-bit true-color file gives false
    // in every mode.
    if (!carried || mode == AlphaMode::Drop) return false;
    if (mode == AlphaMode::Keep) return true;
    // The extension area, when it says alpha or says the bits are undefined,
    // has the last word. Its 0 ("no alpha") is what most writers leave in the
    // field whatever the pixels hold, so it decides nothing.
    if (facts.attributesType == 3 || facts.attributesType == 4) return true;
    if (facts.attributesType == 1 || facts.attributesType == 2) return false;
    // The attribute bit of 16-bit pixels is seldom kept as alpha by writers;
    // taken as alpha it would hide half of many pictures.
    if (trueColor16) return false;
    // A map of 32-bit entries carries its alpha in the map, whatever the
    // pixels' attribute bits say.
    if (mappedAlpha) return true;
    // What is left is 32-bit true-color and 16-bit gray whose extension area settled nothing, so
    // the header's attribute bit count decides.
    return facts.attributeBits() > 0;
}

bool tgaDepthExpandable(const TgaFacts& facts)
{
    switch (facts.imageType) {
    case 2:
    case 10:
        return facts.pixelDepth == 8 || facts.pixelDepth == 15 || facts.pixelDepth == 16 ||
               facts.pixelDepth == 24 || facts.pixelDepth == 32;
    case 3:
    case 11: return facts.pixelDepth == 8 || facts.pixelDepth == 16;
    default: return true;
    }
}

bool layoutHasAlpha(const PngLayout& layout)
{
    if (!layout.indexed) return layout.channels == 2 || layout.channels == 4;
    // An entry counts even when no pixel uses it; ColourTable::addRow looks at the pixels instead.
    for (const auto& entry : layout.palette)
        if (entry[3] != 255) return true;
    return false;
}

// --- stored TGA rows to the tool's layout --------------------------------------

TgaRowExpander::TgaRowExpander(const TgaFacts& facts, bool alpha, bool premultiplied,
                               std::vector<Rgba> palette)
    : facts_(facts),
      width_(facts.width),
      alpha_(alpha),
      unpremultiply_(premultiplied),
      palette_(std::move(palette))
{
    // True-color with 8-bit pixels has a single channel and is handled as gray, here and again in
    // expandGeneral; both must agree or the channel count would not match what is written.
    const bool gray = facts.kind() == 3 || (facts.kind() == 2 && facts.pixelDepth == 8);
    channels_ = gray ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
    // Rounds up to whole bytes: 15 bits take (15 + 7) / 8 = 2.
    bytesPerPixel_ = (facts.pixelDepth + 7u) / 8u;
    storedRowBytes_ = size_t(width_) * bytesPerPixel_;
    // A one-byte index can reach 255, so padding to 256 entries lets the lookups go without a
    // range check. Indexes beyond the supplied entries come out as black with alpha 0.
    if (palette_.size() < 256) palette_.resize(256, Rgba{0, 0, 0, 0});
    const bool left = !facts.rightOrigin();
    // The common layouts each get one tight loop; the rest go pixel by pixel.
    path_ = Path::General;
    // The tight loops walk the stored row forward, so right-to-left rows stay with General, which
    // mirrors them.
    if (left && gray && !alpha && facts.pixelDepth == 8) path_ = Path::Copy;
    if (left && facts.kind() == 2 && facts.pixelDepth == 24 && !alpha) path_ = Path::Bgr24;
    // With 1 to 7 attribute bits the fourth byte is not yet an 8-bit alpha and needs the shift in
    // expandGeneral, so those files keep the slow path.
    if (left && facts.kind() == 2 && facts.pixelDepth == 32 &&
        (facts.attributeBits() == 0 || facts.attributeBits() >= 8))
        path_ = alpha ? Path::Bgra32 : Path::Bgra32Opaque;
    if (left && facts.kind() == 1 && facts.pixelDepth == 8) path_ = Path::Mapped;
}

void TgaRowExpander::expand(const uint8_t* in, uint8_t* out) const
{
    // Several loops below advance out, but the unpremultiply step needs the start of the row
    // again.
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
        for (uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
            uint32_t v;
            // Copying through memcpy avoids an aligned 32-bit access, which a row pointer does not
            // promise.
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
    if (unpremultiply_) {
        const size_t channels = size_t(channels_);
        // Works in place on the finished row and takes the last channel of each pixel as its
        // alpha, so the premultiplied flag belongs only with a layout that has an alpha channel.
        for (size_t i = 0; i < size_t(width_) * channels; i += channels)
            unpremultiply(start + i, int(channels) - 1, start[i + channels - 1]);
    }
}

void TgaRowExpander::expandGeneral(const uint8_t* row, uint8_t* outRow) const
{
    const TgaFacts& facts = facts_;
    const size_t channels = size_t(channels_);
    const int kind = facts.kind() == 2 && facts.pixelDepth == 8 ? 3 : facts.kind();
    for (uint32_t x = 0; x < width_; ++x) {
        // Mirrors by reading from the far end: in a right-to-left row of 4 pixels, output 0 comes
        // from stored pixel 3. The output is always written left to right.
        const uint32_t sx = facts.rightOrigin() ? width_ - 1 - x : x;
        const uint8_t* in = row + size_t(sx) * bytesPerPixel_;
        uint8_t* out = outRow + size_t(x) * channels;
        Rgba rgba{0, 0, 0, 255};
        if (kind == 1) {
            rgba = palette_[in[0]];
        } else if (kind == 3) {
            // Gray has one or two output channels, so it writes its own bytes and skips the
            // three-channel store at the end of the loop.
            out[0] = in[0];
            if (alpha_) out[1] = facts.pixelDepth == 16 ? in[1] : 255;
            continue;
        } else if (facts.pixelDepth <= 16) {
            // Low byte first, then 5 bits each of red, green and blue under the top bit. Bytes 00
            // FC make 0xFC00: red 31 widens to 255, green and blue are 0, and the set top bit
            // gives alpha 255 at depth 16.
            unsigned w = in[0] | (in[1] << 8);
            rgba = Rgba{widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31),
                        (facts.pixelDepth == 16 && (w & 0x8000)) ? uint8_t(255) : uint8_t(0)};
        } else {
            uint8_t a = 255;
            if (facts.pixelDepth == 32) {
                // Fewer than 8 attribute bits: the low bits of the fourth
                // byte, moved to the top of the alpha value.
                int bits = facts.attributeBits();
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

// --- colours for an 8-bit save ---------------------------------------------------

ColourTable::ColourTable(const PngLayout& layout) : layout_(layout)
{
    // Gray and indexed pictures leave slots_ empty, and addRow and finish take that as the sign
    // that there are no colours to number.
    if (!layout.indexed && !layoutGray(layout)) slots_.resize(1024);
}

// Gives the slot that holds the key or, if there is none, the empty slot where it belongs. The
// search ends because addRow fills at most 256 of the 1024 slots, so an empty one is always ahead.
size_t ColourTable::find(uint32_t key) const
{
    // The product wraps at 32 bits and its top 10 bits choose the starting slot, 0 to 1023;
    // collisions move on to the next slot, round the end if need be.
    size_t i = (key * 2654435761u) >> 22;  // 10 bits: slots_ has 1024 entries
    while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & 1023;
    return i;
}

void ColourTable::addRow(const uint8_t* row, uint32_t y)
{
    const uint32_t width = layout_.width;
    const size_t channels = size_t(layout_.channels);
    if (layout_.indexed) {
        for (uint32_t x = 0; x < width && !transparent_; ++x)
            if (row[x] < layout_.palette.size() && layout_.palette[row[x]][3] != 255)
                transparent_ = true;
        return;
    }
    if (channels == 2 || channels == 4) {
        for (uint32_t x = 0; x < width && !transparent_; ++x)
            if (row[x * channels + channels - 1] != 255) transparent_ = true;
    }
    // Stands after the transparency check on purpose: transparency is still looked for in later
    // rows once the colours have overflowed.
    if (slots_.empty() || tooMany_) return;
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + x * channels;
        // The extra high bit keeps black, 0x1000000, apart from the 0 of an empty slot. Alpha is
        // left out, so pixels that differ only in alpha share one colour.
        const uint32_t key = 0x1000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        // Reading position in the whole picture: at width 10, pixel 3 of row 2 is 23. Widening
        // before the multiplication keeps large pictures from wrapping.
        const uint64_t position = uint64_t(y) * width + x;
        Slot& slot = slots_[find(key)];
        if (slot.key == key) {
            // Rows may arrive bottom first, so a later call can bring an earlier position.
            slot.first = std::min(slot.first, position);
            continue;
        }
        // Only a new colour gets here, so exactly 256 colours still fit and the 257th sets the
        // flag.
        if (used_ == 256) {
            tooMany_ = true;
            return;
        }
        slot.key = key;
        slot.first = position;
        ++used_;
    }
}

void ColourTable::finish()
{
    if (slots_.empty()) return;
    std::vector<Slot*> order;
    for (Slot& slot : slots_)
        if (slot.key != 0) order.push_back(&slot);
    // No two colours share a first position, so the numbering comes out the same whatever order
    // the rows arrived in.
    std::sort(order.begin(), order.end(),
              [](const Slot* a, const Slot* b) { return a->first < b->first; });
    palette_.clear();
    for (size_t i = 0; i < order.size(); ++i) {
        // Fits a byte because addRow stops at 256 colours.
        order[i]->index = uint8_t(i);
        const uint32_t key = order[i]->key;
        palette_.push_back(Rgba{uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key), 255});
    }
}

uint8_t ColourTable::indexOf(const uint8_t* p) const
{
    // Has to build the key exactly as addRow does, or the lookup would end at an empty slot and
    // return its 0.
    const uint32_t key = 0x1000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    return slots_[find(key)].index;
}

// --- the tool's layout to a TGA save -----------------------------------------------

RowPacker::RowPacker(const PngLayout& layout, int depth, bool opaque, const ColourTable* table)
    : layout_(layout), depth_(depth), alpha_(!opaque && layoutHasAlpha(layout)), table_(table)
{
    // Entry i is gray level i, so pack can store a gray value unchanged as its own palette index.
    if (depth == 8 && layoutGray(layout)) {
        for (unsigned i = 0; i < 256; ++i)
            grayRamp_.push_back(Rgba{uint8_t(i), uint8_t(i), uint8_t(i), 255});
    }
}

const std::vector<Rgba>& RowPacker::palette() const
{
    if (layout_.indexed) return layout_.palette;
    if (layoutGray(layout_)) return grayRamp_;
    // Reached only for colour pictures, which need a table that is not null and has been through
    // finish.
    return table_->palette();
}

Rgba RowPacker::pixelAt(const uint8_t* p) const
{
    if (layout_.indexed) {
        // An index past the palette becomes opaque black instead of reading outside the vector.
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
            // Indexes go out untouched, so the file has to store the entries in the order
            // palette() gives them.
            if (width > 0) std::memcpy(out, in, width);
        } else if (layoutGray(layout_)) {
            for (uint32_t x = 0; x < width; ++x) out[x] = in[x * channels];
        } else {
            for (uint32_t x = 0; x < width; ++x) out[x] = table_->indexOf(in + x * channels);
        }
        return;
    }
    // Gray pictures, palette indexes and 16-bit saves are left to the slower loop below.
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
            // Alpha shrinks to one bit, set from 128 up; a picture packed without alpha has it set
            // throughout. Opaque red gives 0x8000 | 31 << 10 = 0xFC00, stored low byte first as 00
            // FC.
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
