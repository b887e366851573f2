/* libtgaimage: TGA pictures through the TGA filter, for any host.
 *
 * The filter reads and writes rows exactly as a TGA file stores them; this
 * library does the host's part on top of it: it tells what a file holds (the
 * header, the color map, the TGA 2.0 fields), gives its rows top row first in
 * the layout the caller picks (palettes, 15/16-bit pixels and gray widened,
 * the alpha rule applied, every origin placed), and writes pictures back as
 * TGA files with the TGA 2.0 tail. Memory stays a few rows or one bounded
 * strip whatever the size of the picture; a damaged file gives the rows that
 * decode whole, then the error.
 *
 *     tgaimage_file* file = NULL;
 *     tgaimage_error error;
 *     if (tgaimage_open_path("photo.tga", NULL, &file, &error) != TGAIMAGE_OK) {
 *         fprintf(stderr, "photo.tga: %s\n", error.message);
 *         return 1;
 *     }
 *     const tgaimage_facts* facts = tgaimage_get_facts(file);
 *     tgaimage_read_options options;
 *     tgaimage_read_options_init(&options);
 *     options.layout = TGAIMAGE_LAYOUT_RGBA8;
 *     uint8_t* pixels = malloc((size_t)facts->width * facts->height * 4);
 *     if (tgaimage_read_into(file, &options, pixels, (size_t)facts->width * 4, &error) !=
 *         TGAIMAGE_OK)
 *         fprintf(stderr, "photo.tga: %s\n", error.message);
 *     tgaimage_close(file);
 *
 * Threads: a handle is used by one thread at a time; handles on different
 * threads work side by side. No function throws, and none keeps a pointer the
 * caller gave it beyond the call, except where its comment says so.
 */
#ifndef TGAIMAGE_H
#define TGAIMAGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(TGAIMAGE_BUILDING)
#define TGAIMAGE_API __declspec(dllexport)
#else
#define TGAIMAGE_API __declspec(dllimport)
#endif
#else
#define TGAIMAGE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TGAIMAGE_VERSION_MAJOR 0
#define TGAIMAGE_VERSION_MINOR 10
#define TGAIMAGE_VERSION_PATCH 0

/* "0.10.0": the version of the library that runs, which may be newer than the
 * header a program was built with. */
TGAIMAGE_API const char* tgaimage_version(void);

/* --- status ---------------------------------------------------------------
 * One code per reason; tgaimage_status_text gives its sentence, and the
 * tgaimage_error that a call fills says what exactly, in words. */
typedef enum tgaimage_status {
    TGAIMAGE_OK = 0,
    TGAIMAGE_ERR_ARGUMENT = 1,         /* a null pointer or a value out of range */
    TGAIMAGE_ERR_NO_MEMORY = 2,        /* memory or a thread could not be had */
    TGAIMAGE_ERR_OPEN = 3,             /* the input cannot be opened or read at all */
    TGAIMAGE_ERR_NOT_TGA = 4,          /* the header is not one of a TGA file that can be read */
    TGAIMAGE_ERR_UNSUPPORTED = 5,      /* a TGA whose pixels this library does not convert */
    TGAIMAGE_ERR_TRUNCATED = 6,        /* the file ends before its last row */
    TGAIMAGE_ERR_DAMAGED = 7,          /* run-length data that do not decode */
    TGAIMAGE_ERR_LIMIT = 8,            /* the picture is larger than the limits allow */
    TGAIMAGE_ERR_STOPPED = 9,          /* the caller's row function asked to stop */
    TGAIMAGE_ERR_CREATE = 10,          /* the output cannot be created */
    TGAIMAGE_ERR_WRITE = 11,           /* the output cannot be written (a full disk, a limit) */
    TGAIMAGE_ERR_SPOOL = 12,           /* the scratch file that reorders rows failed */
    TGAIMAGE_ERR_FILTER = 13,          /* the filter cannot be loaded, or failed otherwise */
    TGAIMAGE_ERR_TOO_MANY_COLORS = 14, /* an 8-bit output holds at most 256 colors */
    TGAIMAGE_ERR_ALPHA_NOT_HELD = 15,  /* an 8-bit output holds no transparent pixels */
    TGAIMAGE_ERR_ROWS_MISSING = 16     /* a writer was finished before its last row */
} tgaimage_status;

/* The sentence of a status: "the file ends before its last row". */
TGAIMAGE_API const char* tgaimage_status_text(tgaimage_status status);

