// One benchmark program that puts the filter, two peer libraries and the
// machine's own limits side by side on the same generated files and pixels.
//
//   tga_bench [--sizes=1024,4096] [--min-time=0.2] [--passes=1] [--dir=/tmp]
//             [--filter-lib=PATH] [--before-lib=PATH] [--table=FILE]
//             [Google Benchmark flags, e.g. --benchmark_filter=rle]
//
// --passes=N runs the whole suite N times over and the table takes each
// benchmark's best pass: on a shared machine a busy minute then spoils one
// pass of a benchmark, not all of its runs. --before-lib=PATH times a second
// build of the filter (an earlier commit) beside the first, in the same run,
// and the table shows both.
//
// Every benchmark checks its output once before it times: a decode must give
// the generator's pixels, an encode must write a file that a plain reader
// turns back into them. Throughput is in bytes of decoded pixels per second
// (width × height × bytes per pixel), the same count for every contender on a
// file. At the end a table of the ratios that our targets name is printed.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FreeImage.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Corpus.h"
#include "FltHost.h"

using namespace tgabench;

namespace {

// --- options ----------------------------------------------------------------

struct Options {
    std::vector<int> sizes{1024, 4096};
    double minTime = 0.2;
    int passes = 1;
    std::string dir;
    std::string filterLib = TGAFILTER_PATH;
    std::string beforeLib;  // empty: no earlier build to compare with
    std::string tablePath;
};

Options& options()
{
    static Options o;
    return o;
}

bool takeOption(const char* arg, const char* name, std::string& value)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = arg + n + 1;
    return true;
}

std::vector<int> parseSizes(const std::string& text)
{
    std::vector<int> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const int size = std::atoi(item.c_str());
        if (size > 0 && size <= 65535) sizes.push_back(size);
    }
    return sizes;
}

// Takes our own options out of argv; the rest goes to Google Benchmark.
void parseOptions(int& argc, char** argv)
{
    Options& o = options();
    if (const char* env = std::getenv("TGA_BENCH_SIZES")) o.sizes = parseSizes(env);
    const char* tmp = std::getenv("TMPDIR");
    o.dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        std::string value;
        if (takeOption(argv[i], "--sizes", value)) {
            o.sizes = parseSizes(value);
        } else if (takeOption(argv[i], "--min-time", value)) {
            o.minTime = std::atof(value.c_str());
        } else if (takeOption(argv[i], "--passes", value)) {
            o.passes = std::max(1, std::atoi(value.c_str()));
        } else if (takeOption(argv[i], "--dir", value)) {
            o.dir = value;
        } else if (takeOption(argv[i], "--filter-lib", value)) {
            o.filterLib = value;
        } else if (takeOption(argv[i], "--before-lib", value)) {
            o.beforeLib = value;
        } else if (takeOption(argv[i], "--table", value)) {
            o.tablePath = value;
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
}

// --- the filter, loaded as a host loads it ------------------------------------

struct Filter {
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
};

Filter loadFilter(const std::string& path)
{
    Filter f;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load the filter %s: %s\n", path.c_str(), dlerror());
        std::exit(2);
    }
    f.load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
    f.save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
    if (f.load == nullptr || f.save == nullptr) {
        std::fprintf(stderr, "the filter %s lacks fltLoad or fltSave\n", path.c_str());
        std::exit(2);
    }
    return f;
}

const Filter& filter()
{
    static const Filter f = loadFilter(options().filterLib);
    return f;
}

// The earlier build that --before-lib names; only asked for when it was given.
const Filter& filterBefore()
{
    static const Filter f = loadFilter(options().beforeLib);
    return f;
}

// --- the working folder and the current data set ----------------------------

std::string& workDir()
{
    static std::string dir;
    return dir;
}

struct Dataset {
    PictureShape shape;
    Picture picture;
    std::string rawPath, rlePath;
    uint64_t rawSize = 0, rleSize = 0;
};

bool sameShape(const PictureShape& a, const PictureShape& b)
{
    return a.width == b.width && a.height == b.height && a.bitsPerPixel == b.bitsPerPixel &&
           a.content == b.content;
}

std::string shapeName(const PictureShape& shape)
{
    return std::to_string(shape.bitsPerPixel) + "-" + contentName(shape.content) + "-" +
           std::to_string(shape.width);
}

// One data set at a time (the benchmarks are registered grouped by it): the
// pixels, a raw file and a run-length file. Moving on drops the last one.
std::unique_ptr<Dataset>& currentDataset()
{
    static std::unique_ptr<Dataset> current;
    return current;
}

void dropDataset()
{
    std::unique_ptr<Dataset>& current = currentDataset();
    if (!current) return;
    std::remove(current->rawPath.c_str());
    std::remove(current->rlePath.c_str());
    current.reset();
}

const Dataset* dataset(const PictureShape& shape)
{
    std::unique_ptr<Dataset>& current = currentDataset();
    if (current && sameShape(current->shape, shape)) return current.get();
    dropDataset();
    auto d = std::make_unique<Dataset>();
    d->shape = shape;
    d->picture = makePicture(shape);
    d->rawPath = workDir() + "/" + shapeName(shape) + "-raw.tga";
    d->rlePath = workDir() + "/" + shapeName(shape) + "-rle.tga";
    d->rawSize = writeTgaFile(d->rawPath, shape, false, d->picture.pixels.data());
    d->rleSize = writeTgaFile(d->rlePath, shape, true, d->picture.pixels.data());
    if (d->rawSize == 0 || d->rleSize == 0) {
        std::remove(d->rawPath.c_str());
        std::remove(d->rlePath.c_str());
        return nullptr;
    }
    current = std::move(d);
    return current.get();
}

