/* What the loader module's tests share: the library's own decode of a file,
 * a pixbuf compared with it, a GdkPixbufLoader fed in pieces, and a count
 * of failed checks. Each test is a program that exits 0 when every check
 * holds, 1 when one fails, 77 (skipped, for ctest) when what it needs is
 * absent. The module comes from GDK_PIXBUF_MODULE_FILE, which names the
 * loaders.cache that the build writes. */
#ifndef PIXBUF_TEST_H
#define PIXBUF_TEST_H

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stddef.h>

#define TEST_SKIP 77

/* The pixels libtgaimage gives for a file, RGBA when the file carries
 * alpha, RGB otherwise, rows packed top first. ok 0: the library refuses
 * the file, message says why. */
typedef struct library_picture {
    int ok;
    int width, height, channels;
    guint8* pixels;
    char message[512];
} library_picture;

void library_decode(const char* path, library_picture* picture);
void library_picture_free(library_picture* picture);

/* NULL when the pixbuf holds exactly the library's pixels and channels,
 * else what differs, in a buffer valid until the next call. */
const char* pixbuf_differs(const GdkPixbuf* pixbuf, const library_picture* want);

/* The file through a GdkPixbufLoader, written piece bytes at a time (the
 * whole file at once for 0); the pixbuf (the caller's reference) or NULL with
 * error set. The loader knows no file name, so its bytes alone choose the
 * module; loader_name (may be null, else 64 bytes) receives the chosen module's name, or
 * "no loader". */
GdkPixbuf* load_in_pieces(const char* path, size_t piece, char* loader_name, GError** error);
/* The same through the module named type (gdk_pixbuf_loader_new_with_type),
 * whatever the bytes look like. */
GdkPixbuf* load_in_pieces_with(const char* type, const char* path, size_t piece, GError** error);

/* Whether a load agrees with the library: the same pixels, or a refusal
 * ending in the library's words (gdk_pixbuf_new_from_file puts the file's
 * name before them); says what differs, naming the file and the way. */
int load_agrees(const char* name, const char* how, GdkPixbuf* pixbuf, const GError* error,
                const library_picture* want);

/* Writes a TGA of width x height pixels through the library's writer: a
 * pattern of every pixel different, RGBA8 when alpha (then alpha varies too),
 * at depth bits (24 or 32), run-length or raw, rows bottom first as most
 * TGA files store them. Returns the path (the caller's to g_free) in a
 * temporary folder made for the test. */
gchar* write_test_tga(const char* name, int width, int height, int depth, int run_length);

/* The name of a module's format ("tgafilter"), or "no loader" for NULL, in a
 * buffer of the caller's (gdk_pixbuf_format_get_name gives a copy to free). */
const char* format_name(GdkPixbufFormat* format, char name[64]);

/* Counts a failed check and says it; returns the condition. */
int check(int condition, const char* format, ...) G_GNUC_PRINTF(2, 3);
/* 0 when no check failed, else 1. */
int test_result(void);

#endif
