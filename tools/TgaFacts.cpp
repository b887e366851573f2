/*
 * Collects what a TGA file says about itself and puts refusals by the filter into words.
 * readTgaFacts fills one TgaFacts from the header and image ID, then follows the footer at the end
 * of the file to the extension area, the developer directory and the tables these point at.
 * Offsets from the file are checked against its size before they are followed, and damage there is
 * noted in footerProblem without failing the read. explainRefusal later combines these facts with
 * the filter's status and the stage that failed to find the most specific reason.
 */
#include "TgaFacts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Platform.h"

namespace {

constexpr size_t kHeaderBytes = 18;
constexpr size_t kFooterBytes = 26;
constexpr size_t kExtensionBytes = 495;
constexpr size_t kColorCorrectionBytes = 2048;      // 256 entries of four 16-bit values
// The array's own terminator is that zero byte, so sizeof kSignature is 18 and covers it in the
// comparison.
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // followed by a zero byte

uint16_t word(const uint8_t* bytes)
{
    // TGA numbers are stored low byte first: bytes 40 01 give 0x0140 = 320.
    return uint16_t(bytes[0] | (bytes[1] << 8));
}
uint32_t dword(const uint8_t* bytes)
{
    // Each byte is widened to unsigned before its shift; as an int, a high byte of 128 or more
    // would overflow when shifted by 24.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// A fixed-size text field: up to its first zero byte, trailing blanks dropped.
std::string field(const uint8_t* bytes, size_t size)
{
    // The size limit comes first because a full field may have no zero byte. "AB  " followed by a
    // zero gives "AB".
    size_t length = 0;
    while (length < size && bytes[length] != 0) ++length;
    while (length > 0 && bytes[length - 1] == ' ') --length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

bool readAt(FILE* file, uint64_t offset, void* buffer, size_t count)
{
    // A short read counts as failure, so callers never take a partly filled buffer for data.
    return platform::seekFile(file, offset) && fread(buffer, 1, count, file) == count;
}

// Where the footer points, each range checked against the bytes before the
// footer; what lies outside is recorded as a problem, never read.
void readExtension(FILE* file, TgaFacts& facts, uint64_t end)
{
    const uint64_t offset = facts.extensionOffset;
    // The size word needs two bytes before the footer. The sum is made in 64 bits, so an offset
    // near the 32-bit limit cannot wrap round and pass.
    if (offset < kHeaderBytes || offset + 2 > end) {
        facts.footerProblem = "the footer points at an extension area outside the file";
        return;
    }
    uint8_t area[kExtensionBytes];
    // An area near the end of the file may be shorter than the full 495 bytes, so only what stands
    // before the footer is read; the rest stays zero.
    const size_t available = size_t(std::min<uint64_t>(sizeof area, end - offset));
    std::memset(area, 0, sizeof area);
    if (!readAt(file, offset, area, available)) return;
    facts.hasExtension = true;
    facts.extensionSize = word(area);
    TgaExtensionArea& e = facts.extension;
    e.size = facts.extensionSize;
    // A field counts when it lies inside both the declared area and the file.
    const size_t usable = std::min<size_t>(available, e.size);
    auto has = [&](size_t from, size_t count) { return from + count <= usable; };
    if (has(2, 41)) e.author = field(area + 2, 41);
    for (size_t line = 0; line < 4; ++line)
        if (has(43 + 81 * line, 81)) e.comments[line] = field(area + 43 + 81 * line, 81);
    if (has(367, 12)) {
        e.month = word(area + 367);
        e.day = word(area + 369);
        e.year = word(area + 371);
        e.hour = word(area + 373);
        e.minute = word(area + 375);
        e.second = word(area + 377);
    }
    if (has(379, 41)) e.job = field(area + 379, 41);
    if (has(420, 6)) {
        e.jobHours = word(area + 420);
        e.jobMinutes = word(area + 422);
        e.jobSeconds = word(area + 424);
    }
    if (has(426, 41)) e.software = field(area + 426, 41);
    if (has(467, 3)) {
        e.softwareVersion = word(area + 467);
        e.versionLetter = area[469];
    }
    if (has(470, 4)) e.keyColor = dword(area + 470);
    if (has(474, 8)) {
        e.aspectNumerator = word(area + 474);
        e.aspectDenominator = word(area + 476);
        e.gammaNumerator = word(area + 478);
        e.gammaDenominator = word(area + 480);
    }
    if (has(482, 12)) {
        e.colorCorrectionOffset = dword(area + 482);
        e.postageStampOffset = dword(area + 486);
        e.scanLineOffset = dword(area + 490);
    }
    // The attributes type is the last byte of the full area, at 494, so it counts only if both the
    // declared size and the file reach that far. Otherwise facts.attributesType keeps its default,
    // and tgaAlphaInEffect works from that.
    if (facts.extensionSize >= kExtensionBytes && available >= kExtensionBytes) {
        e.attributesType = area[494];
        facts.attributesType = area[494];
    }

    // What the area points at: each read only when it lies whole before the footer.
    auto inside = [&](uint64_t from, uint64_t count) {
        // from is compared with end first so that the subtraction cannot wrap; comparing count
        // with the remainder also avoids a sum that could overflow.
        return from >= kHeaderBytes && from <= end && count <= end - from;
    };
    if (e.colorCorrectionOffset != 0) {
        if (inside(e.colorCorrectionOffset, kColorCorrectionBytes)) {
            facts.colorCorrection.resize(kColorCorrectionBytes);
            facts.hasColorCorrection = readAt(file, e.colorCorrectionOffset,
                                              facts.colorCorrection.data(), kColorCorrectionBytes);
            // A failed read leaves the table empty, in step with its flag.
            if (!facts.hasColorCorrection) facts.colorCorrection.clear();
        } else {
            facts.footerProblem = "the color correction table lies outside the file";
        }
    }
    if (e.postageStampOffset != 0) {
        uint8_t size[2];
        if (inside(e.postageStampOffset, 2) && readAt(file, e.postageStampOffset, size, 2)) {
            // Set as soon as the two size bytes are read: a stamp whose pixels are cut short still
            // counts as present, with its dimensions known and stampPixels empty.
            facts.hasPostageStamp = true;
            facts.stampWidth = size[0];
            facts.stampHeight = size[1];
            // Stamp pixels use the depth of the main image: 64 by 48 at 24 bits takes 64 * 48 * 3
            // = 9216 bytes after the two size bytes.
            const uint64_t bytes = uint64_t(size[0]) * size[1] * ((facts.pixelDepth + 7u) / 8u);
            if (inside(e.postageStampOffset + 2, bytes)) {
                facts.stampPixels.resize(size_t(bytes));
                if (!readAt(file, e.postageStampOffset + 2, facts.stampPixels.data(),
                            size_t(bytes)))
                    facts.stampPixels.clear();
            } else {
                facts.footerProblem = "the postage stamp is cut short";
            }
        } else {
            facts.footerProblem = "the postage stamp lies outside the file";
        }
    }
    if (e.scanLineOffset != 0) {
        // One 4-byte offset for each row. Only the table's presence is recorded; its entries are
        // not read.
        if (inside(e.scanLineOffset, uint64_t(facts.height) * 4))
            facts.hasScanLineTable = true;
        else
            facts.footerProblem = "the scan-line table lies outside the file";
    }
}

void readDeveloperDirectory(FILE* file, TgaFacts& facts, uint64_t end)
{
    const uint64_t offset = facts.developerDirectoryOffset;
    uint8_t countBytes[2];
    if (offset < kHeaderBytes || offset + 2 > end || !readAt(file, offset, countBytes, 2)) {
        facts.footerProblem = "the footer points at a developer directory outside the file";
        return;
    }
    const uint64_t count = word(countBytes);
    // Ten bytes a tag, all before the footer: the file's size bounds the read.
    if (count * 10 > end - offset - 2) {
        facts.footerProblem = "the developer directory runs past the end of the file";
        return;
    }
    std::vector<uint8_t> entries(size_t(count * 10));
    // A directory with no tags is valid and needs no second read.
    if (!entries.empty() && !readAt(file, offset + 2, entries.data(), entries.size())) return;
    facts.hasDeveloperDirectory = true;
    facts.developerTags.resize(size_t(count));
    for (size_t i = 0; i < count; ++i) {
        TgaDeveloperTag& t = facts.developerTags[i];
        const uint8_t* entry = &entries[i * 10];
        t.tag = word(entry);
        t.offset = dword(entry + 2);
        t.size = dword(entry + 6);
        // Only marks whether the tag's data end before the footer; the data are not read here, and
        // a tag outside stays in the list.
        t.inFile = t.offset <= end && t.size <= end - t.offset;
    }
}

void readFooter(FILE* file, TgaFacts& facts)
{
    // Below 18 + 26 = 44 bytes the footer would overlap the header.
    if (facts.fileSize < kHeaderBytes + kFooterBytes) return;
    uint8_t footer[kFooterBytes];
    if (!readAt(file, facts.fileSize - kFooterBytes, footer, kFooterBytes)) return;
    // The signature follows the two 4-byte offsets. Without it the last bytes are ordinary file
    // data, and the file simply has no footer.
    if (std::memcmp(footer + 8, kSignature, sizeof kSignature) != 0) return;
    facts.hasFooter = true;
    facts.extensionOffset = dword(footer);
    facts.developerDirectoryOffset = dword(footer + 4);
    // The ranges checked by both readers have to stop where the footer begins.
    const uint64_t end = facts.fileSize - kFooterBytes;
    // An offset of 0 means that the file has no such area, which is not a problem to report.
    if (facts.extensionOffset != 0) readExtension(file, facts, end);
    if (facts.developerDirectoryOffset != 0) readDeveloperDirectory(file, facts, end);
}

}  // namespace

std::string TgaExtensionArea::versionText() const
{
    // 0 stands for no version. Otherwise the number is in hundredths: 123 with letter b gives
    // "1.23b", and 105 gives "1.05".
    if (softwareVersion == 0) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", softwareVersion / 100u, softwareVersion % 100u);
    std::string version = text;
    if (versionLetter != ' ' && versionLetter != 0) version += char(versionLetter);
    return version;
}

const char* TgaFacts::originName() const
{
    if (topOrigin()) return rightOrigin() ? "top-right" : "top-left";
    return rightOrigin() ? "bottom-right" : "bottom-left";
}

bool readTgaFacts(const std::string& path, TgaFacts& facts, std::string& error)
{
    // Clears whatever an earlier file left in facts, since many fields below are set only when
    // found.
    facts = TgaFacts{};
    const platform::PathKind kind = platform::pathKind(path);
    // A missing path is let through so that opening it fails and errno supplies the message.
    if (kind != platform::PathKind::Missing && kind != platform::PathKind::File) {
        error = kind == platform::PathKind::Folder ? "it is a folder" : "not a regular file";
        return false;
    }
    File file(platform::openFile(path, "rb"), std::fclose);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    if (!platform::seekEnd(file.get(), facts.fileSize)) {
        error = "cannot be read (not a regular file)";
        return false;
    }
    uint8_t header[kHeaderBytes];
    // Too short a file is still a successful read: headerComplete stays false, and
    // tgaHeaderProblem turns that into the reason.
    if (!readAt(file.get(), 0, header, kHeaderBytes)) return true;
    facts.headerComplete = true;
    facts.idLength = header[0];
    facts.colorMapType = header[1];
    facts.imageType = header[2];
    facts.colorMapFirst = word(header + 3);
    facts.colorMapLength = word(header + 5);
    facts.colorMapEntrySize = header[7];
    facts.xOrigin = word(header + 8);
    facts.yOrigin = word(header + 10);
    facts.width = word(header + 12);
    facts.height = word(header + 14);
    facts.pixelDepth = header[16];
    facts.descriptor = header[17];
    if (facts.idLength > 0) {
        // Kept whole: an image ID may hold any bytes, zeros included.
        char id[256];
        // Continues where the header read stopped, at byte 18; a seek placed between the two would
        // break this.
        size_t got = std::fread(id, 1, facts.idLength, file.get());
        facts.imageId.assign(id, got);
        facts.imageIdComplete = got == facts.idLength;
    }
    // Has to follow the header fields, because the stamp's size depends on pixelDepth and the
    // scan-line table's on height.
    readFooter(file.get(), facts);
    return true;
}

// Stricter than tgaDepthExpandable: color-mapped pixels must be 8 bits deep, and unknown image
// types give false.
bool toolConvertsDepth(const TgaFacts& facts)
{
    switch (facts.imageType) {
    case 1:
    case 9: return facts.pixelDepth == 8;
    case 2:
    case 10:
        return facts.pixelDepth == 8 || facts.pixelDepth == 15 || facts.pixelDepth == 16 ||
               facts.pixelDepth == 24 || facts.pixelDepth == 32;
    case 3:
    case 11: return facts.pixelDepth == 8 || facts.pixelDepth == 16;
    default: return false;
    }
}

const char* compressionName(bool runLength)
{
    return runLength ? "run-length" : "uncompressed";
}

std::string imageKindName(const TgaFacts& facts)
{
    switch (facts.imageType) {
    case 1:
    case 9: return "color-mapped";
    case 2:
    case 10: return "true-color";
    case 3:
    case 11: return "gray";
    default: return "type " + std::to_string(facts.imageType);
    }
}

std::string attributesTypeName(int attributesType)
{
    switch (attributesType) {
    case 0: return "no alpha";
    case 1: return "undefined (ignore)";
    case 2: return "undefined (keep)";
    case 3: return "alpha";
    case 4: return "premultiplied alpha";
    default: return "unknown";
    }
}

// Why the header check refuses the file, in the order the filter checks.
std::string tgaHeaderProblem(const TgaFacts& f)
{
    // Comes first because the other fields hold only defaults when the header is incomplete.
    if (!f.headerComplete)
        return "file too short for a TGA header (" + std::to_string(f.fileSize) + " bytes)";
    if (f.colorMapType > 1)
        return "not a TGA file the filter reads (unknown color map type " +
               std::to_string(f.colorMapType) + ")";
    switch (f.imageType) {
    case 1:
    case 2:
    case 3:
    case 9:
    case 10:
    case 11: break;
    case 0: return "no image data (image type 0)";
    default:
        return "not a TGA file the filter reads (unknown image type " +
               std::to_string(f.imageType) + ")";
    }
    if (f.kind() == 1 && f.pixelDepth != 8)
        return "color-mapped image with " + std::to_string(f.pixelDepth) +
               "-bit indexes (the filter reads 8-bit indexes only)";
    // A map type of 0 with a nonzero length gets past this check; mapIsLoaded counts such a map as
    // present too.
    if (f.kind() == 1 && f.colorMapType == 0 && f.colorMapLength == 0)
        return "color-mapped image without a color map";
    // An empty string means no objection to the header, and explainRefusal tests for that.
    return "";
}

namespace {

bool mapIsLoaded(const TgaFacts& f)
{
    // Images of other kinds have a map only when the type byte says so; a color-mapped image also
    // has one when just the length is given.
    bool present = f.colorMapType == 1 || (f.kind() == 1 && f.colorMapLength != 0);
    return present && f.colorMapLength > 0 && f.pixelDepth <= 8;
}

}  // namespace

std::string explainRefusal(const TgaFacts& f, FltStatus status, const char* stage,
                           int rowsDelivered)
{
    // Worked out before the status is looked at, since a fault in the header explains more than
    // the status does.
    std::string header = tgaHeaderProblem(f);
    bool load = std::strcmp(stage, "load") == 0;
    switch (status) {
    case FLT_FAILURE:
        if (!header.empty()) return header;
        // The words of the tool's own load refusal come first, so that info
        // and the commands that load say the same of the same file.
        if (!load && !toolConvertsDepth(f))
            return std::to_string(f.pixelDepth) + "-bit " + imageKindName(f) +
                   " pixels are not a depth the tool converts, nor one the filter's info describes "
                   "(8, 16, 24 or 32)";
        // Reached by depths the tool converts but the filter's info does not describe, such as
        // 15-bit true-color.
        if (!load)
            return "pixel depth " + std::to_string(f.pixelDepth) +
                   " is not one the filter's info describes (8, 16, 24 or 32)";
        return "the filter could not set up its read buffer";
    case FLT_ERR_FORMAT: {
        if (!header.empty()) return header;
        // The map can be blamed only at the load stage, and only if this file's map would be read
        // at all.
        if (load && mapIsLoaded(f)) {
            // Entries take whole bytes: 15 or 16 bits need 2, 24 need 3 and 32 need 4. The largest
            // accepted map, 256 entries of 4 bytes, comes to exactly 1024.
            uint64_t entryBytes = (f.colorMapEntrySize + 7u) / 8u;
            uint64_t bytes = entryBytes * f.colorMapLength;
            if (f.colorMapLength > 256 || bytes > 1024)
                return "color map too large (" + std::to_string(f.colorMapLength) + " entries of " +
                       std::to_string(f.colorMapEntrySize) +
                       " bits; at most 256 entries and 1024 bytes)";
            // The map follows the 18-byte header and the image ID, so all three must fit: an ID of
            // 10 bytes and 256 entries of 3 bytes need 18 + 10 + 768 = 796 bytes.
            if (18u + f.idLength + bytes > f.fileSize) return "color map cut short";
        }
        return "the filter refused the file's header or color map";
    }
    case FLT_ERR_READ:
        // Here the header text is certain not to be empty, as an incomplete header is the first
        // thing tgaHeaderProblem reports.
        if (!f.headerComplete) return header;
        // Tested before the pixel messages, because a file that ends this early has no pixel data
        // to speak of.
        if (f.fileSize < 18u + f.idLength) return "file ends inside the image ID";
        if (f.runLength()) return "run-length data end before the last row";
        // Only this message uses rowsDelivered; the run-length one above gives no count.
        return "image data end before the last row (" + std::to_string(rowsDelivered) + " of " +
               std::to_string(f.height) + " rows read)";
    case FLT_ERR_OPEN: return "cannot be opened";
    case FLT_ERR_NO_MEMORY: return "out of memory";
    case FLT_ERR_BITS_PER_PIXEL: return "the filter refused the bitmap depth";
    default: return "the filter stopped with " + std::to_string(status);
    }
}
