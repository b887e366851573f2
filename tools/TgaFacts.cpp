#include "TgaFacts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kHeaderBytes = 18;
constexpr size_t kFooterBytes = 26;
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // followed by a zero byte

uint16_t word(const uint8_t* bytes) { return uint16_t(bytes[0] | (bytes[1] << 8)); }
uint32_t dword(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// A fixed-size text field: up to its first zero byte, trailing blanks dropped.
std::string field(const uint8_t* bytes, size_t size) {
    size_t length = 0;
    while (length < size && bytes[length] != 0) ++length;
    while (length > 0 && bytes[length - 1] == ' ') --length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

bool readAt(FILE* file, uint64_t offset, void* buffer, size_t count) {
    return fseeko(file, off_t(offset), SEEK_SET) == 0 && fread(buffer, 1, count, file) == count;
}

void readFooter(FILE* file, TgaFacts& facts) {
    if (facts.fileSize < kHeaderBytes + kFooterBytes) return;
    uint8_t footer[kFooterBytes];
    if (!readAt(file, facts.fileSize - kFooterBytes, footer, kFooterBytes)) return;
    if (std::memcmp(footer + 8, kSignature, sizeof kSignature) != 0) return;
    facts.hasFooter = true;
    uint32_t offset = dword(footer);
    // The extension area: a size word, then fixed fields up to byte 494.
    uint8_t area[495];
    if (offset < kHeaderBytes || uint64_t(offset) + 2 > facts.fileSize - kFooterBytes) return;
    size_t available = size_t(std::min<uint64_t>(sizeof area, facts.fileSize - kFooterBytes - offset));
    std::memset(area, 0, sizeof area);
    if (!readAt(file, offset, area, available)) return;
    facts.hasExtension = true;
    facts.extensionSize = word(area);
    if (facts.extensionSize >= 495 && available >= 495) facts.attributesType = area[494];
    if (available >= 467) facts.software = field(area + 426, 41);
    if (available >= 470) {
        unsigned version = word(area + 467);
        char letter = char(area[469]);
        if (version != 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%u.%02u", version / 100, version % 100);
            facts.softwareVersion = text;
            if (letter != ' ' && letter != 0) facts.softwareVersion += letter;
        }
    }
}

}  // namespace

const char* TgaFacts::originName() const {
    if (topOrigin()) return rightOrigin() ? "top-right" : "top-left";
    return rightOrigin() ? "bottom-right" : "bottom-left";
}

bool readTgaFacts(const std::string& path, TgaFacts& facts, std::string& error) {
    facts = TgaFacts{};
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? "it is a folder" : "not a regular file";
        return false;
    }
    File file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    if (fseeko(file.get(), 0, SEEK_END) != 0) {
        error = "cannot be read (not a regular file)";
        return false;
    }
    facts.fileSize = uint64_t(ftello(file.get()));
    uint8_t header[kHeaderBytes];
    if (!readAt(file.get(), 0, header, kHeaderBytes)) return true;
    facts.headerComplete = true;
    facts.idLength = header[0];
    facts.colorMapType = header[1];
    facts.imageType = header[2];
    facts.colorMapFirst = word(header + 3);
    facts.colorMapLength = word(header + 5);
    facts.colorMapEntrySize = header[7];
    facts.width = word(header + 12);
    facts.height = word(header + 14);
    facts.pixelDepth = header[16];
    facts.descriptor = header[17];
    if (facts.idLength > 0) {
        char id[256];
        size_t got = std::fread(id, 1, facts.idLength, file.get());
        facts.imageId = field(reinterpret_cast<uint8_t*>(id), got);
    }
    readFooter(file.get(), facts);
    return true;
}

std::string imageKindName(const TgaFacts& facts) {
    switch (facts.imageType) {
    case 1: case 9: return "color-mapped";
    case 2: case 10: return "true-color";
    case 3: case 11: return "gray";
    default: return "type " + std::to_string(facts.imageType);
    }
}

std::string attributesTypeName(int attributesType) {
    switch (attributesType) {
    case 0: return "no alpha";
    case 1: return "undefined (ignore)";
    case 2: return "undefined (keep)";
    case 3: return "alpha";
    case 4: return "premultiplied alpha";
    default: return "type " + std::to_string(attributesType);
    }
}

namespace {

// Why the header check refuses the file, in the order the filter checks.
std::string headerProblem(const TgaFacts& f) {
    if (!f.headerComplete)
        return "file too short for a TGA header (" + std::to_string(f.fileSize) + " bytes)";
    if (f.colorMapType > 1)
        return "not a TGA file the filter reads (unknown color map type " +
               std::to_string(f.colorMapType) + ")";
    switch (f.imageType) {
    case 1: case 2: case 3: case 9: case 10: case 11: break;
    case 0: return "no image data (image type 0)";
    default:
        return "not a TGA file the filter reads (unknown image type " +
               std::to_string(f.imageType) + ")";
    }
    if (f.kind() == 1 && f.pixelDepth != 8)
        return "color-mapped image with " + std::to_string(f.pixelDepth) +
               "-bit indexes (the filter reads 8-bit indexes only)";
    if (f.kind() == 1 && f.colorMapType == 0 && f.colorMapLength == 0)
        return "color-mapped image without a color map";
    return "";
}

bool mapIsLoaded(const TgaFacts& f) {
    bool present = f.colorMapType == 1 || (f.kind() == 1 && f.colorMapLength != 0);
    return present && f.colorMapLength > 0 && f.pixelDepth <= 8;
}

}  // namespace

std::string explainRefusal(const TgaFacts& f, FltStatus status, const char* stage,
                           int rowsDelivered) {
    std::string header = headerProblem(f);
    bool load = std::strcmp(stage, "load") == 0;
    switch (status) {
    case FLT_FAILURE:
        if (!header.empty()) return header;
        if (!load)
            return "pixel depth " + std::to_string(f.pixelDepth) +
                   " is not one the filter describes (8, 16, 24 or 32)";
        return "the filter could not set up its read buffer";
    case FLT_ERR_FORMAT: {
        if (!header.empty()) return header;
        if (load && mapIsLoaded(f)) {
            uint64_t entryBytes = (f.colorMapEntrySize + 7u) / 8u;
            uint64_t bytes = entryBytes * f.colorMapLength;
            if (f.colorMapLength > 256 || bytes > 1024)
                return "color map too large (" + std::to_string(f.colorMapLength) +
                       " entries of " + std::to_string(f.colorMapEntrySize) +
                       " bits; at most 256 entries and 1024 bytes)";
            if (18u + f.idLength + bytes > f.fileSize) return "color map cut short";
        }
        return "the filter refused the file's header or color map";
    }
    case FLT_ERR_READ:
        if (!f.headerComplete) return header;
        if (f.fileSize < 18u + f.idLength) return "file ends inside the image ID";
        if (f.runLength()) return "run-length data end before the last row";
        return "image data end before the last row (" + std::to_string(rowsDelivered) + " of " +
               std::to_string(f.height) + " rows read)";
    case FLT_ERR_OPEN: return "cannot be opened";
    case FLT_ERR_NO_MEMORY: return "out of memory";
    case FLT_ERR_BITS_PER_PIXEL: return "the filter refused the bitmap depth";
    default: return "the filter stopped with " + std::to_string(status);
    }
}
