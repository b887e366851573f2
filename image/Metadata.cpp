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
// (bottom row first, left to right) and its depth, each pixel turned as the
// picture's are: at 8 bits a gray level stays and a color-mapped index takes
// the number the save gives its color (indexMap); otherwise the pixels are
// expanded (through palette for a color-mapped stamp) and packed again, so
// that alpha the picture does not carry is opaque in the stamp too. A
// true-color stamp has no place in an 8-bit output, whose palette holds the
// picture's colors only. Returns why the stamp cannot be carried, or "".
std::string outputStamp(const TgaFacts& input, int depth, bool alpha, bool premultiplied,
                        const std::vector<Rgba>& palette, const uint8_t* indexMap,
                        std::vector<uint8_t>& out)
{
    const tgaimage_facts& f = input.record;
    const uint32_t width = f.stamp_width, height = f.stamp_height;
    const size_t storedPixel = storedPixelBytes(f);
    const size_t storedRow = width * storedPixel;
    const bool mapped = f.kind == TGAIMAGE_KIND_COLOR_MAPPED;
    out = {uint8_t(width), uint8_t(height)};
    if (width == 0 || height == 0) return "";  // a stamp of no pixels
    if (!convertsPixels(f)) {
        // Only pixels that the library reads can be moved or converted.
        out.clear();
        return "its pixels are of a kind that cannot be read";
    }
    if (depth == 8 && ((!mapped && !grayPixels(f)) || (mapped && indexMap == nullptr))) {
        out.clear();
        return "the 8-bit output's palette holds the picture's colors only";
    }
    tgaimage_facts stamp = f;
    stamp.width = uint16_t(width);
    stamp.height = uint16_t(height);
    const RowExpander expander(stamp, alpha, premultiplied, palette);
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
        if (depth == 8) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t stored =
                    row[size_t(rightOrigin(f) ? width - 1 - x : x) * storedPixel];
                out.push_back(mapped ? indexMap[stored] : stored);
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

// Text fields longer than the format writes (a file may fill all 41 or 81
// bytes and leave no zero), by name, for what a convert says it cut.
void noteLongFields(const tgaimage_extension& e, std::vector<std::string>& notKept)
{
    namespace x = tga_extension;
    std::string cut;
    auto check = [&](const char* text, size_t bytes, const std::string& name) {
        if (strnlen(text, bytes) == bytes) cut += (cut.empty() ? "" : ", ") + name;
    };
    check(e.author, x::kAuthorBytes, "the author");
    for (size_t line = 0; line < x::kCommentLines; ++line)
        check(e.comments[line], x::kCommentBytes, "comment line " + std::to_string(line + 1));
    check(e.job, x::kJobBytes, "the job");
    check(e.software, x::kSoftwareBytes, "the software");
    if (!cut.empty())
        notKept.push_back("the last character of " + cut +
                          " (the field fills its whole space; the format keeps one byte less)");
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
    m.attributeBits = attributeBitsFor(depth, alphaKept);
    return m;
}

void setFields(tgaimage_extension& area, const tgaimage_extension& given, uint32_t which)
{
    if (which & TGAIMAGE_FIELD_AUTHOR) std::memcpy(area.author, given.author, sizeof area.author);
    if (which & TGAIMAGE_FIELD_COMMENTS)
        std::memcpy(area.comments, given.comments, sizeof area.comments);
    if (which & TGAIMAGE_FIELD_DATE) {
        area.month = given.month;
        area.day = given.day;
        area.year = given.year;
        area.hour = given.hour;
        area.minute = given.minute;
        area.second = given.second;
    }
    if (which & TGAIMAGE_FIELD_JOB) std::memcpy(area.job, given.job, sizeof area.job);
    if (which & TGAIMAGE_FIELD_SOFTWARE)
        std::memcpy(area.software, given.software, sizeof area.software);
    if (which & TGAIMAGE_FIELD_VERSION) {
        area.software_version = given.software_version;
        area.version_letter = given.version_letter;
    }
}

int attributeBitsFor(int depth, bool alphaKept)
{
    // The filter writes no attribute bits for 16-bit pixels; bit 15 holds alpha.
    return depth == 16 ? (alphaKept ? 1 : 0) : -1;
}

TgaMetadata carriedMetadata(const TgaFacts& input, int depth, bool alphaKept, bool inputAlpha,
                            bool premultiplied, const std::vector<Rgba>& palette,
                            const uint8_t* indexMap, const char* software, uint16_t version,
                            std::vector<std::string>& notKept)
{
    const tgaimage_facts& f = input.record;
    // The input's area keeps its own software fields, empty ones too; a
    // writer names itself only in an area it makes.
    TgaMetadata m = metadataForSave(depth, alphaKept, f.has_extension ? &f.extension : nullptr,
                                    f.has_extension ? "" : software, f.has_extension ? 0 : version);
    if (f.id_length > 0 && !f.image_id_complete)
        notKept.push_back("the image ID (cut short in the input)");
    if (f.has_extension) {
        m.colorCorrection = input.colorCorrection;
        noteLongFields(f.extension, notKept);
    }
    if (f.has_postage_stamp) {
        if (input.stampPixels.empty() && f.stamp_width != 0 && f.stamp_height != 0)
            notKept.push_back("the postage stamp (cut short in the input)");
        else if (const std::string why = outputStamp(input, depth, inputAlpha, premultiplied,
                                                     palette, indexMap, m.postageStamp);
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
