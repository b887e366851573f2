/*
 * Turns the KEY=VALUE texts of --set into a tgaimage_extension and a mask of the fields given.
 * readFields splits each setting at its first equals sign, passes the value to the setter for its
 * key and stops at the first refusal, putting the setting in front of the setter's reason. A
 * setter checks the whole value before it writes, so a refused value leaves its field as it was.
 * The settings share one extension area: each comment takes the next line, while any other key
 * given twice keeps the later value.
 */
#include "Fields.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Messages.h"

const char* const kFieldsHelp =
    "a TGA 2.0 field of the output: author=TEXT (at most 40 bytes), comment=TEXT (a line of at "
    "most 80 bytes; up to four, in order), job=TEXT and software=TEXT (40 bytes), version=N.NN "
    "(and a letter: 4.13b), date=YYYY-MM-DD[ HH:MM:SS] or date=now";

namespace {

// N comes from the array itself, and limit must be below N, because a value of exactly limit bytes
// puts its closing zero at field[limit].
template <size_t N>
bool setText(char (&field)[N], size_t limit, const std::string& key, const std::string& value,
             std::string& problem)
{
    // Bytes are counted, not characters: twenty two-byte letters already fill a limit of 40.
    if (value.size() > limit) {
        problem = key + " holds at most " + std::to_string(limit) + " bytes in a TGA file; " +
                  "this one has " + std::to_string(value.size());
        return false;
    }
    // The loop variable is unsigned because the bytes of a multi-byte UTF-8 character would be
    // negative in a signed char and count as below 0x20.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7F) {
            problem = key + " cannot hold a control character (a line break among them)";
            return false;
        }
    }
    if (!validUtf8(value)) {
        problem = key + " is not valid UTF-8 text";
        return false;
    }
    std::memcpy(field, value.data(), value.size());
    field[value.size()] = 0;
    return true;
}

// The number is stored times 100 with the letter apart: "4.13b" becomes 413 and 'b'.
bool setVersion(tgaimage_extension& e, const std::string& value, std::string& problem)
{
    unsigned whole = 0, hundredths = 0;
    char letter = 0, extra = 0;
    int fraction = 0;
    // %n is not counted in the result and is reached only when the dot matched, so "4" gives read
    // 1 with fraction still 0 and is refused.
    const int read = std::sscanf(value.c_str(), "%u.%n", &whole, &fraction);
    // sscanf would also take blanks and a sign before the number.
    bool fine = read == 1 && fraction > 0 && whole <= 655 && value[0] >= '0' && value[0] <= '9';
    if (fine) {
        const char* rest = value.c_str() + fraction;
        // Two digits of hundredths, or one of tenths ("2.5" is 2.50).
        if (rest[0] >= '0' && rest[0] <= '9') {
            hundredths = unsigned(rest[0] - '0') * 10;
            ++rest;
            if (rest[0] >= '0' && rest[0] <= '9') hundredths += unsigned(*rest++ - '0');
        } else {
            fine = false;
        }
        // At most one letter may follow the digits, so "4.135" fails at the 5 and "4.13bc" at the
        // c. Reading one further is within the string, since letter was not its closing zero.
        if (fine && *rest != 0) {
            letter = *rest++;
            extra = *rest;
            fine = ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) && !extra;
        }
    }
    // The earlier limit of 655 on whole keeps the product from wrapping, and this test catches the
    // rest: 655.35 is 65535 and fits 16 bits, 655.36 does not.
    if (!fine || whole * 100 + hundredths > 65535) {
        problem = "version takes N.NN and a letter at most (4.13b), from 0.00 to 655.35";
        return false;
    }
    e.software_version = uint16_t(whole * 100 + hundredths);
    // A space stands for no letter, and versionText in InfoReport.cpp leaves it out again.
    e.version_letter = letter != 0 ? uint8_t(letter) : uint8_t(' ');
    return true;
}

// The digits of value from first to last, or -1 when one is not a digit.
int number(const std::string& value, size_t first, size_t last)
{
    int n = 0;
    for (size_t i = first; i <= last; ++i) {
        if (value[i] < '0' || value[i] > '9') return -1;
        n = n * 10 + (value[i] - '0');
    }
    return n;
}

