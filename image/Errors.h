// Filling the caller's tgaimage_error: one place that copies the words in and
// keeps the record's message terminated.
#pragma once

#include <string>

#include "FltHost.h"
#include "tgaimage.h"

// Sets status and message; the filter fields and counts are cleared.
// Returns status, so that a failure reads `return fail(error, ...)`.
tgaimage_status fail(tgaimage_error* error, tgaimage_status status, const std::string& message);

// The same with the filter's verdict as the cause.
tgaimage_status failByFilter(tgaimage_error* error, tgaimage_status status,
                             const std::string& message, const char* call, FltStatus verdict);

// Clears the record to success.
void succeed(tgaimage_error* error);

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N>
void copyText(char (&field)[N], const std::string& text)
{
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    field[n] = 0;
}
