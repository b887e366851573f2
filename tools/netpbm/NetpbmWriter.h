// Netpbm out, streamed: PAM (P7, any of gray, gray and alpha, RGB, RGBA) and
// PPM (P6, RGB), 8 bits a channel, rows top first as they come, so that
// netpbm, vips and ImageMagick pipelines take a decode without a second
// converter. The descriptor stays the caller's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NetpbmWriter {
public:
    enum class Kind { Pam, Ppm };

    // Writes the header of a picture of rows with channels bytes a pixel
    // (1 gray, 2 gray and alpha, 3 RGB, 4 RGBA).
    bool begin(int fd, Kind kind, uint32_t width, uint32_t height, int channels,
               std::string& problem);
    // One row of width pixels of the picture's channels; a PPM keeps the
    // color (gray repeated) and drops alpha.
    bool writeRow(const uint8_t* row, std::string& problem);
    // Writes what is held back; false when a row is missing.
    bool finish(std::string& problem);
    // A PPM of a picture with alpha got a pixel that was not opaque, whose
    // alpha it could not keep.
    bool alphaDropped() const { return alphaDropped_; }

private:
    bool flush(std::string& problem);

    int fd_ = -1;
    Kind kind_ = Kind::Pam;
    uint32_t width_ = 0, height_ = 0, rows_ = 0;
    int channels_ = 0;
    bool alphaDropped_ = false;
    std::vector<uint8_t> buffer_;
};
