// The corpus comparison: every TGA file of the shared corpus that has a
// reference decode is decoded, by the built tgatool or through libtgaimage's
// C API, and compared with that reference, the way its source project
// compares it. Prints how many match and fails when a file that is not on
// the known-mismatch list differs.
//
//   corpus_check TGATOOL|--library CORPUS_DIR KNOWN_MISMATCHES WORK_DIR [--verbose]
//
// Exit status 0 when every file matches or is a known mismatch, 1 when not,
// 77 (a skip for ctest) when the corpus folder is absent.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PngIo.h"
#include "tgaimage.h"

namespace {

using Rgba = std::array<int, 4>;

// One manifest row. Both paths are relative to the corpus folder, and source selects the
// comparison rules in loadReference.
struct Entry {
    std::string source, file, reference;
};

// Splits at each tab and keeps empty fields, so that a field's index stays its column's index.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // getline gives nothing after a final tab, so the empty last field is added here: "a", tab,
    // "b", tab becomes three fields, not two.
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

// Finds the columns by the names in the header line, so their order in the manifest is free. False
// when the file cannot be opened or lacks one of the three names.
bool readManifest(const std::string& path, std::vector<Entry>& entries)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names = splitTabs(line);
    std::map<std::string, size_t> column;
    for (size_t i = 0; i < names.size(); ++i) column[names[i]] = i;
    // Checked before the lookups below, because operator[] on the map would add a missing name
    // with index 0 and so read the wrong column.
    if (!column.count("file") || !column.count("reference") || !column.count("source"))
        return false;
    while (std::getline(in, line)) {
        std::vector<std::string> f = splitTabs(line);
        // A row that ends before the reference column, or leaves it empty, has nothing to compare
        // with and is not counted in the totals.
        if (f.size() <= column["reference"] || f[column["reference"]].empty()) continue;
        entries.push_back({f[column["source"]], f[column["file"]], f[column["reference"]]});
    }
    return true;
}

// Takes the text of each line up to its first blank as a name, so a remark may follow it. The name
// must equal the manifest's file field exactly. A list that cannot be opened gives an empty set,
// and every mismatch is then unexpected.
std::set<std::string> readKnown(const std::string& path)
{
    std::set<std::string> known;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        known.insert(line.substr(0, line.find_first_of(" \t")));
    }
    return known;
}

bool readBytes(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Brings each kind of Picture to four values per pixel, so that compare needs just one form. Tool
// output and PNG references both pass through here.
std::vector<Rgba> toRgba(const Picture& p)
{
    std::vector<Rgba> out;
    const size_t count = size_t(p.width) * p.height;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* q = &p.pixels[i * size_t(p.channels)];
        // Tested before the channel count because q[0] is a palette index here, not a gray level.
        // An index past the palette's end becomes opaque black.
        if (p.indexed) {
            auto e =
                q[0] < p.palette.size() ? p.palette[q[0]] : std::array<uint8_t, 4>{0, 0, 0, 255};
            out.push_back({e[0], e[1], e[2], e[3]});
        } else if (p.channels <= 2) {
            out.push_back({q[0], q[0], q[0], p.channels == 2 ? q[1] : 255});
        } else {
            out.push_back({q[0], q[1], q[2], p.channels == 4 ? q[3] : 255});
        }
    }
    return out;
}

// What a reference holds and how its source compares a decode with it.
struct Reference {
    std::vector<Rgba> pixels;
    bool hasAlpha = true;  // alpha is compared
    int tolerance = 0;     // per colour channel
    bool fiveBit = false;  // the reference holds 5-bit channels (rgb555)
};

