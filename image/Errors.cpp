/*
 * Writes or clears the caller's error record; a null record is accepted, and then the returned
 * status alone carries the failure.
 */
#include "Errors.h"

#include <cstring>

tgaimage_status fail(tgaimage_error* error, tgaimage_status status, const std::string& message)
{
    if (error != nullptr) {
        std::memset(error, 0, sizeof *error);
        error->status = status;
        copyText(error->message, message);
    }
    return status;
}

tgaimage_status failByFilter(tgaimage_error* error, tgaimage_status status,
                             const std::string& message, const char* call, FltStatus verdict)
{
    // This zeroes the whole record, so the filter fields must be set after it.
    fail(error, status, message);
    if (error != nullptr) {
        error->filter_call = call;
        error->filter_status = verdict;
    }
    return status;
}

void succeed(tgaimage_error* error)
{
    if (error != nullptr) std::memset(error, 0, sizeof *error);
}
