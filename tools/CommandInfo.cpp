// tgatool info: describes files through fltInfo, beside what the tool reads
// in their headers itself, as lines or as JSON.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "Batch.h"
#include "Commands.h"
#include "FilterHost.h"
#include "TgaFacts.h"

namespace {

// Stops at the first zero unit or at count, so a field filled to its end needs no terminator.
// Units outside ASCII become '?', and a surrogate pair therefore gives two.
std::string utf16ToText(const char16_t* units, size_t count) {
    std::string text;
    for (size_t i = 0; i < count && units[i] != 0; ++i)
        text += units[i] < 0x80 ? char(units[i]) : '?';
    return text;
}

// What one worker learns about one file, kept until all are done. The info fields are meaningful
// only when status is FLT_SUCCESS; otherwise message says why.
struct InfoResult {
    FltStatus status = FLT_SUCCESS;
    std::string message;
    FltFileInfo info{};
    TgaFacts facts;
    bool haveFacts = false;
};

// Reads the header with the tool's own parser first, then asks the filter. The file is opened
// through the filter only if that parse succeeded, so a handle of -1 stands for either failure,
// and error tells the first one apart.
InfoResult describeFile(const FilterLibrary& filter, const std::string& path) {
    InfoResult result;
    std::string error;
    result.haveFacts = readTgaFacts(path, result.facts, error);
    int64_t handle = result.haveFacts ? filter.fileOpen(path.c_str(), 0, 0x100) : -1;
    if (handle == -1) {
        result.status = FLT_ERR_OPEN;
        result.message = "cannot be opened" + (error.empty() ? "" : " (" + error + ")");
        return result;
    }
    // A host fills the compression field before the call; the filter writes
    // it only for run-length files.
    const char16_t none[] = u"none";
    // The array's end includes its terminating zero, so five units are copied.
    std::copy(std::begin(none), std::end(none), result.info.compression);
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &result.info;
    result.status = filter.info(&request);
    // Closed before the status is looked at, so a refused file releases its handle as well.
    filter.fileClose(handle);
    if (result.status != FLT_SUCCESS)
        result.message = result.haveFacts ? explainRefusal(result.facts, result.status, "info", 0)
                                          : "cannot be read (" + error + ")";
    return result;
}

// Builds the line from two sources: sizes, color order and compression come from the filter's
// record, while kind, origin, attribute bits and the text fields come from the parsed header. A
// failed file gets its status name and message instead.
std::string infoLine(const std::string& path, const InfoResult& r) {
    if (r.status != FLT_SUCCESS) return path + ": " + statusName(r.status) + ": " + r.message;
    const FltFileInfo& i = r.info;
    const TgaFacts& f = r.facts;
    char text[512];
    // snprintf cuts the text at the buffer's size; the parts whose length the file decides, such
    // as the ID and software name, are appended to the string afterwards.
    std::snprintf(text, sizeof text, "%dx%d, %d-bit %s, %s, origin %s, color order %d, image size %lld bytes",
                  i.width, i.height, i.bitsPerPixel, imageKindName(f).c_str(),
                  i.format == TGA_FORMAT_RLE ? "run-length" : "uncompressed", f.originName(),
                  i.colorOrder, static_cast<long long>(i.imageSize));
    std::string line = path + ": " + text;
    if (f.attributeBits() > 0) line += ", " + std::to_string(f.attributeBits()) +
                                      (f.attributeBits() == 1 ? " attribute bit" : " attribute bits");
    if (!f.imageId.empty()) line += ", ID \"" + f.imageId + "\"";
    // A negative attributes type means the file gave none, so 0 is still printed.
    if (f.attributesType >= 0) line += ", attributes type " + attributesTypeName(f.attributesType);
    if (!f.software.empty()) {
        line += ", software \"" + f.software + "\"";
        if (!f.softwareVersion.empty()) line += " " + f.softwareVersion;
    }
    return line;
}

// Same sources as infoLine, with more of the filter's fields.
nlohmann::json infoJson(const std::string& path, const InfoResult& r) {
    nlohmann::json j;
    j["file"] = path;
    j["status"] = r.status;
    j["statusName"] = statusName(r.status);
    // A failed file yields only file, status, statusName and message, so a reader of the JSON has
    // to check status before using the other keys.
    if (r.status != FLT_SUCCESS) {
        j["message"] = r.message;
        return j;
    }
    const FltFileInfo& i = r.info;
    const TgaFacts& f = r.facts;
    // The record is packed: fields are copied out, never bound by reference.
    j["width"] = int32_t{i.width};
    j["height"] = int32_t{i.height};
    j["bitsPerPixel"] = int32_t{i.bitsPerPixel};
    j["format"] = int32_t{i.format};
    // 20 is the most units read from the field, which holds "none" unless the filter replaced it.
    j["compression"] = utf16ToText(i.compression, 20);
    j["viewPerspective"] = int32_t{i.viewPerspective};
    j["colorOrder"] = int32_t{i.colorOrder};
    j["imageSize"] = int64_t{i.imageSize};
    j["flags"] = uint32_t{i.flags};
    j["imageType"] = f.imageType;
    j["kind"] = imageKindName(f);
    j["origin"] = f.originName();
    j["attributeBits"] = f.attributeBits();
    j["imageId"] = f.imageId;
    // The "extension" key is absent, not null, when the file has no extension area; inside it, the
    // two attributes keys are likewise left out when no type was found.
    if (f.hasExtension) {
        nlohmann::json e;
        e["size"] = f.extensionSize;
        if (f.attributesType >= 0) {
            e["attributesType"] = f.attributesType;
            e["attributes"] = attributesTypeName(f.attributesType);
        }
        e["software"] = f.software;
        e["softwareVersion"] = f.softwareVersion;
        j["extension"] = e;
    }
    return j;
}

}  // namespace

int runInfo(const FilterLibrary& filter, const Options& o) {
    // Sized before the workers start: each job writes only its own element, so no lock is needed
    // and the vector never reallocates under them.
    std::vector<InfoResult> results(o.files.size());
    Batch batch(o.files.size(), o.jobs, o.quiet, "described");
    size_t failed = batch.run([&](size_t i) {
        results[i] = describeFile(filter, o.files[i]);
        return results[i].status == FLT_SUCCESS;
    });
    // Printed after run() has joined the workers, so the output follows the order of the arguments
    // and not the order of completion. Failures appear here among the results, and quiet does not
    // silence them.
    if (o.json) {
        nlohmann::json all = nlohmann::json::array();
        for (size_t i = 0; i < results.size(); ++i) all.push_back(infoJson(o.files[i], results[i]));
        std::printf("%s\n", all.dump(2).c_str());
    } else {
        for (size_t i = 0; i < results.size(); ++i)
            std::printf("%s\n", infoLine(o.files[i], results[i]).c_str());
    }
    // Pushes the results out before the summary goes to stderr, so the two keep their order when
    // both reach the same terminal or log.
    std::fflush(stdout);
    if (o.files.size() > 1) batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}