struct FileCase {
    PictureShape shape;
    bool runLength = false;
    std::string name;  // e.g. 24-rle-screen-4096
};

const std::string& filePath(const Dataset& d, const FileCase& c)
{
    return c.runLength ? d.rlePath : d.rawPath;
}

// --- buffers off the copy cliff ----------------------------------------------

// Bytes whose address has a chosen remainder modulo 64. On this machine's CPU
// the string copy that memcpy uses from a few KiB on, and that the kernel uses
// to copy for read() and write(), runs up to 30 times slower when the
// destination lies 1 to 31 bytes past the source modulo 64 (bench/README.md).
// Every buffer the harness owns is placed off that cliff, so that the floors
// are the machine's real limits and the host's own copies add no luck to ours.
class AlignedBytes {
public:
    AlignedBytes() = default;
    AlignedBytes(size_t size, uintptr_t remainder) { place(size, remainder); }
    AlignedBytes(const AlignedBytes&) = delete;
    AlignedBytes& operator=(const AlignedBytes&) = delete;

    void place(size_t size, uintptr_t remainder)
    {
        storage_.assign(size + 128, 0);
        const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.data());
        data_ = storage_.data() + ((remainder - at) & 63);
        size_ = size;
    }
    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // The spot in this buffer (which has 64 bytes to spare) with the same
    // remainder as `source`: a copy from source to there is never slow.
    uint8_t* matching(const void* source)
    {
        const uintptr_t delta =
            reinterpret_cast<uintptr_t>(source) - reinterpret_cast<uintptr_t>(storage_.data());
        return storage_.data() + (delta & 63);
    }

private:
    std::vector<uint8_t> storage_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

uintptr_t remainderOf(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) & 63;
}

// Where pixel data start in every file written here, modulo 64: behind the
// 18-byte header, and behind 18 + 768 bytes in a color-mapped file.
constexpr uintptr_t kPixelDataRemainder = 18;

// --- checks -----------------------------------------------------------------

bool sameBytes(const uint8_t* got, const uint8_t* want, size_t count, std::string& why)
{
    if (std::memcmp(got, want, count) == 0) return true;
    size_t i = 0;
    while (got[i] == want[i]) ++i;
    why = "first difference at byte " + std::to_string(i) + " of " + std::to_string(count);
    return false;
}

// A file that an encoder wrote must read back as the picture, with the
// compression asked for.
bool checkWrittenFile(const std::string& path, const Dataset& d, bool runLength, std::string& why)
{
    PlainImage image;
    if (!plainReadTga(readWholeFile(path), image, why)) return false;
    if (image.width != d.shape.width || image.height != d.shape.height ||
        image.bitsPerPixel != d.shape.bitsPerPixel) {
        why = "wrote " + std::to_string(image.width) + "x" + std::to_string(image.height) + "x" +
              std::to_string(image.bitsPerPixel);
        return false;
    }
    if ((image.imageType >= 9) != runLength) {
        why = "wrote image type " + std::to_string(image.imageType);
        return false;
    }
    if (!image.colorMap.empty() &&
        !sameBytes(image.colorMap.data(), benchPalette().data(),
                   std::min(image.colorMap.size(), benchPalette().size()), why)) {
        why = "color map: " + why;
        return false;
    }
    return sameBytes(image.pixels.data(), d.picture.pixels.data(), d.picture.pixels.size(), why);
}

// --- our filter: load ---------------------------------------------------------

struct LoadHost {
    FltBitmap bitmap{};
    FltLoadRequest request{};
    size_t rowBytes = 0;
    int32_t height = 0;
    AlignedBytes imageStore;          // copy: the whole picture, 64 bytes to spare
    uint8_t* image = nullptr;         //   where this load's rows go
    AlignedBytes rowStore;            // sink: the one row kept, 64 bytes to spare
    const uint8_t* expect = nullptr;  // check: the rows a load must deliver
    int32_t rows = 0;
    bool wrong = false;
};

int32_t copyRow(uint64_t context, FltBitmap*, uint8_t* rowBuffer, int32_t, int32_t rowIndex,
                int32_t, uint64_t)
{
    auto* host = reinterpret_cast<LoadHost*>(context);
    if (rowIndex < 0 || rowIndex >= host->height) return FLT_FAILURE;
    if (rowIndex == 0) host->image = host->imageStore.matching(rowBuffer);
    std::memcpy(host->image + host->rowBytes * rowIndex, rowBuffer, host->rowBytes);
    ++host->rows;
    return FLT_SUCCESS;
}

int32_t sinkRow(uint64_t context, FltBitmap*, uint8_t* rowBuffer, int32_t, int32_t, int32_t,
                uint64_t)
{
    auto* host = reinterpret_cast<LoadHost*>(context);
    std::memcpy(host->rowStore.matching(rowBuffer), rowBuffer, host->rowBytes);
    ++host->rows;
    return FLT_SUCCESS;
}

int32_t checkRow(uint64_t context, FltBitmap*, uint8_t* rowBuffer, int32_t, int32_t rowIndex,
                 int32_t, uint64_t)
{
    auto* host = reinterpret_cast<LoadHost*>(context);
    if (rowIndex != host->rows || rowIndex >= host->height ||
        std::memcmp(rowBuffer, host->expect + host->rowBytes * rowIndex, host->rowBytes) != 0) {
        host->wrong = true;
    }
    ++host->rows;
    return FLT_SUCCESS;
}

