// The filter's own peak memory on a very large run-length file, through the
// kernel double's accounting of every block the filter takes, beside the
// whole-image buffer that stb_image would allocate for the same file.
//
//   tga_peak_memory [--size=16384] [--bits=24] [--content=screen|photo] [--dir=/tmp]
//
// It writes the file (rows generated on the fly), loads it with a row sink
// that checks every row, saves the same picture run-length from generated rows
// and loads that back, and prints the peak of each call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Corpus.h"
#include "FltHost.h"
#include "KernelDouble.h"

using namespace tgabench;

namespace {

// Carries the state of one load between calls of checkRow. want is sized once and reused for each
// row, and wrong is never cleared once set.
struct RowCheck {
    PictureShape shape;
    std::vector<uint8_t> want;
    int32_t rows = 0;
    bool wrong = false;
};

// Expects rows 0, 1, 2 and so on without gaps or repeats, and regenerates each one with makeRow,
// so no reference picture has to be held in memory.
int32_t checkRow(uint64_t context, FltBitmap*, uint8_t* rowBuffer, int32_t, int32_t rowIndex,
                 int32_t, uint64_t)
{
    auto* check = reinterpret_cast<RowCheck*>(context);
    // A row out of order ends with a failure code, while a row with wrong bytes is just noted and
    // the load goes on, so that the later rows are still checked.
    if (rowIndex != check->rows || rowIndex >= check->shape.height) {
        check->wrong = true;
        return FLT_FAILURE;
    }
    makeRow(check->shape, rowIndex, check->want.data());
    if (std::memcmp(rowBuffer, check->want.data(), check->want.size()) != 0) check->wrong = true;
    ++check->rows;
    return FLT_SUCCESS;
}

// Holds what the save callbacks lend to the filter. It has to outlive fltSave, which gets the
// address of bitmap and, through prepare, pointers into both vectors.
struct RowServer {
    FltBitmap bitmap{};
    std::vector<uint8_t> rowBuffer;
    std::vector<uint8_t> paletteBlock;
    PictureShape shape;
};

// No conversion takes place: the source bitmap is handed back as the converted one. The row buffer
// and palette come from the benchmark's own vectors, not from blocks the filter takes.
int32_t prepare(FltBitmap* bitmap, FltBitmap** converted, int32_t, uint32_t*, uint8_t** rowBuffer,
                int32_t, uint64_t userData1, uint64_t, void** paletteBlock)
{
    auto* server = reinterpret_cast<RowServer*>(userData1);
    *converted = bitmap;
    *rowBuffer = server->rowBuffer.data();
    *paletteBlock = server->paletteBlock.data();
    return FLT_SUCCESS;
}

// There is nothing to free, because the buffers handed out by prepare belong to the RowServer in
// main.
int32_t release(FltBitmap*, FltBitmap**, uint32_t*, uint8_t**, void**)
{
    return FLT_SUCCESS;
}

// The row number goes to makeRow as a file row, which counts from the bottom; this fits the
// bottom-left view that main sets on the bitmap.
int32_t serveRow(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                 uint64_t userData1, uint64_t, void*)
{
    auto* server = reinterpret_cast<RowServer*>(userData1);
    makeRow(server->shape, row, rowBuffer);
    return FLT_SUCCESS;
}

// The kernel services the last call used, per row: what each row costs in calls.
void printCalls(const PictureShape& shape)
{
    // The counters are read as they stand, so this has to run after the measured call and before
    // the next kd::reset.
    const kd::Counts c = kd::counts();
    const double rows = shape.height > 0 ? shape.height : 1;
    std::printf(
        "%-26s per row: %.1f copies, %.1f compares, %.1f allocations, %.2f reads, "
        "%.2f writes\n",
        "", c.copies / rows, c.compares / rows, c.allocs / rows, c.reads / rows, c.writes / rows);
}

// Loads `name` through the filter with a checking row sink; prints the peak.
bool loadAndReport(const char* what, const std::string& name, const PictureShape& shape)
{
    // The reset comes first so that the peak and the counters belong to this load alone and not to
    // an earlier call.
    kd::reset();
    RowCheck check;
    check.shape = shape;
    check.want.resize(shape.rowBytes());
    FltBitmap bitmap{};
    bitmap.width = shape.width;
    bitmap.height = shape.height;
    bitmap.bitsPerPixel = shape.bitsPerPixel;
    FltLoadRequest request{};
    request.fileName = name.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = checkRow;
    request.readBufferSize = 1 << 20;
    request.firstRow = 0;
    request.rowCount = shape.height;
    // The filter hands this integer back to checkRow, which casts it to a pointer again. check is
    // a local, so it is valid just until this function returns.
    request.callbackContext = reinterpret_cast<uint64_t>(&check);
    const FltStatus status = fltLoad(&request);
    const std::vector<std::string> problems = kd::problemsAtEnd();
    std::printf("%-26s status %d, %d rows%s, peak %llu bytes (%.1f rows of %zu bytes)\n", what,
                status, check.rows, check.wrong ? " WRONG" : "",
                static_cast<unsigned long long>(kd::peakBytes()),
                static_cast<double>(kd::peakBytes()) / static_cast<double>(shape.rowBytes()),
                shape.rowBytes());
    printCalls(shape);
    for (const std::string& p : problems) std::printf("  problem: %s\n", p.c_str());
    // Comparing the row count catches a load that reports success after delivering too few rows,
    // which neither the status nor the wrong flag would show.
    return status == FLT_SUCCESS && !check.wrong && check.rows == shape.height && problems.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    PictureShape shape;
    shape.width = shape.height = 16384;
    shape.bitsPerPixel = 24;
    shape.content = Content::Screen;
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, and a --dir argument replaces either.
    std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--size=", 0) == 0) {
            // atoi gives 0 for text that is not a number, and the range check after the loop then
            // refuses it.
            shape.width = shape.height = std::atoi(arg.c_str() + 7);
        } else if (arg.rfind("--bits=", 0) == 0) {
            shape.bitsPerPixel = std::atoi(arg.c_str() + 7);
        } else if (arg == "--content=photo") {
            shape.content = Content::Photo;
        } else if (arg == "--content=screen") {
            shape.content = Content::Screen;
        } else if (arg.rfind("--dir=", 0) == 0) {
            dir = arg.substr(6);
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--size=N] [--bits=8|24|32] [--content=screen|photo] [--dir=D]\n",
                argv[0]);
            return 2;
        }
    }
    // 65535 is the largest size that the two-byte fields of a TGA header can hold. Height needs no
    // test of its own, because it is always set together with width.
    if (shape.width <= 0 || shape.width > 65535 ||
        (shape.bitsPerPixel != 8 && shape.bitsPerPixel != 24 && shape.bitsPerPixel != 32)) {
        std::fprintf(stderr, "size 1…65535, bits 8, 24 or 32\n");
        return 2;
    }

    // The process id keeps runs that share a directory from overwriting each other's files.
    const std::string path = dir + "/tga-peak-" + std::to_string(getpid()) + ".tga";
    // No pixels are passed, so the writer makes one row at a time and the picture is never held
    // whole.
    const uint64_t fileSize = writeTgaFile(path, shape, true);
    if (fileSize == 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 2;
    }
    std::printf("%dx%d, %d bits, %s content, run-length: file %llu bytes, pixels %zu bytes\n",
                shape.width, shape.height, shape.bitsPerPixel, contentName(shape.content),
                static_cast<unsigned long long>(fileSize), shape.pixelBytes());
    bool ok = loadAndReport("fltLoad (row sink)", path, shape);
    std::remove(path.c_str());

    // Save from generated rows into the double's memory, then load that back.
    kd::reset();
    RowServer server;
    server.shape = shape;
    server.bitmap.width = shape.width;
    server.bitmap.height = shape.height;
    server.bitmap.bitsPerPixel = shape.bitsPerPixel;
    server.bitmap.viewPerspective = FLT_VIEW_BOTTOM_LEFT;
    server.rowBuffer.resize(shape.rowBytes());
    // The colors start at byte 8 and take four bytes each, with the fourth left at zero: entry 1
    // is at bytes 12 to 14 and entry 255 at 1028 to 1030.
    server.paletteBlock.assign(8 + 256 * 4, 0);
    for (int i = 0; i < 256; ++i) {
        std::memcpy(&server.paletteBlock[8 + 4 * i], &benchPalette()[3 * i], 3);
    }
    const std::string saved = "peak-saved.tga";
    FltSaveRequest save{};
    save.fileName = saved.c_str();
    save.bitmap = &server.bitmap;
    save.bitsPerPixel = shape.bitsPerPixel;
    save.format = TGA_FORMAT_RLE;
    // prepare and serveRow both cast this value back to the same RowServer.
    save.userData1 = reinterpret_cast<uint64_t>(&server);
    save.prepareCallback = prepare;
    save.releaseCallback = release;
    save.getRowCallback = serveRow;
    const FltStatus saveStatus = fltSave(&save);
    // The bytes, the peak and the counters of the save are taken before the next loadAndReport,
    // which resets the double.
    const std::vector<uint8_t> savedBytes = kd::fileBytes(saved);
    const uint64_t savePeak = kd::peakBytes();
    std::printf("%-26s status %d, file %zu bytes, peak %llu bytes (%.1f rows)\n",
                "fltSave run-length", saveStatus, savedBytes.size(),
                static_cast<unsigned long long>(savePeak),
                static_cast<double>(savePeak) / static_cast<double>(shape.rowBytes()));
    printCalls(shape);
    for (const std::string& p : kd::problemsAtEnd()) std::printf("  problem: %s\n", p.c_str());
    ok = ok && saveStatus == FLT_SUCCESS && kd::problemsAtEnd().empty();
    if (saveStatus == FLT_SUCCESS) {
        const std::string again = dir + "/tga-peak-saved-" + std::to_string(getpid()) + ".tga";
        if (std::FILE* f = std::fopen(again.c_str(), "wb")) {
            std::fwrite(savedBytes.data(), 1, savedBytes.size(), f);
            std::fclose(f);
            // The call stands to the left of && so that the load runs and prints its figures even
            // when an earlier check has failed.
            ok = loadAndReport("fltLoad of the saved file", again, shape) && ok;
        }
        std::remove(again.c_str());
    }

    // An 8-bit picture counts three components, since its indexes would be expanded to colors. The
    // figure is computed, not measured: 16384 by 16384 by 3 gives 805306368 bytes. The cast to
    // size_t keeps the product from overflowing an int.
    const int stbComponents = shape.bitsPerPixel == 32 ? 4 : 3;
    std::printf("%-26s %zu bytes (%dx%dx%d)\n", "stb_image's image buffer",
                static_cast<size_t>(shape.width) * shape.height * stbComponents, shape.width,
                shape.height, stbComponents);
    // The exit code is 0 when the checks passed and 1 when one failed; 2 was returned earlier for
    // bad arguments or a test file that could not be written.
    return ok ? 0 : 1;
}
