// tgatool verify: loads each file whole through the library and reports the
// damaged or refused. The rows are judged and dropped as they come: no
// picture is built, whatever size the header states.

#include <string>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"
#include "StandardStreams.h"

int runVerify(Filter filter, const std::vector<std::string>& files, const Settings& settings)
{
    Batch batch(files.size(), settings.jobs, settings.talk, "verified");
    const size_t failed = batch.run(
        [&](size_t i) {
            const tgaimage::File file = openInput(filter, files[i], batch);
            if (!file) return false;
            // The rows as stored, in file order: no conversion, and a count for
            // the progress line of a large file.
            tgaimage_read_options options;
            tgaimage_read_options_init(&options);
            options.layout = TGAIMAGE_LAYOUT_STORED;
            options.order = TGAIMAGE_ORDER_FILE;
            const uint32_t rows = tgaimage_get_facts(file.get())->height;
            uint32_t done = 0;
            tgaimage_error error;
            const tgaimage_status read = tgaimage::readRows(
                file.get(), options,
                [&](const uint8_t*, uint32_t) {
                    batch.rows(++done, rows);
                    return true;
                },
                &error);
            if (read == TGAIMAGE_OK) {
                batch.done("verified " + escapeName(shownName(files[i])) + " (" +
                           std::to_string(error.rows_delivered) + " rows)");
                return true;
            }
            batch.error(errorMessage(files[i], error));
            return false;
        },
        [&](size_t i) { return files[i]; });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
