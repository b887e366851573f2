/* A C host of libtgaimage: opens a TGA by name and from memory and prints
 * "WIDTH HEIGHT R G B A" of the top-left pixel, once for each. */
#include <stdio.h>
#include <tgaimage.h>

static int show(tgaimage_file* file)
{
    const tgaimage_facts* facts = tgaimage_get_facts(file);
    tgaimage_read_options options;
    tgaimage_read_options_init(&options);
    options.layout = TGAIMAGE_LAYOUT_RGBA8;
    options.row_count = 1; /* the top row */
    uint8_t row[4 * 65535];
    tgaimage_error error;
    const tgaimage_status status = tgaimage_read_into(file, &options, row, sizeof row, &error);
    if (status == TGAIMAGE_OK)
        printf("%u %u %u %u %u %u\n", facts->width, facts->height, row[0], row[1], row[2], row[3]);
    else
        fprintf(stderr, "%s\n", error.message);
    tgaimage_close(file);
    return status == TGAIMAGE_OK ? 0 : 1;
}

int main(int argc, char** argv)
{
    static unsigned char bytes[1 << 16];
    FILE* in = argc == 2 ? fopen(argv[1], "rb") : NULL;
    if (in == NULL) return 2;
    const size_t size = fread(bytes, 1, sizeof bytes, in);
    fclose(in);
    tgaimage_file* file = NULL;
    tgaimage_error error;
    if (tgaimage_open_path(argv[1], NULL, &file, &error) != TGAIMAGE_OK || show(file) != 0)
        return fprintf(stderr, "%s: %s\n", argv[1], error.message), 1;
    if (tgaimage_open_memory(bytes, size, NULL, &file, &error) != TGAIMAGE_OK || show(file) != 0)
        return fprintf(stderr, "%s in memory: %s\n", argv[1], error.message), 1;
    return 0;
}
