#include "Facts.h"

#include <algorithm>
#include <cstring>

#include "Errors.h"
#include "Problems.h"
#include "TgaTail.h"

namespace {

// A fixed-size text field of the file (N - 1 bytes): up to its first zero
// byte, blanks and all, so that a convert writes back what it read.
template <size_t N>
void readText(char (&field)[N], const uint8_t* bytes)
{
    size_t length = 0;
    while (length < N - 1 && bytes[length] != 0) ++length;
    std::memcpy(field, bytes, length);
    field[length] = 0;
}

void noteProblem(tgaimage_facts& f, const char* problem)
{
    copyText(f.footer_problem, problem);
}

// The fields of an extension area read into area (zeros past what the file
// holds); a field counts when it lies inside both the declared area and the file.
void readExtensionFields(const uint8_t* area, size_t usable, tgaimage_extension& e)
{
    namespace x = tga_extension;
    auto has = [&](size_t from, size_t count) { return from + count <= usable; };
    if (has(x::kAuthor, x::kAuthorBytes)) readText(e.author, area + x::kAuthor);
    for (size_t line = 0; line < x::kCommentLines; ++line) {
        const size_t at = x::kComments + x::kCommentBytes * line;
        if (has(at, x::kCommentBytes)) readText(e.comments[line], area + at);
    }
    if (has(x::kDate, 12)) {
        uint16_t* const date[6] = {&e.month, &e.day, &e.year, &e.hour, &e.minute, &e.second};
        for (size_t i = 0; i < 6; ++i) *date[i] = tgaWord(area + x::kDate + 2 * i);
    }
    if (has(x::kJob, x::kJobBytes)) readText(e.job, area + x::kJob);
    if (has(x::kJobTime, 6)) {
        e.job_hours = tgaWord(area + x::kJobTime);
        e.job_minutes = tgaWord(area + x::kJobTime + 2);
        e.job_seconds = tgaWord(area + x::kJobTime + 4);
    }
    if (has(x::kSoftware, x::kSoftwareBytes)) readText(e.software, area + x::kSoftware);
    if (has(x::kSoftwareVersion, 3)) {
        e.software_version = tgaWord(area + x::kSoftwareVersion);
        e.version_letter = area[x::kVersionLetter];
    }
    if (has(x::kKeyColor, 4)) e.key_color = tgaDword(area + x::kKeyColor);
    if (has(x::kAspectRatio, 8)) {
        e.aspect_numerator = tgaWord(area + x::kAspectRatio);
        e.aspect_denominator = tgaWord(area + x::kAspectRatio + 2);
        e.gamma_numerator = tgaWord(area + x::kGamma);
        e.gamma_denominator = tgaWord(area + x::kGamma + 2);
    }
    if (has(x::kColorCorrectionOffset, 12)) {
        e.color_correction_offset = tgaDword(area + x::kColorCorrectionOffset);
        e.postage_stamp_offset = tgaDword(area + x::kPostageStampOffset);
        e.scan_line_offset = tgaDword(area + x::kScanLineOffset);
    }
}

// Where the footer points, each range checked against the bytes before the
// footer; what lies outside is recorded as a problem, never read.
void readExtension(const ByteSource& source, TgaFacts& facts, uint64_t end)
{
    tgaimage_facts& f = facts.record;
    const uint64_t offset = f.extension_offset;
    if (offset < TGA_HEADER_BYTES || offset + 2 > end) {
        noteProblem(f, "the footer points at an extension area outside the file");
        return;
    }
    uint8_t area[kTgaExtensionBytes] = {};
    const size_t available = size_t(std::min<uint64_t>(sizeof area, end - offset));
    if (!source.readAt(offset, area, available)) return;
    f.has_extension = 1;
    tgaimage_extension& e = f.extension;
    e.size = tgaWord(area);
    readExtensionFields(area, std::min<size_t>(available, e.size), e);
    if (e.size >= kTgaExtensionBytes && available >= kTgaExtensionBytes) {
        e.attributes_type = area[tga_extension::kAttributesType];
        f.has_attributes_type = 1;
    }

    auto inside = [&](uint64_t from, uint64_t count) {
        return from >= TGA_HEADER_BYTES && from <= end && count <= end - from;
    };
    if (e.color_correction_offset != 0) {
        if (inside(e.color_correction_offset, kTgaColorCorrectionBytes)) {
            facts.colorCorrection.resize(kTgaColorCorrectionBytes);
            if (!source.readAt(e.color_correction_offset, facts.colorCorrection.data(),
                               kTgaColorCorrectionBytes))
                facts.colorCorrection.clear();
            f.has_color_correction = !facts.colorCorrection.empty();
        } else {
            noteProblem(f, "the color correction table lies outside the file");
        }
    }
    if (e.postage_stamp_offset != 0) {
        uint8_t size[2];
        if (inside(e.postage_stamp_offset, 2) && source.readAt(e.postage_stamp_offset, size, 2)) {
            f.has_postage_stamp = 1;
            f.stamp_width = size[0];
            f.stamp_height = size[1];
            const uint64_t bytes = uint64_t(size[0]) * size[1] * storedPixelBytes(f);
            if (inside(e.postage_stamp_offset + 2, bytes)) {
                facts.stampPixels.resize(size_t(bytes));
                if (!source.readAt(e.postage_stamp_offset + 2, facts.stampPixels.data(),
                                   size_t(bytes)))
                    facts.stampPixels.clear();
            } else {
                noteProblem(f, "the postage stamp is cut short");
            }
            f.stamp_complete = !facts.stampPixels.empty() || size[0] == 0 || size[1] == 0;
        } else {
            noteProblem(f, "the postage stamp lies outside the file");
        }
    }
    if (e.scan_line_offset != 0) {
        if (inside(e.scan_line_offset, uint64_t(f.height) * 4))
            f.has_scan_line_table = 1;
        else
            noteProblem(f, "the scan-line table lies outside the file");
    }
}

void readDeveloperDirectory(const ByteSource& source, TgaFacts& facts, uint64_t end)
{
    tgaimage_facts& f = facts.record;
    const uint64_t offset = f.developer_directory_offset;
    uint8_t countBytes[2];
    if (offset < TGA_HEADER_BYTES || offset + 2 > end || !source.readAt(offset, countBytes, 2)) {
        noteProblem(f, "the footer points at a developer directory outside the file");
        return;
    }
    const uint64_t count = tgaWord(countBytes);
    // Ten bytes a tag, all before the footer: the file's size bounds the read.
    if (count * kTgaDeveloperTagBytes > end - offset - 2) {
        noteProblem(f, "the developer directory runs past the end of the file");
        return;
    }
    std::vector<uint8_t> entries(size_t(count * kTgaDeveloperTagBytes));
    if (!source.readAt(offset + 2, entries.data(), entries.size())) return;
    f.has_developer_directory = 1;
    f.developer_tag_count = uint32_t(count);
    facts.developerTags.resize(size_t(count));
    for (size_t i = 0; i < count; ++i) {
        tgaimage_developer_tag& t = facts.developerTags[i];
        const uint8_t* entry = &entries[i * kTgaDeveloperTagBytes];
        t.tag = tgaWord(entry);
        t.offset = tgaDword(entry + 2);
        t.size = tgaDword(entry + 6);
        t.in_file = t.offset <= end && t.size <= end - t.offset;
    }
}

void readFooter(const ByteSource& source, TgaFacts& facts)
{
    tgaimage_facts& f = facts.record;
    if (f.file_size < TGA_HEADER_BYTES + kTgaFooterBytes) return;
    uint8_t footer[kTgaFooterBytes];
    if (!source.readAt(f.file_size - kTgaFooterBytes, footer, kTgaFooterBytes)) return;
    if (std::memcmp(footer + 8, kTgaSignature, sizeof kTgaSignature) != 0) return;
    f.tga_version = 2;
    f.extension_offset = tgaDword(footer);
    f.developer_directory_offset = tgaDword(footer + 4);
    const uint64_t end = f.file_size - kTgaFooterBytes;
    if (f.extension_offset != 0) readExtension(source, facts, end);
    if (f.developer_directory_offset != 0) readDeveloperDirectory(source, facts, end);
}

void readHeader(const uint8_t* header, tgaimage_facts& f)
{
    f.header_complete = 1;
    f.id_length = header[0];
    f.color_map_type = header[1];
    f.image_type = header[2];
    f.color_map_first = tgaWord(header + 3);
    f.color_map_length = tgaWord(header + 5);
    f.color_map_entry_size = header[7];
    f.x_origin = tgaWord(header + 8);
    f.y_origin = tgaWord(header + 10);
    f.width = tgaWord(header + 12);
    f.height = tgaWord(header + 14);
    f.pixel_depth = header[16];
    f.descriptor = header[17];
    f.kind = kindOfType(f.image_type);
    f.run_length = f.image_type > TGA_TYPE_RLE_OFFSET;
    f.origin = tgaimage_origin((topOrigin(f) ? 2 : 0) | (rightOrigin(f) ? 1 : 0));
    f.attribute_bits = f.descriptor & TGA_DESCRIPTOR_ATTRIBUTE_BITS;
}

// The rows that the bytes between the pixel data's start and the tail hold.
void countRows(tgaimage_facts& f)
{
    f.rows_in_file = f.height;
    f.rows_known = 0;
    if (f.run_length) return;
    uint64_t end = f.file_size;
    if (f.tga_version == 2) end -= kTgaFooterBytes;
    const uint64_t start = TGA_HEADER_BYTES + f.id_length + colorMapBytes(f);
    if (f.has_extension && f.extension_offset >= start && f.extension_offset < end)
        end = f.extension_offset;
    const uint64_t rowBytes = storedRowBytes(f);
    f.rows_known = 1;
    if (rowBytes == 0) return;
    const uint64_t rows = end > start ? (end - start) / rowBytes : 0;
    f.rows_in_file = uint32_t(std::min<uint64_t>(rows, f.height));
}

// fltInfo on the same bytes, through the host's open file as a host gives it.
void askFilter(const FilterBinding& filter, const ByteSource& source, tgaimage_facts& f)
{
    FltFileInfo info{};
    // A host fills the compression field before the call; the filter writes
    // it only for run-length files.
    const char16_t none[] = u"none";
    std::memcpy(info.compression, none, sizeof none);
    const int64_t handle = filter.fileOpen(source.name(), KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ);
    if (handle == KERNEL_INVALID_HANDLE) {
        f.filter_info_status = FLT_ERR_OPEN;
        copyText(f.filter_info_problem, "cannot be opened");
        return;
    }
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    f.filter_info_status = filter.info(&request);
    filter.fileClose(handle);
    if (f.filter_info_status != FLT_SUCCESS) {
        copyText(f.filter_info_problem,
                 explainRefusal(f, f.filter_info_status, FilterStage::Info, 0));
        return;
    }
    f.filter_format = info.format;
    char16_t units[20];
    std::memcpy(units, info.compression, sizeof units);
    size_t i = 0;
    for (; i < 19 && units[i] != 0; ++i)
        f.filter_compression[i] = units[i] < 0x80 ? char(units[i]) : '?';
    f.filter_compression[i] = 0;
    f.filter_view_perspective = info.viewPerspective;
    f.filter_color_order = info.colorOrder;
    f.filter_image_size = info.imageSize;
    f.filter_flags = info.flags;
}

void decideDecodable(tgaimage_facts& f)
{
    std::string problem;
    tgaimage_status status = TGAIMAGE_OK;
    // headerProblem also words a header cut short.
    if (!(problem = headerProblem(f)).empty()) {
        status = TGAIMAGE_ERR_NOT_TGA;
    } else if (!(problem = depthProblem(f)).empty()) {
        status = TGAIMAGE_ERR_UNSUPPORTED;
    } else if (!(problem = mapProblem(f)).empty()) {
        // The filter's load refuses such a map as it refuses a bad header.
        status = TGAIMAGE_ERR_NOT_TGA;
    }
    f.decodable = status;
    copyText(f.problem, problem);
    f.alpha = status == TGAIMAGE_OK && alphaInEffect(f, TGAIMAGE_ALPHA_AUTO);
}

}  // namespace