FltStatus ourLoad(LoadHost& host, const std::string& path, const PictureShape& shape,
                  FltRowCallback callback, const Filter& with = filter())
{
    host.bitmap = FltBitmap{};
    host.bitmap.width = shape.width;
    host.bitmap.height = shape.height;
    host.bitmap.bitsPerPixel = shape.bitsPerPixel;
    host.request = FltLoadRequest{};
    host.request.fileName = path.c_str();
    host.request.bitmap = &host.bitmap;
    host.request.rowCallback = callback;
    host.request.readBufferSize = 1 << 20;
    host.request.firstRow = 0;
    host.request.rowCount = shape.height;
    host.request.callbackContext = reinterpret_cast<uint64_t>(&host);
    host.rowBytes = shape.rowBytes();
    host.height = shape.height;
    host.rows = 0;
    return with.load(&host.request);
}

// --- our filter: save -------------------------------------------------------

struct SaveHost {
    FltBitmap bitmap{};
    AlignedBytes rowBuffer;
    std::vector<uint8_t> paletteBlock;
    AlignedBytes pixels;  // the picture, placed like rowBuffer
    size_t rowBytes = 0;
    int32_t height = 0;
};

int32_t prepareRows(FltBitmap* bitmap, FltBitmap** converted, int32_t, uint32_t*,
                    uint8_t** rowBuffer, int32_t, uint64_t userData1, uint64_t, void** paletteBlock)
{
    auto* host = reinterpret_cast<SaveHost*>(userData1);
    *converted = bitmap;  // the pixels are already at the depth asked for
    *rowBuffer = host->rowBuffer.data();
    *paletteBlock = host->paletteBlock.data();
    return FLT_SUCCESS;
}

int32_t releaseRows(FltBitmap*, FltBitmap**, uint32_t*, uint8_t**, void**)
{
    return FLT_SUCCESS;
}

int32_t serveRow(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                 uint64_t userData1, uint64_t, void*)
{
    auto* host = reinterpret_cast<SaveHost*>(userData1);
    if (row < 0 || row >= host->height) return FLT_FAILURE;
    std::memcpy(rowBuffer, host->pixels.data() + host->rowBytes * row, host->rowBytes);
    return FLT_SUCCESS;
}

void prepareSaveHost(SaveHost& host, const Dataset& d)
{
    host.bitmap = FltBitmap{};
    host.bitmap.width = d.shape.width;
    host.bitmap.height = d.shape.height;
    host.bitmap.bitsPerPixel = d.shape.bitsPerPixel;
    // Row 0 of our pixels is the bottom row, which a bottom-left bitmap serves first.
    host.bitmap.viewPerspective = FLT_VIEW_BOTTOM_LEFT;
    host.rowBytes = d.shape.rowBytes();
    host.height = d.shape.height;
    // The row goes out with write() at a file offset of 18 modulo 64.
    host.rowBuffer.place(host.rowBytes, kPixelDataRemainder);
    host.paletteBlock.assign(8 + 256 * 4, 0);
    const std::vector<uint8_t>& palette = benchPalette();
    for (int i = 0; i < 256; ++i) std::memcpy(&host.paletteBlock[8 + 4 * i], &palette[3 * i], 3);
    host.pixels.place(d.picture.pixels.size(), kPixelDataRemainder);
    std::memcpy(host.pixels.data(), d.picture.pixels.data(), d.picture.pixels.size());
}

FltStatus ourSave(SaveHost& host, const std::string& path, bool runLength,
                  const Filter& with = filter())
{
    FltSaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &host.bitmap;
    request.bitsPerPixel = host.bitmap.bitsPerPixel;
    request.format = runLength ? TGA_FORMAT_RLE : TGA_FORMAT_RAW;
    request.userData1 = reinterpret_cast<uint64_t>(&host);
    request.prepareCallback = prepareRows;
    request.releaseCallback = releaseRows;
    request.getRowCallback = serveRow;
    return with.save(&request);
}

// --- peers: what they give back ------------------------------------------------

// stb_image turns every file into top-down RGB or RGBA; a color-mapped file
// comes back as RGB through its color map.
bool checkStbPixels(const uint8_t* data, int w, int h, int comp, const Dataset& d, std::string& why)
{
    const PictureShape& s = d.shape;
    const int want = s.bitsPerPixel == 32 ? 4 : 3;
    if (data == nullptr) {
        why = std::string("stbi_load failed: ") + stbi_failure_reason();
        return false;
    }
    if (w != s.width || h != s.height || comp != want) {
        why =
            "stb gave " + std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(comp);
        return false;
    }
    const std::vector<uint8_t>& palette = benchPalette();
    const int bpp = s.bytesPerPixel();
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = d.picture.pixels.data() + s.rowBytes() * (h - 1 - y);
        const uint8_t* got = data + static_cast<size_t>(y) * w * comp;
        for (int x = 0; x < w; ++x) {
            const uint8_t* bgr = bpp == 1 ? &palette[row[x] * 3] : row + x * bpp;
            const uint8_t* rgb = got + x * comp;
            if (rgb[0] != bgr[2] || rgb[1] != bgr[1] || rgb[2] != bgr[0] ||
                (comp == 4 && rgb[3] != bgr[3])) {
                why = "stb pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
                return false;
            }
        }
    }
    return true;
}

