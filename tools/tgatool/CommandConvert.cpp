// tgatool convert: TGA to TGA through the library's convert, which carries
// the TGA 2.0 fields over and moves rows that need no change as stored.

#include "Commands.h"

bool convertJob(Filter filter, const Job& job, const Settings& settings, Report& report)
{
    tgaimage::File file = openInput(filter, job.input, report);
    if (!file) return false;
    tgaimage_convert_options options;
    tgaimage_convert_options_init(&options);
    options.depth = settings.depth;
    options.run_length = settings.compression == Compression::RunLength ? 1
                         : settings.compression == Compression::Raw     ? 0
                                                                        : -1;
    options.alpha = settings.alpha;
    // The tool names itself, for an input without the field, only with its
    // own version: a version set alone belongs to no name, as in encode.
    const bool versionAlone = (settings.fields.set & TGAIMAGE_FIELD_VERSION) != 0 &&
                              (settings.fields.set & TGAIMAGE_FIELD_SOFTWARE) == 0;
    options.software = versionAlone ? "" : kSoftwareName;
    options.software_version = softwareVersion();
    options.fields = &settings.fields.area;
    options.set_fields = settings.fields.set;
    options.progress = [](void* user, uint32_t done, uint32_t rows) {
        static_cast<Report*>(user)->rows(done, rows);
    };
    options.progress_user = &report;
    return saveTga(job, settings, report,
                   [&](const char* path, const char* spoolFolder, tgaimage_write_result* result,
                       tgaimage_error* error) {
                       options.spool_folder = spoolFolder;
                       const tgaimage_status status =
                           tgaimage_convert_to_path(file.get(), path, &options, result, error);
                       // Closed before the output is put in place: in place, it is
                       // the file the output replaces (which Windows refuses while open).
                       file.reset();
                       return status;
                   });
}
