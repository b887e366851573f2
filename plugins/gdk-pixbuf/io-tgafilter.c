/* The gdk-pixbuf loader module for TGA files, on libtgaimage.
 *
 * Whole files (gdk_pixbuf_new_from_file) are read through their descriptor;
 * incremental loads (GdkPixbufLoader) keep the bytes that arrive and decode
 * them when the last has come. A TGA file gives no sign of its end, the
 * channels of its picture can depend on the TGA 2.0 footer at its very end,
 * and its picture must not be allocated before the file's bytes are there
 * to fill it: so the picture is made once, at the end, in one pass, and
 * prepared_func and updated_func are called then. The header is looked at as
 * soon as it arrives, so that size_func is called early (a viewer asking
 * for the size alone stops there) and a file that cannot be read is refused
 * at once.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "picture.h"
#include "tgaimage.h"

/* The 18 bytes of a TGA header. */
#define TGA_HEADER_BYTES 18u

typedef struct TgaContext {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;

    /* The bytes that arrived; capacity at most twice their count. */
    guint8* bytes;
    size_t size;
    size_t capacity;

    /* The bytes the header's checks read (header, image ID, color map):
     * once they are in, a header that cannot be read is refused. 0 until
     * the header has come. */
    size_t header_part;
    gboolean header_checked;
    /* size_func asked for no picture (a caller that wants the size only). */
    gboolean size_only;
} TgaContext;

static void set_error(GError** error, tgaimage_status status, const char* message)
{
    int code = GDK_PIXBUF_ERROR_FAILED;
    switch (status) {
    case TGAIMAGE_ERR_NOT_TGA:
    case TGAIMAGE_ERR_TRUNCATED:
    case TGAIMAGE_ERR_DAMAGED: code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE; break;
    case TGAIMAGE_ERR_UNSUPPORTED: code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE; break;
    case TGAIMAGE_ERR_NO_MEMORY:
    case TGAIMAGE_ERR_LIMIT: code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY; break;
    default: break;
    }
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message);
}

static void set_library_error(GError** error, const tgaimage_error* problem)
{
    set_error(error, problem->status,
              problem->message[0] != 0 ? problem->message : tgaimage_status_text(problem->status));
}

/* A header whose picture this module cannot give: the library's words. */
static gboolean refuse_facts(const tgaimage_facts* facts, GError** error)
{
    if (facts->decodable == TGAIMAGE_OK) {
        if (facts->width != 0 && facts->height != 0) return FALSE;
        set_error(error, TGAIMAGE_ERR_UNSUPPORTED, "the picture has no pixels (0 rows or columns)");
        return TRUE;
    }
    set_error(error, facts->decodable,
              facts->problem[0] != 0 ? facts->problem : tgaimage_status_text(facts->decodable));
    return TRUE;
}

static void free_pixels(guchar* pixels, gpointer data)
{
    (void)data;
    free(pixels);
}

/* The picture of an open file as a pixbuf, RGBA when the file carries
 * alpha, RGB otherwise; NULL with error set on failure. */
static GdkPixbuf* decode(tgaimage_file* file, GError** error)
{
    const tgaimage_facts* facts = tgaimage_get_facts(file);
    if (refuse_facts(facts, error)) return NULL;
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = facts->alpha ? TGAIMAGE_LAYOUT_RGBA8 : TGAIMAGE_LAYOUT_RGB8;
    /* gdk_pixbuf_new aligns rows to 4 bytes; pixbufs made here do the same. */
    tga_picture picture;
    tgaimage_error problem;
    if (tga_picture_read(file, &options, 4, NULL, 0, &picture, &problem) != TGAIMAGE_OK) {
        set_library_error(error, &problem);
        return NULL;
    }
    if (picture.stride > G_MAXINT) {
        free(picture.pixels);
        set_error(error, TGAIMAGE_ERR_LIMIT, "rows too long for a pixbuf");
        return NULL;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        picture.pixels, GDK_COLORSPACE_RGB, facts->alpha, 8, (int)picture.format.width,
        (int)picture.format.rows, (int)picture.stride, free_pixels, NULL);
    if (pixbuf == NULL) {
        free(picture.pixels);
        set_error(error, TGAIMAGE_ERR_NO_MEMORY, "not enough memory for the pixbuf");
    }
    return pixbuf;
}

