/*
 * Turns a path, given or searched for, into a set of callable function pointers, or into a text
 * that says why not. loadFilterLibrary picks the path, loadFrom opens the library there, and
 * resolve takes the filter's entry points first and then the kernel's, since the kernel is looked
 * up through the filter's handle. Callers may use the FilterLibrary only after a true result.
 */
#include "FilterHost.h"

#include "Platform.h"

namespace {

// The kernel's ordinals on Windows, where it exports no names.
constexpr int kOrdinalFileClose = 183;
constexpr int kOrdinalFileOpen = 184;

bool resolve(void* handle, const std::string& path, FilterLibrary& library, std::string& error)
{
    // Filled in before the checks, so after a false result library can hold the path and some of
    // the pointers.
    library.path = path;
    library.info = reinterpret_cast<FltInfoFunction>(platform::librarySymbol(handle, "fltInfo"));
    library.load = reinterpret_cast<FltLoadFunction>(platform::librarySymbol(handle, "fltLoad"));
    library.save = reinterpret_cast<FltSaveFunction>(platform::librarySymbol(handle, "fltSave"));
    if (!library.info || !library.load || !library.save) {
        error = path + ": not a filter (fltInfo, fltLoad or fltSave is missing)";
        return false;
    }
    std::string why;
    void* kernel = platform::filterKernel(handle, path, why);
    if (!kernel) {
        error = path + ": the kernel library was not found beside it (" + why + ")";
        return false;
    }
    library.fileOpen = reinterpret_cast<KernelFileOpenFunction>(
        platform::kernelService(kernel, "KernelFileOpen", kOrdinalFileOpen));
    library.fileClose = reinterpret_cast<KernelFileCloseFunction>(
        platform::kernelService(kernel, "KernelFileClose", kOrdinalFileClose));
    if (!library.fileOpen || !library.fileClose) {
        error = path + ": the kernel library lacks KernelFileOpen or KernelFileClose";
        return false;
    }
    return true;
}

bool loadFrom(const std::string& path, FilterLibrary& library, std::string& error)
{
    std::string why;
    void* handle = platform::loadLibrary(path, why);
    if (!handle) {
        error = "cannot load the filter " + path + ": " + why;
        return false;
    }
    // The handle is not kept or closed: the pointers in library stay valid only while the library
    // remains loaded.
    return resolve(handle, path, library, error);
}

}  // namespace

bool loadFilterLibrary(const std::string& explicitPath, FilterLibrary& library, std::string& error)
{
    // An explicit path has no fallback: if it fails, the search paths are not tried.
    if (!explicitPath.empty()) return loadFrom(explicitPath, library, error);
    std::string tried;
    for (const std::string& path : platform::filterSearchPaths()) {
        // Only a missing path moves the search on. The first one that exists decides the result,
        // so a broken library there is reported rather than passed over for a later one.
        if (platform::pathKind(path) == platform::PathKind::Missing) {
            tried += "\n  " + path;
            continue;
        }
        return loadFrom(path, library, error);
    }
    error = std::string("cannot find ") + platform::filterFileName() +
            " (use --filter PATH); looked for:" + tried;
    return false;
}

std::string statusName(FltStatus status)
{
    switch (status) {
    case FLT_SUCCESS: return "FLT_SUCCESS";
    case FLT_FAILURE: return "FLT_FAILURE";
    case FLT_ERR_NO_MEMORY: return "FLT_ERR_NO_MEMORY";
    case FLT_ERR_WRITE: return "FLT_ERR_WRITE";
    case FLT_ERR_READ: return "FLT_ERR_READ";
    case FLT_ERR_NO_FILE_NAME: return "FLT_ERR_NO_FILE_NAME";
    case FLT_ERR_FORMAT: return "FLT_ERR_FORMAT";
    case FLT_ERR_OPEN: return "FLT_ERR_OPEN";
    case FLT_ERR_NULL_REQUEST: return "FLT_ERR_NULL_REQUEST";
    case FLT_ERR_CREATE: return "FLT_ERR_CREATE";
    case FLT_ERR_BITS_PER_PIXEL: return "FLT_ERR_BITS_PER_PIXEL";
    default: return "status " + std::to_string(status);
    }
}
