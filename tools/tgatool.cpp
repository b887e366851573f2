// tgatool: the reference host of the TGA filter. It loads libtgafilter.so at
// run time and does the host's part of every request: it fills the records,
// serves the callbacks, places rows, expands pixels and writes the results.
//
//   tgatool info FILE...               describe files through fltInfo
//   tgatool decode IN.tga [OUT.png]    TGA to PNG through fltLoad
//   tgatool encode IN.png OUT.tga      PNG to TGA through fltSave
//   tgatool convert IN.tga OUT.tga     TGA to TGA through fltLoad and fltSave
//   tgatool verify FILE...             load each file whole, report the damaged
//
// Exit status: 0 all files done, 1 some file failed, 2 usage error.

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Batch.h"
#include "FilterHost.h"
#include "Picture.h"
#include "PngIo.h"
#include "TgaFacts.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string filterPath;
    unsigned jobs = 0;
    bool quiet = false;
    bool json = false;
    std::string alpha = "auto";
    std::vector<std::string> files;
    std::string outDir;
    int depth = 0;
    bool rle = false;
    bool raw = false;
};

AlphaMode alphaMode(const std::string& name) {
    if (name == "keep") return AlphaMode::Keep;
    if (name == "drop") return AlphaMode::Drop;
    return AlphaMode::Auto;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withExtension(const std::string& path, const std::string& extension) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + extension;
}

std::string utf16ToText(const char16_t* units, size_t count) {
    std::string text;
    for (size_t i = 0; i < count && units[i] != 0; ++i)
        text += units[i] < 0x80 ? char(units[i]) : '?';
    return text;
}

// --- info -------------------------------------------------------------------

struct InfoResult {
    FltStatus status = FLT_SUCCESS;
    std::string message;
    FltFileInfo info{};
    TgaFacts facts;
    bool haveFacts = false;
};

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
    std::copy(std::begin(none), std::end(none), result.info.compression);
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &result.info;
    result.status = filter.info(&request);
    filter.fileClose(handle);
    if (result.status != FLT_SUCCESS)
        result.message = result.haveFacts ? explainRefusal(result.facts, result.status, "info", 0)
                                          : "cannot be read (" + error + ")";
    return result;
}

std::string infoLine(const std::string& path, const InfoResult& r) {
    if (r.status != FLT_SUCCESS) return path + ": " + statusName(r.status) + ": " + r.message;
    const FltFileInfo& i = r.info;
    const TgaFacts& f = r.facts;
    char text[512];
    std::snprintf(text, sizeof text, "%dx%d, %d-bit %s, %s, origin %s, color order %d, image size %lld bytes",
                  i.width, i.height, i.bitsPerPixel, imageKindName(f).c_str(),
                  i.format == TGA_FORMAT_RLE ? "run-length" : "uncompressed", f.originName(),
                  i.colorOrder, static_cast<long long>(i.imageSize));
    std::string line = path + ": " + text;
    if (f.attributeBits() > 0) line += ", " + std::to_string(f.attributeBits()) +
                                      (f.attributeBits() == 1 ? " attribute bit" : " attribute bits");
    if (!f.imageId.empty()) line += ", ID \"" + f.imageId + "\"";
    if (f.attributesType >= 0) line += ", attributes type " + attributesTypeName(f.attributesType);
    if (!f.software.empty()) {
        line += ", software \"" + f.software + "\"";
        if (!f.softwareVersion.empty()) line += " " + f.softwareVersion;
    }
    return line;
}

