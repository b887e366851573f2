// Write-back behind a writer: the bytes of a file being written are handed
// to the disk while later ones are still being made, so that the flush that
// puts the finished file on the disk (before it is renamed into place) finds
// little left to write. A helper thread asks the system for each stretch of
// a few megabytes as it is complete, so that the writer never waits for it;
// where the system has no such request (Windows) it does nothing.
//
// It changes no byte and no guarantee: until the file is flushed, a crash
// may lose any part of it, as it may without; the helper only starts early
// what the flush would do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class WriteBehind {
public:
    // fd stays the caller's, and open until this is destroyed.
    explicit WriteBehind(int fd) : fd_(fd) {}
    // Waits for the helper to ask for every stretch handed to it; a request
    // starts the disk and does not wait for it.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // The file now holds bytes [0, total) as written. Cheap: the helper
    // starts with the first full stretch and is woken once per stretch.
    void written(uint64_t total);

private:
    void run();

    const int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread helper_;
    uint64_t written_ = 0;  // bytes the writer has written
    uint64_t asked_ = 0;    // bytes handed to the helper
    uint64_t started_ = 0;  // bytes whose write-back the helper has asked for
    bool stopping_ = false;
    bool alone_ = false;  // no helper could be started: the writer asks itself
};
