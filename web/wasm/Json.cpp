/*
 * Builds JSON by appending to one string, with no tree in memory. Values and opening braces go
 * through member, which writes the comma and key, and first_ tells it whether a comma is due.
 * Nesting is not tracked, so callers pair each open with a close.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// A null key writes no name, as the outermost object needs.
void Json::member(const char* key)
{
    if (!first_) out_ += ',';
    first_ = false;
    if (key != nullptr) {
        quoted(key, std::strlen(key));
        out_ += ':';
    }
}

void Json::quoted(const char* bytes, size_t count)
{
    out_ += '"';
    for (size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '"' || byte == '\\') {
            out_ += '\\';
            out_ += char(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
            out_ += char(byte);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(byte));
            out_ += escape;
        }
    }
    out_ += '"';
}

Json& Json::open(const char* key)
{
    member(key);
    out_ += '{';
    first_ = true;
    return *this;
}

Json& Json::close()
{
    out_ += '}';
    // The closed object was itself a member, so what follows it needs a comma: {"a":{},"b":1}.
    first_ = false;
    return *this;
}

Json& Json::number(const char* key, double value)
{
    member(key);
    char text[32];
    // Every number here is an integer of at most 64 bits; %.17g keeps the
    // ones JavaScript can hold exactly.
    std::snprintf(text, sizeof text, "%.17g", std::isfinite(value) ? value : 0.0);
    out_ += text;
    return *this;
}

Json& Json::boolean(const char* key, bool value)
{
    member(key);
    out_ += value ? "true" : "false";
    return *this;
}

Json& Json::text(const char* key, const char* bytes, size_t count)
{
    member(key);
    quoted(bytes, count);
    return *this;
}

Json& Json::text(const char* key, const char* zeroEnded)
{
    // A null pointer gives an empty string, since quoted reads nothing when the count is 0.
    return text(key, zeroEnded, zeroEnded != nullptr ? std::strlen(zeroEnded) : 0);
}

Json& Json::null(const char* key)
{
    member(key);
    out_ += "null";
    return *this;
}
