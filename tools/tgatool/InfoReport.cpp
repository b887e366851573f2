/*
 * Gathers what the library and its filter say of a TGA file into a FileDescription, and renders
 * that as text for people or as JSON for programs. describeTgaFile copies the facts and the
 * developer tags and closes the file, so the renderers work from the description alone. It does
 * not count pixels: counted and stats have to be filled in before rendering for the statistics to
 * appear. The text leaves out most fields that hold nothing, where the JSON often gives null, and
 * jsonText turns the finished JSON into characters fit for a terminal.
 */
#include "InfoReport.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "FltHost.h"
#include "StandardStreams.h"

namespace {

// An image ID is often padded with zero bytes; the padding is not shown.
std::string shownId(const tgaimage_facts& f)
{
    // Zeros are dropped from the end only: an ID of "ab", a zero, "c" and two zeros keeps its
    // first four bytes.
    size_t length = f.image_id_bytes;
    while (length > 0 && f.image_id[length - 1] == 0) --length;
    return std::string(reinterpret_cast<const char*>(f.image_id), length);
}

std::string quoted(const std::string& bytes)
{
    return "\"" + escapeBytes(bytes) + "\"";
}

std::string plural(uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One part that is not zero is enough, so a half-filled date is shown as it stands, such as
// 2024-00-00.
bool hasDate(const tgaimage_extension& e)
{
    return e.month || e.day || e.year || e.hour || e.minute || e.second;
}

// A job time of zero cannot be told from one that was never given.
bool hasJobTime(const tgaimage_extension& e)
{
    return e.job_hours || e.job_minutes || e.job_seconds;
}

// "4.13b"; empty when not given.
std::string versionText(const tgaimage_extension& e)
{
    if (e.software_version == 0) return "";
    char text[16];
    // The remainder is padded to two digits: 413 reads "4.13" and 405 reads "4.05", not "4.5".
    std::snprintf(text, sizeof text, "%u.%02u", e.software_version / 100u,
                  e.software_version % 100u);
    std::string version = text;
    // The letter comes from the file and may be any byte, so the callers escape the result or pass
    // it through putText.
    if (e.version_letter != ' ' && e.version_letter != 0) version += char(e.version_letter);
    return version;
}

std::string dateText(const tgaimage_extension& e)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", e.year, e.month, e.day,
                  e.hour, e.minute, e.second);
    return text;
}

// The denominator must not be zero; describeText tests it before the call.
std::string ratioText(uint16_t numerator, uint16_t denominator)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", double(numerator) / denominator);
    return text;
}

// Comment lines up to the last one that holds text.
std::vector<std::string> commentLines(const tgaimage_extension& e)
{
    // Blank lines between filled ones stay, so that the lines keep their places: "a", "", "b", ""
    // gives three.
    size_t count = 4;
    while (count > 0 && e.comments[count - 1][0] == 0) --count;
    return std::vector<std::string>(e.comments, e.comments + count);
}

std::string kindText(const tgaimage_facts& f)
{
    if (f.kind == TGAIMAGE_KIND_UNKNOWN) return "type " + std::to_string(f.image_type);
    return tgaimage_kind_name(f.kind);
}

const char* compressionName(bool runLength)
{
    return runLength ? "run-length" : "uncompressed";
}

// A string of the JSON: the bytes themselves when they are valid UTF-8 (the
// JSON's own escaping carries control characters and backslashes, so that
// parsing gives the bytes back), else their escaped form and a field
// `<key>Escaped` that says so.
void putText(nlohmann::ordered_json& object, const std::string& key, std::string_view bytes)
{
    if (validUtf8(bytes)) {
        object[key] = std::string(bytes);
        return;
    }
    object[key] = escapeBytes(bytes);
    // Without this field a reader could not tell an escaped byte from text that really holds the
    // same backslash and digits.
    object[key + "Escaped"] = true;
}

