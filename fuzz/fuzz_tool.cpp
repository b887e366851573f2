// libFuzzer target: tgatool's own code on arbitrary files. The first byte
// chooses the convert (output depth, run-length or raw, alpha mode); the rest
// is the file, written to disk, since the tool and the filter open files by
// name. Each input goes through the commands as a person runs them, with the
// real filter and kernel linked in: info as JSON and as text, verify,
// decode to PNG, convert to TGA, then verify and info of what convert wrote.
// What the commands print is captured and judged; any broken rule aborts.
//
// The rules: info's JSON parses, is one object with the current "schema", and says ok
// exactly when info exits 0; no output line holds a control byte; a file
// that verify loads is one that info describes and decode decodes, and the
// other way round for decode; a decode that succeeds compares equal to its
// file; a failed decode leaves a PNG only as a rescue it names; a convert of a file that does not load fails
// and leaves no file; a convert that succeeds leaves a file that loads, that
// info describes, and that ends in the TGA 2.0 footer with an attributes
// type; no temporary file is left behind.
#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "Batch.h"
#include "Commands.h"
#include "InfoReport.h"
#include "tgaimage.h"

namespace {

struct Captured {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string& folder()
{
    // Never destroyed, so that the clean-up at exit still has the name.
    static const std::string* const dir = [] {
        const char* base = std::getenv("TMPDIR");
        if (base == nullptr || *base == 0)
            base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/fuzz-tool-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return new std::string(pattern);
    }();
    static const bool cleanUp = std::atexit([] { std::filesystem::remove_all(*dir); }) == 0;
    (void)cleanUp;
    return *dir;
}

// The facts of a file through the library, or false when it cannot be read.
bool factsOf(const std::string& path, tgaimage_facts& facts)
{
    tgaimage_file* file = nullptr;
    if (tgaimage_open_path(path.c_str(), nullptr, &file, nullptr) != TGAIMAGE_OK) return false;
    facts = *tgaimage_get_facts(file);
    tgaimage_close(file);
    return true;
}

// Runs a command with what it prints through stdout and stderr sent to
// files, and reads them back. The streams are swapped, not the descriptors,
// so that a sanitizer's report and libFuzzer's own words still reach the
// terminal.
Captured capture(const std::function<int()>& command)
{
    const std::string outPath = folder() + "/.out", errPath = folder() + "/.err";
    FILE* const realOut = stdout;
    FILE* const realErr = stderr;
    std::fflush(realOut);
    std::fflush(realErr);
    stdout = std::fopen(outPath.c_str(), "wb");
    stderr = std::fopen(errPath.c_str(), "wb");
    if (stdout == nullptr || stderr == nullptr) std::abort();
    Captured c;
    c.status = command();
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = realOut;
    stderr = realErr;
    c.out = slurp(outPath);
    c.err = slurp(errPath);
    return c;
}

[[noreturn]] void broken(const std::string& rule, const Captured& c)
{
    std::fprintf(stderr, "tool rule broken: %s\n  exit %d\n  stdout: %s\n  stderr: %s\n",
                 rule.c_str(), c.status, c.out.substr(0, 2000).c_str(),
                 c.err.substr(0, 2000).c_str());
    std::abort();
}

void noControlBytes(const Captured& c, const char* what)
{
    for (const std::string* text : {&c.out, &c.err})
        for (unsigned char byte : *text)
            if ((byte < 0x20 && byte != '\n') || byte == 0x7F)
                broken(std::string(what) + " printed a control byte", c);
}

Settings quietSettings()
{
    Settings settings;
    settings.jobs = 1;
    settings.talk.quiet = true;
    return settings;
}

// The filter and kernel are linked in: the library's own (a null filter).
int info(const std::string& path, bool json, bool stats)
{
    Settings settings = quietSettings();
    settings.json = json;
    settings.stats = stats;
    return runInfo(nullptr, {path}, settings);
}

int verify(const std::string& path)
{
    return runVerify(nullptr, {path}, quietSettings());
}

// A writing command's job as a run of one file does it, quiet.
int write(JobCommand command, const std::string& input, const std::string& output,
          const Settings& settings)
{
    Job job;
    job.input = input;
    job.output = output;
    job.written = output.size() > 4 && output.compare(output.size() - 4, 4, ".png") == 0
                      ? ImageFormat::Png
                      : ImageFormat::Tga;
    Batch batch(1, 1, settings.talk, "wrote");
    return command(nullptr, job, settings, batch) ? 0 : 1;
}

// Info both ways; returns whether the file is described.
bool checkInfo(const std::string& path, bool stats)
{
    const Captured json = capture([&] { return info(path, true, stats); });
    noControlBytes(json, "info --json");
    const nlohmann::json all = nlohmann::json::parse(json.out, nullptr, false);
    if (all.is_discarded() || !all.is_array() || all.size() != 1)
        broken("info --json is not one JSON array of one object", json);
    const nlohmann::json& one = all[0];
    if (one.value("schema", 0) != kInfoSchema || one.value("file", "") != path)
        broken("info --json lacks schema or file", json);
    const bool ok = one.value("ok", false);
    if ((json.status == 0) != ok) broken("info --json's ok disagrees with its exit status", json);
    const Captured text = capture([&] { return info(path, false, stats); });
    noControlBytes(text, "info");
    if (text.status != json.status) broken("info and info --json disagree", text);
    if (ok && text.out.rfind(path + ": ", 0) != 0)
        broken("info's record does not start with the file name", text);
    return ok;
}

void expectOnly(const std::set<std::string>& names)
{
    DIR* dir = opendir(folder().c_str());
    std::set<std::string> found;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != ".out" && name != ".err") found.insert(name);
    }
    closedir(dir);
    if (found != names) {
        std::string listing;
        for (const std::string& name : found) listing += name + " ";
        broken("the folder holds " + listing, Captured{});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const std::string in = folder() + "/in.tga", png = folder() + "/out.png",
                      out = folder() + "/out.tga";
    {
        std::ofstream file(in, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
    }
    unlink(png.c_str());
    unlink(out.c_str());

    // The high bit of the choice reads the pixels in info (--stats) and
    // rescues rows in decode (--partial).
    const bool more = (choice & 0x80) != 0;
    const bool described = checkInfo(in, more);
    tgaimage_facts facts{};
    factsOf(in, facts);
    // Pictures of many pixels take seconds to decode and convert under the
    // sanitizers; the tool's own tests take them through in bounded memory.
    // Here they are described only, so that the run spends its time on
    // variety.
    if (uint64_t(facts.width) * facts.height > (uint64_t(1) << 20)) return 0;

    const Captured verified = capture([&] { return verify(in); });
    noControlBytes(verified, "verify");
    if (verified.status == 0 && !described)
        broken("verify loads a file that info does not describe", verified);

    Settings decodeSettings = quietSettings();
    decodeSettings.partial = more;
    const Captured decode = capture([&] { return write(decodeJob, in, png, decodeSettings); });
    noControlBytes(decode, "decode");
    // A picture without pixels loads, but a PNG cannot hold it.
    const bool empty = facts.width == 0 || facts.height == 0;
    if ((decode.status == 0) != (verified.status == 0) && !(empty && decode.status == 1))
        broken("decode and verify disagree", decode);
    // A rescue is a PNG written for a file that failed, and says so.
    const bool rescued = decode.status != 0 && access(png.c_str(), F_OK) == 0;
    if (rescued && (!more || decode.err.find(" in place of the missing") == std::string::npos))
        broken("a failed decode left a PNG it does not name as a rescue", decode);
    expectOnly(decode.status == 0 || rescued ? std::set<std::string>{"in.tga", "out.png"}
                                             : std::set<std::string>{"in.tga"});
    // What decode wrote holds the pixels the file holds, under the same rule.
    if (decode.status == 0) {
        const Captured same = capture([&] {
            return runCompare(nullptr, {in, png}, quietSettings());
        });
        if (same.status != 0) broken("compare finds the decode unlike its file", same);
    }
    unlink(png.c_str());

    static const int kDepths[] = {0, 8, 16, 24, 32, 0, 0, 0};
    static const char* const kAlpha[] = {"auto", "keep", "drop", "auto"};
    Settings settings = quietSettings();
    settings.depth = kDepths[choice & 7];
    settings.compression = (choice & 0x18) == 0x08   ? Compression::RunLength
                           : (choice & 0x18) == 0x10 ? Compression::Raw
                                                     : Compression::AsInput;
    settings.alpha = alphaMode(kAlpha[(choice >> 5) & 3]);
    const Captured convert = capture([&] { return write(convertJob, in, out, settings); });
    noControlBytes(convert, "convert");
    if (verified.status != 0 && convert.status == 0)
        broken("convert succeeds on a file that does not load", convert);
    expectOnly(convert.status == 0 ? std::set<std::string>{"in.tga", "out.tga"}
                                   : std::set<std::string>{"in.tga"});
    if (convert.status == 0) {
        const Captured again = capture([&] { return verify(out); });
        if (again.status != 0) broken("what convert wrote does not load", again);
        if (!checkInfo(out, more)) broken("info does not describe what convert wrote", again);
        if (!factsOf(out, facts) || !facts.has_extension || !facts.has_attributes_type ||
            facts.footer_problem[0] != 0)
            broken("what convert wrote lacks a whole TGA 2.0 footer with an attributes type",
                   again);
    }
    return 0;
}