// Fills ref with one pixel per pixel of the header's facts, or returns false with the reason in
// problem. A PNG returns early with alpha compared; the raw formats go on to set their own rules,
// which depend on the bytes per pixel.
bool loadReference(const std::string& corpus, const Entry& e, const tgaimage_facts& facts,
                   Reference& ref, std::string& problem)
{
    const std::string path = corpus + "/" + e.reference;
    const size_t count = size_t(facts.width) * facts.height;
    const bool fiveBitSource =
        (facts.kind == TGAIMAGE_KIND_TRUE_COLOR && facts.pixel_depth <= 16) ||
        (facts.kind == TGAIMAGE_KIND_COLOR_MAPPED && facts.color_map_entry_size <= 16);
    // Projects round 5-bit channels to 8 bits in different ways.
    ref.tolerance = fiveBitSource ? 1 : 0;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) {
        Picture p;
        if (!readPng(path, p, problem)) return false;
        if (size_t(p.width) * p.height != count) {
            problem = "reference is " + std::to_string(p.width) + "x" + std::to_string(p.height);
            return false;
        }
        ref.pixels = toRgba(p);
        return true;
    }
    std::vector<uint8_t> bytes;
    if (!readBytes(path, bytes)) {
        problem = "reference cannot be read";
        return false;
    }
    // A raw reference has no header, so its pixel format follows from its size: for 4x2 pixels, 24
    // bytes mean 3 per pixel, while 20 bytes give 2 with a remainder and are refused. An image
    // without pixels divides by 1 and is refused too, whatever the file holds.
    size_t bytesPerPixel = bytes.size() / (count ? count : 1);
    if (bytesPerPixel * count != bytes.size() || bytesPerPixel == 0 || bytesPerPixel > 4) {
        problem = "reference size does not fit the image";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* q = &bytes[i * bytesPerPixel];
        switch (bytesPerPixel) {
        case 1: ref.pixels.push_back({q[0], q[0], q[0], 255}); break;
        case 2: {
            // Bytes 0x00 0x7C make 0x7C00, which is red 31, green 0, blue 0. The channels stay at
            // 5 bits; compare reduces the decode to match.
            unsigned w = q[0] | (q[1] << 8);  // rgb555 little-endian, red on top
            ref.pixels.push_back({int((w >> 10) & 31), int((w >> 5) & 31), int(w & 31), 255});
            break;
        }
        case 3: ref.pixels.push_back({q[0], q[1], q[2], 255}); break;
        default: ref.pixels.push_back({q[0], q[1], q[2], q[3]});
        }
    }
    ref.fiveBit = bytesPerPixel == 2;
    ref.hasAlpha = bytesPerPixel == 4;
    // With both sides at 5 bits no rounding to 8 bits is left to allow for. The source's own rule
    // below may still widen this again.
    if (ref.fiveBit) ref.tolerance = 0;
    // MegaZeux checks its 5-bit decodes within 3, and every decode without
    // 32-bit pixels or entries by its colour alone, expecting it opaque.
    if (e.source == "megazeux") {
        // Has to follow the line that sets the tolerance to 0 for 5-bit references, as it replaces
        // that value too.
        if (fiveBitSource) ref.tolerance = 3;
        if (facts.pixel_depth != 32 && facts.color_map_entry_size != 32)
            for (Rgba& p : ref.pixels) p[3] = 255;
    }
    return true;
}

// The command's exit status, or -1 when it did not exit normally, so a tool killed by a signal
// does not pass for a success.
int run(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Empty when the decode matches, else what differs.
std::string compare(const std::vector<Rgba>& decoded, const Reference& ref, int width)
{
    size_t differing = 0, first = 0;
    int worst = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        Rgba d = decoded[i];
        // Drops the low three bits of the colours, so 255 becomes 31. This works on the copy d;
        // the message below prints the decoded pixel at its full 8 bits beside the 5-bit
        // reference.
        if (ref.fiveBit)
            for (int c = 0; c < 3; ++c) d[size_t(c)] >>= 3;
        int delta = 0;
        for (int c = 0; c < 3; ++c)
            delta = std::max(delta, std::abs(d[size_t(c)] - ref.pixels[i][size_t(c)]));
        // Decided before alpha is added to delta: the tolerance covers colour alone, and any
        // difference in a compared alpha is a mismatch.
        bool bad = delta > ref.tolerance;
        if (ref.hasAlpha && d[3] != ref.pixels[i][3]) {
            bad = true;
            delta = std::max(delta, std::abs(d[3] - ref.pixels[i][3]));
        }
        // The count goes up for each bad pixel, but the index is kept just for the first. With a
        // width of 4, index 10 is reported as (2,2).
        if (bad && differing++ == 0) first = i;
        if (bad) worst = std::max(worst, delta);
    }
    if (differing == 0) return "";
    const Rgba& d = decoded[first];
    const Rgba& r = ref.pixels[first];
    char text[256];
    std::snprintf(text, sizeof text,
                  "%zu of %zu pixels differ (largest difference %d); first at (%zu,%zu): "
                  "decoded %d,%d,%d,%d, reference %d,%d,%d,%d",
                  differing, decoded.size(), worst, first % size_t(width), first / size_t(width),
                  d[0], d[1], d[2], d[3], r[0], r[1], r[2], r[3]);
    return text;
}

// The file decoded by tgatool to a PNG; empty when it worked, else why not.
std::string decodeWithTool(const std::string& tool, const std::string& extra,
                           const std::string& input, const std::string& output,
                           const std::string& work, std::vector<Rgba>& decoded)
{
    std::string why;
    if (run(quoted(tool) + " decode -q" + extra + " " + quoted(input) + " " + quoted(output) +
            " 2>" + quoted(work + "/stderr.txt")) != 0) {
        std::ifstream err(work + "/stderr.txt");
        std::getline(err, why);
        return "decode failed: " + why;
    }
    Picture picture;
    const bool read = readPng(output, picture, why);
    // Removed before the result of the read is looked at, so an unreadable PNG does not stay in
    // the work folder either.
    unlink(output.c_str());
    if (!read) return "decoded PNG unreadable: " + why;
    decoded = toRgba(picture);
    return "";
}

