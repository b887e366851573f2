// What `tgatool info` says of a file: the library's facts (what the file
// holds and what the filter's fltInfo answered), as words for people and as
// JSON for scripts (schema kInfoSchema, described in tools/README.md). Kept apart from
// the command so that the tests and the tool's fuzzer drive it directly.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "Messages.h"
#include "Statistics.h"
#include "tgaimage.h"

// The version of the JSON that describeJson writes; it changes only when a
// field changes meaning or goes away.
constexpr int kInfoSchema = 2;

struct FileDescription {
    std::string path;
    bool read = false;  // the library could open and read the file
    tgaimage_facts facts{};
    std::vector<tgaimage_developer_tag> developerTags;
    // Described: by the filter, or, where its info refuses a file that its
    // load reads and the library converts, from the header.
    bool described = false;
    std::string problem;   // why not described, or why the filter's info refused
    bool counted = false;  // info --stats read the pixels
    PixelStatistics stats;
};

// Opens the file through the library (with filter, null for its own) and
// takes its facts.
FileDescription describeTgaFile(const tgaimage_filter* filter, const std::string& path);

// Lines for people: a first line "FILE: WxH, ..." and an indented line for
// each further fact the file gives; text from the file escaped. Only for a
// described file.
std::string describeText(const FileDescription& d);

// The JSON object of one file, schema kInfoSchema; every string valid UTF-8
// (escaped where the file's bytes are not), so that the object always
// serializes.
nlohmann::ordered_json describeJson(const FileDescription& d);

// The JSON as text, indented: the strings by JSON's escaping, which also
// takes DEL and the C1 controls, so that no byte a terminal acts on is printed.
std::string jsonText(const nlohmann::ordered_json& json);

// The message for a file that was not described, in the one form.
std::string describeRefusal(const FileDescription& d);
