// The Qt image handler for TGA files, on libtgaimage: QImageReader and
// QImageWriter reach it through TgaPlugin.
#pragma once

#include <QByteArray>
#include <QImageIOHandler>

#include "tgaimage.h"

class TgaHandler : public QImageIOHandler {
public:
    TgaHandler() = default;
    ~TgaHandler() override;
    TgaHandler(const TgaHandler&) = delete;
    TgaHandler& operator=(const TgaHandler&) = delete;

    // Whether the device's next bytes start a TGA file this plugin reads:
    // the header, image ID and color map looked at, nothing consumed.
    static bool canRead(QIODevice* device);

    bool canRead() const override;
    bool read(QImage* image) override;
    // Through the library's writer: SubType "8", "16", "24" or "32" picks
    // the depth (none: what the image needs), CompressionRatio above 0 writes
    // run-length data; the TGA 2.0 text fields come from the image's text.
    bool write(const QImage& image) override;

    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant& value) override;
    bool supportsOption(ImageOption option) const override;

private:
    // The file on the device, opened once; null when it cannot be read (said).
    tgaimage_file* file() const;

    mutable tgaimage_file* file_ = nullptr;
    mutable bool opened_ = false;
    // What a device without a descriptor gave, kept while the file is open.
    mutable QByteArray bytes_;
    QByteArray subType_;
    int compression_ = -1;
};