static GdkPixbuf* decode_memory(const guint8* bytes, size_t size, GError** error)
{
    tgaimage_file* file = NULL;
    tgaimage_error problem;
    if (tgaimage_open_memory(bytes, size, NULL, &file, &problem) != TGAIMAGE_OK) {
        set_library_error(error, &problem);
        return NULL;
    }
    GdkPixbuf* pixbuf = decode(file, error);
    tgaimage_close(file);
    return pixbuf;
}

/* --- incremental loading ---------------------------------------------------- */

static gpointer tga_begin_load(GdkPixbufModuleSizeFunc size_func,
                               GdkPixbufModulePreparedFunc prepared_func,
                               GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                               GError** error)
{
    (void)error;
    TgaContext* context = g_new0(TgaContext, 1);
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    return context;
}

static void free_context(TgaContext* context)
{
    g_free(context->bytes);
    g_free(context);
}

static gboolean keep_bytes(TgaContext* context, const guchar* buf, size_t size, GError** error)
{
    if (size > SIZE_MAX - context->size) {
        set_error(error, TGAIMAGE_ERR_NO_MEMORY, "the file is larger than memory");
        return FALSE;
    }
    const size_t needed = context->size + size;
    if (needed > context->capacity) {
        size_t next = context->capacity < 4096 ? 4096 : context->capacity;
        while (next < needed) next = next > SIZE_MAX / 2 ? needed : next * 2;
        guint8* grown = g_try_realloc(context->bytes, next);
        if (grown == NULL) {
            set_error(error, TGAIMAGE_ERR_NO_MEMORY, "not enough memory for the file's bytes");
            return FALSE;
        }
        context->bytes = grown;
        context->capacity = next;
    }
    memcpy(context->bytes + context->size, buf, size);
    context->size = needed;
    return TRUE;
}

/* Looks at the header once its bytes are in: calls size_func when the
 * header has come, refuses once every byte its checks read has come. */
static gboolean look_at_header(TgaContext* context, GError** error)
{
    if (context->header_checked || context->size < TGA_HEADER_BYTES ||
        context->size < context->header_part)
        return TRUE;
    tgaimage_file* file = NULL;
    tgaimage_error problem;
    if (tgaimage_open_memory(context->bytes, context->size, NULL, &file, &problem) != TGAIMAGE_OK) {
        set_library_error(error, &problem);
        return FALSE;
    }
    const tgaimage_facts* facts = tgaimage_get_facts(file);
    gboolean ok = TRUE;
    if (context->header_part == 0) {
        const uint64_t map =
            (facts->color_map_type == 1 || facts->kind == TGAIMAGE_KIND_COLOR_MAPPED)
                ? (uint64_t)facts->color_map_length * ((facts->color_map_entry_size + 7u) / 8u)
                : 0;
        context->header_part = TGA_HEADER_BYTES + facts->id_length + (size_t)map;
        if (facts->kind == TGAIMAGE_KIND_UNKNOWN || facts->color_map_type > 1) {
            ok = !refuse_facts(facts, error);
        } else if (context->size_func != NULL && facts->width != 0 && facts->height != 0) {
            int width = facts->width, height = facts->height;
            context->size_func(&width, &height, context->user_data);
            context->size_only = width <= 0 || height <= 0;
        }
    }
    if (ok && context->size >= context->header_part) {
        context->header_checked = TRUE;
        if (facts->decodable != TGAIMAGE_OK) ok = !refuse_facts(facts, error);
    }
    tgaimage_close(file);
    return ok;
}

static gboolean tga_load_increment(gpointer data, const guchar* buf, guint size, GError** error)
{
    TgaContext* context = (TgaContext*)data;
    if (context->size_only) return TRUE;
    if (!keep_bytes(context, buf, size, error)) return FALSE;
    /* Twice at most: for the size when the header is in, for the refusal
     * when the image ID and color map are. */
    if (!look_at_header(context, error)) return FALSE;
    return look_at_header(context, error);
}

