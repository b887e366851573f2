// What the commands share: option words, output checks and the TGA save.

#include "Commands.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Batch.h"
#include "Messages.h"
#include "OutputFile.h"
#include "Platform.h"

tgaimage_alpha alphaMode(const std::string& name)
{
    if (name == "keep") return TGAIMAGE_ALPHA_KEEP;
    if (name == "drop") return TGAIMAGE_ALPHA_DROP;
    return TGAIMAGE_ALPHA_AUTO;
}

uint16_t softwareVersion()
{
    unsigned major = 0, fraction = 0, digits = 0;
    const char* text = TGATOOL_VERSION;
    for (; *text >= '0' && *text <= '9'; ++text) major = major * 10 + unsigned(*text - '0');
    // The digits after the first dot are the fraction, not a count of hundredths.
    if (*text == '.')
        for (++text; *text >= '0' && *text <= '9' && digits < 2; ++text, ++digits)
            fraction = fraction * 10 + unsigned(*text - '0');
    if (digits == 1) fraction *= 10;
    return uint16_t(major * 100 + fraction);
}

tgaimage::File openInput(Filter filter, const std::string& input)
{
    tgaimage_open_options options;
    tgaimage_open_options_init(&options);
    options.filter = filter;
    tgaimage_file* file = nullptr;
    tgaimage_error error;
    if (tgaimage_open_path(input.c_str(), &options, &file, &error) != TGAIMAGE_OK) {
        reportLine(errorMessage(input, error));
        return nullptr;
    }
    return tgaimage::File(file);
}

std::string writeFailure(const std::string& input, const std::string& output,
                         const tgaimage_error& error)
{
    switch (error.status) {
    case TGAIMAGE_ERR_ALPHA_NOT_HELD:
        return fileMessage(output, std::string(error.message) + "; use --depth 32 or --alpha drop");
    case TGAIMAGE_ERR_TOO_MANY_COLORS:
        return fileMessage(output, std::string(error.message) + "; use --depth 24");
    case TGAIMAGE_ERR_CREATE:
    case TGAIMAGE_ERR_WRITE:
    case TGAIMAGE_ERR_SPOOL: return errorMessage(output, error);
    default:
        if (error.output_problem ||
            (error.filter_call != nullptr && std::string(error.filter_call) == "fltSave"))
            return errorMessage(output, error);
        return errorMessage(input, error);
    }
}

std::string baseName(const std::string& path)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string spoolFolderFor(const std::string& path)
{
    if (path == "-") return platform::temporaryFolder();
    size_t slash = path.find_last_of(platform::kPathSeparators);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Refuses outputs that would replace an input or another output of the run.
bool checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs)
{
    std::map<std::string, std::string> seen;
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const std::string& input : inputs) {
            if (outputs[i] == input || sameFile(outputs[i], input)) {
                std::fprintf(stderr, "%s: refusing to write over an input file\n",
                             outputs[i].c_str());
                return false;
            }
        }
        auto [it, fresh] = seen.emplace(outputs[i], inputs[i]);
        if (!fresh) {
            std::fprintf(stderr, "%s: both %s and %s would be written there\n", outputs[i].c_str(),
                         it->second.c_str(), inputs[i].c_str());
            return false;
        }
    }
    return true;
}

void reportNotKept(const std::string& input, const std::string& output, const std::string& notKept)
{
    if (notKept.empty()) return;
    reportLine(
        fileMessage(output, "not kept from " + escapeBytes(shownName(input)) + ": " + notKept));
}
