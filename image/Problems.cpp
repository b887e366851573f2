/*
 * Turns the filter's status code for a file into a sentence and a library status, working from
 * facts already gathered and reading nothing itself. The header, depth and map checks give an
 * empty string when they find nothing, and the explanation tries them before falling back on
 * general words for the code. The status is chosen separately but consults the same header check.
 */
#include "Problems.h"

#include "Facts.h"
#include "tgaimage.h"

namespace {

std::string number(uint64_t value)
{
    return std::to_string(value);
}

// A color-mapped image with a map length counts as having a map even when its map type is 0.
// Pixels deeper than 8 bits rule the map out, so a 24-bit picture with 300 entries raises no map
// problem.
bool mapIsLoaded(const tgaimage_facts& f)
{
    const bool present =
        f.color_map_type == 1 || (f.kind == TGAIMAGE_KIND_COLOR_MAPPED && f.color_map_length != 0);
    return present && f.color_map_length > 0 && f.pixel_depth <= 8;
}

}  // namespace

std::string mapProblem(const tgaimage_facts& f)
{
    if (!f.header_complete || !mapIsLoaded(f)) return "";
    const uint64_t bytes = colorMapBytes(f);
    // Both limits are inclusive: 256 entries filling 1024 bytes pass, while 257 fail however small
    // they are.
    if (f.color_map_length > 256 || bytes > 1024)
        return "color map too large (" + number(f.color_map_length) + " entries of " +
               number(f.color_map_entry_size) + " bits; at most 256 entries and 1024 bytes)";
    // The map follows the 18-byte header and the image ID, so a 10-byte ID and a 768-byte map need
    // a file of at least 796 bytes.
    if (18u + f.id_length + bytes > f.file_size) return "color map cut short";
    return "";
}

// In the order the filter checks.
std::string headerProblem(const tgaimage_facts& f)
{
    // Has to stay first: the later tests need a whole header, and explainRefusal counts on a
    // non-empty answer here when the header is short.
    if (!f.header_complete)
        return "file too short for a TGA header (" + number(f.file_size) + " bytes)";
    if (f.color_map_type > 1)
        return "not a TGA file (unknown color map type " + number(f.color_map_type) + ")";
    if (f.image_type == 0) return "no image data (image type 0)";
    if (f.kind == TGAIMAGE_KIND_UNKNOWN)
        return "not a TGA file (unknown image type " + number(f.image_type) + ")";
    if (f.kind == TGAIMAGE_KIND_COLOR_MAPPED && f.pixel_depth != 8)
        return "color-mapped image with " + number(f.pixel_depth) +
               "-bit indexes; only 8-bit indexes are read";
    if (f.kind == TGAIMAGE_KIND_COLOR_MAPPED && f.color_map_type == 0 && f.color_map_length == 0)
        return "color-mapped image without a color map";
    return "";
}

std::string depthProblem(const tgaimage_facts& f)
{
    if (convertsPixels(f)) return "";
    const char* depths = f.kind == TGAIMAGE_KIND_GRAY ? "8 or 16" : "8, 15, 16, 24 or 32";
    return number(f.pixel_depth) + "-bit " + tgaimage_kind_name(f.kind) +
           " pixels cannot be read (" + tgaimage_kind_name(f.kind) + " pixels of " + depths +
           " bits can)";
}

std::string explainRefusal(const tgaimage_facts& f, FltStatus status, FilterStage stage,
                           uint32_t rowsDelivered)
{
    const std::string header = headerProblem(f);
    const bool load = stage == FilterStage::Load;
    switch (status) {
    case FLT_FAILURE:
        if (!header.empty()) return header;
        // The words of the library's own refusal come first, so that info
        // and the loads say the same of the same file.
        if (!load && !convertsPixels(f)) return depthProblem(f);
        if (!load)
            return "the filter's description covers 8, 16, 24 and 32-bit pixels, not " +
                   number(f.pixel_depth) + "-bit ones";
        return "not enough memory to read the file";
    case FLT_ERR_FORMAT: {
        if (!header.empty()) return header;
        if (load && !mapProblem(f).empty()) return mapProblem(f);
        return "the header or the color map is not one of a TGA file that can be read";
    }
    case FLT_ERR_READ:
        if (!f.header_complete) return header;
        // Tested before the pixel data, or a file of 50 bytes with a 40-byte ID (58 needed) would
        // be said to lack rows.
        if (f.file_size < 18u + f.id_length) return "file ends inside the image ID";
        if (f.run_length) return "run-length data end before the last row";
        return "image data end before the last row (" + number(rowsDelivered) + " of " +
               number(f.height) + " rows read)";
    case FLT_ERR_OPEN: return "cannot be opened";
    case FLT_ERR_NO_MEMORY: return "out of memory";
    case FLT_ERR_BITS_PER_PIXEL: return "the reading refused its own bitmap (an internal error)";
    default: return "reading stopped (code " + std::to_string(status) + ")";
    }
}

tgaimage_status statusOfRefusal(const tgaimage_facts& f, FltStatus status)
{
    switch (status) {
    case FLT_SUCCESS: return TGAIMAGE_OK;
    case FLT_ERR_FORMAT: return TGAIMAGE_ERR_NOT_TGA;
    // The filter uses this code for bad headers and for other failures, so the header check tells
    // them apart.
    case FLT_FAILURE: return !headerProblem(f).empty() ? TGAIMAGE_ERR_NOT_TGA : TGAIMAGE_ERR_FILTER;
    case FLT_ERR_READ:
        if (!f.header_complete) return TGAIMAGE_ERR_NOT_TGA;
        return f.run_length ? TGAIMAGE_ERR_DAMAGED : TGAIMAGE_ERR_TRUNCATED;
    case FLT_ERR_OPEN: return TGAIMAGE_ERR_OPEN;
    case FLT_ERR_NO_MEMORY: return TGAIMAGE_ERR_NO_MEMORY;
    default: return TGAIMAGE_ERR_FILTER;
    }
}
