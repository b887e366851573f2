// tgatool info: describes files through the library (what the file holds and
// what the filter's fltInfo says), as lines for people or as JSON (InfoReport.h).

#include <cstdio>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "InfoReport.h"

int runInfo(Filter filter, const std::vector<std::string>& files, const Settings& settings)
{
    // One slot per file, made before the run: each job writes only its own, so the workers need no
    // lock and the vector never moves under them.
    std::vector<FileDescription> results(files.size());
    Batch batch(files.size(), settings.jobs, settings.talk, "described");
    size_t failed = batch.run(
        [&](size_t i) {
            FileDescription& d = results[i];
            d = describeTgaFile(filter, files[i]);
            if (!d.described) batch.error(describeRefusal(d));
            // The pixels are counted only for a file the library can decode; the others keep their
            // description without statistics.
            if (d.described && settings.stats && d.facts.decodable == TGAIMAGE_OK) {
                d.counted = true;
                d.stats = pixelStatistics(filter, files[i], settings.alpha);
            }
            return d.described;
        },
        [&](size_t i) { return files[i]; });
    // Printed after the run, in the order given. JSON lists refused files too, while the text
    // leaves them to their message on stderr.
    if (settings.json) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const FileDescription& d : results) all.push_back(describeJson(d));
        std::printf("%s\n", jsonText(all).c_str());
    } else {
        for (const FileDescription& d : results)
            if (d.described) std::fputs(describeText(d).c_str(), stdout);
    }
    // Flushed first, so that the summary on stderr follows the descriptions.
    std::fflush(stdout);
    if (files.size() > 1) batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
