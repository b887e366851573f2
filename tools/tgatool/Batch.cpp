#include "Batch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "Messages.h"
#include "Platform.h"

namespace {

// The terminal is one for every batch, and nested batches (a command that
// runs one per file) share its line.
std::mutex gTerminal;
size_t gBarWidth = 0;  // characters of the bar on screen now, 0 when none

void clearProgress()
{
    if (gBarWidth == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(gBarWidth, ' ').c_str());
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

Batch::Batch(size_t total, unsigned jobs, bool quiet, std::string verb)
    : total_(total), jobs_(jobs), quiet_(quiet), verb_(std::move(verb))
{
    if (jobs_ == 0) jobs_ = std::max(1u, std::thread::hardware_concurrency());
    if (jobs_ > total_) jobs_ = unsigned(std::max<size_t>(total_, 1));
    bar_ = !quiet_ && total_ > 1 && platform::isTerminal(stderr);
}

size_t Batch::run(const std::function<bool(size_t)>& job,
                  const std::function<std::string(size_t)>& nameOf)
{
    start_ = lastDraw_ = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    // An exception that left a worker would end the whole run at once; one
    // file short of memory or threads is that file's failure, in words.
    auto guarded = [&](size_t i) {
        std::string why;
        try {
            return job(i);
        } catch (const std::bad_alloc&) {
            why = "out of memory; fewer workers (-j) leave each more";
        } catch (const std::system_error& e) {
            why = std::string("the system refused a thread or a resource (") + e.what() + ")";
        }
        try {
            reportLine(fileMessage(nameOf ? nameOf(i) : "file " + std::to_string(i + 1), why));
        } catch (const std::bad_alloc&) {
            // Too short of memory even for the words: the count still says it.
            std::lock_guard<std::mutex> lock(gTerminal);
            clearProgress();
            std::fputs("tgatool: a file failed for want of memory\n", stderr);
        }
        return false;
    };
    auto worker = [&] {
        for (size_t i = next++; i < total_; i = next++) {
            bool ok = guarded(i);
            std::lock_guard<std::mutex> lock(gTerminal);
            ++done_;
            if (!ok) ++failed_;
            drawProgress(done_ == total_);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs_; ++t) {
        // A system short of threads (a process or memory limit) gets fewer
        // workers, not an abort: this thread does the work alone if need be.
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;
        }
    }
    worker();
    for (auto& thread : threads) thread.join();
    std::lock_guard<std::mutex> lock(gTerminal);
    if (bar_) clearProgress();
    return failed_;
}

void Batch::error(const std::string& line)
{
    reportLine(line);
}

void Batch::skipped()
{
    ++skipped_;
}

void Batch::summary() const
{
    if (quiet_) return;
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

std::string Batch::progressLine(size_t done, size_t total, double seconds, int columns)
{
    const size_t room = columns > 1 ? size_t(columns - 1) : 0;
    double rate = seconds > 0 ? double(done) / seconds : 0;
    double eta = rate > 0 ? double(total - done) / rate : 0;
    char text[128];
    // The longest text that leaves room for a bar of at least 10 marks, then
    // shorter ones without the bar.
    std::snprintf(text, sizeof text, " %zu/%zu files, %.1f files/s, ETA %.0f s", done, total, rate,
                  eta);
    std::string line = text;
    if (line.size() + 12 <= room) {
        size_t width = std::min<size_t>(room - line.size() - 2, 40);
        size_t filled = total > 0 ? size_t(double(width) * double(done) / double(total)) : width;
        return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]" + line;
    }
    std::snprintf(text, sizeof text, "%zu/%zu files, ETA %.0f s", done, total, eta);
    line = text;
    if (line.size() > room) {
        std::snprintf(text, sizeof text, "%zu/%zu", done, total);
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
    lastDraw_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    // Asked at every draw, so that a resized window gets a line that fits.
    std::string line = progressLine(done_, total_, seconds, terminalColumns());
    // Blanks over what is left of a longer line before: no escape sequence
    // that a plain terminal would print.
    size_t shown = line.size();
    if (shown < gBarWidth) line.append(gBarWidth - shown, ' ');
    std::fprintf(stderr, "\r%s", line.c_str());
    if (line.size() > shown) std::fprintf(stderr, "\r%s", line.substr(0, shown).c_str());
    std::fflush(stderr);
    gBarWidth = shown;
}
