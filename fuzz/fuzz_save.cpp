// libFuzzer target: a save round trip. The first 6 bytes choose depth,
// format, row order, size, a kernel fault and the read buffer of the load
// back; the rest are pixels and palette. The saved file must hold exactly the
// packets the rows call for, and loading it must give back exactly the rows.
// Any broken invariant aborts.
#include <cstdio>
#include <cstdlib>

#include "LoadCheck.h"
#include "SaveCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tgacheck::SaveParams params;
    tgacheck::splitSaveInput(data, size, params);
    const tgacheck::SaveOutcome outcome = tgacheck::checkSave(params);
    if (!outcome.violations.empty()) {
        std::fprintf(stderr, "save invariant broken:\n%s",
                     tgacheck::describe(outcome.violations).c_str());
        std::abort();
    }
    return 0;
}
