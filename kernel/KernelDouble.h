// A stand-in for the kernel layer that unit tests, fuzzers and fault sweeps
// link in place of libtessoral. It serves files from memory (a name it does
// not hold is read from disk on open), accounts for every block and every open
// file, logs the calls that matter for release order, and fails the k-th
// allocation, read, write or open on demand.
//
// All state is process-wide and guarded by one mutex; call reset() at the
// start of every test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kd {

struct Call {
    std::string op;      // "alloc", "free", "open", "close", "read", "write", "seek", "palette",
                         // or a host callback's name noted by a test's host
    int64_t handle = 0;  // file calls: the handle; alloc/free: the tag line; callbacks: their value
    uint64_t a = 0;    // alloc: bytes; read/write: asked; seek: offset; open: flags; palette: count
    uint64_t b = 0;    // read/write: moved; seek: origin; open: mode
    std::string name;  // open: file name
};

struct Counts {
    int allocs = 0, frees = 0, opens = 0, closes = 0, reads = 0, writes = 0, seeks = 0;
    int palettes = 0, copies = 0, fills = 0, compares = 0;
};

// Forget files, handles, blocks, faults, the log and the counts.
void reset();

// Files held in memory.
void addFile(const std::string& name, std::vector<uint8_t> bytes);
bool hasFile(const std::string& name);
std::vector<uint8_t> fileBytes(const std::string& name);
void removeFile(const std::string& name);

// A handle that the host opened and owns (as for an info request). The double
// records an error if the filter closes it.
int64_t openHostFile(const std::string& name);
int64_t hostFilePosition(int64_t handle);
void closeHostFile(int64_t handle);

// Faults. Calls are counted from 1 since reset(); call number k..k+repeat-1 fails.
void failAlloc(int k, int repeat = 1);
// Every allocation of more than maxBytes fails.
void limitAllocBytes(uint64_t maxBytes);
// Read number k delivers at most `deliver` bytes (0: nothing).
void failRead(int k, uint32_t deliver = 0);
// Write number k accepts at most `accept` bytes.
void failWrite(int k, uint32_t accept = 0);
void failOpen(int k);

// Notes a host callback in the log, between the services around it, so that a
// test can check one trail of kernel calls and callbacks.
void note(const char* callback, int64_t value);

Counts counts();
std::vector<Call> log();
std::vector<std::string> log(const std::string& op);  // compact text of one kind of call

// Accounting.
int liveBlocks();
uint64_t liveBytes();
uint64_t peakBytes();
int openFilterFiles();
// Leaks, double frees, frees of null or unknown blocks, bad tags, closes of
// the host's file, calls on unknown handles. Empty when all is well.
std::vector<std::string> errors();
// errors() plus one line for every block still live and every filter file still open.
std::vector<std::string> problemsAtEnd();

}  // namespace kd