/* What went wrong, filled by every call that takes one (it may be null). */
typedef struct tgaimage_error {
    tgaimage_status status;
    /* In words, without the file name: "image data end before the last row
     * (34 of 64 rows read)". Empty on success. */
    char message[512];
    /* The filter's call and status when its verdict is the cause ("fltLoad",
     * -7); null and 0 otherwise. For logs and JSON, not for people. */
    const char* filter_call;
    int32_t filter_status;
    /* The rows handed to the caller before the failure. */
    uint32_t rows_delivered;
    /* Nonzero when the problem is the output's or its folder's (a spool that
     * cannot be made there), not the input's. */
    int output_problem;
} tgaimage_error;

/* --- the filter -----------------------------------------------------------
 * By default the library works through the filter it was installed with.
 * A host may load another filter library instead; a loaded filter stays
 * loaded for the life of the process and may serve every thread. */
typedef struct tgaimage_filter tgaimage_filter;

/* Loads the filter library at path (libtgafilter.so, tgafilter.dll). */
TGAIMAGE_API tgaimage_status tgaimage_filter_load(const char* path, const tgaimage_filter** filter,
                                                  tgaimage_error* error);

/* --- opening a TGA --------------------------------------------------------- */
typedef struct tgaimage_file tgaimage_file;

typedef struct tgaimage_open_options {
    const tgaimage_filter* filter; /* null: the library's own */
    /* Pictures wider, taller or of more pixels than these are refused with
     * TGAIMAGE_ERR_LIMIT before any row is read; 0 means the format's limit
     * (65535 a side). */
    uint32_t max_width;
    uint32_t max_height;
    uint64_t max_pixels;
} tgaimage_open_options;

TGAIMAGE_API void tgaimage_open_options_init(tgaimage_open_options* options);

/* Each gives an open file, or fails only when the bytes cannot be read at
 * all (a missing file, a folder, no permission): a file that is not a TGA
 * still opens, and its facts say what it is and why it cannot be decoded.
 * options may be null. */

/* A file by its UTF-8 name. The file stays open until tgaimage_close. */
TGAIMAGE_API tgaimage_status tgaimage_open_path(const char* path,
                                                const tgaimage_open_options* options,
                                                tgaimage_file** file, tgaimage_error* error);
/* An open descriptor of a file that can be read at any offset (a regular
 * file; for a pipe, read it into memory first). The descriptor is read with
 * positioned reads, never moved, and stays the caller's: it must stay open
 * until tgaimage_close, which does not close it. */
TGAIMAGE_API tgaimage_status tgaimage_open_fd(int fd, const tgaimage_open_options* options,
                                              tgaimage_file** file, tgaimage_error* error);
/* Bytes in memory. They are not copied: they must stay unchanged until
 * tgaimage_close. */
TGAIMAGE_API tgaimage_status tgaimage_open_memory(const void* bytes, size_t size,
                                                  const tgaimage_open_options* options,
                                                  tgaimage_file** file, tgaimage_error* error);
/* Releases the file; null is allowed. */
TGAIMAGE_API void tgaimage_close(tgaimage_file* file);

/* --- the facts of a file --------------------------------------------------- */
typedef enum tgaimage_kind {
    TGAIMAGE_KIND_UNKNOWN = 0, /* no image data, or a type no TGA reader knows */
    TGAIMAGE_KIND_COLOR_MAPPED = 1,
    TGAIMAGE_KIND_TRUE_COLOR = 2,
    TGAIMAGE_KIND_GRAY = 3
} tgaimage_kind;

typedef enum tgaimage_origin {
    TGAIMAGE_ORIGIN_BOTTOM_LEFT = 0,
    TGAIMAGE_ORIGIN_BOTTOM_RIGHT = 1,
    TGAIMAGE_ORIGIN_TOP_LEFT = 2,
    TGAIMAGE_ORIGIN_TOP_RIGHT = 3
} tgaimage_origin;

/* The TGA 2.0 extension area. Text fields hold the stored bytes up to the
 * first zero byte, blanks included, and may hold any other byte: escape them
 * before showing them. A field of the file fills its whole space (41 or
 * 81 bytes) when it has no zero byte; written, it keeps one byte less (40 or
 * 80), since the format ends every field in a zero. */