static gboolean tga_stop_load(gpointer data, GError** error)
{
    TgaContext* context = (TgaContext*)data;
    gboolean ok = TRUE;
    if (!context->size_only) {
        GdkPixbuf* pixbuf = decode_memory(context->bytes, context->size, error);
        ok = pixbuf != NULL;
        if (ok) {
            if (context->prepared_func != NULL)
                context->prepared_func(pixbuf, NULL, context->user_data);
            if (context->updated_func != NULL)
                context->updated_func(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf),
                                      gdk_pixbuf_get_height(pixbuf), context->user_data);
            g_object_unref(pixbuf);
        }
    }
    free_context(context);
    return ok;
}

/* --- whole files -------------------------------------------------------------- */

static GdkPixbuf* tga_load(FILE* f, GError** error)
{
    struct stat status;
    if (fstat(fileno(f), &status) == 0 && S_ISREG(status.st_mode)) {
        /* Positioned reads on the descriptor: the stream's own position and
         * buffer are left alone. */
        tgaimage_file* file = NULL;
        tgaimage_error problem;
        if (tgaimage_open_fd(fileno(f), NULL, &file, &problem) != TGAIMAGE_OK) {
            set_library_error(error, &problem);
            return NULL;
        }
        GdkPixbuf* pixbuf = decode(file, error);
        tgaimage_close(file);
        return pixbuf;
    }
    /* A pipe or a device: what it gives, kept as an incremental load keeps it.
     * gdk_pixbuf_new_from_file has read the first bytes to choose a module
     * and cannot seek back on such a stream: those bytes are gone. */
    if (ftell(f) != 0) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            "the file is a pipe or a device, whose first bytes were read before "
                            "the loader; a GdkPixbufLoader or gdk_pixbuf_new_from_stream reads it");
        return NULL;
    }
    TgaContext context = {0};
    guchar chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (!keep_bytes(&context, chunk, got, error)) {
            g_free(context.bytes);
            return NULL;
        }
    }
    if (ferror(f)) {
        g_free(context.bytes);
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno),
                    "the file cannot be read: %s", g_strerror(errno));
        return NULL;
    }
    GdkPixbuf* pixbuf = decode_memory(context.bytes, context.size, error);
    g_free(context.bytes);
    return pixbuf;
}

/* --- the module ------------------------------------------------------------------- */

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module)
{
    module->load = tga_load;
    module->begin_load = tga_begin_load;
    module->stop_load = tga_stop_load;
    module->load_increment = tga_load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info)
{
    /* TGA has no magic number: the color map type (byte 1) and the image
     * type (byte 2) are what a file says of itself. ' ' bytes must match,
     * 'z' bytes be zero, 'x' bytes are any. Relevance 99 where a Windows
     * cursor or icon (00 00 02 00 / 00 00 01 00) can look the same, so that
     * the icon loader's 100 keeps them. */
    static GdkPixbufModulePattern signature[] = {
        {" \x01\x01", "x  ", 100}, /* color-mapped */
        {" \x01\x09", "x  ", 100}, /* color-mapped, run-length */
        {"  \x02", "xz ", 99},     /* true-color */
        {"  \x03", "xz ", 100},    /* gray */
        {"  \x0a", "xz ", 100},    /* true-color, run-length */
        {"  \x0b", "xz ", 100},    /* gray, run-length */
        /* A color map that the picture does not use. */
        {" \x01\x02", "x  ", 100},
        {" \x01\x03", "x  ", 100},
        {" \x01\x0a", "x  ", 100},
        {" \x01\x0b", "x  ", 100},
        /* A color-mapped picture whose map type says none, but whose map
         * length gives one. */
        {"  \x01", "xz ", 99},
        {"  \x09", "xz ", 99},
        {NULL, NULL, 0}};
    static gchar* mime_types[] = {"image/x-tga", "image/x-targa", "image/tga", "image/targa", NULL};
    static gchar* extensions[] = {"tga", "targa", "icb", "tpic", "vda", "vst", NULL};
    info->name = "tgafilter";
    info->signature = signature;
    info->description = "TGA image (tgafilter)";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "";
}
