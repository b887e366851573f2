// The host side of the filter boundary: finds the filter library at run time,
// resolves its three entry points and the kernel's file open and close, and
// gives names and words to the filter's status codes. Nothing here knows the
// TGA format; see TgaFacts.h for what the tool reads from files itself.
#pragma once

#include <cstdint>
#include <string>

#include "FltHost.h"

using KernelFileOpenFunction = int64_t (*)(const char*, int32_t, int32_t);
using KernelFileCloseFunction = int32_t (*)(int64_t);

struct FilterLibrary {
    std::string path;  // the library that was loaded
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
    KernelFileOpenFunction fileOpen = nullptr;
    KernelFileCloseFunction fileClose = nullptr;
};

// Loads the filter: explicitPath when it is not empty, otherwise the first
// of platform::filterSearchPaths() that exists (libtgafilter.so next to the
// executable, in ../lib*/ beside it or in its parent folder; tgafilter.dll
// beside tgatool.exe). The library stays loaded for the life of the process.
// On failure returns false and says why.
bool loadFilterLibrary(const std::string& explicitPath, FilterLibrary& library, std::string& error);

// "FLT_ERR_FORMAT" and so on; "status N" for a value of no name (a callback's).
std::string statusName(FltStatus status);