typedef struct tgaimage_extension {
    uint16_t size; /* as the area declares it; 495 in the files this library writes */
    char author[42];
    char comments[4][82];
    uint16_t month, day, year, hour, minute, second; /* all 0: not given */
    char job[42];
    uint16_t job_hours, job_minutes, job_seconds;
    char software[42];
    uint16_t software_version;                     /* the version times 100; 0: not given */
    uint8_t version_letter;                        /* ' ' or 0: none */
    uint32_t key_color;                            /* A:R:G:B */
    uint16_t aspect_numerator, aspect_denominator; /* denominator 0: not given */
    uint16_t gamma_numerator, gamma_denominator;   /* denominator 0: not given */
    uint32_t color_correction_offset, postage_stamp_offset, scan_line_offset; /* 0: none */
    uint8_t attributes_type; /* 0 no alpha, 1 and 2 undefined, 3 alpha, 4 premultiplied */
} tgaimage_extension;

/* The postage stamp, the color correction table and the developer tags have
 * accessors of their own below. */
typedef struct tgaimage_facts {
    uint64_t file_size;
    int header_complete; /* the file holds the 18 header bytes; the header fields need them */

    /* The header as stored. */
    uint8_t id_length;
    uint8_t color_map_type;
    uint8_t image_type;
    uint16_t color_map_first;
    uint16_t color_map_length;
    uint8_t color_map_entry_size;
    uint16_t x_origin, y_origin;
    uint16_t width, height;
    uint8_t pixel_depth;
    uint8_t descriptor;

    /* The header in words. */
    tgaimage_kind kind;
    int run_length;
    tgaimage_origin origin;
    int attribute_bits; /* the descriptor's low four bits */

    /* The image ID: image_id_bytes of image_id (cut at the file's end). */
    uint8_t image_id[255];
    uint32_t image_id_bytes;
    int image_id_complete;

    /* The TGA 2.0 footer and what it points at. */
    int tga_version; /* 1, or 2 when the file ends in the TGA 2.0 footer */
    uint32_t extension_offset;
    uint32_t developer_directory_offset;
    int has_extension; /* the footer points at an extension area inside the file */
    tgaimage_extension extension;
    /* The area is long enough to hold the attributes type (its 495th byte);
     * extension.attributes_type is 0 otherwise. */
    int has_attributes_type;
    int has_developer_directory;
    uint32_t developer_tag_count;
    int has_postage_stamp;
    uint8_t stamp_width, stamp_height;
    int stamp_complete;       /* the stamp's pixels lie whole inside the file */
    int has_color_correction; /* its 2048 bytes lie inside the file */
    int has_scan_line_table;  /* its height x 4 bytes lie inside the file */
    /* What the footer or the extension area points at outside the file, in
     * words; empty when nothing. Such parts are never read. */
    char footer_problem[96];

    /* Decoding. decodable: TGAIMAGE_OK when this library reads the pixels
     * (tgaimage_read_rows may still find the data damaged), else why not,
     * with problem in words. */
    tgaimage_status decodable;
    char problem[256];
    int alpha; /* a decode under TGAIMAGE_ALPHA_AUTO carries alpha */
    /* The rows that the file's bytes can hold: for uncompressed data known
     * from the file's size (rows_known 1), for run-length data only by
     * decoding (rows_known 0, rows_in_file then says height). */
    uint32_t rows_in_file;
    int rows_known;

    /* What the filter's fltInfo answered: its status (1 success), why it
     * refused in words, and on success its record. */
    int32_t filter_info_status;
    char filter_info_problem[256];
    int32_t filter_format;           /* 4 uncompressed, 262 run-length */
    char filter_compression[20];     /* "none" or "Run Length" */
    int32_t filter_view_perspective; /* 1 top-left, 4 bottom-left */
    int32_t filter_color_order;
    int64_t filter_image_size; /* bytes of the picture with rows padded to 4 bytes */
    uint32_t filter_flags;
} tgaimage_facts;

/* The facts of an open file; valid until tgaimage_close. */
TGAIMAGE_API const tgaimage_facts* tgaimage_get_facts(const tgaimage_file* file);

typedef struct tgaimage_developer_tag {
    uint16_t tag;
    uint32_t offset;
    uint32_t size;
    int in_file; /* its bytes lie inside the file */
} tgaimage_developer_tag;

/* The words for the facts, as every message of the library uses them:
 * "color-mapped", "true-color", "gray" ("unknown" for TGAIMAGE_KIND_UNKNOWN);
 * "bottom-left" ... "top-right"; the attributes type's meaning ("no alpha",
 * "undefined (ignore)", "undefined (keep)", "alpha", "premultiplied alpha",
 * "unknown"); a filter status's name ("FLT_ERR_READ", null for a value of no
 * name). */
