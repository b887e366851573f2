// The words the tool says about files: one escaping of bytes from files and
// command lines, and one form for every message about a file, in every
// command.
#pragma once

#include <string>
#include <string_view>

#include "tgaimage.h"

// The bytes of a file name or a text field of a file, safe to print on a
// terminal and to place in JSON, and reversible: printable text and valid
// UTF-8 stand as they are; a backslash becomes "\\"; every control byte
// (below 0x20, and 0x7F), every byte that is not part of valid UTF-8, and the
// bytes of control characters beyond ASCII (U+0080 to U+009F, the line and
// paragraph separators, the bidirectional controls) become "\xHH", two
// upper-case hex digits per byte. Undo it by reading "\\" as one backslash and
// "\xHH" as the byte HH.
std::string escapeBytes(std::string_view bytes);

// A file name for a message: escaped as above, but on Windows, where the
// backslash separates folders, a backslash stays one, so that a name shows
// as it was typed.
std::string escapeName(std::string_view name);

// Whether bytes are valid UTF-8 throughout (shortest forms, no surrogates).
bool validUtf8(std::string_view bytes);

// What a filter call answered, for the tag of a message: "fltLoad" and
// FLT_ERR_READ give "[fltLoad: FLT_ERR_READ]". A refusal of the tool's own
// or the library's has no call and no tag.
struct FilterVerdict {
    const char* call = nullptr;  // "fltInfo", "fltLoad", "fltSave"; null for the tool's own
    int32_t status = 1;
};

// "FLT_ERR_FORMAT" and so on; "status N" for a value of no name (a callback's).
std::string statusName(int32_t status);

// Whether messages name the filter call and status behind them (--debug):
// people read the problem in words; the call and its code are for reports
// and scripts (which also have them in info --json). Set once, at start.
void showFilterVerdicts(bool show);
bool filterVerdictsShown();

// The one form of a message about a file: "FILE: problem", the file name
// escaped, problem in words with no file name; with --debug, the filter's
// verdict follows: "FILE: problem [fltLoad: STATUS]".
std::string fileMessage(const std::string& path, const std::string& problem,
                        FilterVerdict verdict = {});

// The message of a library call that failed on path, with the filter's
// verdict when that was the cause.
std::string errorMessage(const std::string& path, const tgaimage_error& error);
