// What the tool adds to a TGA file once the filter has written it: the filter
// writes header, color map and pixels and nothing after them, so the tool
// appends a TGA 2.0 extension area (with the postage stamp and the color
// correction table when it carries them) and the footer that points at it,
// and sets the descriptor's attribute bits where the pixels hold alpha that
// the filter's header does not declare. Every TGA the tool writes ends so, so
// that readers that look for the attributes type know whether the alpha bits
// are alpha.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TgaFacts.h"

struct TgaMetadata {
    TgaExtensionArea extension;            // the offsets in it are placed by the writer
    std::vector<uint8_t> postageStamp;     // width byte, height byte, pixels as stored; empty: none
    std::vector<uint8_t> colorCorrection;  // the table's 2048 bytes; empty: none
    int attributeBits = -1;  // 0 to 15: the descriptor's low four bits; -1 leaves them
};

// The metadata of a file the tool writes at depth (8, 16, 24 or 32) from a
// picture: the attributes type says whether the pixels' alpha bits are alpha
// (32 bits always, 16 bits when alphaKept, since the save sets bit 15 from
// the picture's alpha), software names the tool.
TgaMetadata metadataForSave(int depth, bool alphaKept);

// The metadata a convert to depth carries over from the input's facts,
// beside what metadataForSave gives: the extension area's fields, the color
// correction table, and the postage stamp, turned into the output's pixels
// (inputAlpha and premultiplied as the convert reads the picture). notKept
// receives, in words, what the output cannot hold (the image ID, since the
// filter writes the header; a color-mapped stamp in a true-color output; the
// scan-line table, whose offsets point into the input's rows; the developer
// area).
TgaMetadata carriedMetadata(const TgaFacts& input, int depth, bool alphaKept, bool inputAlpha,
                            bool premultiplied, std::vector<std::string>& notKept);

// The bytes appended at offset end (the size of the file the filter wrote):
// extension area, postage stamp, color correction table, footer.
std::vector<uint8_t> metadataBytes(const TgaMetadata& metadata, uint64_t end);

// Appends metadataBytes to the file at path and applies attributeBits to
// its header. On failure returns false and says why.
bool appendTgaMetadata(const std::string& path, const TgaMetadata& metadata, std::string& problem);
