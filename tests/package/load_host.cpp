// A host that loads the filter at run time: load_host LIBRARY FILE.tga.
#include <dlfcn.h>
#include <cstdio>
#include "FltHost.h"
int main(int argc, char** argv)
{
    void* filter = argc == 3 ? dlopen(argv[1], RTLD_NOW) : nullptr;
    if (!filter) return 2;
    // The kernel came in with the filter; the filter's handle finds it too.
    auto open = reinterpret_cast<int64_t (*)(const char*, int32_t, int32_t)>(
        dlsym(filter, "KernelFileOpen"));
    auto info = reinterpret_cast<FltInfoFunction>(dlsym(filter, "fltInfo"));
    FltFileInfo file{};
    FltInfoRequest request{};
    request.fileHandle = open && info ? open(argv[2], 0, 0x100) : -1;
    request.fileInfo = &file;
    if (request.fileHandle == -1 || info(&request) != FLT_SUCCESS) return 1;
    std::printf("%d %d %d\n", int{file.width}, int{file.height}, int{file.bitsPerPixel});
}
