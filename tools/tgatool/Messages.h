// The words the tool says about files: one escaping of bytes from files and
// command lines, and one form for every message about a file, in every
// command.
#pragma once

#include <string>
#include <string_view>

#include "FltHost.h"

// The bytes of a file name or a text field of a file, safe to print on a
// terminal and to place in JSON, and reversible: printable text and valid
// UTF-8 stand as they are; a backslash becomes "\\"; every control byte
// (below 0x20, and 0x7F), every byte that is not part of valid UTF-8, and the
// bytes of control characters beyond ASCII (U+0080 to U+009F, the line and
// paragraph separators, the bidirectional controls) become "\xHH", two
// upper-case hex digits per byte. Undo it by reading "\\" as one backslash and
// "\xHH" as the byte HH.
std::string escapeBytes(std::string_view bytes);

// What a filter call answered, for the tag of a message: "fltLoad" and
// FLT_ERR_READ give "[fltLoad: FLT_ERR_READ]". A refusal of the tool's own
// has no call and no tag.
struct FilterVerdict {
    const char* call = nullptr;  // "fltInfo", "fltLoad", "fltSave"; null for the tool's own
    FltStatus status = FLT_SUCCESS;
};

struct LoadResult;

// The one form of a message about a file: "FILE: problem [fltLoad: STATUS]",
// the file name escaped; problem is in words and says no file name.
std::string fileMessage(const std::string& path, const std::string& problem,
                        FilterVerdict verdict = {});

// The message for a load that failed: the filter's verdict tagged as fltLoad's,
// the tool's own refusal untagged.
std::string loadMessage(const std::string& path, const LoadResult& loaded);
