// tgatool verify: loads each file whole through fltLoad and reports the
// damaged or refused. The rows are judged and dropped as they come: no
// picture is built, whatever size the header states.

#include <string>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "TgaRowSource.h"

int runVerify(const FilterLibrary& filter, const Options& o)
{
    Batch batch(o.files.size(), o.jobs, o.quiet, "verified");
    size_t failed = batch.run(
        [&](size_t i) {
            TgaRowSource source;
            LoadResult loaded = source.open(filter, o.files[i], AlphaMode::Keep);
            if (loaded.status == FLT_SUCCESS) loaded = source.check();
            if (loaded.status == FLT_SUCCESS) return true;
            batch.error(loadMessage(o.files[i], loaded));
            return false;
        },
        [&](size_t i) { return o.files[i]; });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
