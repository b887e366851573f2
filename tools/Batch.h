// Running one job per file on a few worker threads, with a progress bar on a
// terminal and messages that do not tear it; and writing outputs atomically.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

class Batch {
public:
    // verb names the work in the summary ("decoded"); jobs 0 means one per core.
    Batch(size_t total, unsigned jobs, bool quiet, std::string verb);

    // Runs job(i) for every i below total; a job returns true when its file
    // is done. Returns the number of files that failed.
    size_t run(const std::function<bool(size_t)>& job);

    // Prints a line on stderr from any worker, clearing the progress bar first.
    void error(const std::string& line);

    // "decoded 4 of 5 files, 1 failed, in 0.12 s" on stderr, unless quiet.
    void summary() const;

private:
    void drawProgress(bool force);  // caller holds mutex_
    void clearProgress();           // caller holds mutex_

    size_t total_;
    unsigned jobs_;
    bool quiet_;
    bool bar_;
    std::string verb_;
    std::mutex mutex_;
    size_t done_ = 0;
    size_t failed_ = 0;
    bool barShown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// True when both paths name the same existing file.
bool sameFile(const std::string& first, const std::string& second);

// Writes through write(temporaryPath, problem) to a temporary name in the
// folder of finalPath and renames it onto finalPath on success; on failure
// the temporary file is removed and finalPath is left as it was.
bool writeAtomically(const std::string& finalPath,
                     const std::function<bool(const std::string&, std::string&)>& write,
                     std::string& problem);
