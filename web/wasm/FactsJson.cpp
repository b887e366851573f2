/*
 * Turns the facts held for an opened TGA file into one JSON object, and maps status codes to short
 * fixed names. A single Json value is passed along and appended to, so members appear in the order
 * of the calls, and each open has to be matched by a close at the same depth. The extension fields
 * are written by a helper into that same value. Larger parts that a file lacks, such as the
 * extension or the postage stamp, become null, so their keys are still present.
 */
#include "FactsJson.h"

#include <cstring>

#include "Json.h"

namespace {

// N is deduced from the array itself, so strnlen stops at the field's end even when the text fills
// it and leaves no room for a terminating zero. A plain pointer does not match this parameter.
template <size_t N>
void field(Json& json, const char* key, const char (&bytes)[N])
{
    json.text(key, bytes, strnlen(bytes, N));
}

// Expects json to be inside an open object and leaves it there, its own object closed again.
void extension(Json& json, const tgaimage_extension& e, bool hasAttributesType)
{
    json.open("extension").number("size", e.size);
    field(json, "author", e.author);
    for (int line = 0; line < 4; ++line) {
        static const char* const keys[] = {"comment1", "comment2", "comment3", "comment4"};
        field(json, keys[line], e.comments[line]);
    }
    // One nonzero part is enough: a time of 12:00:00 with no day still gives a date object, with
    // year, month and day 0.
    const bool dated = e.month || e.day || e.year || e.hour || e.minute || e.second;
    if (dated) {
        json.open("date")
            .number("year", e.year)
            .number("month", e.month)
            .number("day", e.day)
            .number("hour", e.hour)
            .number("minute", e.minute)
            .number("second", e.second)
            .close();
    } else {
        json.null("date");
    }
    field(json, "job", e.job);
    json.open("jobTime")
        .number("hours", e.job_hours)
        .number("minutes", e.job_minutes)
        .number("seconds", e.job_seconds)
        .close();
    field(json, "software", e.software);
    // The double divisor keeps the fraction: 210 gives 2.1, where integer division would give 2.
    json.number("softwareVersion", e.software_version / 100.0);
    // Zero and space both end as an empty string. The length is passed as 0 or 1 because a single
    // char has no terminating zero.
    const char letter = e.version_letter == 0 ? ' ' : char(e.version_letter);
    json.text("versionLetter", &letter, letter == ' ' ? 0 : 1);
    json.number("keyColor", e.key_color);
    if (e.aspect_denominator != 0)
        json.open("aspect")
            .number("numerator", e.aspect_numerator)
            .number("denominator", e.aspect_denominator)
            .close();
    else
        json.null("aspect");
    // The test also keeps a zero out of the division, whose infinity or NaN would be written as 0.
    // 22 over 10 gives 2.2.
    if (e.gamma_denominator != 0)
        json.number("gamma", double(e.gamma_numerator) / e.gamma_denominator);
    else
        json.null("gamma");
    // Without a type, attributesType is null and the attributes member is left out.
    if (hasAttributesType) {
        json.number("attributesType", e.attributes_type);
        json.text("attributes", tgaimage_attributes_type_name(e.attributes_type));
    } else {
        json.null("attributesType");
    }
    json.close();
}

}  // namespace

