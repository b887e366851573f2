// --set KEY=VALUE: the TGA 2.0 text fields a written file gets, checked
// against what the format holds before anything is written.
//
//   author=TEXT     at most 40 bytes
//   comment=TEXT    a line of at most 80 bytes; up to four, in order
//   job=TEXT        at most 40 bytes
//   software=TEXT   at most 40 bytes
//   version=N.NN    the software's version, 0.00 to 655.35, and a letter: 4.13b
//   date=YYYY-MM-DD[ HH:MM:SS], or now
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tgaimage.h"

struct FieldSettings {
    tgaimage_extension area{};
    uint32_t set = 0;  // TGAIMAGE_FIELD_ bits of what was given
};

// Reads every KEY=VALUE into fields; false with the problem in words (the
// setting named) for the first that the format cannot hold.
bool readFields(const std::vector<std::string>& settings, FieldSettings& fields,
                std::string& problem);

// The help's text for --set: the keys and their limits.
extern const char* const kFieldsHelp;
