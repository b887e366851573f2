#include "Batch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "Messages.h"
#include "Platform.h"
#include "TemporaryFiles.h"

namespace {

// Descriptors the tool holds whatever it runs (standard streams, the
// libraries', a log), and those a job holds at most while it runs.
constexpr uint64_t kToolDescriptors = 32;
constexpr uint64_t kJobDescriptors = 8;

// The terminal is one for every batch, and nested batches (a command that
// runs one per file) share its line.
std::mutex gTerminal;
size_t gBarWidth = 0;  // characters of the bar on screen now, 0 when none

void clearProgress()
{
    if (gBarWidth == 0) return;
    // No string: this also runs when memory has run out.
    std::fputc('\r', stderr);
    for (size_t i = 0; i < gBarWidth; ++i) std::fputc(' ', stderr);
    std::fputc('\r', stderr);
    std::fflush(stderr);
    gBarWidth = 0;
}

}  // namespace

void reportLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(gTerminal);
    clearProgress();
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The job the calling worker runs, for the messages it says.
thread_local size_t tJob = SIZE_MAX;
// The calling worker's job handed its rest over: counted when the rest ends.
thread_local bool tHandedOver = false;

Batch::Batch(size_t total, unsigned jobs, Talk talk, std::string verb)
    : total_(total),
      jobs_(jobs),
      talk_(talk),
      verb_(std::move(verb)),
      waiting_(total),
      finished_(total, false)
{
    if (jobs_ == 0) jobs_ = std::max(1u, std::thread::hardware_concurrency());
    if (jobs_ > total_) jobs_ = unsigned(std::max<size_t>(total_, 1));
    terminal_ = platform::isTerminal(stderr);
    bar_ = !talk_.quiet && terminal_;
    // A rest mostly waits for its flushes, and the disk does many at once
    // (a journal commit takes every flush waiting for it): more of them in
    // flight than workers keep the workers working. Measured on 200 files
    // at -j 7, four a worker took a sixth off the batch's time. Each holds a
    // descriptor and a thread, hence the ceiling, and the descriptors left
    // once every worker holds as many as a job may (its input, its output
    // twice, a spool, the PNG codec's) and the tool its own.
    size_t most = std::min<size_t>(4 * size_t(jobs_), 128);
    const uint64_t descriptors = platform::descriptorsAtMost();
    const uint64_t busy = kToolDescriptors + kJobDescriptors * uint64_t(jobs_);
    if (descriptors != 0)
        most = size_t(std::min<uint64_t>(most, descriptors > busy ? descriptors - busy : 0));
    restsAtMost_ = std::max<size_t>(jobs_, most);
}

void Batch::tell(size_t i, const char* why, const char* detail) noexcept
{
    try {
        std::string text = why;
        if (detail) text += std::string(" (") + detail + ")";
        error(fileMessage(nameOf_ ? nameOf_(i) : "file " + std::to_string(i + 1), text));
    } catch (...) {
        // Too short of memory even for the words: the count still says it.
        std::lock_guard<std::mutex> lock(gTerminal);
        clearProgress();
        std::fputs("tgatool: a file failed for want of memory\n", stderr);
    }
}

bool Batch::guarded(size_t i, const std::function<bool()>& work)
{
    // An exception that left a worker would end the whole run at once; one
    // file short of memory or threads is that file's failure, in words. The
    // words are built by tell(), which lets nothing out, since building them
    // may want memory too.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        tell(i, "out of memory; fewer workers (-j) leave each more", nullptr);
    } catch (const std::system_error& e) {
        tell(i, "the system refused a thread or a resource", e.what());
    }
    return false;
}

void Batch::count(size_t job, bool ok)
{
    std::lock_guard<std::mutex> lock(gTerminal);
    ++done_;
    if (!ok) ++failed_;
    finish(job);
    drawProgress(done_ == total_);
}

size_t Batch::run(const std::function<bool(size_t)>& job,
                  const std::function<std::string(size_t)>& nameOf)
{
    start_ = lastDraw_ = std::chrono::steady_clock::now();
    nameOf_ = nameOf;
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < total_; i = next++) {
            tJob = i;
            tHandedOver = false;
            const bool ok = guarded(i, [&] { return job(i); });
            tJob = SIZE_MAX;
            if (!tHandedOver) count(i, ok);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs_; ++t) {
        // A system short of threads or memory (a process or memory limit)
        // gets fewer workers, not an abort: this thread does the work alone
        // if need be. A thread's own state and the list's growth take memory.
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    worker();
    for (auto& thread : threads) thread.join();
    awaitRests();
    std::lock_guard<std::mutex> lock(gTerminal);
    if (bar_) clearProgress();
    return failed_;
}

bool Batch::finishLater(std::function<bool()> rest)
{
    const size_t job = tJob;
    if (total_ == 1 || job >= total_) return rest();
    std::unique_lock<std::mutex> lock(restsLock_);
    restsChanged_.wait(lock, [&] { return restsOpen_ < restsAtMost_; });
    // One thread a rest at most, made as they are first needed: a rest
    // mostly waits for the disk, so they run side by side.
    if (restThreads_.size() < restsAtMost_ && restThreads_.size() <= restsOpen_) {
        try {
            restThreads_.emplace_back([this] { finishRests(); });
        } catch (const std::system_error&) {
            // None to be had: the worker finishes its own job.
            if (restThreads_.empty()) {
                lock.unlock();
                return rest();
            }
        }
    }
    rests_.push_back(Rest{job, std::move(rest)});
    ++restsOpen_;
    tHandedOver = true;
    lock.unlock();
    restsChanged_.notify_all();
    return true;
}

