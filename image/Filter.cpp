/*
 * Fills a table of function pointers to the filter's entry points and the kernel's file and stream
 * services, so that callers use the linked filter and one loaded at run time alike. The run-time
 * path looks up the filter library first, then the kernel through the filter's handle, and accepts
 * the binding only when all seven pointers are found. Filter status codes are also turned into
 * their names here.
 */
#include "Filter.h"

#include "Platform.h"

namespace {

// The kernel's ordinals on Windows, where it exports no names.
constexpr int kOrdinalFileClose = 183;
constexpr int kOrdinalFileOpen = 184;
constexpr int kOrdinalStreamAdd = 240;
constexpr int kOrdinalStreamRemove = 241;

// The cast is unchecked: Function must match the exported function's real signature, or a call
// through the pointer is undefined.
template <typename Function>
Function symbol(void* library, const char* name)
{
    return reinterpret_cast<Function>(platform::librarySymbol(library, name));
}

template <typename Function>
Function service(void* kernel, const char* name, int ordinal)
{
    return reinterpret_cast<Function>(platform::kernelService(kernel, name, ordinal));
}

}  // namespace

const FilterBinding& linkedFilter()
{
    // Built once, on the first call, and shared by reference afterwards; path stays empty, which
    // marks the linked filter.
    static const FilterBinding binding = [] {
        FilterBinding b;
        b.info = fltInfo;
        b.load = fltLoad;
        b.save = fltSave;
        b.fileOpen = KernelFileOpen;
        b.fileClose = KernelFileClose;
        b.streamAdd = KernelStreamAdd;
        b.streamRemove = KernelStreamRemove;
        return b;
    }();
    return binding;
}

bool loadFilterBinding(const std::string& path, FilterBinding& binding, std::string& error)
{
    std::string why;
    void* handle = platform::loadLibrary(path, why);
    if (!handle) {
        error = "cannot load the filter " + path + ": " + why;
        return false;
    }
    // The binding is filled as the lookup proceeds, so a false return can leave it partly set; use
    // it only after true.
    binding.path = path;
    binding.info = symbol<FltInfoFunction>(handle, "fltInfo");
    binding.load = symbol<FltLoadFunction>(handle, "fltLoad");
    binding.save = symbol<FltSaveFunction>(handle, "fltSave");
    if (!binding.info || !binding.load || !binding.save) {
        error = path + ": not a filter (fltInfo, fltLoad or fltSave is missing)";
        return false;
    }
    void* kernel = platform::filterKernel(handle, path, why);
    if (!kernel) {
        error = path + ": the kernel library was not found beside it (" + why + ")";
        return false;
    }
    using Open = int64_t (*)(const char*, int32_t, int32_t);
    using Close = int32_t (*)(int64_t);
    using Add = int32_t (*)(const KernelStream*, char*, uint32_t);
    using Remove = int32_t (*)(const char*);
    // The aliases above repeat the types of the members they fill, so a mismatch between the two
    // stops the build here.
    binding.fileOpen = service<Open>(kernel, "KernelFileOpen", kOrdinalFileOpen);
    binding.fileClose = service<Close>(kernel, "KernelFileClose", kOrdinalFileClose);
    binding.streamAdd = service<Add>(kernel, "KernelStreamAdd", kOrdinalStreamAdd);
    binding.streamRemove = service<Remove>(kernel, "KernelStreamRemove", kOrdinalStreamRemove);
    if (!binding.fileOpen || !binding.fileClose || !binding.streamAdd || !binding.streamRemove) {
        error = path + ": the kernel library beside it lacks the file or stream services";
        return false;
    }
    return true;
}

const char* filterStatusName(FltStatus status)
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
    // A value outside the list gives null rather than text, so test the result before making a
    // string of it.
    default: return nullptr;
    }
}
