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

template <size_t N>
bool setText(char (&field)[N], size_t limit, const std::string& key, const std::string& value,
             std::string& problem)
{
    if (value.size() > limit) {
        problem = key + " holds at most " + std::to_string(limit) + " bytes in a TGA file; " +
                  "this one has " + std::to_string(value.size());
        return false;
    }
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

bool setVersion(tgaimage_extension& e, const std::string& value, std::string& problem)
{
    unsigned whole = 0, hundredths = 0;
    char letter = 0, extra = 0;
    int fraction = 0;
    const int read = std::sscanf(value.c_str(), "%u.%n", &whole, &fraction);
    bool fine = read == 1 && fraction > 0 && whole <= 655;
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
        if (fine && *rest != 0) {
            letter = *rest++;
            extra = *rest;
            fine = ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) && !extra;
        }
    }
    if (!fine || whole * 100 + hundredths > 65535) {
        problem = "version takes N.NN and a letter at most (4.13b), from 0.00 to 655.35";
        return false;
    }
    e.software_version = uint16_t(whole * 100 + hundredths);
    e.version_letter = letter != 0 ? uint8_t(letter) : uint8_t(' ');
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
        year = unsigned(local.tm_year + 1900);
        month = unsigned(local.tm_mon + 1);
        day = unsigned(local.tm_mday);
        hour = unsigned(local.tm_hour);
        minute = unsigned(local.tm_min);
        second = unsigned(local.tm_sec);
    } else {
        int used = 0;
        const int fields = std::sscanf(value.c_str(), "%4u-%2u-%2u%n %2u:%2u:%2u%n", &year, &month,
                                       &day, &used, &hour, &minute, &second, &used);
        const bool whole = (fields == 3 || fields == 6) && size_t(used) == value.size();
        if (!whole || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
            second > 59) {
            problem = "date takes YYYY-MM-DD, with HH:MM:SS after a space, or now";
            return false;
        }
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

bool readFields(const std::vector<std::string>& settings, FieldSettings& fields,
                std::string& problem)
{
    size_t comments = 0;
    tgaimage_extension& e = fields.area;
    for (const std::string& setting : settings) {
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
        if (!fine) {
            problem = "--set " + escapeBytes(setting) + ": " + why;
            return false;
        }
    }
    return true;
}
