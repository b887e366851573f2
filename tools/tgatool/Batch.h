// Running one job per file on a few worker threads: messages about each file
// in the order the files were given, whatever the workers' order; a progress
// line on a terminal (files, or the rows of one large file) that messages
// never tear; and, as tools people know do, nothing on success unless on a
// terminal or asked (-v).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What a run says besides its problems.
struct Talk {
    bool quiet = false;    // -q: no progress, no summary, even on a terminal
    bool verbose = false;  // -v: the summary and a line for each file done, anywhere
};

class Batch {
public:
    // verb names the work in the summary ("decoded"); jobs 0 means one per core.
    Batch(size_t total, unsigned jobs, Talk talk, std::string verb);

    // Runs job(i) for every i below total; a job returns true when its file
    // is done. Returns the number of files that failed. A job that runs out
    // of memory or threads (std::bad_alloc, std::system_error) fails its own
    // file, named by nameOf(i), and the others go on.
    size_t run(const std::function<bool(size_t)>& job,
               const std::function<std::string(size_t)>& nameOf = {});

    // A line about the file of the calling worker's job, on stderr: at once
    // for the first file not yet finished, otherwise once every file before
    // it has said its own.
    void error(const std::string& line);
    // The line of a file done ("decoded a.tga to a.png"): said like error()
    // with -v, and for a run of one file on a terminal in the summary's place.
    void done(const std::string& line);

    // Hands the rest of the calling worker's job to another thread and
    // returns at once, so that the worker goes on with the next file while
    // this one waits for the disk (putting an output in place flushes it,
    // renames it and flushes its folder). rest's result is the job's, and its
    // words are the job's, in their place; the run ends once every rest has.
    // At most four rests a worker wait or run (128 in all, or one a worker
    // beyond that): a worker that would hand over one more first waits for
    // one to end. In a run of one file rest runs at once, here. The job
    // returns what this returns.
    bool finishLater(std::function<bool()> rest);

    // Counts a file whose output was left alone because it exists (a job
    // that calls this returns true). Any thread.
    void skipped();

    // The calling worker's file: rows done of rows in all, for the progress
    // line of a run of one large file.
    void rows(uint64_t done, uint64_t total);

    // "decoded 4 of 5 files, 1 failed, 1 skipped (output exists), in 0.12 s"
    // on stderr, on a terminal or with -v (a run of one file on a terminal
    // has said its done() line instead).
    void summary() const;

    // The progress line for a terminal of `columns` columns: never wider than
    // columns - 1, so that a carriage return redraws it in place. unit names
    // what is counted ("files", "rows").
    static std::string progressLine(uint64_t done, uint64_t total, double seconds, int columns,
                                    const char* unit = "files");

private:
    void say(const std::string& line);  // caller holds the terminal's lock
    void finish(size_t job);            // caller holds the terminal's lock
    void drawProgress(bool force);      // caller holds the terminal's lock
    void count(size_t job, bool ok);    // a job is over
    // work() for job i, whose exceptions fail its file in words.
    bool guarded(size_t i, const std::function<bool()>& work);
    // Says that job i failed for why (and detail, when not null); throws nothing.
    void tell(size_t i, const char* why, const char* detail) noexcept;
    void finishRests();  // a thread that runs rests
    void awaitRests();

    // The rests handed over and not yet run, and their threads.
    struct Rest {
        size_t job;
        std::function<bool()> run;
    };
    std::mutex restsLock_;
    std::condition_variable restsChanged_;
    std::deque<Rest> rests_;
    size_t restsOpen_ = 0;    // waiting or running
    size_t restsAtMost_ = 1;  // waiting or running at once
    bool restsClosed_ = false;
    std::vector<std::thread> restThreads_;
    std::function<std::string(size_t)> nameOf_;

    size_t total_;
    unsigned jobs_;
    Talk talk_;
    bool terminal_;
    bool bar_;
    std::string verb_;
    size_t done_ = 0;
    size_t failed_ = 0;
    std::atomic<size_t> skipped_{0};
    bool doneSaid_ = false;  // a run of one file said its done() line
    // Messages kept until the files before theirs have said their own.
    std::vector<std::vector<std::string>> waiting_;
    std::vector<bool> finished_;
    size_t nextToSay_ = 0;
    uint64_t rowsDone_ = 0, rowsTotal_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

// Prints a line on stderr from any thread, clearing the progress bar that
// any batch shows first, so that the line does not land in the bar.
void reportLine(const std::string& line);