TGAIMAGE_API const char* tgaimage_kind_name(tgaimage_kind kind);
TGAIMAGE_API const char* tgaimage_origin_name(tgaimage_origin origin);
TGAIMAGE_API const char* tgaimage_attributes_type_name(int attributes_type);
TGAIMAGE_API const char* tgaimage_filter_status_name(int32_t status);

/* Tag index of the developer directory (index below developer_tag_count). */
TGAIMAGE_API tgaimage_status tgaimage_get_developer_tag(const tgaimage_file* file, uint32_t index,
                                                        tgaimage_developer_tag* tag);
/* The postage stamp's pixels as stored (stamp_width x stamp_height pixels of
 * the picture's depth, rows in the picture's order), or null when the file
 * holds none whole; *bytes receives their count. Valid until tgaimage_close. */
TGAIMAGE_API const uint8_t* tgaimage_get_postage_stamp(const tgaimage_file* file, size_t* bytes);
/* The color correction table's 2048 bytes, or null. */
TGAIMAGE_API const uint8_t* tgaimage_get_color_correction(const tgaimage_file* file);

/* --- rows -------------------------------------------------------------------- */
typedef enum tgaimage_layout {
    /* The layout that holds what the file's pixels hold, without loss: gray,
     * gray and alpha, RGB or RGBA (color-mapped files give RGB or RGBA). */
    TGAIMAGE_LAYOUT_NATURAL = 0,
    TGAIMAGE_LAYOUT_RGBA8 = 1,       /* R, G, B, A */
    TGAIMAGE_LAYOUT_RGB8 = 2,        /* R, G, B; alpha dropped */
    TGAIMAGE_LAYOUT_GRAY8 = 3,       /* gray; color pictures by their luma (ITU-R BT.601) */
    TGAIMAGE_LAYOUT_GRAY_ALPHA8 = 4, /* gray, alpha */
    /* Palette indexes, one byte each, with the palette filled in
     * tgaimage_read_options.palette: color-mapped and gray files only. */
    TGAIMAGE_LAYOUT_INDEXED8 = 5,
    /* The pixels as the file stores them (bytes of pixel_depth bits, B, G, R
     * order, rows of a right-origin file not mirrored); rows still come in
     * the order asked for. */
    TGAIMAGE_LAYOUT_STORED = 6
} tgaimage_layout;

typedef enum tgaimage_alpha {
    TGAIMAGE_ALPHA_AUTO = 0, /* as the file declares it (extension area, attribute bits) */
    TGAIMAGE_ALPHA_KEEP = 1, /* whatever the pixels can carry is alpha */
    TGAIMAGE_ALPHA_DROP = 2  /* every pixel opaque */
} tgaimage_alpha;

typedef enum tgaimage_order {
    TGAIMAGE_ORDER_TOP_FIRST = 0,
    TGAIMAGE_ORDER_BOTTOM_FIRST = 1,
    TGAIMAGE_ORDER_FILE = 2 /* as stored: the cheapest, for work that does not care */
} tgaimage_order;

typedef struct tgaimage_read_options {
    tgaimage_layout layout;
    tgaimage_alpha alpha;
    tgaimage_order order;
    /* The rows wanted, counted from the top of the picture: row_count rows
     * from first_row; row_count 0 means every row from first_row on. */
    uint32_t first_row;
    uint32_t row_count;
    /* Run-length files stored in the other order than the one asked for go
     * through a scratch file here (null: the temporary folder). It is removed
     * as soon as it is made, so that nothing is left behind on any way out. */
    const char* spool_folder;
    /* TGAIMAGE_LAYOUT_INDEXED8: 256 entries R, G, B, A, filled before the
     * first row. */
    uint8_t (*palette)[4];
} tgaimage_read_options;

TGAIMAGE_API void tgaimage_read_options_init(tgaimage_read_options* options);

typedef struct tgaimage_row_format {
    uint32_t width;
    uint32_t rows;     /* the rows a read with these options gives */
    uint32_t channels; /* bytes per pixel; for TGAIMAGE_LAYOUT_STORED the stored bytes */
    size_t row_bytes;
    tgaimage_layout layout; /* NATURAL resolved to the layout it stands for */
    int alpha;              /* the rows carry alpha */
} tgaimage_row_format;

