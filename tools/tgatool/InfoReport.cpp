#include "InfoReport.h"

#include "OutputFile.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "RowFormats.h"

namespace {

std::string utf16ToText(const char16_t* units, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count && units[i] != 0; ++i)
        text += units[i] < 0x80 ? char(units[i]) : '?';
    return text;
}

// An image ID is often padded with zero bytes; the padding is not shown.
std::string shownId(const std::string& id)
{
    size_t length = id.size();
    while (length > 0 && id[length - 1] == 0) --length;
    return id.substr(0, length);
}

std::string quoted(const std::string& bytes)
{
    return "\"" + escapeBytes(bytes) + "\"";
}

std::string plural(uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string dateText(const TgaExtensionArea& e)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", e.year, e.month, e.day,
                  e.hour, e.minute, e.second);
    return text;
}

std::string ratioText(uint16_t numerator, uint16_t denominator)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.4g", double(numerator) / denominator);
    return text;
}

// Comment lines up to the last one that holds text.
std::vector<std::string> commentLines(const TgaExtensionArea& e)
{
    size_t count = e.comments.size();
    while (count > 0 && e.comments[count - 1].empty()) --count;
    return std::vector<std::string>(e.comments.begin(), e.comments.begin() + count);
}

bool depthTheFilterDescribes(int depth)
{
    return depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

}  // namespace

FileDescription describeTgaFile(const FilterLibrary& filter, const std::string& path)
{
    FileDescription d;
    d.path = shownName(path);
    std::string error;
    d.read = readTgaFacts(path, d.facts, error);
    if (!d.read) {
        d.problem = "cannot be read (" + error + ")";
        return d;
    }
    const int64_t handle = filter.fileOpen(path.c_str(), 0, 0x100);
    if (handle == -1) {
        d.read = false;
        d.problem = "cannot be opened";
        return d;
    }
    // A host fills the compression field before the call; the filter writes
    // it only for run-length files.
    const char16_t none[] = u"none";
    std::copy(std::begin(none), std::end(none), d.info.compression);
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &d.info;
    d.infoCalled = true;
    d.infoStatus = filter.info(&request);
    filter.fileClose(handle);
    const TgaFacts& f = d.facts;
    if (d.infoStatus == FLT_SUCCESS) {
        d.described = true;
    } else if (d.infoStatus == FLT_FAILURE && f.headerComplete && tgaHeaderProblem(f).empty() &&
               !depthTheFilterDescribes(f.pixelDepth) && toolConvertsDepth(f)) {
        // The filter's info describes four depths; its load hands over rows of
        // any depth, and the tool converts 15-bit ones. Such a file is
        // described from its header, and the refusal is said beside it.
        d.described = true;
        d.problem = "the filter's info describes 8, 16, 24 and 32-bit pixels, not " +
                    std::to_string(f.pixelDepth) +
                    "-bit ones; described from the header, "
                    "since the filter's load reads the file";
    } else {
        d.problem = explainRefusal(f, d.infoStatus, "info", 0);
    }
    if (d.described) d.alpha = tgaAlphaInEffect(f, AlphaMode::Auto);
    return d;
}

std::string describeRefusal(const FileDescription& d)
{
    if (!d.infoCalled) return fileMessage(d.path, d.problem);
    return fileMessage(d.path, d.problem, {"fltInfo", d.infoStatus});
}