// FreeImage keeps the bottom row first and, on this byte order, blue first:
// the file's own layout, in rows padded to 4 bytes.
bool checkFreeImagePixels(FIBITMAP* dib, const Dataset& d, std::string& why)
{
    const PictureShape& s = d.shape;
    if (dib == nullptr) {
        why = "FreeImage_Load failed";
        return false;
    }
    if (static_cast<int>(FreeImage_GetWidth(dib)) != s.width ||
        static_cast<int>(FreeImage_GetHeight(dib)) != s.height ||
        static_cast<int>(FreeImage_GetBPP(dib)) != s.bitsPerPixel) {
        why = "FreeImage gave " + std::to_string(FreeImage_GetWidth(dib)) + "x" +
              std::to_string(FreeImage_GetHeight(dib)) + "x" +
              std::to_string(FreeImage_GetBPP(dib));
        return false;
    }
    for (int y = 0; y < s.height; ++y) {
        if (!sameBytes(FreeImage_GetScanLine(dib, y), d.picture.pixels.data() + s.rowBytes() * y,
                       s.rowBytes(), why)) {
            why = "FreeImage row " + std::to_string(y) + ": " + why;
            return false;
        }
    }
    return true;
}

FIBITMAP* makeFreeImageBitmap(const Dataset& d)
{
    const PictureShape& s = d.shape;
    FIBITMAP* dib = FreeImage_Allocate(s.width, s.height, s.bitsPerPixel);
    if (dib == nullptr) return nullptr;
    for (int y = 0; y < s.height; ++y) {
        std::memcpy(FreeImage_GetScanLine(dib, y), d.picture.pixels.data() + s.rowBytes() * y,
                    s.rowBytes());
    }
    if (s.bitsPerPixel == 8) {
        RGBQUAD* pal = FreeImage_GetPalette(dib);
        const std::vector<uint8_t>& palette = benchPalette();
        for (int i = 0; i < 256; ++i) {
            pal[i].rgbBlue = palette[3 * i];
            pal[i].rgbGreen = palette[3 * i + 1];
            pal[i].rgbRed = palette[3 * i + 2];
            pal[i].rgbReserved = 0;
        }
    }
    return dib;
}

// stb_image_write takes top-down RGB(A); an 8-bit picture goes as gray
// levels, the nearest it writes to our color-mapped files (same bytes per pixel).
std::vector<uint8_t> stbInput(const Dataset& d, int& comp)
{
    const PictureShape& s = d.shape;
    const int bpp = s.bytesPerPixel();
    comp = bpp;
    std::vector<uint8_t> out(s.pixelBytes());
    for (int y = 0; y < s.height; ++y) {
        const uint8_t* row = d.picture.pixels.data() + s.rowBytes() * (s.height - 1 - y);
        uint8_t* to = out.data() + s.rowBytes() * y;
        if (bpp == 1) {
            std::memcpy(to, row, s.rowBytes());
            continue;
        }
        for (int x = 0; x < s.width; ++x) {
            to[x * bpp + 0] = row[x * bpp + 2];
            to[x * bpp + 1] = row[x * bpp + 1];
            to[x * bpp + 2] = row[x * bpp + 0];
            if (bpp == 4) to[x * bpp + 3] = row[x * bpp + 3];
        }
    }
    return out;
}

// --- the machine --------------------------------------------------------------

constexpr size_t kReadBlock = 64 * 1024;

constexpr size_t kRleReadBlock = 8 * 1024;  // the run-length reader's largest buffer

uint64_t readInBlocks(const std::string& path, uint8_t* block, size_t blockBytes = kReadBlock)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t total = 0;
    ssize_t got;
    while ((got = ::read(fd, block, blockBytes)) > 0) total += static_cast<uint64_t>(got);
    ::close(fd);
    return total;
}

constexpr size_t kHostReadBuffer = 1 << 20;  // the readBufferSize every load passes

// Rows delivered from the pixel data at `offset`, read in staging-sized blocks.
int32_t readRowsThroughStaging(const std::string& path, uint64_t offset, AlignedBytes& staging,
                               AlignedBytes& row, int32_t rows)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
    size_t fill = 0, position = 0;
    int32_t done = 0;
    for (; done < rows; ++done) {
        size_t left = row.size();
        uint8_t* to = row.data();
        while (left > 0) {
            if (position >= fill) {
                const ssize_t got = ::read(fd, staging.data(), staging.size());
                if (got <= 0) break;
                fill = static_cast<size_t>(got);
                position = 0;
            }
            const size_t take = std::min(fill - position, left);
            std::memcpy(to, staging.data() + position, take);
            position += take;
            left -= take;
            to += take;
        }
        if (left > 0) break;
        benchmark::ClobberMemory();
    }
    ::close(fd);
    return done;
}

// One write() per row, as the save contract has it, behind `headerBytes`
// written first, so that every row lands at the file offset a saved file
// gives it (a row that starts inside a page costs the page cache more).
bool writeRows(const std::string& path, const uint8_t* bytes, size_t rowBytes, int32_t rows,
               size_t headerBytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static const uint8_t header[1024] = {};
    bool ok = ::write(fd, header, headerBytes) == static_cast<ssize_t>(headerBytes);
    for (int32_t r = 0; r < rows && ok; ++r) {
        ok = ::write(fd, bytes + rowBytes * r, rowBytes) == static_cast<ssize_t>(rowBytes);
    }
    ::close(fd);
    return ok;
}

