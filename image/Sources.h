// Where a picture's bytes come from and go to. The filter opens files by
// name; every input and output of the library is a kernel stream (Tessoral.h)
// over one of these, so that a file by name, a descriptor and bytes in memory
// reach the filter the same way, and the library reads the facts, the
// palette and the tail from the very bytes the filter reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Filter.h"
#include "WriteBehind.h"
#include "tgaimage.h"

// The bytes of an input, read at any offset: a descriptor (the library's own
// for a file opened by name) or memory. Not copyable; registered with the
// kernel for as long as it lives.
class ByteSource {
public:
    ByteSource() = default;
    ~ByteSource();
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Each fills error and returns its status on failure.
    tgaimage_status openPath(const FilterBinding& filter, const char* path, tgaimage_error* error);
    tgaimage_status openDescriptor(const FilterBinding& filter, int fd, tgaimage_error* error);
    tgaimage_status openMemory(const FilterBinding& filter, const void* bytes, size_t size,
                               tgaimage_error* error);

    uint64_t size() const { return size_; }
    // Reads exactly count bytes at offset; false past the end or on failure.
    bool readAt(uint64_t offset, void* buffer, size_t count) const;
    // The name under which the filter opens these bytes.
    const char* name() const { return name_; }
    // The folder of a file opened by name ("" otherwise), where spools go.
    const std::string& folder() const { return folder_; }

private:
    tgaimage_status attach(const FilterBinding& filter, tgaimage_error* error);

    const FilterBinding* filter_ = nullptr;
    int fd_ = -1;
    bool ownsFd_ = false;
    const uint8_t* memory_ = nullptr;
    uint64_t size_ = 0;
    std::string folder_;
    char name_[KERNEL_STREAM_NAME_BYTES] = {};
};

// Where an output goes, byte after byte: a descriptor (the library's own for
// a file opened by name) or the caller's function. The bytes the filter
// writes pass through take(), which holds the 18-byte header until it is
// whole and sets what the filter leaves out on the way: the attribute bits
// (none for 16-bit pixels) and an image ID after the header; the library
// appends the TGA 2.0 tail with append() afterwards.
class ByteSink {
public:
    ByteSink() = default;
    ~ByteSink();
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    tgaimage_status openPath(const FilterBinding& filter, const char* path, tgaimage_error* error);
    tgaimage_status openDescriptor(const FilterBinding& filter, int fd, tgaimage_error* error);
    tgaimage_status openFunction(const FilterBinding& filter, tgaimage_write_fn write, void* user,
                                 tgaimage_error* error);

    // -1 leaves the descriptor's attribute bits as the filter writes them.
    void setAttributeBits(int bits) { attributeBits_ = bits; }
    // An image ID of at most 255 bytes to place after the header.
    void setImageId(const uint8_t* bytes, size_t count)
    {
        imageId_.assign(bytes, bytes + (count < 255 ? count : 255));
    }
    const char* name() const { return name_; }
    const std::string& folder() const { return folder_; }
    uint64_t written() const { return written_; }
    // Writes bytes after those written so far; false on failure. Bytes for
    // a descriptor may wait in the sink's buffer until flush().
    bool append(const void* bytes, size_t count);
    // Writes what waits in the buffer; false on failure. The last step of
    // every output: bytes not flushed are never written.
    bool flush();
    // Why the last write failed, in words ("no space left on the device").
    std::string writeProblem() const;

    static uint32_t take(void* sink, const void* bytes, uint32_t count);

private:
    tgaimage_status attach(const FilterBinding& filter, tgaimage_error* error);

    const FilterBinding* filter_ = nullptr;
    int fd_ = -1;
    bool ownsFd_ = false;
    tgaimage_write_fn function_ = nullptr;
    void* user_ = nullptr;
    int attributeBits_ = -1;
    std::vector<uint8_t> imageId_;
    uint8_t header_[18] = {};
    size_t headerHeld_ = 0;
    uint64_t written_ = 0;  // bytes given, the buffered ones included
    // The filter writes a row at a time; a descriptor takes them a few
    // hundred kilobytes at a time, a system call for many rows.
    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffered_ = 0;
    uint64_t flushed_ = 0;  // bytes the descriptor has taken
    int lastError_ = 0;     // errno's value of the last failed write; 0 for a function's
    // A file by name goes to the disk as it grows (the caller's descriptors
    // and functions are theirs to flush).
    std::unique_ptr<WriteBehind> writeBehind_;
    std::string folder_;
    char name_[KERNEL_STREAM_NAME_BYTES] = {};
};

// The folder part of a path: "." for a bare name.
std::string folderOf(const std::string& path);
