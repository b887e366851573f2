/* Every hostile file of the reliability suite, and the corpus's 18-byte
 * header of a 65535 x 65535 picture, through our module: each gives the
 * library's pixels or its refusal, in bounded memory (an address-space
 * limit far below any picture these headers claim), and a refusal is a
 * GError that says what is wrong with the file, never a failed allocation.
 * Through gdk_pixbuf_new_from_file where sniffing picks our module, and
 * through a GdkPixbufLoader of our module, whole and in 1-byte pieces; a
 * NULL GError is taken everywhere.
 *
 *   test-hostile HOSTILE_DIR [CORPUS_DIR]   (HOSTILE_DIR from write_hostile)
 *   TGA_TEST_NO_LIMIT=1 lifts the limit (valgrind needs the address space).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "pixbuf-test.h"

/* The largest legitimate picture of the suite is a few KiB; the headers
 * claim up to 16 GiB. */
#define ADDRESS_SPACE_LIMIT (768ull << 20)

static int tried, refused;

static void try_file(const char* path, const char* name)
{
    library_picture want;
    library_decode(path, &want);
    ++tried;
    if (!want.ok) ++refused;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path, NULL, NULL);
    char chosen[64];
    const gboolean sniffed_ours = strcmp(format_name(format, chosen), "tgafilter") == 0;
    for (int way = 0; way < 3; ++way) {
        if (way == 0 && !sniffed_ours) continue;
        GError* error = NULL;
        GdkPixbuf* pixbuf = way == 0   ? gdk_pixbuf_new_from_file(path, &error)
                            : way == 1 ? load_in_pieces_with("tgafilter", path, 0, &error)
                                       : load_in_pieces_with("tgafilter", path, 1, &error);
        const char* how = way == 0   ? "gdk_pixbuf_new_from_file"
                          : way == 1 ? "GdkPixbufLoader, whole"
                                     : "GdkPixbufLoader, 1-byte pieces";
        load_agrees(name, how, pixbuf, error, &want);
        if (error != NULL)
            check(!g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY),
                  "%s, %s: refused for want of memory (%s), not for what the file holds", name, how,
                  error->message);
        g_clear_object(&pixbuf);
        g_clear_error(&error);
    }
    if (!want.ok) {
        /* Callers that do not want the words. */
        check(gdk_pixbuf_new_from_file(path, NULL) == NULL, "%s: loads with a NULL GError", name);
        check(load_in_pieces_with("tgafilter", path, 7, NULL) == NULL,
              "%s: loads in pieces with a NULL GError", name);
    }
    library_picture_free(&want);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: test-hostile HOSTILE_DIR [CORPUS_DIR]\n");
        return 2;
    }
    if (getenv("TGA_TEST_NO_LIMIT") == NULL) {
        const struct rlimit limit = {ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT};
        check(setrlimit(RLIMIT_AS, &limit) == 0, "the address-space limit cannot be set");
    }
    gchar* index_path = g_build_filename(argv[1], "index.tsv", NULL);
    gchar* index = NULL;
    if (!check(g_file_get_contents(index_path, &index, NULL, NULL),
               "%s: no index of hostile files (write_hostile makes it)", index_path)) {
        g_free(index_path);
        return test_result();
    }
    gchar** lines = g_strsplit(index, "\n", -1);
    for (gchar** line = lines; *line != NULL; ++line) {
        gchar** fields = g_strsplit(*line, "\t", 2);
        if (g_strv_length(fields) == 2) {
            gchar* path = g_build_filename(argv[1], fields[0], NULL);
            gchar* name = g_strdup_printf("%s (%s)", fields[1], fields[0]);
            try_file(path, name);
            g_free(name);
            g_free(path);
        }
        g_strfreev(fields);
    }
    if (argc > 2) {
        gchar* bomb = g_build_filename(argv[2], "oiio/targa/src/crash-bomb-65535.tga", NULL);
        if (g_file_test(bomb, G_FILE_TEST_EXISTS)) {
            library_picture want;
            library_decode(bomb, &want);
            check(!want.ok, "%s: the library reads it", bomb);
            library_picture_free(&want);
            try_file(bomb, "crash-bomb-65535.tga");
        } else {
            printf("note: no %s, its case skipped\n", bomb);
        }
        g_free(bomb);
    }
    printf("%d hostile files, %d of them refused by the library and by the module\n", tried,
           refused);
    g_strfreev(lines);
    g_free(index);
    g_free(index_path);
    return test_result();
}
