/* A viewer asking for a smaller picture: gdk_pixbuf_new_from_file_at_size
 * and a GdkPixbufLoader given a size get a picture of that size (the
 * aspect kept where asked), holding the library's pixels scaled as
 * gdk-pixbuf scales a picture its loader does not scale itself. */
#include <stdio.h>

#include "pixbuf-test.h"

/* Wraps the library's decode in a pixbuf, the caller's to unref, so that gdk-pixbuf itself can
   scale it for comparison. */
static GdkPixbuf* library_pixbuf(const char* path)
{
    library_picture want;
    library_decode(path, &want);
    check(want.ok, "%s: the library refuses it (%s)", path, want.message);
    /* g_bytes_new_take takes over the pixels and frees them with g_free, so library_picture_free
       must not be called on want as well. */
    GBytes* bytes = g_bytes_new_take(want.pixels,
                                     (gsize)want.width * (gsize)want.height * (gsize)want.channels);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, want.channels == 4, 8, want.width,
                                  want.height, want.width * want.channels);
    /* The pixbuf holds its own reference to the bytes, so this one can go. */
    g_bytes_unref(bytes);
    return pixbuf;
}

/* Stops at the first difference, so one wrong picture gives one message and not thousands. */
static void same(const char* what, GdkPixbuf* got, GdkPixbuf* want)
{
    if (!check(got != NULL, "%s: no picture", what)) return;
    const int width = gdk_pixbuf_get_width(want), height = gdk_pixbuf_get_height(want);
    if (!check(gdk_pixbuf_get_width(got) == width && gdk_pixbuf_get_height(got) == height,
               "%s: %dx%d, not %dx%d", what, gdk_pixbuf_get_width(got), gdk_pixbuf_get_height(got),
               width, height))
        return;
    const int channels = gdk_pixbuf_get_n_channels(want);
    const guint8* a = gdk_pixbuf_read_pixels(got);
    const guint8* b = gdk_pixbuf_read_pixels(want);
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * channels; ++i) {
            /* Each picture is read by its own rowstride, since padding may differ between them.
               With 4 channels, i = 14 is column 3, channel 2. */
            const guint8 p = a[y * gdk_pixbuf_get_rowstride(got) + i];
            const guint8 q = b[y * gdk_pixbuf_get_rowstride(want) + i];
            if (!check(p == q, "%s: pixel (%d, %d) channel %d is %u, not %u", what, i / channels, y,
                       i % channels, p, q))
                return;
        }
}

/* width and height are the size expected, ask_width and ask_height the box given to
   gdk_pixbuf_new_from_file_at_size, which keeps the aspect within it. The loader is given the
   expected size directly, because gdk_pixbuf_loader_set_size does not fit a picture to a box. */
static void scaled(const char* path, int width, int height, int ask_width, int ask_height)
{
    GdkPixbuf* full = library_pixbuf(path);
    /* The comparison is byte for byte, so the filter here has to be the one that gdk-pixbuf uses
       when it scales a loaded picture. */
    GdkPixbuf* want = gdk_pixbuf_scale_simple(full, width, height, GDK_INTERP_BILINEAR);
    gchar* what = g_strdup_printf("%s at size %dx%d", path, ask_width, ask_height);
    GdkPixbuf* got = gdk_pixbuf_new_from_file_at_size(path, ask_width, ask_height, NULL);
    same(what, got, want);
    g_clear_object(&got);
    g_free(what);

    what = g_strdup_printf("%s by a loader set to %dx%d", path, width, height);
    gchar* bytes = NULL;
    gsize size = 0;
    g_file_get_contents(path, &bytes, &size, NULL);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tgafilter", NULL);
    gdk_pixbuf_loader_set_size(loader, width, height);
    gdk_pixbuf_loader_write(loader, (const guchar*)bytes, size, NULL);
    check(gdk_pixbuf_loader_close(loader, NULL), "%s: the close failed", what);
    /* The loader still owns this pixbuf, so it is compared before the loader is released. */
    same(what, gdk_pixbuf_loader_get_pixbuf(loader), want);
    g_object_unref(loader);
    g_free(bytes);
    g_free(what);
    g_object_unref(want);
    g_object_unref(full);
}

int main(void)
{
    gchar* rle = write_test_tga("rle24.tga", 37, 23, 24, 1);
    gchar* raw = write_test_tga("raw32.tga", 64, 40, 32, 0);
    scaled(rle, 20, 12, 20, 20); /* the aspect kept: 23 * 20 / 37 rows */
    scaled(rle, 74, 46, 74, 46); /* larger */
    /* 64 x 40 in a box of 16 x 16: 40 * 16 / 64 = 10 rows. */
    scaled(raw, 16, 10, 16, 16);
    scaled(raw, 2, 1, 3, 1); /* 1 row, so 64 / 40 of a column, rounded */
    g_free(rle);
    g_free(raw);
    return test_result();
}
