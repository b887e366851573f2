// libFuzzer target: fltInfo and fltLoad on arbitrary bytes. The first 12
// bytes choose the request (bitmap depth and width, read buffer size, row
// range, where the callback stops, a kernel fault); the rest is the file,
// served from memory by the kernel double. Any broken invariant aborts.
#include <cstdio>
#include <cstdlib>

#include "LoadCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tgacheck::LoadParams params;
    tgacheck::Bytes file;
    tgacheck::splitLoadInput(data, size, params, file);
    const tgacheck::LoadOutcome outcome = tgacheck::checkLoad(file, params);
    if (!outcome.violations.empty()) {
        std::fprintf(stderr, "load invariant broken:\n%s",
                     tgacheck::describe(outcome.violations).c_str());
        std::abort();
    }
    return 0;
}
