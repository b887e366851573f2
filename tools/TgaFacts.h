// What the tool reads from a TGA file by itself, beside the filter: the
// header fields that the host records do not carry (origin corner, attribute
// bits, image ID, color map layout) and the TGA 2.0 footer with its extension
// area, developer directory, postage stamp and tables. The filter decides what
// it reads; these facts let the host place rows, pick alpha, describe a file
// in full, carry its metadata through a convert and say in words why a file
// was refused.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "FltHost.h"

// The fields of a TGA 2.0 extension area, as stored. Text fields hold the
// bytes up to the first zero byte with trailing blanks dropped; they may hold
// any byte, and whoever shows them escapes them (see escapeBytes).
struct TgaExtensionArea {
    uint16_t size = 495;                  // as the area declares it; 495 in every file we write
    std::string author;                   // 40 characters
    std::array<std::string, 4> comments;  // four lines of 80 characters
    // Date and time of saving; all zero when not given.
    uint16_t month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::string job;  // job name or ID
    uint16_t jobHours = 0, jobMinutes = 0, jobSeconds = 0;
    std::string software;          // software ID
    uint16_t softwareVersion = 0;  // the version times 100; 0 when not given
    uint8_t versionLetter = ' ';   // ' ' when none
    uint32_t keyColor = 0;         // A:R:G:B, the background or transparent colour
    uint16_t aspectNumerator = 0,
             aspectDenominator = 0;                     // pixel width : height; 0 denominator: none
    uint16_t gammaNumerator = 0, gammaDenominator = 0;  // 0 denominator: none
    uint32_t colorCorrectionOffset = 0;                 // 0: no color correction table
    uint32_t postageStampOffset = 0;                    // 0: no postage stamp
    uint32_t scanLineOffset = 0;                        // 0: no scan-line table
    uint8_t attributesType = 0;

    bool hasDate() const { return month || day || year || hour || minute || second; }
    bool hasJobTime() const { return jobHours || jobMinutes || jobSeconds; }
    std::string versionText() const;  // "4.13b"; empty when not given
};

// One tag of the developer directory. inFile: its bytes lie inside the file.
struct TgaDeveloperTag {
    uint16_t tag = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    bool inFile = false;
};

struct TgaFacts {
    uint64_t fileSize = 0;
    bool headerComplete = false;  // the file holds 18 header bytes
    uint8_t idLength = 0;
    uint8_t colorMapType = 0;
    uint8_t imageType = 0;
    uint16_t colorMapFirst = 0;
    uint16_t colorMapLength = 0;
    uint8_t colorMapEntrySize = 0;
    uint16_t xOrigin = 0;
    uint16_t yOrigin = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t pixelDepth = 0;
    uint8_t descriptor = 0;
    std::string imageId;          // the stored bytes, cut at the file's end
    bool imageIdComplete = true;  // false when the file ends inside the image ID

    bool hasFooter = false;        // ends in the TGA 2.0 signature: a TGA 2.0 file
    uint32_t extensionOffset = 0;  // as the footer gives them
    uint32_t developerDirectoryOffset = 0;
    bool hasExtension = false;  // the footer points at an extension area we could read
    uint16_t extensionSize = 0;
    TgaExtensionArea extension;  // meaningful when hasExtension
    int attributesType = -1;     // byte 494 of the extension area, -1 when absent
    // What was wrong with the footer's pointers, in words; empty when nothing.
    std::string footerProblem;

    std::vector<TgaDeveloperTag> developerTags;
    bool hasDeveloperDirectory = false;  // the footer points at a directory inside the file

    // The postage stamp: its size and, when it lies whole inside the file,
    // its pixels as stored (same pixel layout as the image, uncompressed).
    bool hasPostageStamp = false;
    uint8_t stampWidth = 0, stampHeight = 0;
    std::vector<uint8_t> stampPixels;  // empty when cut short
    bool hasColorCorrection = false;   // the table's 2048 bytes lie inside the file
    std::vector<uint8_t> colorCorrection;
    bool hasScanLineTable = false;  // the table's height x 4 bytes lie inside the file

    bool topOrigin() const { return (descriptor & 0x20) != 0; }
    bool rightOrigin() const { return (descriptor & 0x10) != 0; }
    int attributeBits() const { return descriptor & 0x0F; }
    bool runLength() const { return imageType > 8; }
    int kind() const { return imageType & 7; }  // 1 mapped, 2 true-color, 3 gray
    int tgaVersion() const { return hasFooter ? 2 : 1; }
    const char* originName() const;  // "bottom-left" ...
};

// Reads the facts of the file at path. Returns false only when the file
// cannot be opened or read at all (error says why); a short or odd file gives
// true with headerComplete or the footer fields telling what was found. Reads
// at most the header, image ID, the footer and what it points at; nothing is
// sized by the file beyond what the file holds.
bool readTgaFacts(const std::string& path, TgaFacts& facts, std::string& error);

// Whether the tool's own load converts pixels of this kind and depth: the
// filter's load hands over any depth as stored, and its info describes only
// 8, 16, 24 and 32 bits, so a 15-bit file is read by one and refused by the
// other.
bool toolConvertsDepth(const TgaFacts& facts);

// Why the filter's header check refuses a file with these facts, in words;
// empty when it passes.
std::string tgaHeaderProblem(const TgaFacts& facts);

// The problem behind a refusal, in words, as far as the facts explain it:
// stage "info" or "load"; rowsDelivered counts the rows the load handed over
// before it stopped.
std::string explainRefusal(const TgaFacts& facts, FltStatus status, const char* stage,
                           int rowsDelivered);

// "true-color", "color-mapped", "gray", or "type N".
std::string imageKindName(const TgaFacts& facts);
// "no alpha", "undefined (ignore)", "undefined (keep)", "alpha",
// "premultiplied alpha" or "unknown".
std::string attributesTypeName(int attributesType);
// "run-length" or "uncompressed": the one word for compression in every output.
const char* compressionName(bool runLength);
