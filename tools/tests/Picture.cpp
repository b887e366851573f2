/*
 * Tells declared alpha from alpha in use: hasAlphaChannel goes by the layout or palette alone,
 * anyTransparency by the pixels, so a non-opaque palette entry that no pixel uses counts only for
 * the first.
 */
#include "Picture.h"

bool Picture::hasAlphaChannel() const
{
    if (!indexed) return channels == 2 || channels == 4;
    for (const auto& entry : palette)
        if (entry[3] != 255) return true;
    return false;
}

bool Picture::anyTransparency() const
{
    if (indexed) {
        for (uint8_t index : pixels)
            if (index < palette.size() && palette[index][3] != 255) return true;
        return false;
    }
    if (channels != 2 && channels != 4) return false;
    for (size_t i = size_t(channels) - 1; i < pixels.size(); i += size_t(channels))
        if (pixels[i] != 255) return true;
    return false;
}
