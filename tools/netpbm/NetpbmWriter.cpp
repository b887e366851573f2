/*
 * Streams 8-bit rows to a descriptor as PAM or PPM, without opening or closing that descriptor.
 * begin sends the header, writeRow gathers rows in buffer_, and finish checks the row count and
 * sends the rest; all three write through flush. Use one object per picture, as begin leaves rows_
 * and alphaDropped_ alone.
 */
#include "NetpbmWriter.h"

#include <cstring>

#include "Platform.h"

namespace {

// Bytes held before a write: whole rows, about this many.
constexpr size_t kBufferBytes = size_t(1) << 20;

const char* tupleType(int channels)
{
    switch (channels) {
    case 1: return "GRAYSCALE";
    case 2: return "GRAYSCALE_ALPHA";
    case 3: return "RGB";
    default: return "RGB_ALPHA";
    }
}

}  // namespace

bool NetpbmWriter::begin(int fd, Kind kind, uint32_t width, uint32_t height, int channels,
                         std::string& problem)
{
    fd_ = fd;
    kind_ = kind;
    width_ = width;
    height_ = height;
    channels_ = channels;
    std::string header;
    if (kind == Kind::Pam) {
        header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                 "\nDEPTH " + std::to_string(channels) + "\nMAXVAL 255\nTUPLTYPE " +
                 tupleType(channels) + "\nENDHDR\n";
    } else {
        header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    }
    // writeRow flushes once kBufferBytes is reached, so less than that waits when a row of at most
    // 4 bytes a pixel is added, and the buffer need not grow.
    buffer_.reserve(kBufferBytes + size_t(width) * 4);
    buffer_.assign(header.begin(), header.end());
    return flush(problem);
}

bool NetpbmWriter::writeRow(const uint8_t* row, std::string& problem)
{
    if (rows_ == height_) {
        problem = "more rows than the picture has";
        return false;
    }
    if (kind_ == Kind::Pam) {
        buffer_.insert(buffer_.end(), row, row + size_t(width_) * size_t(channels_));
    } else {
        const bool gray = channels_ <= 2;
        const bool alpha = channels_ == 2 || channels_ == 4;
        // ANDing the alphas keeps 255 only while every one is 255: a single 254 leaves 254 and
        // sets alphaDropped_, which later rows cannot clear.
        uint8_t opaque = 255;
        for (uint32_t x = 0; x < width_; ++x, row += channels_) {
            buffer_.push_back(row[0]);
            buffer_.push_back(gray ? row[0] : row[1]);
            buffer_.push_back(gray ? row[0] : row[2]);
            if (alpha) opaque &= row[channels_ - 1];
        }
        alphaDropped_ |= opaque != 255;
    }
    ++rows_;
    return buffer_.size() < kBufferBytes || flush(problem);
}

bool NetpbmWriter::finish(std::string& problem)
{
    if (rows_ != height_) {
        problem = "the rows ended before the last one";
        return false;
    }
    return flush(problem);
}

bool NetpbmWriter::flush(std::string& problem)
{
    if (const int error = platform::writeAll(fd_, buffer_.data(), buffer_.size())) {
        problem = std::string("cannot be written (") + std::strerror(error) + ")";
        return false;
    }
    // Cleared only after a successful write; the capacity stays for the next rows.
    buffer_.clear();
    return true;
}
