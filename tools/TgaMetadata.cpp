#include "TgaMetadata.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform.h"
#include "RowFormats.h"

namespace {

constexpr size_t kExtensionBytes = 495;
constexpr size_t kColorCorrectionBytes = 2048;
constexpr char kSignature[] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes

void putWord(uint8_t* at, unsigned value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void putDword(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

// A text field of size bytes: at most size - 1 of the text, then zeros.
void putText(uint8_t* at, size_t size, const std::string& text)
{
    std::memcpy(at, text.data(), std::min(text.size(), size - 1));
}

// The tool's version as the area stores it: the version number times 100,
// so "0.1.0" is 0.10 (10) and "2.5.1" is 2.50; the digits after the first
// dot are the fraction, not a count of hundredths.
uint16_t toolVersion()
{
    unsigned major = 0, fraction = 0, digits = 0;
    const char* text = TGATOOL_VERSION;
    for (; *text >= '0' && *text <= '9'; ++text) major = major * 10 + unsigned(*text - '0');
    if (*text == '.')
        for (++text; *text >= '0' && *text <= '9' && digits < 2; ++text, ++digits)
            fraction = fraction * 10 + unsigned(*text - '0');
    if (digits == 1) fraction *= 10;
    return uint16_t(major * 100 + fraction);
}

// The input's postage stamp as the output stores pixels: the save's order
// (bottom row first, left to right) and its depth. Indexes and gray levels
// at 8 bits and true-color at its own depth are moved as they are (the
// filter writes gray as indexes into an identity ramp and keeps a
// color-mapped picture's indexes); other true-color and gray stamps are
// converted as the picture's rows are. A color-mapped stamp for a
// true-color output is not (its colors are in the input's map), nor a
// true-color stamp for an 8-bit output (whose palette holds the picture's
// colors only). Returns why the stamp cannot be carried, or "".
std::string outputStamp(const TgaFacts& input, int depth, bool alpha, bool premultiplied,
                        std::vector<uint8_t>& out)
{
    const uint32_t width = input.stampWidth, height = input.stampHeight;
    const size_t storedPixel = (input.pixelDepth + 7u) / 8u;
    const size_t storedRow = width * storedPixel;
    const int stored = input.pixelDepth == 15 ? 16 : input.pixelDepth;
    const bool asStored = depth == stored && (depth == 8 || input.kind() == 2);
    out = {uint8_t(width), uint8_t(height)};
    if (width == 0 || height == 0) return "";  // a stamp of no pixels
    if (!toolConvertsDepth(input)) {
        // Only pixels that the tool reads can be moved or converted.
        out.clear();
        return "its pixels are of a kind the tool does not read";
    }
    if (!asStored && (input.kind() == 1 || depth == 8)) {
        out.clear();
        return input.kind() == 1 ? "its colors are in the input's color map"
                                 : "the 8-bit output's palette holds the picture's colors only";
    }
    TgaFacts stamp = input;
    stamp.width = uint16_t(width);
    stamp.height = uint16_t(height);
    const TgaRowExpander expander(stamp, alpha, premultiplied, {});
    PngLayout layout;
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
            &input.stampPixels[size_t(input.topOrigin() ? fromTop : height - 1 - fromTop) *
                               storedRow];
        if (asStored) {
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t* pixel =
                    row + size_t(input.rightOrigin() ? width - 1 - x : x) * storedPixel;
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

TgaMetadata metadataForSave(int depth, bool alphaKept)
{
    TgaMetadata m;
    const bool alpha = depth == 32 || (depth == 16 && alphaKept);
    m.extension.attributesType = alpha ? 3 : 0;
    m.extension.software = "tgatool";
    m.extension.softwareVersion = toolVersion();
    // The filter writes no attribute bits for 16-bit pixels; bit 15 holds alpha.
    if (depth == 16) m.attributeBits = alphaKept ? 1 : 0;
    return m;
}

TgaMetadata carriedMetadata(const TgaFacts& input, int depth, bool alphaKept, bool inputAlpha,
                            bool premultiplied, std::vector<std::string>& notKept)
{
    TgaMetadata m = metadataForSave(depth, alphaKept);
    if (input.idLength > 0) notKept.push_back("the image ID (the filter writes the header)");
    if (input.hasExtension) {
        const uint8_t attributesType = m.extension.attributesType;
        const std::string software = m.extension.software;
        const uint16_t version = m.extension.softwareVersion;
        m.extension = input.extension;
        // The output's pixels decide what the alpha bits are.
        m.extension.attributesType = attributesType;
        m.extension.size = kExtensionBytes;
        if (m.extension.software.empty() && m.extension.softwareVersion == 0) {
            m.extension.software = software;
            m.extension.softwareVersion = version;
        }
        m.colorCorrection = input.colorCorrection;
    }
    if (input.hasPostageStamp) {
        if (input.stampPixels.empty() && input.stampWidth != 0 && input.stampHeight != 0)
            notKept.push_back("the postage stamp (cut short in the input)");
        else if (const std::string why =
                     outputStamp(input, depth, inputAlpha, premultiplied, m.postageStamp);
                 !why.empty())
            notKept.push_back("the postage stamp (" + why + ")");
    }
    if (input.hasScanLineTable)
        notKept.push_back("the scan-line table (it points into the input's rows)");
    if (input.hasDeveloperDirectory && !input.developerTags.empty())
        notKept.push_back("the developer area (" + std::to_string(input.developerTags.size()) +
                          (input.developerTags.size() == 1 ? " tag)" : " tags)"));
    return m;
}

std::vector<uint8_t> metadataBytes(const TgaMetadata& metadata, uint64_t end)
{
    const TgaExtensionArea& e = metadata.extension;
    // All of it in one block from the start (which also keeps GCC 12's bounds
    // warning from misreading the growth of a 495-byte vector).
    std::vector<uint8_t> bytes;
    bytes.reserve(kExtensionBytes + metadata.postageStamp.size() + kColorCorrectionBytes + 26);
    bytes.resize(kExtensionBytes, 0);
    uint8_t* area = bytes.data();
    putWord(area, kExtensionBytes);
    putText(area + 2, 41, e.author);
    for (size_t line = 0; line < 4; ++line) putText(area + 43 + 81 * line, 81, e.comments[line]);
    const uint16_t stamp[6] = {e.month, e.day, e.year, e.hour, e.minute, e.second};
    for (size_t i = 0; i < 6; ++i) putWord(area + 367 + 2 * i, stamp[i]);
    putText(area + 379, 41, e.job);
    putWord(area + 420, e.jobHours);
    putWord(area + 422, e.jobMinutes);
    putWord(area + 424, e.jobSeconds);
    putText(area + 426, 41, e.software);
    putWord(area + 467, e.softwareVersion);
    area[469] = e.versionLetter == 0 ? ' ' : e.versionLetter;
    putDword(area + 470, e.keyColor);
    putWord(area + 474, e.aspectNumerator);
    putWord(area + 476, e.aspectDenominator);
    putWord(area + 478, e.gammaNumerator);
    putWord(area + 480, e.gammaDenominator);
    area[494] = e.attributesType;
    // What follows the area, each placed behind the one before.
    uint64_t next = end + kExtensionBytes;
    if (!metadata.postageStamp.empty()) {
        putDword(bytes.data() + 486, next);
        bytes.insert(bytes.end(), metadata.postageStamp.begin(), metadata.postageStamp.end());
        next += metadata.postageStamp.size();
    }
    if (metadata.colorCorrection.size() == kColorCorrectionBytes) {
        putDword(bytes.data() + 482, next);
        bytes.insert(bytes.end(), metadata.colorCorrection.begin(), metadata.colorCorrection.end());
        next += kColorCorrectionBytes;
    }
    uint8_t footer[26] = {};
    putDword(footer, end);  // the extension area; no developer directory
    std::memcpy(footer + 8, kSignature, sizeof kSignature);
    bytes.insert(bytes.end(), footer, footer + sizeof footer);
    return bytes;
}

bool appendTgaMetadata(const std::string& path, const TgaMetadata& metadata, std::string& problem)
{
    const int fd = platform::openDescriptor(path, O_RDWR);
    platform::PathInfo info;
    int error = 0;
    bool done = fd >= 0 && platform::lookAtDescriptor(fd, info, error) &&
                info.kind == platform::PathInfo::File && info.size >= 18;
    if (done) {
        const std::vector<uint8_t> bytes = metadataBytes(metadata, info.size);
        done = platform::writeAt(fd, info.size, bytes.data(), bytes.size());
    }
    if (done && metadata.attributeBits >= 0) {
        uint8_t descriptor = 0;
        done = platform::readAt(fd, 17, &descriptor, 1);
        descriptor = uint8_t((descriptor & 0xF0) | (metadata.attributeBits & 0x0F));
        done = done && platform::writeAt(fd, 17, &descriptor, 1);
    }
    if (error == 0) error = errno;
    if (fd >= 0) platform::closeDescriptor(fd);
    if (!done)
        problem = std::string("cannot add the TGA 2.0 footer (") + std::strerror(error) + ")";
    return done;
}