tgaimage_kind kindOfType(uint8_t imageType)
{
    switch (imageType) {
    case TGA_TYPE_COLOR_MAPPED:
    case TGA_TYPE_RLE_COLOR_MAPPED: return TGAIMAGE_KIND_COLOR_MAPPED;
    case TGA_TYPE_TRUE_COLOR:
    case TGA_TYPE_RLE_TRUE_COLOR: return TGAIMAGE_KIND_TRUE_COLOR;
    case TGA_TYPE_GRAY:
    case TGA_TYPE_RLE_GRAY: return TGAIMAGE_KIND_GRAY;
    default: return TGAIMAGE_KIND_UNKNOWN;
    }
}

uint64_t colorMapBytes(const tgaimage_facts& f)
{
    // The filter steps over a map whenever the header declares one, and for a
    // color-mapped image also when only its length does.
    const bool present =
        f.color_map_type == 1 || (f.kind == TGAIMAGE_KIND_COLOR_MAPPED && f.color_map_length != 0);
    return present ? uint64_t(f.color_map_length) * ((f.color_map_entry_size + 7u) / 8u) : 0;
}

void readFacts(const FilterBinding& filter, const ByteSource& source, TgaFacts& facts)
{
    facts = TgaFacts{};
    tgaimage_facts& f = facts.record;
    f.file_size = source.size();
    f.tga_version = 1;
    f.image_id_complete = 1;
    f.filter_info_status = FLT_FAILURE;
    uint8_t header[TGA_HEADER_BYTES];
    if (source.readAt(0, header, sizeof header)) {
        readHeader(header, f);
        // Kept whole: an image ID may hold any bytes, zeros included.
        const uint64_t idBytes = std::min<uint64_t>(f.id_length, f.file_size - TGA_HEADER_BYTES);
        if (source.readAt(TGA_HEADER_BYTES, f.image_id, size_t(idBytes)))
            f.image_id_bytes = uint32_t(idBytes);
        f.image_id_complete = f.image_id_bytes == f.id_length;
        readFooter(source, facts);
        countRows(f);
    }
    askFilter(filter, source, f);
    decideDecodable(f);
}