bool writeAll(const std::string& path, const uint8_t* bytes, size_t count)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(fd, bytes + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    ::close(fd);
    return done == count;
}

// --- the benchmarks -----------------------------------------------------------

// Runs once per registered benchmark (Google Benchmark calls the function
// several times while it settles the iteration count; the check needs one).
using CheckedBody = std::function<void(benchmark::State&, const Dataset&, bool checkFirst)>;

void registerCase(const FileCase& c, const std::string& what, CheckedBody body)
{
    auto checked = std::make_shared<bool>(false);
    const std::string name = c.name + "/" + what;
    benchmark::RegisterBenchmark(
        name.c_str(),
        [c, body, checked](benchmark::State& state) {
            const Dataset* d = dataset(c.shape);
            if (d == nullptr) {
                state.SkipWithError("could not generate the files");
                for (auto _ : state) {}
                return;
            }
            const bool checkFirst = !*checked;
            *checked = true;
            body(state, *d, checkFirst);
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                                    static_cast<int64_t>(d->shape.pixelBytes()));
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(options().minTime);
}

// A failed check ends the benchmark without timing; the run then exits with 1.
bool fail(benchmark::State& state, const std::string& why)
{
    state.SkipWithError(why.c_str());
    for (auto _ : state) {}
    return false;
}

std::string outPath(const char* who)
{
    return workDir() + "/out-" + who + ".tga";
}

// Times one encoder writing the dataset's pixels to `path`: checked once
// against the pixels first, then timed with the old file removed while the
// clock is stopped, so no file system flushes a replaced file.
void timeEncoder(benchmark::State& state, const Dataset& d, bool rle, bool check, const char* who,
                 const std::string& path, const std::function<bool(const std::string&)>& encode)
{
    if (check) {
        std::string why;
        if (!encode(path)) {
            fail(state, std::string(who) + " failed");
            return;
        }
        if (!checkWrittenFile(path, d, rle, why)) {
            fail(state, std::string(who) + " wrote: " + why);
            return;
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(path.c_str());
        state.ResumeTiming();
        if (!encode(path)) {
            state.SkipWithError((std::string(who) + " failed").c_str());
            break;
        }
    }
    std::remove(path.c_str());
}

void registerFile(const FileCase& c)
{
    const bool rle = c.runLength;

    // The row sink, for our build and, when given, the earlier one.
    auto sinkLoad = [rle](const Filter& which) {
        return [rle, f = &which](benchmark::State& state, const Dataset& d, bool check) {
            const Filter& with = *f;
            const FileCase fc{d.shape, rle, {}};
            const std::string& path = filePath(d, fc);
            LoadHost host;
            host.rowStore.place(d.shape.rowBytes(), 0);
            if (check) {
                host.expect = d.picture.pixels.data();
                const FltStatus status = ourLoad(host, path, d.shape, checkRow, with);
                if (status != FLT_SUCCESS || host.wrong || host.rows != d.shape.height) {
                    fail(state, "fltLoad gave status " + std::to_string(status) + ", " +
                                    std::to_string(host.rows) + " rows" +
                                    (host.wrong ? ", wrong pixels" : ""));
                    return;
                }
            }
            for (auto _ : state) {
                if (ourLoad(host, path, d.shape, sinkRow, with) != FLT_SUCCESS) {
                    state.SkipWithError("fltLoad failed");
                    break;
                }
            }
        };
    };
    registerCase(c, "dec_ours_sink", sinkLoad(filter()));
    if (!options().beforeLib.empty()) registerCase(c, "dec_before_sink", sinkLoad(filterBefore()));

    registerCase(c, "dec_ours_copy", [rle](benchmark::State& state, const Dataset& d, bool check) {
        const FileCase fc{d.shape, rle, {}};
        const std::string& path = filePath(d, fc);
        LoadHost host;
        host.imageStore.place(d.shape.pixelBytes(), 0);
        if (check) {
            const FltStatus status = ourLoad(host, path, d.shape, copyRow);
            std::string why;
            if (status != FLT_SUCCESS || host.rows != d.shape.height) {
                fail(state, "fltLoad gave status " + std::to_string(status));
                return;
            }
            if (!sameBytes(host.image, d.picture.pixels.data(), d.picture.pixels.size(), why)) {
                fail(state, "fltLoad: " + why);
                return;
            }
        }
        for (auto _ : state) {
            if (ourLoad(host, path, d.shape, copyRow) != FLT_SUCCESS) {
                state.SkipWithError("fltLoad failed");
                break;
            }
            benchmark::DoNotOptimize(host.image);
        }
    });

    registerCase(c, "dec_stb", [rle](benchmark::State& state, const Dataset& d, bool check) {
        const std::string& path = filePath(d, FileCase{d.shape, rle, {}});
        if (check) {
            int w = 0, h = 0, comp = 0;
            stbi_uc* data = stbi_load(path.c_str(), &w, &h, &comp, 0);
            std::string why;
            const bool ok = checkStbPixels(data, w, h, comp, d, why);
            stbi_image_free(data);
            if (!ok) {
                fail(state, why);
                return;
            }
        }
        for (auto _ : state) {
            int w = 0, h = 0, comp = 0;
            stbi_uc* data = stbi_load(path.c_str(), &w, &h, &comp, 0);
            benchmark::DoNotOptimize(data);
            stbi_image_free(data);
        }
    });

    registerCase(c, "dec_freeimage", [rle](benchmark::State& state, const Dataset& d, bool check) {
        const std::string& path = filePath(d, FileCase{d.shape, rle, {}});
        if (check) {
            FIBITMAP* dib = FreeImage_Load(FIF_TARGA, path.c_str(), TARGA_DEFAULT);
            std::string why;
            const bool ok = checkFreeImagePixels(dib, d, why);
            if (dib != nullptr) FreeImage_Unload(dib);
            if (!ok) {
                fail(state, why);
                return;
            }
        }
        for (auto _ : state) {
            FIBITMAP* dib = FreeImage_Load(FIF_TARGA, path.c_str(), TARGA_DEFAULT);
            benchmark::DoNotOptimize(dib);
            FreeImage_Unload(dib);
        }
    });

    registerCase(c, "read_64k", [rle](benchmark::State& state, const Dataset& d, bool check) {
        const std::string& path = filePath(d, FileCase{d.shape, rle, {}});
        const uint64_t size = rle ? d.rleSize : d.rawSize;
        AlignedBytes block(kReadBlock, 0);  // file offset 0: same remainder
        if (check && readInBlocks(path, block.data()) != size) {
            fail(state, "the read came short");
            return;
        }
        for (auto _ : state) {
            benchmark::DoNotOptimize(readInBlocks(path, block.data()));
        }
    });

    // What the run-length reader's contract leaves: the file in 8 KiB reads.
    if (rle) {
        registerCase(c, "read_8k", [](benchmark::State& state, const Dataset& d, bool check) {
            AlignedBytes block(kRleReadBlock, 0);
            if (check && readInBlocks(d.rlePath, block.data(), block.size()) != d.rleSize) {
                fail(state, "the read came short");
                return;
            }
            for (auto _ : state) {
                benchmark::DoNotOptimize(readInBlocks(d.rlePath, block.data(), block.size()));
            }
        });
    }

    // The floor for a decoder that reads the file once and delivers every
    // decoded byte once into a row buffer, as the row sink does.
    registerCase(c, "read_copy", [rle](benchmark::State& state, const Dataset& d, bool check) {
        const std::string& path = filePath(d, FileCase{d.shape, rle, {}});
        const uint64_t size = rle ? d.rleSize : d.rawSize;
        AlignedBytes block(kReadBlock, 0);
        const uint8_t* pixels = d.picture.pixels.data();
        AlignedBytes row(d.shape.rowBytes(), remainderOf(pixels));
        if (check && readInBlocks(path, block.data()) != size) {
            fail(state, "the read came short");
            return;
        }
        for (auto _ : state) {
            benchmark::DoNotOptimize(readInBlocks(path, block.data()));
            for (int32_t r = 0; r < d.shape.height; ++r) {
                std::memcpy(row.data(), pixels + row.size() * r, row.size());
                benchmark::ClobberMemory();
            }
        }
    });

    // What the raw reader's contract leaves: reads of the host's 1 MiB into
    // one staging buffer, and each row copied out of it into the row buffer.
    if (!rle) {
        registerCase(c, "read_1m_rows", [](benchmark::State& state, const Dataset& d, bool check) {
            // Pixel data start 18 bytes into a 64-byte line; a staging
            // buffer on a line boundary keeps the kernel's copy fast.
            AlignedBytes staging(kHostReadBuffer, 0);
            AlignedBytes row(d.shape.rowBytes(), 0);
            const uint64_t offset = 18 + (d.shape.bitsPerPixel == 8 ? 768 : 0);
            if (check && readRowsThroughStaging(d.rawPath, offset, staging, row, d.shape.height) !=
                             d.shape.height) {
                fail(state, "the read came short");
                return;
            }
            for (auto _ : state) {
                benchmark::DoNotOptimize(
                    readRowsThroughStaging(d.rawPath, offset, staging, row, d.shape.height));
            }
        });
    }

    registerCase(c, "memcpy", [](benchmark::State& state, const Dataset& d, bool check) {
        AlignedBytes image(d.shape.pixelBytes(), remainderOf(d.picture.pixels.data()));
        std::memcpy(image.data(), d.picture.pixels.data(), image.size());
        std::string why;
        if (check && !sameBytes(image.data(), d.picture.pixels.data(), image.size(), why)) {
            fail(state, why);
            return;
        }
        for (auto _ : state) {
            std::memcpy(image.data(), d.picture.pixels.data(), image.size());
            benchmark::ClobberMemory();
        }
    });

    auto save = [rle](const Filter& which) {
        return [rle, f = &which](benchmark::State& state, const Dataset& d, bool check) {
            const Filter& with = *f;
            SaveHost host;
            prepareSaveHost(host, d);
            timeEncoder(state, d, rle, check, "fltSave", outPath("ours"),
                        [&](const std::string& path) {
                            return ourSave(host, path, rle, with) == FLT_SUCCESS;
                        });
        };
    };
    registerCase(c, "enc_ours", save(filter()));
    if (!options().beforeLib.empty()) registerCase(c, "enc_before", save(filterBefore()));

    registerCase(c, "enc_stb", [rle](benchmark::State& state, const Dataset& d, bool check) {
        int comp = 0;
        const std::vector<uint8_t> input = stbInput(d, comp);
        stbi_write_tga_with_rle = rle ? 1 : 0;
        timeEncoder(state, d, rle, check, "stbi_write_tga", outPath("stb"),
                    [&](const std::string& path) {
                        return stbi_write_tga(path.c_str(), d.shape.width, d.shape.height, comp,
                                              input.data()) != 0;
                    });
    });

    registerCase(c, "enc_freeimage", [rle](benchmark::State& state, const Dataset& d, bool check) {
        FIBITMAP* dib = makeFreeImageBitmap(d);
        if (dib == nullptr) {
            fail(state, "FreeImage_Allocate failed");
            return;
        }
        const int flags = rle ? TARGA_SAVE_RLE : TARGA_DEFAULT;
        timeEncoder(state, d, rle, check, "FreeImage_Save", outPath("freeimage"),
                    [&](const std::string& path) {
                        return FreeImage_Save(FIF_TARGA, dib, path.c_str(), flags) != 0;
                    });
        FreeImage_Unload(dib);
    });

    registerCase(c, "write", [](benchmark::State& state, const Dataset& d, bool check) {
        const std::string path = outPath("write");
        // From offset 0 of the file: a source on a line boundary.
        AlignedBytes pixels(d.picture.pixels.size(), 0);
        std::memcpy(pixels.data(), d.picture.pixels.data(), pixels.size());
        if (check) {
            struct stat st {};
            if (!writeAll(path, pixels.data(), pixels.size()) || ::stat(path.c_str(), &st) != 0 ||
                static_cast<size_t>(st.st_size) != pixels.size()) {
                fail(state, "write() came short");
                return;
            }
        }
        for (auto _ : state) {
            state.PauseTiming();
            std::remove(path.c_str());
            state.ResumeTiming();
            if (!writeAll(path, pixels.data(), pixels.size())) {
                state.SkipWithError("write() failed");
                break;
            }
        }
        std::remove(path.c_str());
    });
}

void registerWriteRows(const FileCase& c)
{
    registerCase(c, "write_rows", [](benchmark::State& state, const Dataset& d, bool check) {
        const std::string path = outPath("write-rows");
        const size_t headerBytes = 18 + (d.shape.bitsPerPixel == 8 ? 768 : 0);
        AlignedBytes pixels(d.picture.pixels.size(), kPixelDataRemainder);
        std::memcpy(pixels.data(), d.picture.pixels.data(), pixels.size());
        if (check) {
            struct stat st {};
            if (!writeRows(path, pixels.data(), d.shape.rowBytes(), d.shape.height, headerBytes) ||
                ::stat(path.c_str(), &st) != 0 ||
                static_cast<size_t>(st.st_size) != headerBytes + pixels.size()) {
                fail(state, "write() came short");
                return;
            }
        }
        for (auto _ : state) {
            state.PauseTiming();
            std::remove(path.c_str());
            state.ResumeTiming();
            if (!writeRows(path, pixels.data(), d.shape.rowBytes(), d.shape.height, headerBytes)) {
                state.SkipWithError("write() failed");
                break;
            }
        }
        std::remove(path.c_str());
    });
}

std::vector<FileCase> registerAll()
{
    std::vector<FileCase> cases;
    for (int size : options().sizes) {
        for (int bits : {24, 32, 8}) {
            for (Content content : {Content::Photo, Content::Screen}) {
                for (bool rle : {false, true}) {
                    FileCase c;
                    c.shape.width = c.shape.height = size;
                    c.shape.bitsPerPixel = bits;
                    c.shape.content = content;
                    c.runLength = rle;
                    c.name = std::to_string(bits) + (rle ? "-rle-" : "-raw-") +
                             contentName(content) + "-" + std::to_string(size);
                    registerFile(c);
                    registerWriteRows(c);
                    cases.push_back(c);
                }
            }
        }
    }
    return cases;
}

// --- the ratio table -----------------------------------------------------------

// Passes every run to the console and keeps, for the table, the best
// throughput of each benchmark over its passes and repetitions: on a shared
// machine the best run is the one least disturbed, and every contender is
// judged alike.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                errors.push_back(run.benchmark_name() + ": " + run.error_message);
                continue;
            }
            if (run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            double& best = rate[run.run_name.function_name];
            best = std::max(best, it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> rate;  // best bytes per second by benchmark name
    std::vector<std::string> errors;
};

struct Cell {
    double value = 0;
    bool known = false;
};

Cell rateOf(const TableReporter& r, const std::string& name)
{
    auto it = r.rate.find(name);
    return it == r.rate.end() ? Cell{} : Cell{it->second, true};
}

std::string mbps(Cell c)
{
    if (!c.known) return "–";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", c.value / 1e6);
    return text;
}

Cell ratio(Cell a, Cell b)
{
    if (!a.known || !b.known || b.value <= 0) return Cell{};
    return Cell{a.value / b.value, true};
}

std::string judged(Cell r, double target)
{
    if (!r.known) return "–";
    char text[48];
    std::snprintf(text, sizeof text, "%.2f %s", r.value, r.value >= target ? "✓" : "✗");
    return text;
}

Cell best(Cell a, Cell b)
{
    if (!a.known) return b;
    if (!b.known) return a;
    return a.value >= b.value ? a : b;
}

std::string buildTable(const TableReporter& r, const std::vector<FileCase>& cases)
{
    std::string out;
    auto line = [&out](const std::vector<std::string>& cells) {
        out += "|";
        for (const std::string& cell : cells) out += " " + cell + " |";
        out += "\n";
    };
    auto get = [&r](const FileCase& c, const char* what) { return rateOf(r, c.name + "/" + what); };
    // A file none of whose benchmarks of a kind ran (a --benchmark_filter) gets no line.
    auto ran = [&r](const FileCase& c, const char* kind) {
        const std::string prefix = c.name + "/" + kind;
        auto it = r.rate.lower_bound(prefix);
        return it != r.rate.end() && it->first.compare(0, prefix.size(), prefix) == 0;
    };
    // With --before-lib, the earlier build's figure stands right after ours.
    const bool before = !options().beforeLib.empty();
    auto withBefore = [before](std::vector<std::string> cells, const std::string& cell) {
        if (before) cells.insert(cells.begin() + 2, cell);
        return cells;
    };

    out +=
        "Decode, raw files (MB/s of pixel bytes; target: ours sink ≥ 0.9 × read 1M+rows, "
        "the floor of the raw reader's contract)\n\n";
    line(withBefore({"file", "ours sink", "ours copy", "stb_image", "FreeImage", "read 64K",
                     "read 1M+rows", "memcpy", "sink ÷ floor"},
                    "before"));
    line(withBefore({"---", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---:"},
                    "---:"));
    for (const FileCase& c : cases) {
        if (c.runLength || !ran(c, "dec_")) continue;
        const Cell sink = get(c, "dec_ours_sink");
        line(withBefore(
            {c.name, mbps(sink), mbps(get(c, "dec_ours_copy")), mbps(get(c, "dec_stb")),
             mbps(get(c, "dec_freeimage")), mbps(get(c, "read_64k")), mbps(get(c, "read_1m_rows")),
             mbps(get(c, "memcpy")), judged(ratio(sink, get(c, "read_1m_rows")), 0.9)},
            mbps(get(c, "dec_before_sink"))));
    }

    out += "\nDecode, run-length files (targets: ours sink ≥ 3 × best peer, ≥ 0.5 × read+copy)\n\n";
    line(withBefore({"file", "ours sink", "ours copy", "stb_image", "FreeImage", "read 64K",
                     "read 8K", "read+copy", "sink ÷ best peer", "sink ÷ read+copy"},
                    "before"));
    line(withBefore({"---", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---:"},
                    "---:"));
    for (const FileCase& c : cases) {
        if (!c.runLength || !ran(c, "dec_")) continue;
        const Cell sink = get(c, "dec_ours_sink");
        const Cell peer = best(get(c, "dec_stb"), get(c, "dec_freeimage"));
        line(withBefore(
            {c.name, mbps(sink), mbps(get(c, "dec_ours_copy")), mbps(get(c, "dec_stb")),
             mbps(get(c, "dec_freeimage")), mbps(get(c, "read_64k")), mbps(get(c, "read_8k")),
             mbps(get(c, "read_copy")), judged(ratio(sink, peer), 3.0),
             judged(ratio(sink, get(c, "read_copy")), 0.5)},
            mbps(get(c, "dec_before_sink"))));
    }

    out +=
        "\nEncode (peers write the same compression; targets: raw ≥ 1.5 ×, run-length ≥ 2 × "
        "best peer)\n\n";
    line(withBefore({"file", "ours", "stb_image_write", "FreeImage", "write()", "write() per row†",
                     "ours ÷ best peer"},
                    "before"));
    line(withBefore({"---", "---:", "---:", "---:", "---:", "---:", "---:"}, "---:"));
    for (const FileCase& c : cases) {
        if (!ran(c, "enc_")) continue;
        const Cell ours = get(c, "enc_ours");
        const Cell peer = best(get(c, "enc_stb"), get(c, "enc_freeimage"));
        line(withBefore({c.name, mbps(ours), mbps(get(c, "enc_stb")), mbps(get(c, "enc_freeimage")),
                         mbps(get(c, "write")), mbps(get(c, "write_rows")),
                         judged(ratio(ours, peer), c.runLength ? 2.0 : 1.5)},
                        mbps(get(c, "enc_before"))));
    }
    out +=
        "\n† the pixel bytes in one write() per row, behind the header, as a raw save "
        "writes them\n";
    return out;
}

void messageFromFreeImage(FREE_IMAGE_FORMAT, const char* message)
{
    std::fprintf(stderr, "FreeImage: %s\n", message);
}

}  // namespace

int main(int argc, char** argv)
{
    parseOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (options().sizes.empty()) {
        std::fprintf(stderr, "no sizes to run\n");
        return 2;
    }

    std::string pattern = options().dir + "/tga-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder under %s\n", options().dir.c_str());
        return 2;
    }
    workDir() = pattern;
    filter();  // fail early when a library cannot be loaded
    if (!options().beforeLib.empty()) filterBefore();
    FreeImage_SetOutputMessage(messageFromFreeImage);

    const std::vector<FileCase> cases = registerAll();
    TableReporter reporter;
    for (int pass = 0; pass < options().passes; ++pass) {
        if (options().passes > 1) std::printf("\npass %d of %d\n", pass + 1, options().passes);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        dropDataset();  // the next pass starts from the first data set again
    }
    benchmark::Shutdown();

    dropDataset();
    const std::string table = buildTable(reporter, cases);
    std::printf("\n%s", table.c_str());
    if (!options().tablePath.empty()) {
        if (std::FILE* f = std::fopen(options().tablePath.c_str(), "w")) {
            std::fputs(table.c_str(), f);
            std::fclose(f);
        }
    }
    for (const std::string& e : reporter.errors) std::fprintf(stderr, "FAILED %s\n", e.c_str());
    ::rmdir(workDir().c_str());
    return reporter.errors.empty() ? 0 : 1;
}
