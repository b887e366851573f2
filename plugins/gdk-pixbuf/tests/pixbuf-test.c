/*
 * Decodes one TGA file by two routes, the library's own reader and gdk-pixbuf, and says where the
 * results part. library_decode fills a library_picture, feed drives a GdkPixbufLoader behind both
 * load_in_pieces functions, and load_agrees holds the outcome of a load against that picture,
 * leaving the pixels to pixbuf_differs. Failed checks end in one static counter, which test_result
 * turns into the exit code, so a program calls it last. write_test_tga makes input files in a
 * temporary folder that lasts for the whole run.
 */
#include "pixbuf-test.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tgaimage.h"

/* Only check adds to this and only test_result reads it, so a failed check does not stop the
   program. */
static int failures;

/* The format is read only on failure, so load_agrees may pass a NULL for %s when the condition
   holds. The arguments are evaluated on success too, which is why callers test a GError for NULL
   before they take its message. */
int check(int condition, const char* format, ...)
{
    if (!condition) {
        va_list args;
        va_start(args, format);
        fputs("FAIL: ", stderr);
        vfprintf(stderr, format, args);
        fputc('\n', stderr);
        va_end(args);
        ++failures;
    }
    return condition;
}

const char* format_name(GdkPixbufFormat* format, char name[64])
{
    gchar* copy = format != NULL ? gdk_pixbuf_format_get_name(format) : NULL;
    /* Cuts a longer name to 63 characters and a terminating zero, so the buffer must really hold
       64 bytes. */
    snprintf(name, 64, "%s", copy != NULL ? copy : "no loader");
    g_free(copy);
    return name;
}

int test_result(void)
{
    return failures == 0 ? 0 : 1;
}

void library_decode(const char* path, library_picture* picture)
{
    /* Leaves ok 0 and pixels NULL, so an early return already reads as a refusal and
       library_picture_free still works on it. */
    memset(picture, 0, sizeof *picture);
    tgaimage_file* file = NULL;
    tgaimage_error error;
    if (tgaimage_open_path(path, NULL, &file, &error) != TGAIMAGE_OK) {
        snprintf(picture->message, sizeof picture->message, "%s", error.message);
        return;
    }
    const tgaimage_facts* facts = tgaimage_get_facts(file);
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    /* The layout asked for and the channel count below follow the same fact. If they parted, the
       stride would not fit the rows that the library writes. */
    options.layout = facts->alpha ? TGAIMAGE_LAYOUT_RGBA8 : TGAIMAGE_LAYOUT_RGB8;
    picture->width = facts->width;
    picture->height = facts->height;
    picture->channels = facts->alpha ? 4 : 3;
    /* Rows are packed without padding: 37 RGB pixels take 111 bytes. pixbuf_differs relies on this
       when it finds a row. */
    const size_t stride = (size_t)picture->width * (size_t)picture->channels;
    /* The check walks the file without a picture, so that a header that
     * lies costs the test no memory either. */
    if (facts->decodable != TGAIMAGE_OK) {
        snprintf(picture->message, sizeof picture->message, "%s", facts->problem);
    } else if (tgaimage_check(file, &error) != TGAIMAGE_OK) {
        snprintf(picture->message, sizeof picture->message, "%s", error.message);
    } else {
        /* The extra byte keeps the size above zero, for which g_malloc gives NULL. g_malloc ends
           the program when memory runs out, so the allocation waits until the check above has
           passed. */
        picture->pixels = g_malloc(stride * (size_t)picture->height + 1);
        /* ok is set only after a full read of a picture with both sides above zero. When the read
           fails the buffer stays in the picture, and library_picture_free releases it. */
        if (tgaimage_read_into(file, &options, picture->pixels, stride, &error) != TGAIMAGE_OK)
            snprintf(picture->message, sizeof picture->message, "%s", error.message);
        else
            picture->ok = picture->width > 0 && picture->height > 0;
    }
    tgaimage_close(file);
}

void library_picture_free(library_picture* picture)
{
    g_free(picture->pixels);
    /* Makes a second call on the same picture harmless. */
    picture->pixels = NULL;
}

const char* pixbuf_differs(const GdkPixbuf* pixbuf, const library_picture* want)
{
    static char what[256];
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    /* Must come before the pixels: the loop below uses one row length for both buffers, which
       holds only when width and channels agree. */
    if (width != want->width || height != want->height || channels != want->channels) {
        snprintf(what, sizeof what, "%dx%d with %d channels, the library gives %dx%d with %d",
                 width, height, channels, want->width, want->height, want->channels);
        return what;
    }
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const size_t row = (size_t)width * (size_t)channels;
    for (int y = 0; y < height; ++y) {
        /* gdk-pixbuf may pad its rows, for instance from 111 to 112 bytes, while the library's are
           packed, so each side steps by its own length. Only the pixel bytes are compared, not the
           padding. */
        const guint8* got = pixels + (size_t)y * (size_t)stride;
        const guint8* expected = want->pixels + (size_t)y * row;
        if (memcmp(got, expected, row) == 0) continue;
        /* The search needs no bound, since memcmp has just found a difference within this row.
           With 3 channels, i = 10 is pixel 3, channel 1. */
        size_t i = 0;
        while (got[i] == expected[i]) ++i;
        const size_t x = i / (size_t)channels;
        snprintf(what, sizeof what, "pixel (%zu, %d) channel %zu is %u, the library gives %u", x, y,
                 i % (size_t)channels, got[i], expected[i]);
        return what;
    }
    return NULL;
}

