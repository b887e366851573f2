/*
 * Checks a TGA header and derives from it what the host is told about the picture. Both the info
 * request and the load validate first, and validation may correct the header in place, so
 * orientation and color order are to be taken from the header afterwards. The info path reads only
 * the 18 header bytes and fills the host's record once every check has passed.
 */
#include "TgaHeader.h"

#include "Tessoral.h"
#include "TgaFormat.h"

namespace {

bool isKnownImageType(uint8_t imageType)
{
    switch (imageType) {
    case TGA_TYPE_COLOR_MAPPED:
    case TGA_TYPE_TRUE_COLOR:
    case TGA_TYPE_GRAY:
    case TGA_TYPE_RLE_COLOR_MAPPED:
    case TGA_TYPE_RLE_TRUE_COLOR:
    case TGA_TYPE_RLE_GRAY: return true;
    default: return false;
    }
}

bool isColorMapped(uint8_t imageType)
{
    return imageType == TGA_TYPE_COLOR_MAPPED || imageType == TGA_TYPE_RLE_COLOR_MAPPED;
}

constexpr char16_t kRunLengthText[] = u"Run Length";

}  // namespace

FltStatus validateTgaHeader(TgaHeader& header)
{
    if (header.colorMapType > 1) return FLT_ERR_FORMAT;
    if (!isKnownImageType(header.imageType)) return FLT_ERR_FORMAT;
    // True-color and gray images pass whatever their depth and map fields say;
    // the callers decide which depths they serve.
    if (!isColorMapped(header.imageType)) return FLT_SUCCESS;
    if (header.pixelDepth != 8) return FLT_ERR_FORMAT;
    const uint16_t colorMapLength = header.colorMapLength;
    // A mapped image that states a length but no map is treated as having one, so loadColorMap
    // reads it; with type 0 and length 0 it is refused.
    if (header.colorMapType == 0 && colorMapLength != 0) header.colorMapType = 1;
    return header.colorMapType == 1 ? FLT_SUCCESS : FLT_ERR_FORMAT;
}

int32_t tgaViewPerspective(const TgaHeader& header)
{
    const uint8_t origin = header.imageDescriptor & TGA_DESCRIPTOR_ORIGIN;
    // Only origin bits 10 give top left; the other three, 0x30 included, give bottom left.
    return origin == TGA_DESCRIPTOR_TOP_DOWN ? FLT_VIEW_TOP_LEFT : FLT_VIEW_BOTTOM_LEFT;
}

int32_t tgaColorOrder(const TgaHeader& header)
{
    const uint16_t colorMapLength = header.colorMapLength;
    return header.colorMapType == 1 && colorMapLength > 0 && header.pixelDepth <= 8 ? 0 : 1;
}

FltStatus getTgaFileInfo(FltInfoRequest* request)
{
    TgaHeader header;
    KernelMemSet(&header, 0, sizeof header);
    const int64_t file = request->fileHandle;
    // The handle comes from the request, so its position is set here, and it stays open on return.
    KernelFileSeek(file, 0, KERNEL_SEEK_SET);
    if (KernelFileRead(file, &header, TGA_HEADER_BYTES) != TGA_HEADER_BYTES) return FLT_FAILURE;
    const FltStatus check = validateTgaHeader(header);
    if (check != FLT_SUCCESS) return check;
    const uint32_t depth = header.pixelDepth;
    if (depth != 8 && depth != 16 && depth != 24 && depth != 32) return FLT_FAILURE;

    const uint32_t width = header.width;
    const uint32_t height = header.height;
    // width × depth + 31 stays below 2^22: no 32-bit overflow is possible here.
    const uint32_t rowBytes = ((width * depth + 31) / 32) * 4;

    FltFileInfo* info = request->fileInfo;
    info->format = tgaIsRunLength(header) ? TGA_FORMAT_RLE : TGA_FORMAT_RAW;
    info->width = static_cast<int32_t>(width);
    info->height = static_cast<int32_t>(height);
    info->bitsPerPixel = static_cast<int32_t>(depth);
    info->colorOrder = tgaColorOrder(header);
    info->viewPerspective = tgaViewPerspective(header);
    // Rows count as padded to 4 bytes: 5 pixels of 24 bits take 16, not 15. The product needs 64
    // bits, since 65535 rows of 262140 bytes exceed 32.
    info->imageSize = static_cast<int64_t>(static_cast<uint64_t>(height) * rowBytes);
    if (tgaIsRunLength(header)) {
        // The size includes the terminating zero: 11 units, 22 bytes.
        KernelMemCopy(reinterpret_cast<uint8_t*>(info) + offsetof(FltFileInfo, compression),
                      kRunLengthText, sizeof kRunLengthText);
    }
    if (depth == 16) info->flags = info->flags | FLT_INFO_FLAG_16BIT;
    return FLT_SUCCESS;
}
