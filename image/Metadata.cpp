#include "Metadata.h"

#include <algorithm>
#include <cstring>

#include "RowFormats.h"
#include "TgaTail.h"

namespace {

// A text field of size bytes: at most size - 1 of the text, then zeros.
void putText(uint8_t* at, size_t size, const char* text)
{
    std::memcpy(at, text, strnlen(text, size - 1));
}

template <size_t N>
void setText(char (&field)[N], const char* text)
{
    if (text == nullptr) return;
    const size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = 0;
}

// The input's postage stamp as the output stores pixels: the save's order
// (bottom row first, left to right) and its depth. Indexes and gray levels
// at 8 bits and true-color at its own depth are moved as they are (the
// filter writes gray as indexes into an identity ramp and keeps a
// color-mapped picture's indexes); other true-color and gray stamps are
// converted as the picture's rows are. A color-mapped stamp for a true-color
// output is not (its colors are in the input's map), nor a true-color stamp
// for an 8-bit output (whose palette holds the picture's colors only).
// Returns why the stamp cannot be carried, or "".
std::string outputStamp(const TgaFacts& input, int depth, bool alpha, bool premultiplied,
                        std::vector<uint8_t>& out)
{
    const tgaimage_facts& f = input.record;
    const uint32_t width = f.stamp_width, height = f.stamp_height;
    const size_t storedPixel = storedPixelBytes(f);
    const size_t storedRow = width * storedPixel;
    const int stored = f.pixel_depth == 15 ? 16 : f.pixel_depth;
    const bool asStored = depth == stored && (depth == 8 || f.kind == TGAIMAGE_KIND_TRUE_COLOR);
    out = {uint8_t(width), uint8_t(height)};
    if (width == 0 || height == 0) return "";  // a stamp of no pixels
    if (!convertsPixels(f)) {
        // Only pixels that the library reads can be moved or converted.
        out.clear();
        return "its pixels are of a kind the tool does not read";
    }
    if (!asStored && (f.kind == TGAIMAGE_KIND_COLOR_MAPPED || depth == 8)) {
        out.clear();
        return f.kind == TGAIMAGE_KIND_COLOR_MAPPED
                   ? "its colors are in the input's color map"
                   : "the 8-bit output's palette holds the picture's colors only";
    }
    tgaimage_facts stamp = f;
    stamp.width = uint16_t(width);
    stamp.height = uint16_t(height);
    const RowExpander expander(stamp, alpha, premultiplied, {});
    RowLayout layout;
    layout.width = width;
    layout.height = height;
    layout.channels = expander.channels();
    const RowPacker packer(layout, depth, false, nullptr);
    std::vector<uint8_t> expanded(expander.rowBytes());
    out.reserve(2 + size_t(height) * width * size_t(depth / 8));
    for (uint32_t r = 0; r < height; ++r) {
        // Output row r is the picture's row height - 1 - r from the top.
        const uint32_t fromTop = height - 1 - r;
        const uint8_t* row =
            &input.stampPixels[size_t(topOrigin(f) ? fromTop : height - 1 - fromTop) * storedRow];
        if (asStored) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* pixel =
                    row + size_t(rightOrigin(f) ? width - 1 - x : x) * storedPixel;
                out.insert(out.end(), pixel, pixel + storedPixel);
            }
            continue;
        }
        const size_t at = out.size();
        out.resize(at + packer.packedRowBytes());
        expander.expand(row, expanded.data());
        packer.pack(expanded.data(), out.data() + at);
    }
    return "";
}

}  // namespace

TgaMetadata metadataForSave(int depth, bool alphaKept, const tgaimage_extension* given,
                            const char* software, uint16_t version)
{
    TgaMetadata m;
    if (given != nullptr) m.extension = *given;
    const bool alpha = depth == 32 || (depth == 16 && alphaKept);
    m.extension.size = kTgaExtensionBytes;
    m.extension.attributes_type = alpha ? kTgaAttributesAlpha : kTgaAttributesNoAlpha;
    if (m.extension.software[0] == 0 && m.extension.software_version == 0) {
        setText(m.extension.software, software);
        m.extension.software_version = version;
    }
    // The filter writes no attribute bits for 16-bit pixels; bit 15 holds alpha.
    if (depth == 16) m.attributeBits = alphaKept ? 1 : 0;
    return m;
}

