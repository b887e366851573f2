// tgatool verify: loads each file whole through the library and reports the
// damaged or refused. The rows are judged and dropped as they come: no
// picture is built, whatever size the header states.

#include <string>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"

int runVerify(Filter filter, const Options& o)
{
    Batch batch(o.files.size(), o.jobs, o.quiet, "verified");
    size_t failed = batch.run(
        [&](size_t i) {
            tgaimage_open_options options;
            tgaimage_open_options_init(&options);
            options.filter = filter;
            tgaimage_file* opened = nullptr;
            tgaimage_error error;
            if (tgaimage_open_path(o.files[i].c_str(), &options, &opened, &error) == TGAIMAGE_OK) {
                const tgaimage::File file(opened);
                if (tgaimage_check(file.get(), &error) == TGAIMAGE_OK) return true;
            }
            batch.error(errorMessage(o.files[i], error));
            return false;
        },
        [&](size_t i) { return o.files[i]; });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
