// tgatool verify: loads each file whole through fltLoad and reports the
// damaged or refused.

#include <string>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "Picture.h"

int runVerify(const FilterLibrary& filter, const Options& o) {
    Batch batch(o.files.size(), o.jobs, o.quiet, "verified");
    size_t failed = batch.run([&](size_t i) {
        Picture picture;
        LoadResult loaded = loadTgaPicture(filter, o.files[i], AlphaMode::Keep, picture);
        if (loaded.status == FLT_SUCCESS) return true;
        batch.error(loadMessage(o.files[i], loaded));
        return false;
    });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}

