/* A GdkPixbufLoader of our module, as a viewer drives it: size-prepared
 * comes as soon as the header has arrived (before the last byte), then
 * area-prepared once and area-updated over every row, before the close; a
 * caller that wants the size alone gets it without a decode, even for a
 * header of 65535 x 65535 pixels over nothing; a file cut short fails at
 * the close in the library's words; a header that no TGA reader knows is
 * refused at the write that completes it.
 */
#include <stdio.h>
#include <string.h>

#include "pixbuf-test.h"

/* What the three signal handlers record for callbacks_in_order, which starts it at zero and checks
   it afterwards. The rows updated are kept as a range from updated_rows_low up to, but not
   including, updated_rows_high. */
typedef struct events {
    int size_prepared, area_prepared, updated_rows_low, updated_rows_high, updates;
    int size_width, size_height;
    int written; /* bytes written when size-prepared came */
    int now;     /* bytes written so far */
    int order_broken;
} events;

static void on_size(GdkPixbufLoader* loader, int width, int height, events* e)
{
    (void)loader;
    /* Only the first signal sets written. now moves on after a write has returned, so a signal
       during the first write records 0 and one during the second records 100. */
    if (e->size_prepared++ == 0) e->written = e->now;
    e->size_width = width;
    e->size_height = height;
}

static void on_prepared(GdkPixbufLoader* loader, events* e)
{
    (void)loader;
    /* Handlers only note a wrong order; callbacks_in_order reports it once, with the path. */
    if (e->size_prepared == 0) e->order_broken = 1;
    e->area_prepared++;
}

static void on_updated(GdkPixbufLoader* loader, int x, int y, int width, int height, events* e)
{
    (void)loader;
    (void)x;
    (void)width;
    if (e->area_prepared == 0) e->order_broken = 1;
    /* The first update sets the low edge whatever its value, because the initial 0 would otherwise
       pass for a row already seen. Updates of rows 22 to 23 and then 0 to 22 leave the range 0 to
       23. */
    if (e->updates++ == 0 || y < e->updated_rows_low) e->updated_rows_low = y;
    if (y + height > e->updated_rows_high) e->updated_rows_high = y + height;
}

static void callbacks_in_order(const char* path, int width, int height)
{
    gchar* bytes = NULL;
    gsize size = 0;
    g_file_get_contents(path, &bytes, &size, NULL);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tgafilter", NULL);
    events e = {0};
    /* The handlers must be connected before the first write, which may already raise signals. They
       all write to e on this stack frame, so the loader is released before the function returns. */
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &e);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(on_prepared), &e);
    g_signal_connect(loader, "area-updated", G_CALLBACK(on_updated), &e);
    gboolean ok = TRUE;
    for (gsize at = 0; at < size && ok; at += 100) {
        ok = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at,
                                     size - at < 100 ? size - at : 100, NULL);
        /* Capped at the file's size: a file of 250 bytes gives 100, 200 and 250. */
        e.now = (int)(at + 100 < size ? at + 100 : size);
    }
    check(ok, "%s: a write failed", path);
    /* Stands before the close on purpose, so a size that is announced only by the close fails
       here. */
    check(e.size_prepared == 1 && e.size_width == width && e.size_height == height,
          "%s: size-prepared %d times, last %dx%d", path, e.size_prepared, e.size_width,
          e.size_height);
    check(e.written < (int)size, "%s: size-prepared only after all %zu bytes", path, size);
    check(gdk_pixbuf_loader_close(loader, NULL), "%s: the close failed", path);
    check(!e.order_broken && e.area_prepared == 1, "%s: area-prepared %d times, out of order: %d",
          path, e.area_prepared, e.order_broken);
    check(e.updated_rows_low == 0 && e.updated_rows_high == height,
          "%s: area-updated covered rows %d to %d of %d", path, e.updated_rows_low,
          e.updated_rows_high, height);
    library_picture want;
    library_decode(path, &want);
    /* Borrowed from the loader, so the comparison has to end before the loader is released below. */
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    const char* differs = pixbuf != NULL ? pixbuf_differs(pixbuf, &want) : "no pixbuf";
    check(differs == NULL, "%s: %s", path, differs);
    library_picture_free(&want);
    g_object_unref(loader);
    g_free(bytes);
}

