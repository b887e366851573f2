// The filter behind the library: its three entry points and the kernel
// services the library itself calls (files for fltInfo, streams). By default
// the filter and kernel the library was linked with; tgaimage_filter_load
// binds another filter library, found at run time, and the kernel it imports.
#pragma once

#include <cstdint>
#include <string>

#include "FltHost.h"
#include "Tessoral.h"

struct FilterBinding {
    std::string path;  // the library loaded at run time; empty for the linked one
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
    int64_t (*fileOpen)(const char*, int32_t, int32_t) = nullptr;
    int32_t (*fileClose)(int64_t) = nullptr;
    int32_t (*streamAdd)(const KernelStream*, char*, uint32_t) = nullptr;
    int32_t (*streamRemove)(const char*) = nullptr;
};

// The filter and kernel the library was linked with.
const FilterBinding& linkedFilter();

// Loads the filter library at path and the kernel it imports; the library
// stays loaded for the life of the process. On failure returns false and
// says why in words.
bool loadFilterBinding(const std::string& path, FilterBinding& binding, std::string& error);

// "FLT_ERR_FORMAT" and so on; "status N" for a value of no name (a callback's).
const char* filterStatusName(FltStatus status);