// The code point of the character at i in valid UTF-8 text that a terminal
// acts on or that turns text around (DEL, the C1 controls, the line and
// paragraph separators, the bidirectional controls), and its length; 0 for any
// other. Valid UTF-8 is assumed: a lead byte is always a character's first.
std::pair<unsigned, size_t> actedOn(const std::string& text, size_t i)
{
    // Past the end this gives 0, which lies in none of the ranges tested, so the two-byte test
    // needs no length check of its own.
    const auto at = [&](size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    if (at(i) == 0x7F) return {0x7F, 1};
    // For U+0080 to U+009F the second byte equals the code point: C2 85 is U+0085.
    if (at(i) == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return {at(i + 1), 2};
    if (at(i) == 0xE2 && i + 2 < text.size()) {
        // The lead byte E2 stands for 0x2000 and the next two bytes add six bits each: E2 80 AE
        // gives 0x2000 + 0 + 0x2E, which is U+202E, the right-to-left override.
        const unsigned code = 0x2000 + ((at(i + 1) & 0x3F) << 6) + (at(i + 2) & 0x3F);
        if ((code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069))
            return {code, 3};
    }
    return {0, 0};
}

// The hash is text in the JSON as well, because many parsers read numbers as doubles, which are
// exact only up to 2^53. The leading zeros keep it at 16 digits.
std::string hashText(uint64_t hash)
{
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A 15-bit file gets false here, which is what lets describeTgaFile describe it from its header
// after the filter's info has refused it.
bool depthTheFilterDescribes(int depth)
{
    return depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

// Uncompressed data hold a known number of rows: fewer than the header says
// is a file cut short, whatever else it holds.
bool cutShort(const tgaimage_facts& f)
{
    // The row count is looked at only when it is known: a height of 100 with 60 rows in the file
    // is cut short, while a file with an unknown count is not called so.
    return f.header_complete && f.decodable == TGAIMAGE_OK && f.rows_known &&
           f.rows_in_file < f.height;
}

// The attributes type in words. Its 0 ("no alpha") is what most writers leave
// whatever the pixels hold, so it decides nothing: said so, since the first
// line may say "with alpha" for the same file.
std::string attributesText(int type)
{
    if (type == 0)
        return "0 (no alpha declared; most writers leave 0, so the attribute bits decide)";
    return std::string(tgaimage_attributes_type_name(type)) + " (" + std::to_string(type) + ")";
}

bool stampCutShort(const tgaimage_facts& f)
{
    return f.has_postage_stamp && !f.stamp_complete;
}

}  // namespace

std::string jsonText(const nlohmann::ordered_json& json)
{
    // Every string was made valid UTF-8; replacing stays as a last guard.
    const std::string dumped =
        json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string text;
    text.reserve(dumped.size());
    char escape[8];
    for (size_t i = 0; i < dumped.size();) {
        const auto [code, length] = actedOn(dumped, i);
        // Other characters are copied a byte at a time. The trailing bytes of a longer one lie
        // between 0x80 and 0xBF, so none is mistaken for a character actedOn looks for.
        if (length == 0) {
            text += dumped[i++];
            continue;
        }
        std::snprintf(escape, sizeof escape, "\\u%04x", code);
        text += escape;
        i += length;
    }
    return text;
}

// The result has three outcomes: read is false when the file could not be opened, with the
// library's message in problem; read alone is true when the description was refused; read and
// described are both true when there is something to show.
FileDescription describeTgaFile(const tgaimage_filter* filter, const std::string& path)
{
    FileDescription d;
    d.path = shownName(path);
    tgaimage_open_options options;
    // The defaults are filled in first, because setting them later would overwrite the filter.
    tgaimage_open_options_init(&options);
    options.filter = filter;
    tgaimage_file* file = nullptr;
    tgaimage_error error;
    if (tgaimage_open_path(path.c_str(), &options, &file, &error) != TGAIMAGE_OK) {
        d.problem = error.message;
        return d;
    }
    d.read = true;
    // The facts and the tags are copied while the file is open, as the description outlives it.
    d.facts = *tgaimage_get_facts(file);
    for (uint32_t i = 0; i < d.facts.developer_tag_count; ++i) {
        tgaimage_developer_tag tag;
        // A tag that cannot be read is left out, so the list may be shorter than
        // developer_tag_count.
        if (tgaimage_get_developer_tag(file, i, &tag) == TGAIMAGE_OK)
            d.developerTags.push_back(tag);
    }
    tgaimage_close(file);
    const tgaimage_facts& f = d.facts;
    if (f.filter_info_status == FLT_SUCCESS) {
        d.described = true;
    } else if (f.filter_info_status == FLT_FAILURE && f.decodable == TGAIMAGE_OK &&
               !depthTheFilterDescribes(f.pixel_depth)) {
        // The filter's info describes four depths; its load hands over rows of
        // any depth, and the library converts 15-bit ones. Such a file is
        // described from its header, and the refusal is said beside it.
        d.described = true;
        // A problem is kept although the file is described, so described, and not an empty
        // problem, tells whether this worked.
        d.problem = std::string(f.filter_info_problem) +
                    "; described from the header, since the filter's load reads the file";
    } else {
        d.problem = f.filter_info_problem;
    }
    return d;
}

// The filter's status is named only for a file that was opened; otherwise the facts were never
// filled in and the status would mean nothing.
std::string describeRefusal(const FileDescription& d)
{
    if (!d.read) return fileMessage(d.path, d.problem);
    return fileMessage(d.path, d.problem, {"fltInfo", d.facts.filter_info_status});
}

std::string describeText(const FileDescription& d)
{
    const tgaimage_facts& f = d.facts;
    char first[256];
    std::snprintf(first, sizeof first, "%ux%u, %u-bit %s, %s, origin %s, %s", f.width, f.height,
                  f.pixel_depth, kindText(f).c_str(), compressionName(f.run_length),
                  tgaimage_origin_name(f.origin), f.alpha ? "with alpha" : "opaque");
    std::string text = escapeName(d.path) + ": " + first + "\n";
    // Each call appends to text at once, so the order of the calls below is the order of the lines
    // shown.
    auto line = [&](const std::string& name, const std::string& value) {
        text += "  " + name + ": " + value + "\n";
    };
    line("file",
         plural(f.file_size, "byte", "bytes") + ", TGA " + (f.tga_version == 2 ? "2.0" : "1.0"));
    // The header passes but what it declares cannot be read (a color map too
    // large for the filter, or cut short): said at once, as a cut file is.
    if (f.header_complete && f.decodable != TGAIMAGE_OK && f.problem[0] != 0)
        line("cannot be decoded", f.problem);
    // This can appear beside a normal first line, since that line repeats the size the header
    // declares and not what the file holds.
    if (cutShort(f))
        line("cut short", "the file holds " + std::to_string(f.rows_in_file) + " of " +
                              plural(f.height, "row", "rows") + "; a decode stops there");
    // A length without a map type is shown too: type 0 with 256 entries gets a line that ends in
    // "(declared without a map type)".
    if (f.color_map_type != 0 || f.color_map_length != 0)
        line("color map", plural(f.color_map_length, "entry", "entries") + " of " +
                              std::to_string(f.color_map_entry_size) + " bits from index " +
                              std::to_string(f.color_map_first) +
                              (f.color_map_type == 0 ? " (declared without a map type)" : ""));
    if (f.attribute_bits > 0) line("attribute bits", std::to_string(f.attribute_bits));
    if (f.x_origin != 0 || f.y_origin != 0)
        line("screen origin", std::to_string(f.x_origin) + ", " + std::to_string(f.y_origin));
    // The test is on the length the header declares, so an ID of nothing but padding still gets a
    // line, with empty quotes.
    if (f.id_length > 0)
        line("image ID", quoted(shownId(f)) + (f.image_id_complete ? "" : " (cut short)"));
    if (f.has_extension) {
        const tgaimage_extension& e = f.extension;
        if (e.author[0] != 0) line("author", quoted(e.author));
        for (const std::string& comment : commentLines(e)) line("comment", quoted(comment));
        if (hasDate(e)) line("date", dateText(e));
        // Either a name or a time is enough for the line. A time alone reads "unnamed, 2 h 5 min 0
        // s".
        if (e.job[0] != 0 || hasJobTime(e)) {
            std::string job = e.job[0] == 0 ? "unnamed" : quoted(e.job);
            if (hasJobTime(e))
                job += ", " + std::to_string(e.job_hours) + " h " + std::to_string(e.job_minutes) +
                       " min " + std::to_string(e.job_seconds) + " s";
            line("job", job);
        }
        if (e.software[0] != 0 || e.software_version != 0) {
            std::string software = e.software[0] == 0 ? "unnamed" : quoted(e.software);
            // The version is escaped because its letter may be any byte of the file.
            if (e.software_version != 0) software += " version " + escapeBytes(versionText(e));
            line("software", software);
        }
        // The color is packed with alpha in the top byte, then red, green and blue: 0x80FF0000
        // reads red 255, green 0, blue 0, alpha 128.
        if (e.key_color != 0)
            line("key color", "red " + std::to_string((e.key_color >> 16) & 255) + ", green " +
                                  std::to_string((e.key_color >> 8) & 255) + ", blue " +
                                  std::to_string(e.key_color & 255) + ", alpha " +
                                  std::to_string(e.key_color >> 24));
        if (e.aspect_denominator != 0)
            line("pixel aspect ratio",
                 std::to_string(e.aspect_numerator) + ":" + std::to_string(e.aspect_denominator));
        // A denominator of zero means no gamma was given, and the test also keeps ratioText from
        // dividing by it. 22 over 10 shows as 2.2.
        if (e.gamma_denominator != 0)
            line("gamma", ratioText(e.gamma_numerator, e.gamma_denominator));
        if (f.has_color_correction) line("color correction table", "present");
        if (f.has_postage_stamp)
            line("postage stamp", std::to_string(f.stamp_width) + "x" +
                                      std::to_string(f.stamp_height) +
                                      (stampCutShort(f) ? " (cut short)" : ""));
        if (f.has_scan_line_table) line("scan-line table", "present");
        if (f.has_attributes_type) line("attributes type", attributesText(e.attributes_type));
        // 495 bytes is the size TGA 2.0 gives the area, so only another declared size gets a line.
        if (e.size != 495) line("extension area", std::to_string(e.size) + " bytes declared");
    }
    if (f.has_developer_directory) {
        std::string tags = d.developerTags.empty() ? "no tags" : "";
        // A directory may list thousands of tags; the JSON gives them all.
        const size_t shown = std::min<size_t>(d.developerTags.size(), 8);
        for (size_t i = 0; i < shown; ++i) {
            const tgaimage_developer_tag& t = d.developerTags[i];
            if (i > 0) tags += ", ";
            tags += "tag " + std::to_string(t.tag) + " (" + plural(t.size, "byte", "bytes") +
                    (t.in_file ? "" : ", outside the file") + ")";
        }
        // Of 20 tags the first eight are listed and the line ends in "and 12 more".
        if (shown < d.developerTags.size())
            tags += " and " + std::to_string(d.developerTags.size() - shown) + " more";
        line("developer area", tags);
    }
    // Said whether or not an extension area was found, since the footer is what leads to that
    // area.
    if (f.footer_problem[0] != 0) line("footer", f.footer_problem);
    // What the filter's own description said of a file described from its
    // header is the filter's business: shown for --debug only.
    if (d.counted && !d.stats.read) line("pixels", "not all read: " + d.stats.problem);
    if (d.counted && d.stats.read) {
        const PixelStatistics& p = d.stats;
        // 255 is the highest alpha a byte can hold, so a minimum of 255 means that every pixel has
        // it.
        line("alpha", p.alphaMin == 255 ? "every pixel opaque"
                                        : "used, from " + std::to_string(p.alphaMin) + " to " +
                                              std::to_string(p.alphaMax));
        line("colors", p.colorsCapped ? "more than " + std::to_string(kColorCap)
                                      : std::to_string(p.colors) + " distinct");
        line("pixel hash", hashText(p.hash) + " (64-bit FNV-1a of the RGBA bytes, top row first)");
    }
    if (!d.problem.empty() && filterVerdictsShown())
        line("filter info", d.problem + " [fltInfo: " + statusName(f.filter_info_status) + "]");
    return text;
}

// The keys keep the order in which they are set here. The object ends early for a file that was
// not opened, after its message, and for one without a complete header, after headerComplete, so a
// reader must look at those before expecting the rest.
nlohmann::ordered_json describeJson(const FileDescription& d)
{
    using json = nlohmann::ordered_json;
    const tgaimage_facts& f = d.facts;
    json j;
    j["schema"] = kInfoSchema;
    putText(j, "file", d.path);
    // A message may stand beside an ok of true: a 15-bit file described from its header carries
    // the filter's refusal.
    j["ok"] = d.described;
    if (d.read) {
        j["status"] = f.filter_info_status;
        j["statusName"] = statusName(f.filter_info_status);
    }
    if (!d.problem.empty()) j["message"] = d.problem;
    if (!d.read) return j;
    j["fileSize"] = f.file_size;
    // The comparison makes a JSON true or false of the library's flag, which would otherwise come
    // out as a number.
    j["headerComplete"] = f.header_complete != 0;
    if (!f.header_complete) return j;
    j["tgaVersion"] = f.tga_version;
    j["width"] = f.width;
    j["height"] = f.height;
    j["bitsPerPixel"] = f.pixel_depth;
    j["imageType"] = f.image_type;
    j["kind"] = kindText(f);
    j["compression"] = compressionName(f.run_length);
    j["origin"] = tgaimage_origin_name(f.origin);
    j["attributeBits"] = f.attribute_bits;
    j["descriptor"] = f.descriptor;
    j["xOrigin"] = f.x_origin;
    j["yOrigin"] = f.y_origin;
    if (d.described) j["alpha"] = f.alpha != 0;
    if (f.header_complete && f.decodable != TGAIMAGE_OK && f.problem[0] != 0)
        j["decodeProblem"] = f.problem;
    if (f.rows_known) j["rowsInFile"] = f.rows_in_file;
    j["imageIdLength"] = f.id_length;
    putText(j, "imageId", shownId(f));
    j["colorMap"] = {{"type", f.color_map_type},
                     {"first", f.color_map_first},
                     {"length", f.color_map_length},
                     {"entryBits", f.color_map_entry_size}};
    // These values come from the filter's own description, so a file described from its header has
    // none of these keys.
    if (f.filter_info_status == FLT_SUCCESS) {
        j["format"] = f.filter_format;
        j["filterCompression"] = escapeBytes(f.filter_compression);
        j["viewPerspective"] = f.filter_view_perspective;
        j["colorOrder"] = f.filter_color_order;
        j["imageSize"] = f.filter_image_size;
        j["flags"] = f.filter_flags;
    }
    // The offsets are those of the footer, which a TGA 1.0 file does not have.
    if (f.tga_version == 2) {
        j["extensionOffset"] = f.extension_offset;
        j["developerDirectoryOffset"] = f.developer_directory_offset;
    }
    if (f.footer_problem[0] != 0) j["footerProblem"] = f.footer_problem;
    if (f.has_extension) {
        const tgaimage_extension& e = f.extension;
        json x;
        x["size"] = e.size;
        putText(x, "author", e.author);
        json comments = json::array();
        bool commentsEscaped = false;
        for (const std::string& comment : commentLines(e)) {
            // Each comment is escaped on its own, but one flag covers the list. When it is set, a
            // line that was valid UTF-8 still stands there unescaped.
            commentsEscaped |= !validUtf8(comment);
            comments.push_back(validUtf8(comment) ? comment : escapeBytes(comment));
        }
        x["comments"] = comments;
        if (commentsEscaped) x["commentsEscaped"] = true;
        // The key is there in either case, and null tells a date that was not given from one of
        // real values. Both branches are made json because the conditional operator needs one
        // common type.
        x["date"] = hasDate(e) ? json{{"year", e.year}, {"month", e.month},   {"day", e.day},
                                      {"hour", e.hour}, {"minute", e.minute}, {"second", e.second}}
                               : json(nullptr);
        putText(x, "job", e.job);
        x["jobTime"] = hasJobTime(e) ? json{{"hours", e.job_hours},
                                            {"minutes", e.job_minutes},
                                            {"seconds", e.job_seconds}}
                                     : json(nullptr);
        putText(x, "software", e.software);
        // putText is needed for the version as well, since a letter of 0x80 or above is not valid
        // UTF-8. Without a version the text is empty.
        putText(x, "softwareVersion", versionText(e));
        // Unlike the text report, this gives the key color even when it is zero.
        x["keyColor"] = {{"red", (e.key_color >> 16) & 255},
                         {"green", (e.key_color >> 8) & 255},
                         {"blue", e.key_color & 255},
                         {"alpha", e.key_color >> 24}};
        x["pixelAspectRatio"] =
            e.aspect_denominator != 0
                ? json{{"numerator", e.aspect_numerator}, {"denominator", e.aspect_denominator}}
                : json(nullptr);
        // The division stands in the branch where the denominator is not zero; otherwise the whole
        // entry is null.
        x["gamma"] = e.gamma_denominator != 0
                         ? json{{"numerator", e.gamma_numerator},
                                {"denominator", e.gamma_denominator},
                                {"value", double(e.gamma_numerator) / e.gamma_denominator}}
                         : json(nullptr);
        x["colorCorrectionTable"] = f.has_color_correction != 0;
        x["postageStamp"] = f.has_postage_stamp ? json{{"width", f.stamp_width},
                                                       {"height", f.stamp_height},
                                                       {"complete", !stampCutShort(f)}}
                                                : json(nullptr);
        x["scanLineTable"] = f.has_scan_line_table != 0;
        // Here a missing type leaves both keys out instead of giving null.
        if (f.has_attributes_type) {
            x["attributesType"] = e.attributes_type;
            x["attributes"] = tgaimage_attributes_type_name(e.attributes_type);
        }
        j["extension"] = x;
    }
    if (d.counted) {
        const PixelStatistics& p = d.stats;
        json stats;
        stats["read"] = p.read;
        // When the pixels could not all be read, the message takes the place of the figures.
        if (!p.read) stats["message"] = p.problem;
        if (p.read) {
            stats["alphaMin"] = p.alphaMin;
            stats["alphaMax"] = p.alphaMax;
            stats["alphaUsed"] = p.alphaMin != 255;
            stats["colors"] = p.colors;
            // When this is true, colors is not the full count: the file has more than kColorCap.
            stats["colorsCapped"] = p.colorsCapped;
            stats["pixelHash"] = hashText(p.hash);
        }
        j["stats"] = stats;
    }
    if (f.has_developer_directory) {
        json tags = json::array();
        // All tags that could be read are listed here, without the limit of eight that the text
        // report has.
        for (const tgaimage_developer_tag& t : d.developerTags)
            tags.push_back({{"tag", t.tag},
                            {"offset", t.offset},
                            {"size", t.size},
                            {"inFile", t.in_file != 0}});
        j["developerTags"] = tags;
    }
    return j;
}
