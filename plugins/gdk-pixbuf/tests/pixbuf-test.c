#include "pixbuf-test.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tgaimage.h"

static int failures;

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

int test_result(void)
{
    return failures == 0 ? 0 : 1;
}

void library_decode(const char* path, library_picture* picture)
{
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
    options.layout = facts->alpha ? TGAIMAGE_LAYOUT_RGBA8 : TGAIMAGE_LAYOUT_RGB8;
    picture->width = facts->width;
    picture->height = facts->height;
    picture->channels = facts->alpha ? 4 : 3;
    const size_t stride = (size_t)picture->width * (size_t)picture->channels;
    picture->pixels = g_malloc(stride * (size_t)picture->height + 1);
    if (facts->decodable != TGAIMAGE_OK) {
        snprintf(picture->message, sizeof picture->message, "%s", facts->problem);
    } else if (tgaimage_read_into(file, &options, picture->pixels, stride, &error) != TGAIMAGE_OK) {
        snprintf(picture->message, sizeof picture->message, "%s", error.message);
    } else {
        picture->ok = picture->width > 0 && picture->height > 0;
    }
    tgaimage_close(file);
}

void library_picture_free(library_picture* picture)
{
    g_free(picture->pixels);
    picture->pixels = NULL;
}

const char* pixbuf_differs(const GdkPixbuf* pixbuf, const library_picture* want)
{
    static char what[256];
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (width != want->width || height != want->height || channels != want->channels) {
        snprintf(what, sizeof what, "%dx%d with %d channels, the library gives %dx%d with %d",
                 width, height, channels, want->width, want->height, want->channels);
        return what;
    }
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const size_t row = (size_t)width * (size_t)channels;
    for (int y = 0; y < height; ++y) {
        const guint8* got = pixels + (size_t)y * (size_t)stride;
        const guint8* expected = want->pixels + (size_t)y * row;
        if (memcmp(got, expected, row) == 0) continue;
        size_t i = 0;
        while (got[i] == expected[i]) ++i;
        const size_t x = i / (size_t)channels;
        snprintf(what, sizeof what, "pixel (%zu, %d) channel %zu is %u, the library gives %u", x, y,
                 i % (size_t)channels, got[i], expected[i]);
        return what;
    }
    return NULL;
}

GdkPixbuf* load_in_pieces(const char* path, size_t piece, const char** loader_name, GError** error)
{
    if (loader_name != NULL) *loader_name = "no loader";
    gchar* bytes = NULL;
    gsize size = 0;
    if (!g_file_get_contents(path, &bytes, &size, error)) return NULL;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gboolean written = TRUE;
    const size_t step = piece == 0 ? (size > 0 ? size : 1) : piece;
    for (gsize at = 0; at < size && written; at += step) {
        const gsize count = size - at < step ? size - at : step;
        written = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at, count, error);
    }
    /* Closed either way; the first error is the one kept. */
    const gboolean closed = gdk_pixbuf_loader_close(loader, written ? error : NULL);
    /* Files shorter than gdk-pixbuf's sniffing buffer choose at the close. */
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    /* Format names are static strings of the module. */
    if (format != NULL && loader_name != NULL) *loader_name = gdk_pixbuf_format_get_name(format);
    GdkPixbuf* pixbuf = NULL;
    if (written && closed) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != NULL) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    g_free(bytes);
    return pixbuf;
}