/* The rows a read with these options would give, before any is read. */
TGAIMAGE_API tgaimage_status tgaimage_get_row_format(const tgaimage_file* file,
                                                     const tgaimage_read_options* options,
                                                     tgaimage_row_format* format,
                                                     tgaimage_error* error);

/* Takes one row; y counts from the top of the picture. Returns 0 to go on,
 * anything else to stop (the read then returns TGAIMAGE_ERR_STOPPED). The
 * row is valid during the call only. */
typedef int (*tgaimage_row_fn)(void* user, const uint8_t* row, uint32_t y);

/* Hands every row asked for to row, one at a time, in the order asked for.
 * On a damaged file the rows before the damage come, then the error. */
TGAIMAGE_API tgaimage_status tgaimage_read_rows(tgaimage_file* file,
                                                const tgaimage_read_options* options,
                                                tgaimage_row_fn row, void* user,
                                                tgaimage_error* error);
/* The same into one buffer: row k of the read at pixels + k * stride. */
TGAIMAGE_API tgaimage_status tgaimage_read_into(tgaimage_file* file,
                                                const tgaimage_read_options* options,
                                                uint8_t* pixels, size_t stride,
                                                tgaimage_error* error);
/* Rows one at a time, as the caller asks for them: for a host that pulls
 * rows (a generator, a second picture read beside the first). The read runs
 * on a thread of the reader's own, a few rows ahead; the file must not be
 * used otherwise until the reader is closed. */
typedef struct tgaimage_row_reader tgaimage_row_reader;

TGAIMAGE_API tgaimage_status tgaimage_row_reader_open(tgaimage_file* file,
                                                      const tgaimage_read_options* options,
                                                      tgaimage_row_reader** reader,
                                                      tgaimage_error* error);
/* The next row into row (the row format's row_bytes), y its place from the
 * top. *has_row is 0 once every row has come (the status is then the read's:
 * an error after the rows that decode whole). */
TGAIMAGE_API tgaimage_status tgaimage_row_reader_next(tgaimage_row_reader* reader, uint8_t* row,
                                                      uint32_t* y, int* has_row,
                                                      tgaimage_error* error);
/* Stops the read where it is and releases the reader; null is allowed. */
TGAIMAGE_API void tgaimage_row_reader_close(tgaimage_row_reader* reader);

/* Decodes every row and keeps none: whether the file loads whole. */
TGAIMAGE_API tgaimage_status tgaimage_check(tgaimage_file* file, tgaimage_error* error);

/* --- writing a TGA ---------------------------------------------------------- */
typedef struct tgaimage_writer tgaimage_writer;

/* Takes count bytes of the output, in order; returns 0 when they were taken. */
typedef int (*tgaimage_write_fn)(void* user, const void* bytes, size_t count);

typedef struct tgaimage_write_options {
    const tgaimage_filter* filter; /* null: the library's own */
    uint32_t width, height;        /* 1 to 65535 each (0 rows or columns: an empty picture) */
    /* The layout of the rows given: RGBA8, RGB8, GRAY8, GRAY_ALPHA8 or
     * INDEXED8 with palette. */
    tgaimage_layout layout;
    const uint8_t (*palette)[4]; /* INDEXED8: palette_entries entries R, G, B, A */
    uint32_t palette_entries;
    /* 8 (color-mapped), 16 (A1R5G5B5), 24 or 32 bits; 0 picks from the
     * layout: 32 with alpha, 8 for gray and indexed rows, 24 otherwise. */
    int depth;
    int run_length;
    tgaimage_alpha alpha; /* DROP writes every pixel opaque */
    /* The order the rows come in. Top first (the usual) goes through a
     * scratch file, since TGA files are written bottom row first; bottom first
     * streams. 8-bit output from rows that are not indexed or gray gathers
     * its palette first, so it goes through the scratch file either way. */
    tgaimage_order order;
    /* The TGA 2.0 extension area's fields (null: none but software and the
     * attributes type, which the writer fills). A software field left empty
     * gets software and software_version below. */
    const tgaimage_extension* extension;
    const uint8_t* image_id; /* image_id_bytes (at most 255) after the header; null: none */
    uint32_t image_id_bytes;
    const char* software;      /* null: none */
    uint16_t software_version; /* times 100 */
    const char* spool_folder;  /* where the scratch file goes; null: beside a path output,
                                  else the temporary folder */
} tgaimage_write_options;

TGAIMAGE_API void tgaimage_write_options_init(tgaimage_write_options* options);

