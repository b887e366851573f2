/*
 * Passes descriptor reads and writes on to the platform layer, and keeps a scratch file addressed
 * by offset. open must succeed before write or read, since both use fd_ unchecked; the destructor
 * closes it.
 */
#include "PngFormat.h"

#include <cerrno>
#include <cstring>

#include "Platform.h"

namespace png {

long readSome(int fd, uint8_t* data, size_t length)
{
    return platform::readSome(fd, data, length);
}

int writeAll(int fd, const uint8_t* data, size_t length)
{
    return platform::writeAll(fd, data, length);
}

Spool::~Spool()
{
    if (fd_ >= 0) platform::closeDescriptor(fd_);
}

bool Spool::open(std::string& problem)
{
    const std::string folder = platform::temporaryFolder();
    int error = 0;
    // On failure fd_ stays negative, so the destructor closes nothing, and error supplies the
    // reason for the message.
    fd_ = platform::createScratch(folder + "/tgatool-png-XXXXXX", error);
    if (fd_ < 0) {
        problem = "cannot create a temporary file in " + folder + " (" + std::strerror(error) + ")";
        return false;
    }
    return true;
}

bool Spool::write(uint64_t offset, const uint8_t* data, size_t length)
{
    return platform::writeAt(fd_, offset, data, length);
}

bool Spool::read(uint64_t offset, uint8_t* data, size_t length)
{
    return platform::readAt(fd_, offset, data, length);
}

}  // namespace png
