/* The shared corpus through gdk-pixbuf: every file with a reference decode,
 * by gdk_pixbuf_new_from_file and by a GdkPixbufLoader fed in 1-byte and
 * 64 KiB pieces, gives the library's pixels (or the library's refusal, in
 * its words). A file that gdk-pixbuf's sniffing sends to another loader
 * on some way must be named, with the reason, in corpus-sniffed-elsewhere.txt;
 * every other file must reach ours on every way.
 *
 *   test-corpus CORPUS_DIR SNIFFED_ELSEWHERE [--quick]   (--quick: no 1-byte pieces)
 */
#include <stdio.h>
#include <string.h>

#include "pixbuf-test.h"

/* One way of loading: how names it in messages, agree counts the files whose load matched the
   library's decode. */
typedef struct outcome {
    const char* how;
    int agree;
} outcome;

/* Gives the set of names in a list file, the first word of each line; the rest of the line is the
   reason and is dropped. A list that cannot be read gives an empty set, so that every file is then
   required to reach our module. */
static GHashTable* read_list(const char* path)
{
    GHashTable* names = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    gchar* text = NULL;
    if (!g_file_get_contents(path, &text, NULL, NULL)) return names;
    gchar** lines = g_strsplit(text, "\n", -1);
    for (gchar** line = lines; *line != NULL; ++line) {
        if ((*line)[0] == '#' || (*line)[0] == 0) continue;
        /* At most two parts: "a.tga some reason" splits into "a.tga" and "some reason". */
        gchar** words = g_strsplit_set(*line, " \t", 2);
        /* The set owns its keys and frees them with g_free, so it needs a copy that outlives
           words. A name listed twice is kept once. */
        g_hash_table_add(names, g_strdup(words[0]));
        g_strfreev(words);
    }
    g_strfreev(lines);
    g_free(text);
    return names;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: test-corpus CORPUS_DIR SNIFFED_ELSEWHERE [--quick]\n");
        return 2;
    }
    const gboolean quick = argc > 3 && strcmp(argv[3], "--quick") == 0;
    gchar* manifest_path = g_build_filename(argv[1], "MANIFEST.tsv", NULL);
    gchar* manifest = NULL;
    if (!g_file_get_contents(manifest_path, &manifest, NULL, NULL)) {
        printf("skipped: no corpus manifest at %s\n", manifest_path);
        g_free(manifest_path);
        return TEST_SKIP;
    }
    GHashTable* elsewhere = read_list(argv[2]);
    gchar** lines = g_strsplit(manifest, "\n", -1);
    gchar** columns = g_strsplit(lines[0], "\t", -1);
    /* Columns are found by their titles in the first line, so their order in the manifest does not
       matter. -1 means not found. */
    int file_column = -1, reference_column = -1;
    for (int i = 0; columns[i] != NULL; ++i) {
        if (strcmp(columns[i], "file") == 0) file_column = i;
        if (strcmp(columns[i], "reference") == 0) reference_column = i;
    }
    check(file_column >= 0 && reference_column >= 0, "%s: no file and reference columns",
          manifest_path);
    int files = 0, sent_elsewhere = 0;
    outcome ways[] = {{"gdk_pixbuf_new_from_file", 0},
                      {"GdkPixbufLoader, 64 KiB pieces", 0},
                      {"GdkPixbufLoader, 1-byte pieces", 0}};
    /* Runs parallel to ways, so the two must change together. The first entry only fills the place
       of gdk_pixbuf_new_from_file, which takes no pieces; the entry 1 also marks the way that
       --quick leaves out. */
    const size_t pieces[] = {0, 65536, 1};
    for (gchar** line = lines + 1; *line != NULL && file_column >= 0; ++line) {
        gchar** fields = g_strsplit(*line, "\t", -1);
        /* Passes over files without a reference and the empty line after the last newline, which
           splits into no fields. A reference column of -1 becomes the largest guint here, so every
           line is skipped before the index is used. */
        if (g_strv_length(fields) <= (guint)reference_column || fields[reference_column][0] == 0) {
            g_strfreev(fields);
            continue;
        }
        const char* name = fields[file_column];
        gchar* path = g_build_filename(argv[1], name, NULL);
        ++files;
        const gboolean listed = g_hash_table_contains(elsewhere, name);
        gboolean ours_everywhere = TRUE;
        library_picture want;
        /* Decoded once per file; each way below is held against this same picture. */
        library_decode(path, &want);
        for (size_t way = 0; way < G_N_ELEMENTS(ways); ++way) {
            if (quick && pieces[way] == 1) continue;
            GError* error = NULL;
            char chosen[64];
            GdkPixbuf* pixbuf = NULL;
            if (way == 0) {
                /* gdk_pixbuf_get_file_info chooses as gdk_pixbuf_new_from_file
                 * does: by the bytes, and the name when the bytes are unsure. */
                GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path, NULL, NULL);
                format_name(format, chosen);
                pixbuf = gdk_pixbuf_new_from_file(path, &error);
            } else {
                pixbuf = load_in_pieces(path, pieces[way], chosen, &error);
            }
            const gboolean ours = strcmp(chosen, "tgafilter") == 0;
            /* One way that lands in another loader is enough to clear this for the file. */
            ours_everywhere = ours_everywhere && ours;
            if (!listed)
                check(ours, "%s, %s: sniffing sends it to \"%s\"", name, ways[way].how, chosen);
            /* Pixels are compared only when our module was chosen. For a listed file another
               loader's result is neither a failure nor counted in agree, so the totals printed at
               the end can stay below files. */
            if (ours && load_agrees(name, ways[way].how, pixbuf, error, &want)) ways[way].agree++;
            g_clear_object(&pixbuf);
            g_clear_error(&error);
        }
        if (listed) {
            ++sent_elsewhere;
            /* Keeps the list honest: an entry that our module now takes on every way tried must be
               removed from it. */
            check(!ours_everywhere, "%s: listed as sniffed elsewhere, but ours takes it every way",
                  name);
        }
        library_picture_free(&want);
        g_free(path);
        g_strfreev(fields);
    }
    for (size_t way = 0; way < G_N_ELEMENTS(ways); ++way) {
        if (quick && pieces[way] == 1) continue;
        printf("%s: %d of %d files give the library's pixels or its refusal\n", ways[way].how,
               ways[way].agree, files);
    }
    printf("%d sent to another loader by sniffing (corpus-sniffed-elsewhere.txt)\n",
           sent_elsewhere);
    g_strfreev(columns);
    g_strfreev(lines);
    g_free(manifest);
    g_free(manifest_path);
    g_hash_table_destroy(elsewhere);
    return test_result();
}