/* A writer to a file by its UTF-8 name (created, or replaced), to an open
 * descriptor (written from where it stands; stays the caller's), or to a
 * function. A file or descriptor takes the bytes in blocks of 256 KiB, the
 * last at finish; a file by name is handed to the disk as it grows (Linux),
 * so that a flush after finish finds little left to write. */
TGAIMAGE_API tgaimage_status tgaimage_writer_open_path(const char* path,
                                                       const tgaimage_write_options* options,
                                                       tgaimage_writer** writer,
                                                       tgaimage_error* error);
TGAIMAGE_API tgaimage_status tgaimage_writer_open_fd(int fd, const tgaimage_write_options* options,
                                                     tgaimage_writer** writer,
                                                     tgaimage_error* error);
TGAIMAGE_API tgaimage_status tgaimage_writer_open_function(tgaimage_write_fn write, void* user,
                                                           const tgaimage_write_options* options,
                                                           tgaimage_writer** writer,
                                                           tgaimage_error* error);
/* count rows of the layout's width x bytes per pixel, row k at rows + k * stride. */
TGAIMAGE_API tgaimage_status tgaimage_writer_put_rows(tgaimage_writer* writer, const uint8_t* rows,
                                                      uint32_t count, size_t stride,
                                                      tgaimage_error* error);

/* What a finished write did beside the picture. */
typedef struct tgaimage_write_result {
    int depth;            /* the depth written */
    int run_length;       /* written run-length encoded */
    int alpha_dropped;    /* transparent pixels were written opaque (24 bits) */
    int alpha_to_one_bit; /* alpha between 0 and 255 was cut to one bit (16 bits) */
    /* What a convert could not carry over, in words, "; " between items. */
    char not_kept[512];
} tgaimage_write_result;

/* Writes what is left (the whole picture when it was spooled) and the TGA 2.0
 * tail. result may be null. */
TGAIMAGE_API tgaimage_status tgaimage_writer_finish(tgaimage_writer* writer,
                                                    tgaimage_write_result* result,
                                                    tgaimage_error* error);
/* Releases the writer; one that was not finished writes no more (what it
 * wrote of a path output stays: write to a temporary name and rename). */
TGAIMAGE_API void tgaimage_writer_close(tgaimage_writer* writer);

/* --- converting a TGA to a TGA ---------------------------------------------- */
/* Which extension area fields a convert sets instead of carrying them over. */
enum {
    TGAIMAGE_FIELD_AUTHOR = 1,
    TGAIMAGE_FIELD_COMMENTS = 2, /* all four lines */
    TGAIMAGE_FIELD_DATE = 4,
    TGAIMAGE_FIELD_JOB = 8,       /* the name; the job time stays */
    TGAIMAGE_FIELD_SOFTWARE = 16, /* the name */
    TGAIMAGE_FIELD_VERSION = 32   /* the software's version and letter */
};

typedef struct tgaimage_convert_options {
    int depth;      /* 0: the depth that keeps what the file holds */
    int run_length; /* -1: as the input, 0 uncompressed, 1 run-length */
    tgaimage_alpha alpha;
    const char* software; /* for an output whose input has no extension area */
    uint16_t software_version;
    /* Fields to set (TGAIMAGE_FIELD_ bits in set_fields) from fields. */
    const tgaimage_extension* fields;
    uint32_t set_fields;
    const char* spool_folder; /* null: beside a path output, else the temporary folder */
    /* Called as rows reach the save, with the rows done and the rows in all
     * (a progress line); null: not called. */
    void (*progress)(void* user, uint32_t rows_done, uint32_t rows);
    void* progress_user;
} tgaimage_convert_options;

TGAIMAGE_API void tgaimage_convert_options_init(tgaimage_convert_options* options);

/* Writes the picture of input as a new TGA through writer-like targets: the
 * extension area's fields, the color correction table and the postage stamp
 * are carried over (result->not_kept says what could not be), rows that need
 * no change go from load to save as stored. */
TGAIMAGE_API tgaimage_status tgaimage_convert_to_path(tgaimage_file* input, const char* path,
                                                      const tgaimage_convert_options* options,
                                                      tgaimage_write_result* result,
                                                      tgaimage_error* error);
TGAIMAGE_API tgaimage_status tgaimage_convert_to_fd(tgaimage_file* input, int fd,
                                                    const tgaimage_convert_options* options,
                                                    tgaimage_write_result* result,
                                                    tgaimage_error* error);

#ifdef __cplusplus
}
#endif

#endif /* TGAIMAGE_H */
