/* A whole TGA picture in one block of memory, for hosts whose pictures live
 * in memory (a GdkPixbuf, a QImage), read through libtgaimage.
 *
 * The block is never sized on the header's word alone: for an uncompressed
 * file it is allocated once the file's size shows that every row is there,
 * and for a run-length file it grows as rows decode (the last growth
 * returns the unused tail), so that a header claiming 65535 x 65535 pixels
 * over a few bytes costs a few rows' worth of memory and fails at once.
 */
#ifndef TGA_PLUGIN_PICTURE_H
#define TGA_PLUGIN_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#include "tgaimage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tga_picture {
    /* Top row first, row y at pixels + y * stride; malloc'ed, the caller's
     * to free() (or to hand to a host that frees it so). */
    uint8_t* pixels;
    size_t stride; /* the row's bytes rounded up to the alignment asked for */
    tgaimage_row_format format;
    /* TGAIMAGE_LAYOUT_INDEXED8: the palette, R, G, B, A. */
    uint8_t palette[256][4];
} tga_picture;

/* Copies a row of width pixels of the layout's bytes to its place, in the
 * host's own layout, in the pass that places it. */
typedef void (*tga_row_fix)(uint8_t* place, const uint8_t* row, uint32_t width);

/* Reads every row of file in the layout and alpha rule of options (its order
 * and row range are ignored: the whole picture comes top row first) into a
 * new block whose rows are aligned to alignment bytes (a power of two),
 * each copied by fix when it is not null; place_channels is the bytes of a
 * pixel in the block when fix changes them (0: the layout's). Fills picture on success; on
 * failure picture->pixels is null and error says why in the library's
 * words. */
tgaimage_status tga_picture_read(tgaimage_file* file, const tgaimage_read_options* options,
                                 size_t alignment, tga_row_fix fix, uint32_t place_channels,
                                 tga_picture* picture, tgaimage_error* error);

/* The bytes of the block for rows of format with place_channels bytes a
 * pixel (0: the layout's) aligned to alignment bytes, or 0 when they would
 * not fit in a size_t. For checks against a host's limits before any row is
 * read. */
uint64_t tga_picture_bytes(const tgaimage_row_format* format, uint32_t place_channels,
                           size_t alignment);

#ifdef __cplusplus
}
#endif

#endif /* TGA_PLUGIN_PICTURE_H */
