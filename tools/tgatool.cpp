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

#include <CLI/CLI.hpp>

#include <string>

#include "Commands.h"
#include "FilterHost.h"
#include "Platform.h"

namespace {

bool validDepth(int depth) { return depth == 0 || depth == 8 || depth == 16 || depth == 24 || depth == 32; }

}  // namespace

int main(int argc, char** argv) {
    platform::prepareStandardStreams();
    platform::Arguments arguments(argc, argv);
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
    decode->add_option("--level", o.level, "PNG compression: 0 stores, 1 fastest, 9 smallest (default 6)")
        ->check(CLI::Range(0, 9));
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
        app.parse(arguments.count(), arguments.values());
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
