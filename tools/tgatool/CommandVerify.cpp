// tgatool verify: loads each file whole through the library and reports the
// damaged or refused. The rows are judged and dropped as they come: no
// picture is built, whatever size the header states.

#include <string>

#include "Batch.h"
#include "Commands.h"
#include "Messages.h"

int runVerify(Filter filter, const std::vector<std::string>& files, const Settings& settings)
{
    Batch batch(files.size(), settings.jobs, settings.quiet, "verified");
    const Report say = [&](const std::string& line) { batch.error(line); };
    const size_t failed = batch.run(
        [&](size_t i) {
            const tgaimage::File file = openInput(filter, files[i], say);
            if (!file) return false;
            tgaimage_error error;
            if (tgaimage_check(file.get(), &error) == TGAIMAGE_OK) return true;
            say(errorMessage(files[i], error));
            return false;
        },
        [&](size_t i) { return files[i]; });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
