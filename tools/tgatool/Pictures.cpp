/*
 * Gives commands one way to read pixels: openRgbaRows picks a reader by the file's contents and
 * returns it ready, with its size known. TgaRows lets the library convert to RGBA under the alpha
 * rule, while PngRows expands each decoded row itself. The caller then calls next once per row, up
 * to height() times, with a buffer of width() * 4 bytes. Failures come back as whole messages that
 * already name the file.
 */
#include "Pictures.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "Formats.h"
#include "Messages.h"
#include "Platform.h"
#include "PngStream.h"

namespace {

// Owns the library's file and the row reader opened on it; both must live as long as rows are
// read.
class TgaRows : public RgbaRows {
public:
    bool open(Filter filter, const std::string& path, tgaimage_alpha alpha, std::string& message)
    {
        file_ = openTga(filter, path, message);
        if (!file_) return false;
        tgaimage_file* file = file_.get();
        tgaimage_error error;
        path_ = path;
        tgaimage_read_options options;
        tgaimage_read_options_init(&options);
        // The library delivers four bytes a pixel in this layout, so next can pass the caller's
        // buffer straight on without a row of its own.
        options.layout = TGAIMAGE_LAYOUT_RGBA8;
        options.alpha = alpha;
        tgaimage_row_reader* reader = nullptr;
        if (tgaimage_get_facts(file)->decodable != TGAIMAGE_OK ||
            tgaimage_row_reader_open(file, &options, &reader, &error) != TGAIMAGE_OK) {
            tgaimage_check(file, &error);
            message = errorMessage(path, error);
            return false;
        }
        reader_.reset(reader);
        width_ = tgaimage_get_facts(file)->width;
        height_ = tgaimage_get_facts(file)->height;
        return true;
    }
    bool next(uint8_t* rgba, std::string& problem) override
    {
        int hasRow = 0;
        tgaimage_error error;
        if (tgaimage_row_reader_next(reader_.get(), rgba, nullptr, &hasRow, &error) ==
                TGAIMAGE_OK &&
            hasRow)
            return true;
        problem = hasRow ? "" : errorMessage(path_, error);
        // A reader that stops without an error of its own still yields a message here, so false
        // never comes with an empty problem.
        if (problem.empty() || error.status == TGAIMAGE_OK)
            problem = fileMessage(path_, "the rows ended early");
        return false;
    }

private:
    tgaimage::File file_;
    tgaimage::RowReader reader_;  // after file_: closed first
    std::string path_;
};

// Owns the descriptor and the decoder that reads from it, plus one row in the PNG's own layout,
// which next widens to RGBA.
class PngRows : public RgbaRows {
public:
    ~PngRows() override
    {
        // The reader was given the descriptor in begin, so it goes before the descriptor is
        // closed. This also runs after a failed open, when either may be missing.
        reader_.reset();
        if (fd_ >= 0) platform::closeDescriptor(fd_);
    }
    bool open(const std::string& path, bool dropAlpha, std::string& message)
    {
        path_ = path;
        dropAlpha_ = dropAlpha;
        fd_ = platform::openDescriptor(path, O_RDONLY);
        if (fd_ < 0) {
            message =
                fileMessage(path, std::string("cannot be read (") + std::strerror(errno) + ")");
            return false;
        }
        reader_ = std::make_unique<PngRowReader>();
        std::string problem;
        if (!reader_->begin(fd_, problem)) {
            message = fileMessage(path, problem);
            return false;
        }
        layout_ = reader_->layout();
        width_ = layout_.width;
        height_ = layout_.height;
        row_.resize(layout_.rowBytes() + 1);
        return true;
    }
    bool next(uint8_t* rgba, std::string& problem) override
    {
        if (!reader_->readRows(row_.data(), 1, problem)) {
            problem = fileMessage(path_, problem);
            return false;
        }
        const size_t channels = size_t(layout_.channels);
        for (uint32_t x = 0; x < width_; ++x, rgba += 4) {
            // Samples are one byte each, so pixel 2 of an RGB row starts at byte 6.
            const uint8_t* p = &row_[x * channels];
            if (layout_.indexed) {
                const std::array<uint8_t, 4> none{0, 0, 0, 255};
                // An index past the end of the palette becomes opaque black instead of a read
                // outside it.
                const auto& c = p[0] < layout_.palette.size() ? layout_.palette[p[0]] : none;
                std::memcpy(rgba, c.data(), 4);
            } else if (channels <= 2) {
                // One or two channels mean grey, with or without alpha: a lone 0x40 becomes 40 40
                // 40 FF.
                rgba[0] = rgba[1] = rgba[2] = p[0];
                rgba[3] = channels == 2 ? p[1] : 255;
            } else {
                std::memcpy(rgba, p, 3);
                rgba[3] = channels == 4 ? p[3] : 255;
            }
            // Done after the expansion, so it covers alpha from a palette as well as from a
            // channel.
            if (dropAlpha_) rgba[3] = 255;
        }
        return true;
    }

private:
    std::string path_;
    bool dropAlpha_ = false;
    int fd_ = -1;
    std::unique_ptr<PngRowReader> reader_;
    PngLayout layout_;
    std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<RgbaRows> openRgbaRows(Filter filter, const std::string& path, tgaimage_alpha alpha,
                                       std::string& message)
{
    if (looksLikePng(path)) {
        auto png = std::make_unique<PngRows>();
        // Dropping is the only alpha rule that changes a PNG; under any other, its alpha is passed
        // on as stored.
        if (!png->open(path, alpha == TGAIMAGE_ALPHA_DROP, message)) return nullptr;
        return png;
    }
    auto tga = std::make_unique<TgaRows>();
    if (!tga->open(filter, path, alpha, message)) return nullptr;
    return tga;
}
