// What the tool reads from a TGA file by itself, beside the filter: the
// header fields that the host records do not carry (origin corner, attribute
// bits, image ID, color map layout) and the TGA 2.0 footer with its extension
// area. The filter decides what it reads; these facts only let the host place
// rows, pick alpha and say in words why a file was refused.
#pragma once

#include <cstdint>
#include <string>

#include "FltHost.h"

struct TgaFacts {
    uint64_t fileSize = 0;
    bool headerComplete = false;  // the file holds 18 header bytes
    uint8_t idLength = 0;
    uint8_t colorMapType = 0;
    uint8_t imageType = 0;
    uint16_t colorMapFirst = 0;
    uint16_t colorMapLength = 0;
    uint8_t colorMapEntrySize = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t pixelDepth = 0;
    uint8_t descriptor = 0;
    std::string imageId;          // as stored, cut at the file's end

    bool hasFooter = false;       // ends in the TGA 2.0 signature
    bool hasExtension = false;    // the footer points at an extension area we could read
    uint16_t extensionSize = 0;
    int attributesType = -1;      // byte 494 of the extension area, -1 when absent
    std::string software;         // software ID of the extension area
    std::string softwareVersion;  // e.g. "1.0a"; empty when not given

    bool topOrigin() const { return (descriptor & 0x20) != 0; }
    bool rightOrigin() const { return (descriptor & 0x10) != 0; }
    int attributeBits() const { return descriptor & 0x0F; }
    bool runLength() const { return imageType > 8; }
    int kind() const { return imageType & 7; }  // 1 mapped, 2 true-color, 3 gray
    const char* originName() const;             // "bottom-left" ...
};

// Reads the facts of the file at path. Returns false only when the file
// cannot be opened or read at all (error says why); a short or odd file gives
// true with headerComplete or the footer fields telling what was found.
bool readTgaFacts(const std::string& path, TgaFacts& facts, std::string& error);

// The problem behind a refusal, in words, as far as the facts explain it:
// stage "info" or "load"; rowsDelivered counts the rows the load handed over
// before it stopped.
std::string explainRefusal(const TgaFacts& facts, FltStatus status, const char* stage,
                           int rowsDelivered);

// "true-color", "color-mapped", "gray", or "type N".
std::string imageKindName(const TgaFacts& facts);
// "no alpha", "undefined (ignore)", "undefined (keep)", "alpha",
// "premultiplied alpha" or "type N".
std::string attributesTypeName(int attributesType);