// The file decoded through the C API to RGBA rows.
std::string decodeWithLibrary(tgaimage_file* file, std::vector<Rgba>& decoded)
{
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = TGAIMAGE_LAYOUT_RGBA8;
    const tgaimage_facts& facts = *tgaimage_get_facts(file);
    // The extra byte keeps the buffer from being empty when the image has no pixels. The loop
    // below stops short of it: 2x1 pixels take 9 bytes, read at 0 and 4.
    std::vector<uint8_t> pixels(size_t(facts.width) * facts.height * 4 + 1);
    tgaimage_error error;
    if (tgaimage_read_into(file, &options, pixels.data(), size_t(facts.width) * 4, &error) !=
        TGAIMAGE_OK)
        return std::string("decode failed: ") + error.message;
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4)
        decoded.push_back({pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]});
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: corpus_check TGATOOL|--library CORPUS_DIR KNOWN_MISMATCHES WORK_DIR "
                     "[--verbose] "
                     "[decode options...]\n");
        return 2;
    }
    const std::string tool = argv[1], corpus = argv[2], knownPath = argv[3], work = argv[4];
    const bool library = tool == "--library";
    bool verbose = false;
    std::string extra;
    for (int i = 5; i < argc; ++i) {
        // Other arguments after the first four are handed to the tool's decode command, each
        // quoted as a word of its own.
        if (std::string(argv[i]) == "--verbose")
            verbose = true;
        else
            extra += " " + quoted(argv[i]);
    }
    struct stat info {};
    // Just a missing folder is a skip; a folder that is there without a usable manifest fails the
    // run below.
    if (stat(corpus.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::printf("corpus folder %s is absent; skipping the corpus comparison\n", corpus.c_str());
        return 77;
    }
    std::vector<Entry> entries;
    if (!readManifest(corpus + "/MANIFEST.tsv", entries)) {
        std::fprintf(stderr, "%s/MANIFEST.tsv: missing or without file/reference columns\n",
                     corpus.c_str());
        return 1;
    }
    std::set<std::string> known = readKnown(knownPath);
    // The result is ignored because the folder may be left from an earlier run.
    mkdir(work.c_str(), 0777);

    size_t matched = 0, unexpected = 0;
    std::vector<std::string> nowMatching;
    for (size_t n = 0; n < entries.size(); ++n) {
        const Entry& e = entries[n];
        const std::string input = corpus + "/" + e.file;
        // Named by row number, so inputs with the same base name in different folders cannot
        // collide.
        const std::string output = work + "/" + std::to_string(n) + ".png";
        std::string why;
        tgaimage_file* file = nullptr;
        tgaimage_error error;
        std::vector<Rgba> decoded;
        // The library opens the file in both modes, because its header facts set the expected size
        // and the tolerance. A file it cannot open counts as a mismatch even when the tool does
        // the decoding.
        if (tgaimage_open_path(input.c_str(), nullptr, &file, &error) != TGAIMAGE_OK) {
            why = std::string("cannot read the file (") + error.message + ")";
        } else {
            const tgaimage_facts facts = *tgaimage_get_facts(file);
            why = library ? decodeWithLibrary(file, decoded)
                          : decodeWithTool(tool, extra, input, output, work, decoded);
            Reference ref;
            // The first failure stands: a failed decode keeps its reason and skips the later
            // steps. The size test must come before compare, which indexes the reference by the
            // decoded pixels.
            if (!why.empty()) {
            } else if (!loadReference(corpus, e, facts, ref, why)) {
                why = "reference: " + why;
            } else if (decoded.size() != size_t(facts.width) * facts.height) {
                why = "decoded size differs from the header";
            } else {
                why = compare(decoded, ref, facts.width);
            }
            tgaimage_close(file);
        }
        bool isKnown = known.count(e.file) > 0;
        if (why.empty()) {
            ++matched;
            // Still counted as a match, and named at the end so that the list can shrink; this
            // does not fail the run.
            if (isKnown) nowMatching.push_back(e.file);
            continue;
        }
        if (!isKnown) ++unexpected;
        if (!isKnown || verbose)
            std::printf("%s %s: %s\n", isKnown ? "known mismatch" : "MISMATCH", e.file.c_str(),
                        why.c_str());
    }
    for (const std::string& file : nowMatching)
        std::printf("now matching (take it off the known list): %s\n", file.c_str());
    // Known mismatches are what remains: of 100 files with 90 matching and 3 unexpected, 7 are
    // known.
    std::printf(
        "corpus: %zu of %zu files with a reference decode match; %zu known mismatches, %zu "
        "unexpected\n",
        matched, entries.size(), entries.size() - matched - unexpected, unexpected);
    return unexpected == 0 ? 0 : 1;
}
