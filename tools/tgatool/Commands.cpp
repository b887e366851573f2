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

AlphaMode alphaMode(const std::string& name)
{
    if (name == "keep") return AlphaMode::Keep;
    if (name == "drop") return AlphaMode::Drop;
    return AlphaMode::Auto;
}

std::string baseName(const std::string& path)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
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

void reportNotKept(const std::string& input, const std::string& output,
                   const std::vector<std::string>& notKept)
{
    if (notKept.empty()) return;
    std::string what;
    for (const std::string& item : notKept) what += (what.empty() ? "" : "; ") + item;
    reportLine(fileMessage(output, "not kept from " + escapeBytes(shownName(input)) + ": " + what));
}