static GdkPixbuf* feed(const char* type, const char* path, size_t piece, char* loader_name,
                       GError** error)
{
    gchar* bytes = NULL;
    gsize size = 0;
    if (!g_file_get_contents(path, &bytes, &size, error)) return NULL;
    GdkPixbufLoader* loader =
        type != NULL ? gdk_pixbuf_loader_new_with_type(type, error) : gdk_pixbuf_loader_new();
    if (loader == NULL) {
        g_free(bytes);
        return NULL;
    }
    gboolean written = TRUE;
    /* For an empty file the step is 1, not 0, though the loop then makes no write at all and the
       close alone decides. */
    const size_t step = piece == 0 ? (size > 0 ? size : 1) : piece;
    for (gsize at = 0; at < size && written; at += step) {
        /* The last piece may be shorter: 250 bytes in steps of 100 go as 100, 100 and 50. */
        const gsize count = size - at < step ? size - at : step;
        written = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at, count, error);
    }
    /* Closed either way; the first error is the one kept. */
    const gboolean closed = gdk_pixbuf_loader_close(loader, written ? error : NULL);
    /* Files shorter than gdk-pixbuf's sniffing buffer choose at the close. */
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    /* Format names are static strings of the module. */
    if (loader_name != NULL) format_name(format, loader_name);
    GdkPixbuf* pixbuf = NULL;
    /* A pixbuf is handed out only when every write and the close succeeded, so load_agrees can
       take NULL as a refusal. */
    if (written && closed) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        /* The loader owns the pixbuf it returns; without a reference of our own it would go with
           the loader below. */
        if (pixbuf != NULL) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    g_free(bytes);
    return pixbuf;
}

GdkPixbuf* load_in_pieces(const char* path, size_t piece, char* loader_name, GError** error)
{
    return feed(NULL, path, piece, loader_name, error);
}

GdkPixbuf* load_in_pieces_with(const char* type, const char* path, size_t piece, GError** error)
{
    return feed(type, path, piece, NULL, error);
}

int load_agrees(const char* name, const char* how, GdkPixbuf* pixbuf, const GError* error,
                const library_picture* want)
{
    if (want->ok) {
        if (!check(pixbuf != NULL, "%s, %s: refused (%s)", name, how,
                   error != NULL ? error->message : "no error"))
            return 0;
        const char* differs = pixbuf_differs(pixbuf, want);
        return check(differs == NULL, "%s, %s: %s", name, how, differs);
    }
    if (!check(pixbuf == NULL, "%s, %s: loads, the library refuses it (%s)", name, how,
               want->message))
        return 0;
    return check(error != NULL && g_str_has_suffix(error->message, want->message),
                 "%s, %s: refused with \"%s\", the library says \"%s\"", name, how,
                 error != NULL ? error->message : "(no error)", want->message);
}

static gchar* test_folder(void)
{
    static gchar* folder;
    /* Made at the first call and kept, so all files of one run lie side by side; test-loader.c
       counts on that when it takes the folder from a path. */
    if (folder == NULL) folder = g_dir_make_tmp("pixbuf-test-XXXXXX", NULL);
    return folder;
}

gchar* write_test_tga(const char* name, int width, int height, int depth, int run_length)
{
    gchar* path = g_build_filename(test_folder(), name, NULL);
    const int channels = depth == 32 ? 4 : 3;
    guint8* rows = g_malloc((size_t)width * (size_t)height * (size_t)channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guint8* p = rows + ((size_t)y * (size_t)width + (size_t)x) * (size_t)channels;
            /* Red rises with x and green with y, each from 0 to 255: at width 37, x = 18 gives 18
               * 255 / 36 = 127. A side of one pixel divides by 1 instead of 0. */
            p[0] = (guint8)(x * 255 / (width > 1 ? width - 1 : 1));
            p[1] = (guint8)(y * 255 / (height > 1 ? height - 1 : 1));
            p[2] = (guint8)((x * 7 + y * 13) & 0xff);
            /* Alpha stays between 128 and 255, so it varies but is never fully transparent. */
            if (channels == 4) p[3] = (guint8)(255 - ((x + y) & 0x7f));
        }
    }
    tgaimage_write_options options;
    tgaimage_write_options_init(&options);
    options.width = (uint32_t)width;
    options.height = (uint32_t)height;
    options.layout = channels == 4 ? TGAIMAGE_LAYOUT_RGBA8 : TGAIMAGE_LAYOUT_RGB8;
    options.depth = depth;
    options.run_length = run_length;
    tgaimage_writer* writer = NULL;
    tgaimage_error error;
    tgaimage_status status = tgaimage_writer_open_path(path, &options, &writer, &error);
    /* Each step runs only if the one before it succeeded, so status and error keep the first
       failure for the check below. */
    if (status == TGAIMAGE_OK)
        status = tgaimage_writer_put_rows(writer, rows, (uint32_t)height,
                                          (size_t)width * (size_t)channels, &error);
    if (status == TGAIMAGE_OK) status = tgaimage_writer_finish(writer, NULL, &error);
    tgaimage_writer_close(writer);
    check(status == TGAIMAGE_OK, "%s cannot be written: %s", path, error.message);
    g_free(rows);
    return path;
}