nlohmann::json infoJson(const std::string& path, const InfoResult& r) {
    nlohmann::json j;
    j["file"] = path;
    j["status"] = r.status;
    j["statusName"] = statusName(r.status);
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

int runInfo(const FilterLibrary& filter, const Options& o) {
    std::vector<InfoResult> results(o.files.size());
    Batch batch(o.files.size(), o.jobs, o.quiet, "described");
    size_t failed = batch.run([&](size_t i) {
        results[i] = describeFile(filter, o.files[i]);
        return results[i].status == FLT_SUCCESS;
    });
    if (o.json) {
        nlohmann::json all = nlohmann::json::array();
        for (size_t i = 0; i < results.size(); ++i) all.push_back(infoJson(o.files[i], results[i]));
        std::printf("%s\n", all.dump(2).c_str());
    } else {
        for (size_t i = 0; i < results.size(); ++i)
            std::printf("%s\n", infoLine(o.files[i], results[i]).c_str());
    }
    std::fflush(stdout);
    if (o.files.size() > 1) batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}

// --- the commands that write files --------------------------------------------

// Refuses outputs that would replace an input or another output of the run.
bool checkOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    std::map<std::string, std::string> seen;
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const std::string& input : inputs) {
            if (outputs[i] == input || sameFile(outputs[i], input)) {
                std::fprintf(stderr, "%s: refusing to write over an input file\n", outputs[i].c_str());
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

// The depth a TGA output gets by default from what the picture holds.
int defaultDepth(const Picture& picture) {
    if (picture.hasAlphaChannel()) return 32;
    if (picture.indexed || picture.gray()) return 8;
    return 24;
}

// Saves picture at path (through a temporary file) at the given depth.
bool saveTga(const FilterLibrary& filter, const Picture& source, const std::string& path, int depth,
             bool runLength, bool dropAlpha, std::string& problem) {
    // The source is copied only when something in it has to change.
    const Picture* picture = &source;
    Picture changed;
    if (dropAlpha && source.hasAlphaChannel()) {
        changed = source;
        if (changed.indexed) {
            for (auto& entry : changed.palette) entry[3] = 255;
        } else {
            for (size_t i = size_t(changed.channels) - 1; i < changed.pixels.size(); i += size_t(changed.channels))
                changed.pixels[i] = 255;
        }
        picture = &changed;
    }
    if (depth == 8) {
        if (picture->anyTransparency()) {
            problem = "8-bit output holds no alpha and the image has transparent pixels; "
                      "use --depth 32 or --alpha drop";
            return false;
        }
        Picture indexed;
        if (!makeIndexed(*picture, indexed, problem)) return false;
        changed = std::move(indexed);
        picture = &changed;
    }
    return writeAtomically(path, [&](const std::string& temporary, std::string& why) {
        return saveTgaPicture(filter, temporary, *picture, depth, runLength, why) == FLT_SUCCESS;
    }, problem);
}

int runDecode(const FilterLibrary& filter, const Options& o) {
    std::vector<std::string> inputs, outputs;
    if (o.outDir.empty()) {
        if (o.files.size() > 2 || o.files.empty()) {
            std::fprintf(stderr, "decode: give IN.tga [OUT.png], or -o DIR FILE...\n");
            return kExitUsage;
        }
        inputs.push_back(o.files[0]);
        outputs.push_back(o.files.size() == 2 ? o.files[1] : withExtension(o.files[0], ".png"));
    } else {
        struct stat info {};
        if (stat(o.outDir.c_str(), &info) != 0 && mkdir(o.outDir.c_str(), 0777) != 0) {
            std::fprintf(stderr, "%s: cannot create the output folder\n", o.outDir.c_str());
            return kExitUsage;
        }
        for (const std::string& file : o.files) {
            inputs.push_back(file);
            outputs.push_back(o.outDir + "/" + withExtension(baseName(file), ".png"));
        }
    }
    if (!checkOutputs(inputs, outputs)) return kExitUsage;
    const AlphaMode mode = alphaMode(o.alpha);
    Batch batch(inputs.size(), o.jobs, o.quiet, "decoded");
    size_t failed = batch.run([&](size_t i) {
        Picture picture;
        LoadResult loaded = loadTgaPicture(filter, inputs[i], mode, picture);
        if (loaded.status != FLT_SUCCESS) {
            batch.error(inputs[i] + ": " + loaded.problem + " [" + statusName(loaded.status) + "]");
            return false;
        }
        std::string problem;
        if (!writeAtomically(outputs[i], [&](const std::string& temporary, std::string& why) {
                return writePng(temporary, picture, why);
            }, problem)) {
            batch.error(outputs[i] + ": " + problem);
            return false;
        }
        return true;
    });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}

bool validDepth(int depth) { return depth == 0 || depth == 8 || depth == 16 || depth == 24 || depth == 32; }

int runEncode(const FilterLibrary& filter, const Options& o) {
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    if (!checkOutputs({input}, {output})) return kExitUsage;
    Picture picture;
    std::string problem;
    if (!readPng(input, picture, problem)) {
        std::fprintf(stderr, "%s: %s\n", input.c_str(), problem.c_str());
        return kExitFailed;
    }
    const bool drop = alphaMode(o.alpha) == AlphaMode::Drop;
    int depth = o.depth;
    if (depth == 0) depth = drop && picture.hasAlphaChannel() ? (picture.gray() ? 8 : 24) : defaultDepth(picture);
    if (!saveTga(filter, picture, output, depth, o.rle, drop, problem)) {
        std::fprintf(stderr, "%s: %s\n", output.c_str(), problem.c_str());
        return kExitFailed;
    }
    if (!o.quiet) std::fprintf(stderr, "encoded %s to %s (%d-bit, %s)\n", input.c_str(), output.c_str(),
                               depth, o.rle ? "run-length" : "uncompressed");
    return kExitDone;
}

// The depth that keeps everything a TGA holds: 15-bit and 16-bit stay 16,
// gray and mapped images stay 8 unless they carry alpha.
int sameDepth(const TgaFacts& facts, const Picture& picture) {
    if (picture.hasAlphaChannel()) return facts.pixelDepth == 16 && facts.kind() == 2 ? 16 : 32;
    if (picture.gray() || facts.kind() == 1) return 8;
    if (facts.pixelDepth <= 16) return 16;
    return facts.pixelDepth;
}

int runConvert(const FilterLibrary& filter, const Options& o) {
    const std::string& input = o.files[0];
    const std::string& output = o.files[1];
    if (!checkOutputs({input}, {output})) return kExitUsage;
    TgaFacts facts;
    std::string problem;
    readTgaFacts(input, facts, problem);
    if (convertKeepsStoredRows(facts, o.depth != 0 ? o.depth : 24)) {
        // Nothing to convert: the stored rows go straight from load to save.
        const bool runLength = o.rle || (!o.raw && facts.runLength());
        bool loadFailed = false;
        const bool saved = writeAtomically(output, [&](const std::string& temporary, std::string& why) {
            return convertStoredRows(filter, input, facts, temporary, runLength, why, loadFailed) ==
                   FLT_SUCCESS;
        }, problem);
        if (!saved) {
            std::fprintf(stderr, "%s: %s\n", (loadFailed ? input : output).c_str(), problem.c_str());
            return kExitFailed;
        }
        if (!o.quiet) std::fprintf(stderr, "converted %s to %s (24-bit, %s)\n", input.c_str(),
                                   output.c_str(), runLength ? "run-length" : "uncompressed");
        return kExitDone;
    }
    Picture picture;
    LoadResult loaded = loadTgaPicture(filter, input, alphaMode(o.alpha), picture);
    if (loaded.status != FLT_SUCCESS) {
        std::fprintf(stderr, "%s: %s [%s]\n", input.c_str(), loaded.problem.c_str(),
                     statusName(loaded.status).c_str());
        return kExitFailed;
    }
    int depth = o.depth != 0 ? o.depth : sameDepth(facts, picture);
    bool runLength = o.rle || (!o.raw && facts.runLength());
    if (!saveTga(filter, picture, output, depth, runLength, false, problem)) {
        std::fprintf(stderr, "%s: %s\n", output.c_str(), problem.c_str());
        return kExitFailed;
    }
    if (!o.quiet) std::fprintf(stderr, "converted %s to %s (%d-bit, %s)\n", input.c_str(), output.c_str(),
                               depth, runLength ? "run-length" : "uncompressed");
    return kExitDone;
}

int runVerify(const FilterLibrary& filter, const Options& o) {
    Batch batch(o.files.size(), o.jobs, o.quiet, "verified");
    size_t failed = batch.run([&](size_t i) {
        Picture picture;
        LoadResult loaded = loadTgaPicture(filter, o.files[i], AlphaMode::Keep, picture);
        if (loaded.status == FLT_SUCCESS) return true;
        batch.error(o.files[i] + ": " + loaded.problem + " [" + statusName(loaded.status) + "]");
        return false;
    });
    batch.summary();
    return failed == 0 ? kExitDone : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"tgatool: look at, convert and check TGA files through the TGA filter"};
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--filter", o.filterPath, "the filter library to load (default: found beside tgatool)");

    auto addJobs = [&](CLI::App* command) {
        command->add_option("-j,--jobs", o.jobs, "parallel workers (default: one per core)");
        command->add_flag("-q,--quiet", o.quiet, "no progress bar and no summary line");
    };
    auto addAlpha = [&](CLI::App* command) {
        command->add_option("--alpha", o.alpha,
                            "auto: alpha as the file declares it; keep: alpha bits are alpha; drop: opaque")
            ->check(CLI::IsMember({"auto", "keep", "drop"}));
    };
    auto addDepth = [&](CLI::App* command) {
        command->add_option("--depth", o.depth, "bits per pixel of the TGA: 8, 16, 24 or 32")
            ->check(CLI::IsMember({8, 16, 24, 32}));
    };

    CLI::App* info = app.add_subcommand("info", "describe TGA files through the filter");
    info->add_option("files", o.files, "TGA files")->required();
    info->add_flag("--json", o.json, "print a JSON array, one object per file");
    addJobs(info);

    CLI::App* decode = app.add_subcommand("decode", "TGA to PNG: decode IN.tga [OUT.png], or decode -o DIR FILE...");
    decode->add_option("files", o.files, "IN.tga [OUT.png], or with -o the TGA files")->required();
    decode->add_option("-o,--output-dir", o.outDir, "write DIR/<name>.png for every file");
    addAlpha(decode);
    addJobs(decode);

    CLI::App* encode = app.add_subcommand("encode", "PNG to TGA: encode IN.png OUT.tga");
    encode->add_option("files", o.files, "IN.png OUT.tga")->required()->expected(2);
    addDepth(encode);
    encode->add_flag("--rle", o.rle, "run-length encode");
    addAlpha(encode);
    encode->add_flag("-q,--quiet", o.quiet, "no summary line");

    CLI::App* convert = app.add_subcommand("convert", "TGA to TGA: convert IN.tga OUT.tga");
    convert->add_option("files", o.files, "IN.tga OUT.tga")->required()->expected(2);
    addDepth(convert);
    CLI::Option* rle = convert->add_flag("--rle", o.rle, "run-length encode");
    convert->add_flag("--raw", o.raw, "write uncompressed")->excludes(rle);
    addAlpha(convert);
    convert->add_flag("-q,--quiet", o.quiet, "no summary line");

    CLI::App* verify = app.add_subcommand("verify", "load TGA files whole and report the damaged or refused");
    verify->add_option("files", o.files, "TGA files")->required();
    addJobs(verify);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitDone : kExitUsage;
    }
    if (!validDepth(o.depth)) return kExitUsage;

    FilterLibrary filter;
    std::string error;
    if (!loadFilterLibrary(o.filterPath, filter, error)) {
        std::fprintf(stderr, "tgatool: %s\n", error.c_str());
        return kExitUsage;
    }
    if (info->parsed()) return runInfo(filter, o);
    if (decode->parsed()) return runDecode(filter, o);
    if (encode->parsed()) return runEncode(filter, o);
    if (convert->parsed()) return runConvert(filter, o);
    return runVerify(filter, o);
}
