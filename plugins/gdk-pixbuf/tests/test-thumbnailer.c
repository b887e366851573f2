/* The .thumbnailer entry that file managers read: its Exec line, run as a
 * thumbnailer runs it (%s the size, %u the file's URI, %o the output),
 * makes a PNG of the asked size that shows the picture the right way up
 * and in the right colors: a picture of four flat quarters, each of its
 * own color, keeps each color in its corner.
 *
 *   test-thumbnailer TGAFILTER.THUMBNAILER
 */
#include <stdio.h>
#include <string.h>

#include <glib/gstdio.h>

#include "pixbuf-test.h"
#include "tgaimage.h"

/* Top-left, top-right, bottom-left, bottom-right, as R, G, B. */
static const guint8 quarters[4][3] = {{250, 20, 10}, {10, 200, 30}, {20, 40, 240}, {240, 230, 5}};

/* Writes the four flat colors as a TGA in folder and returns its path, the caller's to g_free. A
   failed write is only counted by check; the path comes back all the same. */
static gchar* write_quarters(const char* folder, int width, int height)
{
    gchar* path = g_build_filename(folder, "quarters.tga", NULL);
    guint8* rows = g_malloc((size_t)width * (size_t)height * 3);
    /* The two comparisons form the index into quarters: in 300 x 200, the pixel (200, 50) lies
       right of 150 and above 100, so 0 * 2 + 1 = 1, top-right. */
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            memcpy(rows + ((size_t)y * (size_t)width + (size_t)x) * 3,
                   quarters[(y >= height / 2) * 2 + (x >= width / 2)], 3);
    tgaimage_write_options options;
    tgaimage_write_options_init(&options);
    options.width = (uint32_t)width;
    options.height = (uint32_t)height;
    options.layout = TGAIMAGE_LAYOUT_RGB8;
    options.run_length = 1;
    tgaimage_writer* writer = NULL;
    tgaimage_error error;
    tgaimage_status status = tgaimage_writer_open_path(path, &options, &writer, &error);
    if (status == TGAIMAGE_OK)
        status =
            tgaimage_writer_put_rows(writer, rows, (uint32_t)height, (size_t)width * 3, &error);
    if (status == TGAIMAGE_OK) status = tgaimage_writer_finish(writer, NULL, &error);
    tgaimage_writer_close(writer);
    check(status == TGAIMAGE_OK, "%s cannot be written: %s", path, error.message);
    g_free(rows);
    return path;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: test-thumbnailer TGAFILTER.THUMBNAILER\n");
        return 2;
    }
    GKeyFile* entry = g_key_file_new();
    if (!check(g_key_file_load_from_file(entry, argv[1], G_KEY_FILE_NONE, NULL),
               "%s cannot be read", argv[1]))
        return test_result();
    gchar* exec = g_key_file_get_string(entry, "Thumbnailer Entry", "Exec", NULL);
    gchar* try_exec = g_key_file_get_string(entry, "Thumbnailer Entry", "TryExec", NULL);
    gchar** mime_types =
        g_key_file_get_string_list(entry, "Thumbnailer Entry", "MimeType", NULL, NULL);
    check(mime_types != NULL && g_strv_contains((const gchar* const*)mime_types, "image/x-tga"),
          "%s: image/x-tga is not among its MIME types", argv[1]);
    /* TryExec names the program the entry depends on. Without it the test is skipped here, before
       a temporary folder or file is made. */
    gchar* program = try_exec != NULL ? g_find_program_in_path(try_exec) : NULL;
    if (program == NULL) {
        printf("skipped: %s is not installed (libgdk-pixbuf2.0-bin)\n",
               try_exec != NULL ? try_exec : "the thumbnailer");
        return TEST_SKIP;
    }
    gchar* folder = g_dir_make_tmp("thumbnailer-XXXXXX", NULL);
    gchar* input = write_quarters(folder, 300, 200);
    gchar* output = g_build_filename(folder, "thumbnail.png", NULL);
    gchar* uri = g_filename_to_uri(input, NULL, NULL);

    GString* line = g_string_new(exec);
    /* The limit 0 replaces every occurrence. The fields are filled in before the line is split
       into words, so the values pass through the shell quoting rules along with the rest of Exec. */
    g_string_replace(line, "%s", "64", 0);
    g_string_replace(line, "%u", uri, 0);
    g_string_replace(line, "%o", output, 0);
    gchar** command = NULL;
    gint status = -1;
    gchar* errors = NULL;
    /* The line is split by shell rules but no shell runs it. G_SPAWN_SEARCH_PATH is not given, so
       the first word is run as a path and not looked up in PATH. The steps are joined by &&, so
       the exit status is examined only after the program was really started. */
    check(g_shell_parse_argv(line->str, NULL, &command, NULL) &&
              g_spawn_sync(NULL, command, NULL, G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL,
                           &errors, &status, NULL) &&
              g_spawn_check_wait_status(status, NULL),
          "%s failed: %s", line->str, errors != NULL ? errors : "");

    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(output, NULL, NULL);
    char name[64];
    /* Judged by the file's content: an output that is absent or unreadable gives a NULL format and
       the name "no loader", which fails here too. */
    check(strcmp(format_name(format, name), "png") == 0, "%s is not a PNG (%s)", output, name);
    GdkPixbuf* thumbnail = gdk_pixbuf_new_from_file(output, NULL);
    /* The && keeps the size from being asked of a NULL thumbnail. The longer side, 300, becomes
       64, and 200 * 64 / 300 = 42.7 rounds to 43. */
    if (check(thumbnail != NULL, "%s cannot be read", output) &&
        check(gdk_pixbuf_get_width(thumbnail) == 64 && gdk_pixbuf_get_height(thumbnail) == 43,
              "the thumbnail is %dx%d, not 64x43", gdk_pixbuf_get_width(thumbnail),
              gdk_pixbuf_get_height(thumbnail))) {
        const guint8* pixels = gdk_pixbuf_read_pixels(thumbnail);
        const int stride = gdk_pixbuf_get_rowstride(thumbnail);
        const int channels = gdk_pixbuf_get_n_channels(thumbnail);
        /* Points as x, y in the order of quarters. The colors meet near column 32 and row 21.5, so
           each point lies 10 or more pixels from a seam or an edge, where scaling has only one
           color to mix and the bytes can be compared exactly. */
        const int at[4][2] = {{16, 10}, {48, 10}, {16, 32}, {48, 32}};
        for (int q = 0; q < 4; ++q) {
            /* Only the first three bytes are compared, so a thumbnail with an alpha channel passes
               as well; channels still sets the step from pixel to pixel. */
            const guint8* p = pixels + at[q][1] * stride + at[q][0] * channels;
            check(memcmp(p, quarters[q], 3) == 0,
                  "the thumbnail's quarter %d is %u,%u,%u, the picture's %u,%u,%u", q, p[0], p[1],
                  p[2], quarters[q][0], quarters[q][1], quarters[q][2]);
        }
        g_object_unref(thumbnail);
    }
    /* The files go first, because g_rmdir removes only an empty folder. */
    g_remove(output);
    g_remove(input);
    g_rmdir(folder);
    g_strfreev(command);
    g_string_free(line, TRUE);
    g_free(errors);
    g_free(uri);
    g_free(output);
    g_free(input);
    g_free(folder);
    g_free(program);
    g_strfreev(mime_types);
    g_free(try_exec);
    g_free(exec);
    g_key_file_free(entry);
    return test_result();
}
