// The TGA 2.0 tail, named once for the library: what readFacts reads and
// metadataBytes writes. A TGA 2.0 file ends in a 26-byte footer:
//
//   bytes 0-3    extension area offset   (0: none)
//   bytes 4-7    developer directory offset (0: none)
//   bytes 8-25   "TRUEVISION-XFILE." and a zero byte
//
// The extension area is 495 bytes; kExtensionFields gives its fields.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kTgaFooterBytes = 26;
constexpr size_t kTgaExtensionBytes = 495;
constexpr size_t kTgaColorCorrectionBytes = 2048;      // 256 entries of four 16-bit values
constexpr char kTgaSignature[] = "TRUEVISION-XFILE.";  // 18 bytes with its zero
static_assert(sizeof kTgaSignature == kTgaFooterBytes - 8);
constexpr size_t kTgaDeveloperTagBytes = 10;  // tag, offset, size

// Where each field of the extension area lies. Text fields are zero-padded
// (their last byte always zero); numbers are little-endian.
namespace tga_extension {
constexpr size_t kSize = 0;    // 2 bytes: the area's size, 495
constexpr size_t kAuthor = 2;  // 41 bytes
constexpr size_t kAuthorBytes = 41;
constexpr size_t kComments = 43;  // four lines of 81 bytes
constexpr size_t kCommentBytes = 81;
constexpr size_t kCommentLines = 4;
constexpr size_t kDate = 367;  // month, day, year, hour, minute, second: 2 bytes each
constexpr size_t kJob = 379;   // 41 bytes
constexpr size_t kJobBytes = 41;
constexpr size_t kJobTime = 420;   // hours, minutes, seconds: 2 bytes each
constexpr size_t kSoftware = 426;  // 41 bytes
constexpr size_t kSoftwareBytes = 41;
constexpr size_t kSoftwareVersion = 467;  // 2 bytes, the version times 100, then a letter
constexpr size_t kVersionLetter = 469;
constexpr size_t kKeyColor = 470;               // 4 bytes, A:R:G:B
constexpr size_t kAspectRatio = 474;            // numerator, denominator: 2 bytes each
constexpr size_t kGamma = 478;                  // numerator, denominator: 2 bytes each
constexpr size_t kColorCorrectionOffset = 482;  // 4 bytes each: the three offsets
constexpr size_t kPostageStampOffset = 486;
constexpr size_t kScanLineOffset = 490;
constexpr size_t kAttributesType = 494;  // 1 byte
}  // namespace tga_extension

// The attributes type: what the alpha bits of the pixels hold.
constexpr uint8_t kTgaAttributesNoAlpha = 0;
constexpr uint8_t kTgaAttributesIgnore = 1;  // undefined, may be ignored
constexpr uint8_t kTgaAttributesKeep = 2;    // undefined, should be kept
constexpr uint8_t kTgaAttributesAlpha = 3;
constexpr uint8_t kTgaAttributesPremultiplied = 4;

inline uint16_t tgaWord(const uint8_t* bytes)
{
    return uint16_t(bytes[0] | (bytes[1] << 8));
}

inline uint32_t tgaDword(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

inline void putTgaWord(uint8_t* at, unsigned value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

inline void putTgaDword(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}
