// What `tgatool info` says of a file: the filter's description (fltInfo)
// beside everything the tool reads in the file itself, as words for people
// and as JSON for scripts (schema 1, described in tools/README.md). Kept apart
// from the command so that the tests and the tool's fuzzer drive it directly.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "FilterHost.h"
#include "Messages.h"
#include "TgaFacts.h"

// The version of the JSON that describeJson writes; it changes only when a
// field changes meaning or goes away.
constexpr int kInfoSchema = 1;

struct FileDescription {
    std::string path;
    bool read = false;  // the tool could open and read the file
    TgaFacts facts;
    bool infoCalled = false;  // fltInfo was asked
    FltStatus infoStatus = FLT_SUCCESS;
    FltFileInfo info{};  // the filter's record, when infoStatus is FLT_SUCCESS
    // Described: by the filter, or, where its info refuses a file that its
    // load reads and the tool converts, from the header by the tool itself.
    bool described = false;
    std::string problem;  // why not described, or why the filter's info refused
    bool alpha = false;   // a decode under --alpha auto carries alpha
};

// Opens the file, reads its facts and asks fltInfo with the host's open file.
FileDescription describeTgaFile(const FilterLibrary& filter, const std::string& path);

// Lines for people: a first line "FILE: WxH, ..." and an indented line for
// each further fact the file gives; text from the file escaped. Only for a
// described file.
std::string describeText(const FileDescription& d);

// The JSON object of one file, schema kInfoSchema; every string escaped, so
// that the object always serializes.
nlohmann::ordered_json describeJson(const FileDescription& d);

// The message for a file that was not described, in the one form.
std::string describeRefusal(const FileDescription& d);