std::string describeText(const FileDescription& d)
{
    const TgaFacts& f = d.facts;
    char first[256];
    std::snprintf(first, sizeof first, "%ux%u, %u-bit %s, %s, origin %s, %s", f.width, f.height,
                  f.pixelDepth, imageKindName(f).c_str(), compressionName(f.runLength()),
                  f.originName(), d.alpha ? "with alpha" : "opaque");
    std::string text = escapeBytes(d.path) + ": " + first + "\n";
    auto line = [&](const std::string& name, const std::string& value) {
        text += "  " + name + ": " + value + "\n";
    };
    line("file",
         plural(f.fileSize, "byte", "bytes") + ", TGA " + (f.tgaVersion() == 2 ? "2.0" : "1.0"));
    if (f.colorMapType != 0 || f.colorMapLength != 0)
        line("color map", plural(f.colorMapLength, "entry", "entries") + " of " +
                              std::to_string(f.colorMapEntrySize) + " bits from index " +
                              std::to_string(f.colorMapFirst) +
                              (f.colorMapType == 0 ? " (declared without a map type)" : ""));
    if (f.attributeBits() > 0) line("attribute bits", std::to_string(f.attributeBits()));
    if (f.xOrigin != 0 || f.yOrigin != 0)
        line("screen origin", std::to_string(f.xOrigin) + ", " + std::to_string(f.yOrigin));
    if (f.idLength > 0)
        line("image ID", quoted(shownId(f.imageId)) + (f.imageIdComplete ? "" : " (cut short)"));
    if (f.hasExtension) {
        const TgaExtensionArea& e = f.extension;
        if (!e.author.empty()) line("author", quoted(e.author));
        const std::vector<std::string> comments = commentLines(e);
        for (const std::string& comment : comments) line("comment", quoted(comment));
        if (e.hasDate()) line("date", dateText(e));
        if (!e.job.empty() || e.hasJobTime()) {
            std::string job = e.job.empty() ? "unnamed" : quoted(e.job);
            if (e.hasJobTime())
                job += ", " + std::to_string(e.jobHours) + " h " + std::to_string(e.jobMinutes) +
                       " min " + std::to_string(e.jobSeconds) + " s";
            line("job", job);
        }
        if (!e.software.empty() || e.softwareVersion != 0) {
            std::string software = e.software.empty() ? "unnamed" : quoted(e.software);
            if (e.softwareVersion != 0) software += " version " + escapeBytes(e.versionText());
            line("software", software);
        }
        if (e.keyColor != 0)
            line("key color", "red " + std::to_string((e.keyColor >> 16) & 255) + ", green " +
                                  std::to_string((e.keyColor >> 8) & 255) + ", blue " +
                                  std::to_string(e.keyColor & 255) + ", alpha " +
                                  std::to_string(e.keyColor >> 24));
        if (e.aspectDenominator != 0)
            line("pixel aspect ratio",
                 std::to_string(e.aspectNumerator) + ":" + std::to_string(e.aspectDenominator));
        if (e.gammaDenominator != 0) line("gamma", ratioText(e.gammaNumerator, e.gammaDenominator));
        if (f.hasColorCorrection) line("color correction table", "present");
        if (f.hasPostageStamp)
            line(
                "postage stamp",
                std::to_string(f.stampWidth) + "x" + std::to_string(f.stampHeight) +
                    (f.stampPixels.empty() && f.stampWidth && f.stampHeight ? " (cut short)" : ""));
        if (f.hasScanLineTable) line("scan-line table", "present");
        if (f.attributesType >= 0)
            line("attributes type", attributesTypeName(f.attributesType) + " (" +
                                        std::to_string(f.attributesType) + ")");
        if (f.extensionSize != 495)
            line("extension area", std::to_string(f.extensionSize) + " bytes declared");
    }
    if (f.hasDeveloperDirectory) {
        std::string tags = f.developerTags.empty() ? "no tags" : "";
        // A directory may list thousands of tags; the JSON gives them all.
        const size_t shown = std::min<size_t>(f.developerTags.size(), 8);
        for (size_t i = 0; i < shown; ++i) {
            const TgaDeveloperTag& t = f.developerTags[i];
            if (i > 0) tags += ", ";
            tags += "tag " + std::to_string(t.tag) + " (" + plural(t.size, "byte", "bytes") +
                    (t.inFile ? "" : ", outside the file") + ")";
        }
        if (shown < f.developerTags.size())
            tags += " and " + std::to_string(f.developerTags.size() - shown) + " more";
        line("developer area", tags);
    }
    if (!f.footerProblem.empty()) line("footer", f.footerProblem);
    if (!d.problem.empty())
        line("filter info", d.problem + " [fltInfo: " + statusName(d.infoStatus) + "]");
    return text;
}