TgaMetadata carriedMetadata(const TgaFacts& input, int depth, bool alphaKept, bool inputAlpha,
                            bool premultiplied, const char* software, uint16_t version,
                            std::vector<std::string>& notKept)
{
    const tgaimage_facts& f = input.record;
    TgaMetadata m = metadataForSave(depth, alphaKept, f.has_extension ? &f.extension : nullptr,
                                    software, version);
    if (f.id_length > 0) notKept.push_back("the image ID (the filter writes the header)");
    if (f.has_extension) m.colorCorrection = input.colorCorrection;
    if (f.has_postage_stamp) {
        if (input.stampPixels.empty() && f.stamp_width != 0 && f.stamp_height != 0)
            notKept.push_back("the postage stamp (cut short in the input)");
        else if (const std::string why =
                     outputStamp(input, depth, inputAlpha, premultiplied, m.postageStamp);
                 !why.empty())
            notKept.push_back("the postage stamp (" + why + ")");
    }
    if (f.has_scan_line_table)
        notKept.push_back("the scan-line table (it points into the input's rows)");
    if (f.has_developer_directory && !input.developerTags.empty())
        notKept.push_back("the developer area (" + std::to_string(input.developerTags.size()) +
                          (input.developerTags.size() == 1 ? " tag)" : " tags)"));
    return m;
}

std::vector<uint8_t> metadataBytes(const TgaMetadata& metadata, uint64_t end)
{
    namespace x = tga_extension;
    const tgaimage_extension& e = metadata.extension;
    // All of it in one block from the start (which also keeps GCC 12's bounds
    // warning from misreading the growth of a 495-byte vector).
    std::vector<uint8_t> bytes;
    bytes.reserve(kTgaExtensionBytes + metadata.postageStamp.size() + kTgaColorCorrectionBytes +
                  kTgaFooterBytes);
    bytes.resize(kTgaExtensionBytes, 0);
    uint8_t* area = bytes.data();
    putTgaWord(area + x::kSize, kTgaExtensionBytes);
    putText(area + x::kAuthor, x::kAuthorBytes, e.author);
    for (size_t line = 0; line < x::kCommentLines; ++line)
        putText(area + x::kComments + x::kCommentBytes * line, x::kCommentBytes, e.comments[line]);
    const uint16_t stamp[6] = {e.month, e.day, e.year, e.hour, e.minute, e.second};
    for (size_t i = 0; i < 6; ++i) putTgaWord(area + x::kDate + 2 * i, stamp[i]);
    putText(area + x::kJob, x::kJobBytes, e.job);
    putTgaWord(area + x::kJobTime, e.job_hours);
    putTgaWord(area + x::kJobTime + 2, e.job_minutes);
    putTgaWord(area + x::kJobTime + 4, e.job_seconds);
    putText(area + x::kSoftware, x::kSoftwareBytes, e.software);
    putTgaWord(area + x::kSoftwareVersion, e.software_version);
    area[x::kVersionLetter] = e.version_letter == 0 ? ' ' : e.version_letter;
    putTgaDword(area + x::kKeyColor, e.key_color);
    putTgaWord(area + x::kAspectRatio, e.aspect_numerator);
    putTgaWord(area + x::kAspectRatio + 2, e.aspect_denominator);
    putTgaWord(area + x::kGamma, e.gamma_numerator);
    putTgaWord(area + x::kGamma + 2, e.gamma_denominator);
    area[x::kAttributesType] = e.attributes_type;
    // What follows the area, each placed behind the one before.
    uint64_t next = end + kTgaExtensionBytes;
    if (!metadata.postageStamp.empty()) {
        putTgaDword(bytes.data() + x::kPostageStampOffset, next);
        bytes.insert(bytes.end(), metadata.postageStamp.begin(), metadata.postageStamp.end());
        next += metadata.postageStamp.size();
    }
    if (metadata.colorCorrection.size() == kTgaColorCorrectionBytes) {
        putTgaDword(bytes.data() + x::kColorCorrectionOffset, next);
        bytes.insert(bytes.end(), metadata.colorCorrection.begin(), metadata.colorCorrection.end());
        next += kTgaColorCorrectionBytes;
    }
    uint8_t footer[kTgaFooterBytes] = {};
    putTgaDword(footer, end);  // the extension area; no developer directory
    std::memcpy(footer + 8, kTgaSignature, sizeof kTgaSignature);
    bytes.insert(bytes.end(), footer, footer + sizeof footer);
    return bytes;
}
