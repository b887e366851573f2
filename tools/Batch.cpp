/*
 * Spreads numbered jobs over threads that draw their indexes from one shared counter, and keeps
 * the counts and the progress bar consistent under a single mutex. The bar lives on the current
 * stderr line, so whatever prints there while jobs run has to take the mutex and clear the bar
 * first. The counters are not reset, so one object serves one run, and the summary is meant to
 * follow it. Apart from that, outputs are written under a temporary name and renamed into place.
 */
#include "Batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

Batch::Batch(size_t total, unsigned jobs, bool quiet, std::string verb)
    : total_(total), jobs_(jobs), quiet_(quiet), verb_(std::move(verb)) {
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    if (jobs_ == 0) jobs_ = std::max(1u, std::thread::hardware_concurrency());
    // No more workers than jobs: 8 workers for 3 files become 3. An empty batch still keeps 1, the
    // calling thread.
    if (jobs_ > total_) jobs_ = unsigned(std::max<size_t>(total_, 1));
    bar_ = !quiet_ && total_ > 1 && isatty(STDERR_FILENO);
}

size_t Batch::run(const std::function<bool(size_t)>& job) {
    start_ = lastDraw_ = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // Each fetch hands out an index once, whichever worker asks. A worker stops at its first
        // index past the end, so the counter finishes above total_.
        for (size_t i = next++; i < total_; i = next++) {
            // Runs before the lock is taken: jobs proceed in parallel, and a job may call error(),
            // which locks the same non-recursive mutex.
            bool ok = job(i);
            std::lock_guard<std::mutex> lock(mutex_);
            ++done_;
            if (!ok) ++failed_;
            drawProgress(done_ == total_);
        }
    };
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread is a worker too; with one job no thread is started.
    for (unsigned t = 1; t < jobs_; ++t) threads.emplace_back(worker);
    worker();
    for (auto& thread : threads) thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    clearProgress();
    return failed_;
}

void Batch::error(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearProgress();
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Batch::summary() const {
    if (quiet_) return;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "%s %zu of %zu file%s", verb_.c_str(), done_ - failed_, total_,
                 total_ == 1 ? "" : "s");
    if (failed_ > 0) std::fprintf(stderr, ", %zu failed", failed_);
    std::fprintf(stderr, ", in %.2f s\n", seconds);
}

void Batch::drawProgress(bool force) {
    if (!bar_) return;
    auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms, except for the last job, whose draw is forced.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? double(done_) / seconds : 0;
    // With 10 of 40 files done in 2 s, the rate is 5 files/s, the ETA 30 / 5 = 6 s, and 7 of the
    // 30 cells are filled.
    double eta = rate > 0 ? double(total_ - done_) / rate : 0;
    const int width = 30;
    int filled = int(double(width) * double(done_) / double(total_));
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    std::fprintf(stderr, "\r[%s] %zu/%zu files, %.1f files/s, ETA %.0f s \033[K", bar, done_,
                 total_, rate, eta);
    std::fflush(stderr);
    barShown_ = true;
}

void Batch::clearProgress() {
    if (!barShown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    barShown_ = false;
}

bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {}, b {};
    // A path that cannot be examined, such as an output not yet created, counts as a different
    // file.
    if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

mode_t newFileMode() {
    // umask can only be read by setting it; done once, before any worker runs.
    static const mode_t mode = [] {
        mode_t mask = umask(022);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

bool writeAtomically(const std::string& finalPath,
                     const std::function<bool(const std::string&, std::string&)>& write,
                     std::string& problem) {
    size_t slash = finalPath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : finalPath.substr(0, slash);
    std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    // The temporary file sits beside the target because rename cannot cross file systems:
    // "out/a.png" gives "out/.a.png.XXXXXX".
    std::string pattern = folder + "/." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp replaces the X's in place, so it needs a writable, zero-terminated buffer.
    int fd = mkstemp(name.data());
    if (fd < 0) {
        problem = std::string("cannot create a file in ") + folder + " (" + std::strerror(errno) + ")";
        return false;
    }
    // An existing output keeps its permissions; a new one gets the usual ones.
    struct stat existing {};
    // mkstemp creates the file readable and writable by its owner alone, and rename would carry
    // that mode over to the output.
    fchmod(fd, stat(finalPath.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode());
    close(fd);
    std::string temporary(name.data());
    if (!write(temporary, problem)) {
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), finalPath.c_str()) != 0) {
        // The error text is built before unlink, which may change errno.
        problem = std::string("cannot be replaced (") + std::strerror(errno) + ")";
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
