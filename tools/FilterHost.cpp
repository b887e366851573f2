#include "FilterHost.h"

#include <dlfcn.h>
#include <glob.h>
#include <limits.h>
#include <unistd.h>

#include <vector>

namespace {

const char kFilterName[] = "libtgafilter.so";

std::string executableDir() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return ".";
    buffer[length] = '\0';
    std::string path(buffer);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::vector<std::string> candidatePaths() {
    const std::string dir = executableDir();
    std::vector<std::string> paths{dir + "/" + kFilterName};
    // An installed tree: bin/tgatool beside lib/, lib64/ or lib/<multiarch>/.
    for (const char* pattern : {"/../lib*/", "/../lib*/*/"}) {
        glob_t found{};
        std::string wanted = dir + pattern + kFilterName;
        if (glob(wanted.c_str(), 0, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
        }
        globfree(&found);
    }
    paths.push_back(dir + "/../" + kFilterName);
    return paths;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool resolve(void* handle, const std::string& path, FilterLibrary& library, std::string& error) {
    library.path = path;
    library.info = reinterpret_cast<FltInfoFunction>(dlsym(handle, "fltInfo"));
    library.load = reinterpret_cast<FltLoadFunction>(dlsym(handle, "fltLoad"));
    library.save = reinterpret_cast<FltSaveFunction>(dlsym(handle, "fltSave"));
    if (!library.info || !library.load || !library.save) {
        error = path + ": not a filter (fltInfo, fltLoad or fltSave is missing)";
        return false;
    }
    // The kernel came in with the filter (its RUNPATH finds it); a lookup
    // through the filter's handle searches the filter's dependencies too.
    void* kernel = handle;
    if (!dlsym(kernel, "KernelFileOpen")) {
        std::string kernelPath = folderOf(path) + "/libtessoral.so";
        kernel = dlopen(kernelPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!kernel) {
            error = path + ": the kernel library libtessoral.so was not found beside it";
            return false;
        }
    }
    library.fileOpen = reinterpret_cast<KernelFileOpenFunction>(dlsym(kernel, "KernelFileOpen"));
    library.fileClose = reinterpret_cast<KernelFileCloseFunction>(dlsym(kernel, "KernelFileClose"));
    if (!library.fileOpen || !library.fileClose) {
        error = path + ": the kernel library lacks KernelFileOpen or KernelFileClose";
        return false;
    }
    return true;
}

}  // namespace

bool loadFilterLibrary(const std::string& explicitPath, FilterLibrary& library,
                       std::string& error) {
    if (!explicitPath.empty()) {
        void* handle = dlopen(explicitPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            error = "cannot load the filter " + explicitPath + ": " + (why ? why : "unknown error");
            return false;
        }
        return resolve(handle, explicitPath, library, error);
    }
    std::string tried;
    for (const std::string& path : candidatePaths()) {
        if (access(path.c_str(), F_OK) != 0) {
            tried += "\n  " + path;
            continue;
        }
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            error = "cannot load the filter " + path + ": " + (why ? why : "unknown error");
            return false;
        }
        return resolve(handle, path, library, error);
    }
    error = std::string("cannot find ") + kFilterName + " (use --filter PATH); looked for:" + tried;
    return false;
}

std::string statusName(FltStatus status) {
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
