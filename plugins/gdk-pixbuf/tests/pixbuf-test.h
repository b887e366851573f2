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
 * module; loader_name (may be null) receives the chosen module's name, or
 * "no loader". */
GdkPixbuf* load_in_pieces(const char* path, size_t piece, const char** loader_name, GError** error);

/* Counts a failed check and says it; returns the condition. */
int check(int condition, const char* format, ...) G_GNUC_PRINTF(2, 3);
/* 0 when no check failed, else 1. */
int test_result(void);

#endif