// YYYY-MM-DD or YYYY-MM-DD HH:MM:SS, exactly, of a day the calendar has.
bool readDate(const std::string& value, unsigned& year, unsigned& month, unsigned& day,
              unsigned& hour, unsigned& minute, unsigned& second)
{
    // The length is settled first, since the fixed positions read below, up to 18, exist only in a
    // text of the full form.
    if (value.size() != 10 && value.size() != 19) return false;
    if (value[4] != '-' || value[7] != '-') return false;
    const int y = number(value, 0, 3), m = number(value, 5, 6), d = number(value, 8, 9);
    int h = 0, min = 0, sec = 0;
    if (value.size() == 19) {
        if (value[10] != ' ' || value[13] != ':' || value[16] != ':') return false;
        h = number(value, 11, 12);
        min = number(value, 14, 15);
        sec = number(value, 17, 18);
    }
    // A part with a non-digit came back from number as -1 and falls below its lower limit here.
    // The month must pass before it is used as an index into kDays.
    if (y < 1 || m < 1 || m > 12 || d < 1 || h < 0 || h > 23 || min < 0 || min > 59 || sec < 0 ||
        sec > 59)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // February gets its 29th day in 2024 and 2000, but not in 1900, which divides by 100 and not
    // by 400.
    if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
    year = unsigned(y);
    month = unsigned(m);
    day = unsigned(d);
    hour = unsigned(h);
    minute = unsigned(min);
    second = unsigned(sec);
    return true;
}

bool setDate(tgaimage_extension& e, const std::string& value, std::string& problem)
{
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (value == "now") {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &now);
#else
        localtime_r(&now, &local);
#endif
        // std::tm counts years from 1900 and months from 0. The time is local, not UTC.
        year = unsigned(local.tm_year + 1900);
        month = unsigned(local.tm_mon + 1);
        day = unsigned(local.tm_mday);
        hour = unsigned(local.tm_hour);
        minute = unsigned(local.tm_min);
        second = unsigned(local.tm_sec);
    } else if (!readDate(value, year, month, day, hour, minute, second)) {
        problem = "date takes a real date as YYYY-MM-DD, with HH:MM:SS after a space, or now";
        return false;
    }
    e.year = uint16_t(year);
    e.month = uint16_t(month);
    e.day = uint16_t(day);
    e.hour = uint16_t(hour);
    e.minute = uint16_t(minute);
    e.second = uint16_t(second);
    return true;
}

}  // namespace

// After false, fields may hold the settings that came before the refused one, and the mask may
// already name the refused key, so it is of use only after true.
bool readFields(const std::vector<std::string>& settings, FieldSettings& fields,
                std::string& problem)
{
    size_t comments = 0;
    tgaimage_extension& e = fields.area;
    for (const std::string& setting : settings) {
        // Only the first equals sign divides, so "comment=a=b" has the value "a=b".
        const size_t equals = setting.find('=');
        const std::string key = setting.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
        std::string why;
        bool fine = equals != std::string::npos;
        if (!fine) {
            why = "give KEY=VALUE";
        } else if (key == "author") {
            fine = setText(e.author, 40, key, value, why);
            fields.set |= TGAIMAGE_FIELD_AUTHOR;
        } else if (key == "comment") {
            fine = comments < 4;
            if (!fine) why = "a TGA file holds four comment lines at most";
            // An empty comment takes a line too, which leaves a blank line between two others.
            if (fine) fine = setText(e.comments[comments++], 80, key, value, why);
            fields.set |= TGAIMAGE_FIELD_COMMENTS;
        } else if (key == "job") {
            fine = setText(e.job, 40, key, value, why);
            fields.set |= TGAIMAGE_FIELD_JOB;
        } else if (key == "software") {
            fine = setText(e.software, 40, key, value, why);
            fields.set |= TGAIMAGE_FIELD_SOFTWARE;
        } else if (key == "version") {
            fine = setVersion(e, value, why);
            fields.set |= TGAIMAGE_FIELD_VERSION;
        } else if (key == "date") {
            fine = setDate(e, value, why);
            fields.set |= TGAIMAGE_FIELD_DATE;
        } else {
            fine = false;
            why = "no such field; the fields are author, comment, job, software, version and date";
        }
        // The setting is shown escaped, since it may have been refused for the very bytes that do
        // not belong in a message.
        if (!fine) {
            problem = "--set " + escapeBytes(setting) + ": " + why;
            return false;
        }
    }
    return true;
}
