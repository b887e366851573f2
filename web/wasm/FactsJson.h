// The facts of a TGA file (tgaimage_facts) as the JSON that the web
// module's info() parses: the header as stored and in words, the TGA 2.0
// fields, what decoding will find, and what the filter's fltInfo said.
#pragma once

#include <string>

#include "tgaimage.h"

std::string factsJson(const tgaimage_file* file);

// The sentence for a status and its short name ("truncated"), the names
// TgaError.status carries in JavaScript.
const char* statusName(tgaimage_status status);
