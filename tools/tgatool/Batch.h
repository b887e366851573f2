// Running one job per file on a few worker threads, with a progress bar on a
// terminal and messages that do not tear it.
#pragma once

#include <atomic>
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
    // is done. Returns the number of files that failed. A job that runs out
    // of memory or threads (std::bad_alloc, std::system_error) fails its own
    // file, named by nameOf(i), and the others go on.
    size_t run(const std::function<bool(size_t)>& job,
               const std::function<std::string(size_t)>& nameOf = {});

    // Prints a line on stderr from any worker, clearing the progress bar first.
    void error(const std::string& line);

    // Counts a file whose output was left alone because it exists (a job
    // that calls this returns true). Any thread.
    void skipped();

    // "decoded 4 of 5 files, 1 failed, 1 skipped (output exists), in 0.12 s"
    // on stderr, unless quiet.
    void summary() const;

    // The progress line for a terminal of `columns` columns: never wider than
    // columns - 1, so that a carriage return redraws it in place.
    static std::string progressLine(size_t done, size_t total, double seconds, int columns);

private:
    void drawProgress(bool force);  // caller holds the terminal's lock

    size_t total_;
    unsigned jobs_;
    bool quiet_;
    bool bar_;
    std::string verb_;
    size_t done_ = 0;
    size_t failed_ = 0;
    std::atomic<size_t> skipped_{0};
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// Prints a line on stderr from any thread, clearing the progress bar that
// any batch shows first, so that the line does not land in the bar.
void reportLine(const std::string& line);
