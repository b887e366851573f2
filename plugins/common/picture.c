#include "picture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

static uint64_t placed_row_bytes(const tgaimage_row_format* format, uint32_t place_channels)
{
    return place_channels != 0 ? (uint64_t)format->width * place_channels : format->row_bytes;
}

uint64_t tga_picture_bytes(const tgaimage_row_format* format, uint32_t place_channels,
                           size_t alignment)
{
    /* A row is at most 65535 pixels of 4 bytes and there are at most 65535
     * rows, so the products fit in 64 bits; only size_t may be narrower. */
    const uint64_t mask = (uint64_t)alignment - 1;
    const uint64_t stride = (placed_row_bytes(format, place_channels) + mask) & ~mask;
    const uint64_t total = stride * format->rows;
    return total > (uint64_t)SIZE_MAX ? 0 : total;
}

/* A block of picture memory. Pictures are written once, front to back, right
 * after they are allocated, so that most of their reading time is the
 * kernel's filling of fresh pages: a large block asks for huge pages, which
 * take one fault where small pages take 512. */
#define HUGE_PAGE ((size_t)2 << 20)

static void advise_huge(void* block, size_t size)
{
#ifdef MADV_HUGEPAGE
    if (size >= 2 * HUGE_PAGE) {
        const uintptr_t start = ((uintptr_t)block + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
        const uintptr_t end = ((uintptr_t)block + size) & ~(uintptr_t)(HUGE_PAGE - 1);
        if (end > start) madvise((void*)start, end - start, MADV_HUGEPAGE);
    }
#else
    (void)block, (void)size;
#endif
}

static uint8_t* allocate_block(size_t size)
{
    void* block = NULL;
    if (size < 2 * HUGE_PAGE) return (uint8_t*)malloc(size > 0 ? size : 1);
    if (posix_memalign(&block, HUGE_PAGE, size) != 0) return NULL;
    advise_huge(block, size);
    return (uint8_t*)block;
}

static uint8_t* grow_block(uint8_t* block, size_t size)
{
    uint8_t* grown = (uint8_t*)realloc(block, size);
    if (grown != NULL) advise_huge(grown, size);
    return grown;
}

/* Rows of a run-length file, kept in the order the file stores them in a
 * block that grows only as rows decode. */
typedef struct growing_block {
    uint8_t* pixels;
    size_t capacity;
    size_t limit; /* the whole picture's bytes */
    size_t stride;
    size_t row_bytes;
    uint32_t rows;
    uint32_t first_y;
    int no_memory;
    tga_row_fix fix;
    uint32_t width;
} growing_block;

static int keep_row(void* user, const uint8_t* row, uint32_t y)
{
    growing_block* block = (growing_block*)user;
    const size_t end = ((size_t)block->rows + 1) * block->stride;
    if (end > block->capacity) {
        /* Doubling keeps the copies few; realloc of a large block moves
         * pages, not bytes. */
        size_t next = block->capacity > block->limit / 2 ? block->limit : block->capacity * 2;
        if (next < end) next = end;
        uint8_t* grown = grow_block(block->pixels, next);
        if (grown == NULL) {
            block->no_memory = 1;
            return 1;
        }
        block->pixels = grown;
        block->capacity = next;
    }
    if (block->rows == 0) block->first_y = y;
    uint8_t* place = block->pixels + (size_t)block->rows * block->stride;
    if (block->fix != NULL)
        block->fix(place, row, block->width);
    else
        memcpy(place, row, block->row_bytes);
    block->rows++;
    return 0;
}

/* Rows of an uncompressed file, each in its place of a block sized once. */
typedef struct placed_block {
    uint8_t* pixels;
    size_t stride;
    size_t row_bytes;
    tga_row_fix fix;
    uint32_t width;
} placed_block;

static int place_row(void* user, const uint8_t* row, uint32_t y)
{
    const placed_block* block = (const placed_block*)user;
    uint8_t* place = block->pixels + (size_t)y * block->stride;
    if (block->fix != NULL)
        block->fix(place, row, block->width);
    else
        memcpy(place, row, block->row_bytes);
    return 0;
}

/* Puts the rows of a bottom-first file top row first. */
static int flip_rows(uint8_t* pixels, size_t stride, uint32_t rows)
{
    uint8_t* spare = (uint8_t*)malloc(stride > 0 ? stride : 1);
    if (spare == NULL) return 0;
    for (uint32_t top = 0, bottom = rows - 1; top < bottom; ++top, --bottom) {
        uint8_t* a = pixels + (size_t)top * stride;
        uint8_t* b = pixels + (size_t)bottom * stride;
        memcpy(spare, a, stride);
        memcpy(a, b, stride);
        memcpy(b, spare, stride);
    }
    free(spare);
    return 1;
}

static tgaimage_status fail(tgaimage_error* error, tgaimage_status status, const char* message)
{
    if (error != NULL) {
        memset(error, 0, sizeof *error);
        error->status = status;
        snprintf(error->message, sizeof error->message, "%s", message);
    }
    return status;
}

static tgaimage_status no_memory(tgaimage_error* error, uint64_t bytes)
{
    char message[96];
    snprintf(message, sizeof message, "not enough memory for the picture (%llu bytes)",
             (unsigned long long)bytes);
    return fail(error, TGAIMAGE_ERR_NO_MEMORY, message);
}

static tgaimage_status read_run_length(tgaimage_file* file, const tgaimage_read_options* options,
                                       size_t stride, size_t total, tga_row_fix fix,
                                       tga_picture* picture, tgaimage_error* error)
{
    /* What the file's bytes would make at a few times their size, at least
     * one row: most files fit at once, a file that lies needs no more. */
    const uint64_t file_size = tgaimage_get_facts(file)->file_size;
    uint64_t first = file_size > (uint64_t)SIZE_MAX / 4 ? (uint64_t)SIZE_MAX : file_size * 4;
    if (first > total) first = total;
    if (first < stride) first = stride;
    first -= first % (stride > 0 ? stride : 1);
    growing_block block = {NULL, 0, total, stride, picture->format.row_bytes,
                           0,    0, 0,     fix,    picture->format.width};
    block.pixels = allocate_block((size_t)first);
    if (block.pixels == NULL) return no_memory(error, first);
    block.capacity = (size_t)first;

    tgaimage_read_options file_order = *options;
    file_order.order = TGAIMAGE_ORDER_FILE;
    tgaimage_status status = tgaimage_read_rows(file, &file_order, keep_row, &block, error);
    if (block.no_memory) status = no_memory(error, (uint64_t)block.capacity * 2);
    const uint32_t rows = picture->format.rows;
    if (status == TGAIMAGE_OK && block.rows != rows)
        status = fail(error, TGAIMAGE_ERR_FILTER, "the read gave fewer rows than the picture has");
    if (status == TGAIMAGE_OK && rows > 1 && block.first_y != 0 &&
        !flip_rows(block.pixels, stride, rows))
        status = no_memory(error, stride);
    if (status != TGAIMAGE_OK) {
        free(block.pixels);
        return status;
    }
    if (block.capacity > total && total > 0) {
        uint8_t* fitted = (uint8_t*)realloc(block.pixels, total);
        if (fitted != NULL) block.pixels = fitted;
    }
    picture->pixels = block.pixels;
    return TGAIMAGE_OK;
}

tgaimage_status tga_picture_read(tgaimage_file* file, const tgaimage_read_options* options,
                                 size_t alignment, tga_row_fix fix, uint32_t place_channels,
                                 tga_picture* picture, tgaimage_error* error)
{
    memset(picture, 0, sizeof *picture);
    tgaimage_read_options whole = *options;
    whole.first_row = 0;
    whole.row_count = 0;
    whole.order = TGAIMAGE_ORDER_TOP_FIRST;
    whole.palette = picture->palette;
    tgaimage_status status = tgaimage_get_row_format(file, &whole, &picture->format, error);
    if (status != TGAIMAGE_OK) return status;
    if (fix == NULL) place_channels = 0;
    const uint64_t total = tga_picture_bytes(&picture->format, place_channels, alignment);
    if (total == 0 && picture->format.rows > 0 && picture->format.row_bytes > 0)
        return no_memory(error, UINT64_MAX);
    picture->stride = ((size_t)placed_row_bytes(&picture->format, place_channels) + alignment - 1) &
                      ~(alignment - 1);

    const tgaimage_facts* facts = tgaimage_get_facts(file);
    if (!facts->rows_known)
        return read_run_length(file, &whole, picture->stride, (size_t)total, fix, picture, error);
    if (facts->rows_in_file < picture->format.rows) {
        /* The file's size says rows are missing: the check walks what is
         * there without a picture and words the refusal as every reader of
         * the library does. */
        status = tgaimage_check(file, error);
        return status != TGAIMAGE_OK
                   ? status
                   : fail(error, TGAIMAGE_ERR_TRUNCATED, "the file ends before its last row");
    }
    uint8_t* pixels = allocate_block((size_t)total);
    if (pixels == NULL) return no_memory(error, total);
    /* In the file's order, which an uncompressed file reads fastest; y
     * places each row. */
    placed_block block = {pixels, picture->stride, picture->format.row_bytes, fix,
                          picture->format.width};
    whole.order = TGAIMAGE_ORDER_FILE;
    status = tgaimage_read_rows(file, &whole, place_row, &block, error);
    if (status != TGAIMAGE_OK) {
        free(pixels);
        return status;
    }
    picture->pixels = pixels;
    return TGAIMAGE_OK;
}
