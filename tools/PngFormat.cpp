/*
 * Moves bytes between file descriptors and memory, and keeps a temporary file that removes itself
 * for data to be read back by offset. readSome and writeAll wrap the system calls, cutting large
 * requests and repeating those a signal interrupts. A Spool has to be opened before use; write and
 * read then take absolute offsets. On Windows both seek first and so share one file position,
 * while elsewhere pwrite and pread leave the position alone.
 */
#include "PngFormat.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace png {

namespace {
// Windows reads and writes count in int; larger requests go in slices.
constexpr size_t kSlice = size_t(1) << 30;
}  // namespace

// May return fewer bytes than asked; 0 means the end of the input and a negative value an error,
// so a caller that needs a full buffer has to loop.
long readSome(int fd, uint8_t* data, size_t length) {
    if (length > kSlice) length = kSlice;
    for (;;) {
#ifdef _WIN32
        long n = ::_read(fd, data, unsigned(length));
#else
        long n = long(::read(fd, data, length));
#endif
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int writeAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const size_t slice = length < kSlice ? length : kSlice;
#ifdef _WIN32
        long n = ::_write(fd, data, unsigned(slice));
#else
        long n = long(::write(fd, data, slice));
#endif
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno and could repeat forever, so it ends the loop
        // as EIO.
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        length -= size_t(n);
    }
    return 0;
}

Spool::~Spool() {
#ifdef _WIN32
    if (fd_ >= 0) ::_close(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
}

bool Spool::open(std::string& problem) {
#ifdef _WIN32
    // The file deletes itself when its last handle closes.
    wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"png", 0, name) == 0) {
        problem = "cannot name a temporary file";
        return false;
    }
    // GetTempFileNameW has already created the file to claim its name, hence CREATE_ALWAYS here
    // and the explicit delete when opening fails.
    HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        problem = "cannot create a temporary file";
        return false;
    }
    // Once the descriptor exists it owns the handle and _close releases both; only a failed
    // conversion leaves the handle to close by hand.
    fd_ = _open_osfhandle(intptr_t(handle), _O_BINARY);
    if (fd_ < 0) {
        CloseHandle(handle);
        problem = "cannot create a temporary file";
        return false;
    }
    return true;
#else
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/tgatool-png-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        problem = std::string("cannot create a temporary file in ") + (folder && *folder ? folder : "/tmp") +
                  " (" + std::strerror(errno) + ")";
        return false;
    }
    ::unlink(name.data());
    // The name is gone by now; the open descriptor alone keeps the data until it is closed.
    return true;
#endif
}

bool Spool::write(uint64_t offset, const uint8_t* data, size_t length) {
#ifdef _WIN32
    if (_lseeki64(fd_, int64_t(offset), SEEK_SET) < 0) return false;
    return writeAll(fd_, data, length) == 0;
#else
    while (length > 0) {
        ssize_t n = ::pwrite(fd_, data, length < kSlice ? length : kSlice, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
#endif
}

bool Spool::read(uint64_t offset, uint8_t* data, size_t length) {
#ifdef _WIN32
    if (_lseeki64(fd_, int64_t(offset), SEEK_SET) < 0) return false;
    while (length > 0) {
        long n = readSome(fd_, data, length);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
#else
    while (length > 0) {
        ssize_t n = ::pread(fd_, data, length < kSlice ? length : kSlice, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the range reaches past the written data, which fails the whole read.
        if (n <= 0) return false;
        data += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
#endif
}

}  // namespace png
