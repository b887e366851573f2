/* Times gdk_pixbuf_new_from_file on a file through whichever loader the
 * loaders.cache of GDK_PIXBUF_MODULE_FILE gives it, after checking once that
 * the picture holds the library's pixels (a loader that decodes wrong is
 * said, and timed all the same). Prints the loader, the median and the
 * fastest of the runs in milliseconds.
 *
 *   pixbuf-bench FILE RUNS
 *   pixbuf-bench --make DIR    writes the benchmark's four 4096 x 4096 files
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pixbuf-test.h"
#include "tgaimage.h"

static int compare_doubles(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

/* A photo-like picture: in each row 28 % flat (runs) and 72 % noise over a
 * gradient, as the tool's benchmark pictures are. */
static int make(const char* dir)
{
    const int side = 4096;
    guint8* rows = g_malloc((size_t)side * side * 4);
    guint32 seed = 12345;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            guint8* p = rows + ((size_t)y * side + (size_t)x) * 4;
            const gboolean flat = (x % 1000) < 280;
            seed = seed * 1664525u + 1013904223u;
            const int noise = flat ? 0 : (int)(seed >> 27) - 16;
            p[0] = (guint8)CLAMP(x / 16 + noise, 0, 255);
            p[1] = (guint8)CLAMP(y / 16 + noise, 0, 255);
            p[2] = (guint8)CLAMP(((x + y) / 32) + noise, 0, 255);
            p[3] = (guint8)(flat ? 255 : 128 + (x & 127));
        }
    }
    const struct {
        const char* name;
        int depth, run_length;
    } files[] = {
        {"raw24.tga", 24, 0}, {"rle24.tga", 24, 1}, {"raw32.tga", 32, 0}, {"rle32.tga", 32, 1}};
    for (size_t i = 0; i < G_N_ELEMENTS(files); ++i) {
        gchar* path = g_build_filename(dir, files[i].name, NULL);
        tgaimage_write_options options;
        tgaimage_write_options_init(&options);
        options.width = options.height = (uint32_t)side;
        options.layout = TGAIMAGE_LAYOUT_RGBA8;
        options.depth = files[i].depth;
        options.alpha = files[i].depth == 32 ? TGAIMAGE_ALPHA_KEEP : TGAIMAGE_ALPHA_DROP;
        options.run_length = files[i].run_length;
        options.order = TGAIMAGE_ORDER_TOP_FIRST;
        tgaimage_writer* writer = NULL;
        tgaimage_error error;
        tgaimage_status status = tgaimage_writer_open_path(path, &options, &writer, &error);
        if (status == TGAIMAGE_OK)
            status =
                tgaimage_writer_put_rows(writer, rows, (uint32_t)side, (size_t)side * 4, &error);
        if (status == TGAIMAGE_OK) status = tgaimage_writer_finish(writer, NULL, &error);
        tgaimage_writer_close(writer);
        if (status != TGAIMAGE_OK) {
            fprintf(stderr, "%s: %s\n", path, error.message);
            return 1;
        }
        g_free(path);
    }
    g_free(rows);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--make") == 0) return make(argv[2]);
    if (argc != 3) {
        fprintf(stderr, "usage: pixbuf-bench FILE RUNS | --make DIR\n");
        return 2;
    }
    const int runs = atoi(argv[2]);
    GError* error = NULL;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
    if (pixbuf == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], error->message);
        return 1;
    }
    char loader[64];
    format_name(gdk_pixbuf_get_file_info(argv[1], NULL, NULL), loader);
    library_picture want;
    library_decode(argv[1], &want);
    const char* differs = want.ok ? pixbuf_differs(pixbuf, &want) : want.message;
    if (differs != NULL) fprintf(stderr, "note: %s by %s: %s\n", argv[1], loader, differs);
    library_picture_free(&want);
    g_object_unref(pixbuf);
    double* ms = g_new(double, runs > 0 ? runs : 1);
    for (int i = 0; i < runs; ++i) {
        const gint64 start = g_get_monotonic_time();
        pixbuf = gdk_pixbuf_new_from_file(argv[1], NULL);
        ms[i] = (double)(g_get_monotonic_time() - start) / 1000.0;
        g_object_unref(pixbuf);
    }
    qsort(ms, (size_t)runs, sizeof *ms, compare_doubles);
    printf("%s %.1f %.1f\n", loader, ms[runs / 2], ms[0]);
    g_free(ms);
    return 0;
}
