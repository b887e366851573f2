// What the library adds to a TGA file once the filter has written it: the
// filter writes header, color map and pixels and nothing after them, so the
// writer appends a TGA 2.0 extension area (with the postage stamp and the
// color correction table when it carries them) and the footer that points at
// it, and sets the descriptor's attribute bits where the pixels hold alpha
// that the filter's header does not declare. Every TGA the library writes
// ends so, so that readers that look for the attributes type know whether
// the alpha bits are alpha.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Facts.h"
#include "RowFormats.h"
#include "tgaimage.h"

struct TgaMetadata {
    tgaimage_extension extension{};        // the offsets in it are placed by metadataBytes
    std::vector<uint8_t> postageStamp;     // width byte, height byte, pixels as stored; empty: none
    std::vector<uint8_t> colorCorrection;  // the table's 2048 bytes; empty: none
    int attributeBits = -1;  // 0 to 15: the descriptor's low four bits; -1 leaves them
};

// The metadata of a file written at depth (8, 16, 24 or 32): the attributes
// type says whether the pixels' alpha bits are alpha (32 bits always, 16 bits
// when alphaKept, since the save sets bit 15 from the picture's alpha); the
// fields come from given (may be null), a software field left empty from
// software and version.
TgaMetadata metadataForSave(int depth, bool alphaKept, const tgaimage_extension* given,
                            const char* software, uint16_t version);

// The metadata a convert to depth carries over from the input's facts, beside
// what metadataForSave gives: the extension area's fields as they stand (a
// text longer than the format holds is cut and said), the color correction
// table, and the postage stamp, turned into the output's pixels as the
// picture's are (inputAlpha and premultiplied as the convert reads the
// picture; palette is a color-mapped input's, once read; indexMap, for a
// color-mapped picture saved at 8 bits, gives the saved index of each stored
// one, since the save numbers its colors anew).
// software names the writer only in an area the input did not have. notKept
// receives, in words, what the output cannot hold.
TgaMetadata carriedMetadata(const TgaFacts& input, int depth, bool alphaKept, bool inputAlpha,
                            bool premultiplied, const std::vector<Rgba>& palette,
                            const uint8_t* indexMap, const char* software, uint16_t version,
                            std::vector<std::string>& notKept);

// Sets the fields named by the TGAIMAGE_FIELD_ bits of which from given.
void setFields(tgaimage_extension& area, const tgaimage_extension& given, uint32_t which);

// The descriptor's attribute bits a save at depth declares (-1: as the
// filter writes them).
int attributeBitsFor(int depth, bool alphaKept);

// The bytes appended at offset end (the size of the file the filter wrote):
// extension area, postage stamp, color correction table, footer.
std::vector<uint8_t> metadataBytes(const TgaMetadata& metadata, uint64_t end);