/* Asks for type and size through gdk_pixbuf_get_file_info, which returns no pixels. Width and
   height start at 0, so a size that was never filled in does not pass for the right one. */
static void size_alone(const char* path, int width, int height)
{
    int w = 0, h = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path, &w, &h);
    char name[64];
    check(strcmp(format_name(format, name), "tgafilter") == 0,
          "%s: gdk_pixbuf_get_file_info finds %s", path, name);
    check(w == width && h == height, "%s: gdk_pixbuf_get_file_info says %dx%d, not %dx%d", path, w,
          h, width, height);
}

/* Expects a raw file: 41 x 19 pixels of 4 bytes make 3116 bytes of rows, so half the file holds
   the whole header but not all rows. */
static void cut_short(const char* path)
{
    gchar* bytes = NULL;
    gsize size = 0;
    g_file_get_contents(path, &bytes, &size, NULL);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tgafilter", NULL);
    GError* error = NULL;
    /* The first half must be accepted, since a loader cannot know at a write that no more bytes
       will follow. Only the close shows that the file has ended. */
    check(gdk_pixbuf_loader_write(loader, (const guchar*)bytes, size / 2, &error),
          "%s: the first half is refused (%s)", path, error != NULL ? error->message : "");
    g_clear_error(&error);
    check(!gdk_pixbuf_loader_close(loader, &error), "%s: half of it loads", path);
    /* Both the error code and the library's words are checked, so a failure for some other reason
       does not count. */
    check(error != NULL &&
              g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE) &&
              strstr(error->message, "before the last row") != NULL,
          "%s cut in half: %s", path, error != NULL ? error->message : "no error");
    /* Rows that did arrive must not be offered as a picture after the failed close. */
    check(gdk_pixbuf_loader_get_pixbuf(loader) == NULL, "%s cut in half: a pixbuf is given", path);
    g_clear_error(&error);
    g_object_unref(loader);
    g_free(bytes);
}

static void unknown_header(void)
{
    /* Image type 7 (no TGA reader knows it), 4 x 4 pixels of 24 bits. */
    const guchar header[18] = {0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("tgafilter", NULL);
    GError* error = NULL;
    /* The header goes in as one write with nothing after it, so the refusal has to come from that
       write, not from the close. */
    check(!gdk_pixbuf_loader_write(loader, header, sizeof header, &error),
          "a header of image type 7 is taken");
    check(error != NULL && strstr(error->message, "unknown image type 7") != NULL,
          "a header of image type 7: %s", error != NULL ? error->message : "no error");
    g_clear_error(&error);
    /* The outcome does not matter after the refusal, but gdk-pixbuf wants every loader closed
       before its last reference goes. */
    gdk_pixbuf_loader_close(loader, NULL);
    g_object_unref(loader);
}

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    /* The sides differ within each picture, so swapped width and height would show. The two files
       cover run-length RGB and raw RGBA; rows of 37 * 3 = 111 bytes also differ from a stride
       rounded up to 4. */
    gchar* rle = write_test_tga("rle24.tga", 37, 23, 24, 1);
    gchar* raw = write_test_tga("raw32.tga", 41, 19, 32, 0);
    callbacks_in_order(rle, 37, 23);
    callbacks_in_order(raw, 41, 19);
    size_alone(rle, 37, 23);
    cut_short(raw);
    unknown_header();

    /* 18 bytes claiming 65535 x 65535 pixels of 32 bits. */
    const guchar huge[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 32, 8};
    gchar* folder = g_path_get_dirname(rle);
    gchar* bomb = g_build_filename(folder, "huge.tga", NULL);
    g_free(folder);
    g_file_set_contents(bomb, (const gchar*)huge, sizeof huge, NULL);
    /* Only the size is asked for: the pixels claimed would take 65535 * 65535 * 4 bytes, about 16
       GiB. */
    size_alone(bomb, 65535, 65535);
    g_free(bomb);
    g_free(rle);
    g_free(raw);
    return test_result();
}