const char* statusName(tgaimage_status status)
{
    // With no default label, a compiler can warn about an enumerator that lacks a case; the return
    // after the switch covers values outside the enumeration.
    switch (status) {
    case TGAIMAGE_OK: return "ok";
    case TGAIMAGE_ERR_ARGUMENT: return "argument";
    case TGAIMAGE_ERR_NO_MEMORY: return "no-memory";
    case TGAIMAGE_ERR_OPEN: return "open";
    case TGAIMAGE_ERR_NOT_TGA: return "not-tga";
    case TGAIMAGE_ERR_UNSUPPORTED: return "unsupported";
    case TGAIMAGE_ERR_TRUNCATED: return "truncated";
    case TGAIMAGE_ERR_DAMAGED: return "damaged";
    case TGAIMAGE_ERR_LIMIT: return "limit";
    case TGAIMAGE_ERR_STOPPED: return "stopped";
    case TGAIMAGE_ERR_CREATE: return "create";
    case TGAIMAGE_ERR_WRITE: return "write";
    case TGAIMAGE_ERR_SPOOL: return "spool";
    case TGAIMAGE_ERR_FILTER: return "filter";
    case TGAIMAGE_ERR_TOO_MANY_COLORS: return "too-many-colors";
    case TGAIMAGE_ERR_ALPHA_NOT_HELD: return "alpha-not-held";
    case TGAIMAGE_ERR_ROWS_MISSING: return "rows-missing";
    }
    return "unknown";
}

// Growing the text can throw std::bad_alloc, which tgaweb_facts turns into a status.
std::string factsJson(const tgaimage_file* file)
{
    const tgaimage_facts& f = *tgaimage_get_facts(file);
    Json json;
    // The outer object opened here stays open until the last close of the function. imageId is
    // passed with its byte count, so a zero byte does not cut it short.
    json.open()
        .number("fileSize", double(f.file_size))
        .boolean("headerComplete", f.header_complete != 0)
        .number("width", f.width)
        .number("height", f.height)
        .number("imageType", f.image_type)
        .text("kind", tgaimage_kind_name(f.kind))
        .boolean("runLength", f.run_length != 0)
        .number("pixelDepth", f.pixel_depth)
        .text("origin", tgaimage_origin_name(f.origin))
        .number("xOrigin", f.x_origin)
        .number("yOrigin", f.y_origin)
        .number("descriptor", f.descriptor)
        .number("attributeBits", f.attribute_bits)
        .open("colorMap")
        .number("type", f.color_map_type)
        .number("first", f.color_map_first)
        .number("length", f.color_map_length)
        .number("entrySize", f.color_map_entry_size)
        .close()
        .number("idLength", f.id_length)
        .text("imageId", reinterpret_cast<const char*>(f.image_id), f.image_id_bytes)
        .boolean("imageIdComplete", f.image_id_complete != 0)
        .number("tgaVersion", f.tga_version)
        .number("extensionOffset", f.extension_offset)
        .number("developerDirectoryOffset", f.developer_directory_offset);
    if (f.has_extension)
        extension(json, f.extension, f.has_attributes_type != 0);
    else
        json.null("extension");
    // 0 stands both for no developer directory and for one without tags.
    json.number("developerTags", f.has_developer_directory ? f.developer_tag_count : 0);
    if (f.has_postage_stamp)
        json.open("postageStamp")
            .number("width", f.stamp_width)
            .number("height", f.stamp_height)
            .boolean("complete", f.stamp_complete != 0)
            .close();
    else
        json.null("postageStamp");
    json.boolean("colorCorrection", f.has_color_correction != 0)
        .boolean("scanLineTable", f.has_scan_line_table != 0);
    field(json, "footerProblem", f.footer_problem);
    // One status in three forms: a flag, its name and its number.
    json.boolean("decodable", f.decodable == TGAIMAGE_OK)
        .text("status", statusName(f.decodable))
        .number("code", f.decodable);
    field(json, "problem", f.problem);
    json.boolean("alpha", f.alpha != 0)
        .number("rowsInFile", f.rows_in_file)
        .boolean("rowsKnown", f.rows_known != 0)
        .open("filter")
        .number("infoStatus", f.filter_info_status);
    field(json, "infoProblem", f.filter_info_problem);
    json.number("format", f.filter_format);
    field(json, "compression", f.filter_compression);
    // The first close ends filter, the second the outer object.
    json.number("viewPerspective", f.filter_view_perspective)
        .number("colorOrder", f.filter_color_order)
        .number("imageSize", double(f.filter_image_size))
        .number("flags", f.filter_flags)
        .close()
        .close();
    return json.str();
}
