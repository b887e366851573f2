// Small helpers of the info and metadata tests: the library's facts of a
// file, and running the built tgatool with its output captured. The files
// themselves are made with TgaFiles.h.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TgaFiles.h"
#include "tgaimage.h"

namespace toolfiles {

// What the library reads of a file: its facts, and the parts of them of a
// size the file decides. ok is false when the file cannot be opened.
struct FileFacts {
    bool ok = false;
    tgaimage_facts f{};
    Bytes stamp;            // the postage stamp's pixels as stored
    Bytes colorCorrection;  // the table's 2048 bytes
    std::string footerProblem() const { return f.footer_problem; }
    // The attributes type, -1 when the file has none.
    int attributesType() const { return f.has_attributes_type ? f.extension.attributes_type : -1; }
    std::string versionText() const
    {
        const tgaimage_extension& e = f.extension;
        if (e.software_version == 0) return "";
        std::string text = std::to_string(e.software_version / 100) + "." +
                           std::to_string(e.software_version % 100 / 10) +
                           std::to_string(e.software_version % 10);
        if (e.version_letter != ' ' && e.version_letter != 0) text += char(e.version_letter);
        return text;
    }
};

inline FileFacts readFacts(const std::string& path)
{
    FileFacts facts;
    tgaimage_file* file = nullptr;
    if (tgaimage_open_path(path.c_str(), nullptr, &file, nullptr) != TGAIMAGE_OK) return facts;
    facts.ok = true;
    facts.f = *tgaimage_get_facts(file);
    size_t bytes = 0;
    if (const uint8_t* stamp = tgaimage_get_postage_stamp(file, &bytes))
        facts.stamp.assign(stamp, stamp + bytes);
    if (const uint8_t* table = tgaimage_get_color_correction(file))
        facts.colorCorrection.assign(table, table + 2048);
    tgaimage_close(file);
    return facts;
}

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs the tool with args in folder dir; stdout and stderr are captured.
inline ToolRun runTool(const std::string& tool, const std::string& dir,
                       const std::vector<std::string>& args)
{
    ToolRun run;
    const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(tool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

// A fresh folder, removed by the caller's TearDown.
inline std::string freshFolder()
{
    char pattern[] = "/tmp/tgatool-info-XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

}  // namespace toolfiles
