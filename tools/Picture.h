// Pictures in memory, and the host's work on both sides of the filter:
// loading a TGA through fltLoad into a picture (row placement by origin,
// palette and 16-bit expansion, gray, alpha) and saving a picture through
// fltSave at a chosen depth (the tool serves the save callbacks).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "FilterHost.h"
#include "RowFormats.h"
#include "TgaRowSource.h"
#include "TgaFacts.h"

// Rows top first, pixels left to right. channels: 1 gray, 2 gray and alpha,
// 3 RGB, 4 RGBA; an indexed picture has channels 1 and holds palette indexes.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;
    bool indexed = false;
    std::vector<std::array<uint8_t, 4>> palette;  // R, G, B, A
    std::vector<uint8_t> pixels;

    bool gray() const { return !indexed && channels <= 2; }
    bool hasAlphaChannel() const;  // alpha channel, or a palette with a non-opaque entry
    bool anyTransparency() const;  // some pixel is not fully opaque
};

// Loads the TGA at path through the filter into picture.
LoadResult loadTgaPicture(const FilterLibrary& filter, const std::string& path,
                          AlphaMode alpha, Picture& picture);

// Reorders a picture for an 8-bit save: an indexed picture as it is, gray as
// a gray ramp, anything else with an exact palette when it has at most 256
// colours. Returns false and says why when it cannot.
bool makeIndexed(const Picture& source, Picture& indexed, std::string& problem);

// Saves picture as a TGA at path through fltSave: depth 8 (the picture must
// be indexed, see makeIndexed), 16, 24 or 32; runLength asks for run-length
// packets. Returns the filter's status; problem says what went wrong.
FltStatus saveTgaPicture(const FilterLibrary& filter, const std::string& path,
                         const Picture& picture, int depth, bool runLength,
                         std::string& problem);

// Whether a convert to `depth` can hand the file's rows to the save exactly as
// they are stored (the result is the same bytes a decode and re-encode give).
bool convertKeepsStoredRows(const TgaFacts& facts, int depth);

// Loads input's rows as stored and saves them to output, raw or run-length.
FltStatus convertStoredRows(const FilterLibrary& filter, const std::string& input,
                            const TgaFacts& facts, const std::string& output, bool runLength,
                            std::string& problem, bool& loadFailed);