bool convertsPixels(const tgaimage_facts& f)
{
    const unsigned depth = f.pixel_depth;
    switch (f.kind) {
    case TGAIMAGE_KIND_COLOR_MAPPED: return depth == 8;
    case TGAIMAGE_KIND_TRUE_COLOR:
        return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
    case TGAIMAGE_KIND_GRAY: return depth == 8 || depth == 16;
    default: return false;
    }
}

bool alphaInEffect(const tgaimage_facts& f, tgaimage_alpha mode)
{
    const bool mapped = f.kind == TGAIMAGE_KIND_COLOR_MAPPED;
    const bool trueColor = f.kind == TGAIMAGE_KIND_TRUE_COLOR;
    const bool mappedAlpha = mapped && f.color_map_entry_size == 32;
    const bool trueColor16 = trueColor && f.pixel_depth == 16;
    const bool carried = trueColor16 || mappedAlpha || (trueColor && f.pixel_depth == 32) ||
                         (f.kind == TGAIMAGE_KIND_GRAY && f.pixel_depth == 16);
    if (!carried || mode == TGAIMAGE_ALPHA_DROP) return false;
    if (mode == TGAIMAGE_ALPHA_KEEP) return true;
    // The extension area, when it says alpha or says the bits are undefined,
    // has the last word. Its 0 ("no alpha") is what most writers leave in the
    // field whatever the pixels hold, so it decides nothing.
    const uint8_t declared = f.has_attributes_type ? f.extension.attributes_type : 0;
    if (declared == kTgaAttributesAlpha || declared == kTgaAttributesPremultiplied) return true;
    if (declared == kTgaAttributesIgnore || declared == kTgaAttributesKeep) return false;
    // The attribute bit of 16-bit pixels is seldom kept as alpha by writers;
    // taken as alpha it would hide half of many pictures.
    if (trueColor16) return false;
    // A map of 32-bit entries carries its alpha in the map, whatever the
    // pixels' attribute bits say.
    if (mappedAlpha) return true;
    return f.attribute_bits > 0;
}

bool premultipliedInEffect(const tgaimage_facts& f, tgaimage_alpha mode)
{
    return mode == TGAIMAGE_ALPHA_AUTO && f.has_attributes_type &&
           f.extension.attributes_type == kTgaAttributesPremultiplied && alphaInEffect(f, mode);
}
