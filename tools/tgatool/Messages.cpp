/*
 * Turns bytes from files and command lines into printable text and builds the messages about
 * files. errorMessage unpacks a library error for fileMessage, which passes the path through
 * shownName and then escapeName, and adds the filter tag only when showFilterVerdicts has switched
 * it on. Escaping and validUtf8 share the decoder utf8Sequence, so they agree on what valid UTF-8
 * is.
 */
#include "Messages.h"

#include "StandardStreams.h"

namespace {

// Length of the valid UTF-8 sequence at bytes[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0; codePoint receives its value.
size_t utf8Sequence(std::string_view bytes, size_t i, char32_t& codePoint)
{
    // Bytes are read as unsigned char: where char is signed, 0xE2 would be negative and fail every
    // range test below. The caller must pass i below bytes.size().
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned lead = at(i);
    size_t length = 0;
    char32_t value = 0, least = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. E2 82 AC
    // takes the next branch: value goes 2, 0x82, 0x20AC.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else
        return 0;
    if (bytes.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        value = value << 6 | (at(i + k) & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 gives 0, below least 0x800, and ED A0 80
    // gives the surrogate 0xD800.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return length;
}

// Characters beyond ASCII that move the cursor, break lines or reorder text.
bool controlCharacter(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

void appendHex(std::string& out, unsigned char byte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

}  // namespace

std::string escapeBytes(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += char(byte);
            ++i;
        } else if (char32_t c = 0;
                   byte >= 0x80 && utf8Sequence(bytes, i, c) != 0 && !controlCharacter(c)) {
            const size_t length = utf8Sequence(bytes, i, c);
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // Only one byte is consumed, so a refused sequence is escaped piece by piece: U+0085
            // (C2 85) gives "\xC2", then the lone 85 gives "\x85".
            appendHex(out, byte);
            ++i;
        }
    }
    return out;
}

namespace {

bool gShowVerdicts = false;

}  // namespace

void showFilterVerdicts(bool show)
{
    gShowVerdicts = show;
}

bool filterVerdictsShown()
{
    return gShowVerdicts;
}

std::string escapeName(std::string_view name)
{
#ifdef _WIN32
    std::string out;
    for (size_t start = 0;;) {
        const size_t slash = name.find('\\', start);
        // For the last piece slash is npos and the count is huge, which substr cuts to what
        // remains. Splitting at a backslash cannot break a UTF-8 sequence, whose bytes are all
        // 0x80 or above.
        out += escapeBytes(name.substr(start, slash - start));
        if (slash == std::string_view::npos) return out;
        out += '\\';
        start = slash + 1;
    }
#else
    return escapeBytes(name);
#endif
}

bool validUtf8(std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t length = utf8Sequence(bytes, i, c);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string fileMessage(const std::string& path, const std::string& problem, FilterVerdict verdict)
{
    // Only the path is escaped here; problem goes in as it stands, so a caller that puts a file's
    // bytes or another name into it must escape them first.
    std::string message = escapeName(shownName(path)) + ": " + problem;
    if (verdict.call != nullptr && gShowVerdicts)
        message += std::string(" [") + verdict.call + ": " + statusName(verdict.status) + "]";
    return message;
}

std::string statusName(int32_t status)
{
    const char* name = tgaimage_filter_status_name(status);
    return name != nullptr ? name : "status " + std::to_string(status);
}

std::string errorMessage(const std::string& path, const tgaimage_error& error)
{
    return fileMessage(path, error.message, {error.filter_call, error.filter_status});
}
