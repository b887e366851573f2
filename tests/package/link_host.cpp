// A host that links the filter: prints "WIDTH HEIGHT BITS" of one TGA file.
#include <cstdio>
#include "Tessoral.h"
int main(int argc, char** argv)
{
    FltFileInfo info{};
    FltInfoRequest request{};
    request.fileHandle = argc == 2 ? KernelFileOpen(argv[1], 0, 0x100) : -1;
    request.fileInfo = &info;
    if (request.fileHandle == -1 || fltInfo(&request) != FLT_SUCCESS) return 1;
    KernelFileClose(request.fileHandle);
    std::printf("%d %d %d\n", int{info.width}, int{info.height}, int{info.bitsPerPixel});
}