void Batch::finishRests()
{
    std::unique_lock<std::mutex> lock(restsLock_);
    for (;;) {
        restsChanged_.wait(lock, [&] { return restsClosed_ || !rests_.empty(); });
        if (rests_.empty()) return;
        Rest rest = std::move(rests_.front());
        rests_.pop_front();
        lock.unlock();
        tJob = rest.job;
        const bool ok = guarded(rest.job, rest.run);
        tJob = SIZE_MAX;
        count(rest.job, ok);
        rest.run = nullptr;  // what it held goes before the next
        lock.lock();
        --restsOpen_;
        restsChanged_.notify_all();
    }
}

void Batch::awaitRests()
{
    {
        std::lock_guard<std::mutex> lock(restsLock_);
        restsClosed_ = true;
    }
    restsChanged_.notify_all();
    for (auto& thread : restThreads_) thread.join();
    restThreads_.clear();
}

void Batch::say(const std::string& line)
{
    clearProgress();
    std::fprintf(stderr, "%s\n", line.c_str());
    // One file speaks when its rows are done: no bar after its words.
    if (total_ > 1) drawProgress(true);
}

void Batch::finish(size_t job)
{
    finished_[job] = true;
    while (nextToSay_ < total_ && finished_[nextToSay_]) {
        for (const std::string& line : waiting_[nextToSay_]) say(line);
        std::vector<std::string>().swap(waiting_[nextToSay_]);
        ++nextToSay_;
    }
}

void Batch::error(const std::string& line)
{
    // A file whose output the ending signal's handler removed fails for no
    // reason of its own: the signal is the whole story.
    if (endingBySignal()) return;
    std::lock_guard<std::mutex> lock(gTerminal);
    // The first file not yet finished speaks at once; the others wait their turn.
    if (tJob == SIZE_MAX || tJob >= total_ || tJob == nextToSay_)
        say(line);
    else
        waiting_[tJob].push_back(line);
}

void Batch::done(const std::string& line)
{
    const bool alone = total_ == 1 && terminal_ && !talk_.quiet;
    if (!talk_.verbose && !alone) return;
    // One file's line says what its summary would.
    if (total_ == 1) doneSaid_ = true;
    error(line);
}

void Batch::skipped()
{
    ++skipped_;
}

void Batch::rows(uint64_t done, uint64_t total)
{
    if (!bar_ || total_ != 1) return;
    std::lock_guard<std::mutex> lock(gTerminal);
    rowsDone_ = done;
    rowsTotal_ = total;
    drawProgress(false);
}

void Batch::summary() const
{
    if (doneSaid_ || (!talk_.verbose && (talk_.quiet || !terminal_))) return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const size_t skipped = skipped_.load();
    std::fprintf(stderr, "%s %zu of %zu file%s", verb_.c_str(), done_ - failed_ - skipped, total_,
                 total_ == 1 ? "" : "s");
    if (failed_ > 0) std::fprintf(stderr, ", %zu failed", failed_);
    if (skipped > 0) std::fprintf(stderr, ", %zu skipped (output exists)", skipped);
    std::fprintf(stderr, ", in %.2f s\n", seconds);
}

namespace {

// The width of the terminal on stderr; 80 when it does not say.
int terminalColumns()
{
    const int columns = platform::terminalColumns(stderr);
    return columns > 0 ? columns : 80;
}

}  // namespace

std::string Batch::progressLine(uint64_t done, uint64_t total, double seconds, int columns,
                                const char* unit)
{
    const size_t room = columns > 1 ? size_t(columns - 1) : 0;
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    const double eta = rate > 0 ? double(total - done) / rate : 0;
    const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    char text[160];
    // The longest text that leaves room for a bar of at least 10 marks, then
    // shorter ones without the bar.
    std::snprintf(text, sizeof text, " %llu/%llu %s, %.1f %s/s, ETA %.0f s", count(done),
                  count(total), unit, rate, unit, eta);
    std::string line = text;
    if (line.size() + 12 <= room) {
        size_t width = std::min<size_t>(room - line.size() - 2, 40);
        size_t filled = total > 0 ? size_t(double(width) * double(done) / double(total)) : width;
        return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]" + line;
    }
    std::snprintf(text, sizeof text, "%llu/%llu %s, ETA %.0f s", count(done), count(total), unit,
                  eta);
    line = text;
    if (line.size() > room) {
        std::snprintf(text, sizeof text, "%llu/%llu", count(done), count(total));
        line = text;
    }
    if (line.size() > room) line.resize(room);
    return line;
}

void Batch::drawProgress(bool force)
{
    if (!bar_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    // A run of one file shows its rows, once it has taken more than a moment.
    const bool rows = total_ == 1 && rowsTotal_ > 0 && done_ == 0;
    if ((total_ == 1 && !rows) || (rows && now - start_ < std::chrono::milliseconds(300))) return;
    lastDraw_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // Asked at every draw, so that a resized window gets a line that fits.
    std::string line = rows
                           ? progressLine(rowsDone_, rowsTotal_, seconds, terminalColumns(), "rows")
                           : progressLine(done_, total_, seconds, terminalColumns());
    // Blanks over what is left of a longer line before: no escape sequence
    // that a plain terminal would print.
    size_t shown = line.size();
    if (shown < gBarWidth) line.append(gBarWidth - shown, ' ');
    std::fprintf(stderr, "\r%s", line.c_str());
    if (line.size() > shown) std::fprintf(stderr, "\r%s", line.substr(0, shown).c_str());
    std::fflush(stderr);
    gBarWidth = shown;
}