nlohmann::ordered_json describeJson(const FileDescription& d)
{
    using json = nlohmann::ordered_json;
    const TgaFacts& f = d.facts;
    json j;
    j["schema"] = kInfoSchema;
    j["file"] = escapeBytes(d.path);
    j["ok"] = d.described;
    if (d.infoCalled) {
        j["status"] = d.infoStatus;
        j["statusName"] = statusName(d.infoStatus);
    }
    if (!d.problem.empty()) j["message"] = d.problem;
    if (!d.read) return j;
    j["fileSize"] = f.fileSize;
    j["headerComplete"] = f.headerComplete;
    if (!f.headerComplete) return j;
    j["tgaVersion"] = f.tgaVersion();
    j["width"] = f.width;
    j["height"] = f.height;
    j["bitsPerPixel"] = f.pixelDepth;
    j["imageType"] = f.imageType;
    j["kind"] = imageKindName(f);
    j["compression"] = compressionName(f.runLength());
    j["origin"] = f.originName();
    j["attributeBits"] = f.attributeBits();
    j["descriptor"] = f.descriptor;
    j["xOrigin"] = f.xOrigin;
    j["yOrigin"] = f.yOrigin;
    if (d.described) j["alpha"] = d.alpha;
    j["imageIdLength"] = f.idLength;
    j["imageId"] = escapeBytes(shownId(f.imageId));
    j["colorMap"] = {{"type", f.colorMapType},
                     {"first", f.colorMapFirst},
                     {"length", f.colorMapLength},
                     {"entryBits", f.colorMapEntrySize}};
    if (d.infoStatus == FLT_SUCCESS && d.infoCalled) {
        // The filter's record; packed, so fields are copied out by value.
        const FltFileInfo& i = d.info;
        j["format"] = int32_t{i.format};
        j["filterCompression"] = escapeBytes(utf16ToText(i.compression, 20));
        j["viewPerspective"] = int32_t{i.viewPerspective};
        j["colorOrder"] = int32_t{i.colorOrder};
        j["imageSize"] = int64_t{i.imageSize};
        j["flags"] = uint32_t{i.flags};
    }
    if (f.hasFooter) {
        j["extensionOffset"] = f.extensionOffset;
        j["developerDirectoryOffset"] = f.developerDirectoryOffset;
    }
    if (!f.footerProblem.empty()) j["footerProblem"] = f.footerProblem;
    if (f.hasExtension) {
        const TgaExtensionArea& e = f.extension;
        json x;
        x["size"] = f.extensionSize;
        x["author"] = escapeBytes(e.author);
        json comments = json::array();
        for (const std::string& comment : commentLines(e)) comments.push_back(escapeBytes(comment));
        x["comments"] = comments;
        x["date"] = e.hasDate() ? json{{"year", e.year}, {"month", e.month},   {"day", e.day},
                                       {"hour", e.hour}, {"minute", e.minute}, {"second", e.second}}
                                : json(nullptr);
        x["job"] = escapeBytes(e.job);
        x["jobTime"] =
            e.hasJobTime()
                ? json{{"hours", e.jobHours}, {"minutes", e.jobMinutes}, {"seconds", e.jobSeconds}}
                : json(nullptr);
        x["software"] = escapeBytes(e.software);
        x["softwareVersion"] = escapeBytes(e.versionText());
        x["keyColor"] = {{"red", (e.keyColor >> 16) & 255},
                         {"green", (e.keyColor >> 8) & 255},
                         {"blue", e.keyColor & 255},
                         {"alpha", e.keyColor >> 24}};
        x["pixelAspectRatio"] =
            e.aspectDenominator != 0
                ? json{{"numerator", e.aspectNumerator}, {"denominator", e.aspectDenominator}}
                : json(nullptr);
        x["gamma"] = e.gammaDenominator != 0
                         ? json{{"numerator", e.gammaNumerator},
                                {"denominator", e.gammaDenominator},
                                {"value", double(e.gammaNumerator) / e.gammaDenominator}}
                         : json(nullptr);
        x["colorCorrectionTable"] = f.hasColorCorrection;
        x["postageStamp"] =
            f.hasPostageStamp
                ? json{{"width", f.stampWidth},
                       {"height", f.stampHeight},
                       {"complete", !f.stampPixels.empty() || !f.stampWidth || !f.stampHeight}}
                : json(nullptr);
        x["scanLineTable"] = f.hasScanLineTable;
        if (f.attributesType >= 0) {
            x["attributesType"] = f.attributesType;
            x["attributes"] = attributesTypeName(f.attributesType);
        }
        j["extension"] = x;
    }
    if (f.hasDeveloperDirectory) {
        json tags = json::array();
        for (const TgaDeveloperTag& t : f.developerTags)
            tags.push_back(
                {{"tag", t.tag}, {"offset", t.offset}, {"size", t.size}, {"inFile", t.inFile}});
        j["developerTags"] = tags;
    }
    return j;
}
