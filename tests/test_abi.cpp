// The shipped filter, loaded at run time exactly as a host loads it: found by
// path, its entry points looked up by name, its files opened by the real
// kernel layer.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "FltHost.h"
#include "TgaBuilder.h"
#ifdef _WIN32
#include "HostDouble.h"
#endif

using tgatest::Bytes;
using tgatest::HeaderFields;

namespace {

#ifdef _WIN32
// The two POSIX loader calls the tests below use, over module handles.
void* dlsym(void* library, const char* name)
{
    // The name may also be an ordinal packed into the pointer by MAKEINTRESOURCEA, so it must be
    // passed on untouched and never read as text.
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

// The text lives in one static buffer that the next call overwrites. It reports the last Windows
// error of this thread, so it is only meaningful straight after the call that failed.
const char* dlerror()
{
    static char text[32];
    std::snprintf(text, sizeof text, "Windows error %lu", GetLastError());
    return text;
}

// The kernel's services by the ordinals that filters import; it exports no names.
enum : WORD { kOrdinalFileClose = 183, kOrdinalFileOpen = 184 };
#endif

using OpenFunction = int64_t (*)(const char*, int32_t, int32_t);
using CloseFunction = int32_t (*)(int64_t);

// A pointer stays null when its library or symbol was not found, so a test has to assert what it
// needs before calling through it.
struct Filter {
    void* library = nullptr;
    void* kernel = nullptr;
    FltInfoFunction info = nullptr;
    FltLoadFunction load = nullptr;
    FltSaveFunction save = nullptr;
    OpenFunction open = nullptr;
    CloseFunction close = nullptr;
};

// The loading runs once, on first use, and every test shares the result. A failure is kept as
// well: the early returns leave library null, and later calls do not try again.
const Filter& filter()
{
    static Filter f = [] {
        Filter loaded;
#ifdef _WIN32
        // Found beside the test program, as a host finds its filters. Loading
        // it loads tessoral.dll, which it imports; the host reaches that kernel.
        char self[MAX_PATH];
        const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
        // A result equal to MAX_PATH means the path was cut to fit the buffer, and its parent
        // directory could not be relied on.
        if (length == 0 || length == MAX_PATH) return loaded;
        const auto path = std::filesystem::path(self).parent_path() / TGAFILTER_PATH;
        loaded.library = LoadLibraryA(path.string().c_str());
        if (loaded.library == nullptr) return loaded;
        loaded.info = reinterpret_cast<FltInfoFunction>(dlsym(loaded.library, "fltInfo"));
        loaded.load = reinterpret_cast<FltLoadFunction>(dlsym(loaded.library, "fltLoad"));
        loaded.save = reinterpret_cast<FltSaveFunction>(dlsym(loaded.library, "fltSave"));
        // This finds a module that is already in the process and loads nothing, so a null result
        // shows that the filter did not bring the kernel in.
        loaded.kernel = GetModuleHandleA("tessoral.dll");
        if (loaded.kernel != nullptr) {
            // MAKEINTRESOURCEA turns the number into a pointer value that GetProcAddress takes as
            // an ordinal.
            loaded.open = reinterpret_cast<OpenFunction>(
                dlsym(loaded.kernel, MAKEINTRESOURCEA(kOrdinalFileOpen)));
            loaded.close = reinterpret_cast<CloseFunction>(
                dlsym(loaded.kernel, MAKEINTRESOURCEA(kOrdinalFileClose)));
        }
        return loaded;
#else
        // RTLD_NOW resolves the imports here, so a missing function fails the load instead of a
        // later call. RTLD_LOCAL keeps the filter's symbols from satisfying other libraries.
        loaded.library = dlopen(TGAFILTER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (loaded.library == nullptr) return loaded;
        loaded.info = reinterpret_cast<FltInfoFunction>(dlsym(loaded.library, "fltInfo"));
        loaded.load = reinterpret_cast<FltLoadFunction>(dlsym(loaded.library, "fltLoad"));
        loaded.save = reinterpret_cast<FltSaveFunction>(dlsym(loaded.library, "fltSave"));
        // The host reaches the same kernel the filter imports.
        const auto dir = std::filesystem::path(TGAFILTER_PATH).parent_path();
        // RTLD_NOLOAD gives a handle only if the library is already resident. A handle opened
        // through one copy of the kernel is passed to the filter, so both sides have to use the
        // same copy; the ordinary load is the fallback.
        loaded.kernel = dlopen((dir / "libtessoral.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (loaded.kernel == nullptr)
            loaded.kernel = dlopen((dir / "libtessoral.so").c_str(), RTLD_NOW);
        if (loaded.kernel != nullptr) {
            loaded.open = reinterpret_cast<OpenFunction>(dlsym(loaded.kernel, "KernelFileOpen"));
            loaded.close = reinterpret_cast<CloseFunction>(dlsym(loaded.kernel, "KernelFileClose"));
        }
        return loaded;
#endif
    }();
    return f;
}

// The process id in the name keeps test programs that run at the same time from overwriting each
// other's files.
std::filesystem::path scratch()
{
    static const auto dir = [] {
        auto d = std::filesystem::temp_directory_path() /
                 ("tgafilter-abi-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// The stream is a temporary that ends with its statement, so the bytes are flushed and the file
// closed before the path is returned and the kernel opens it.
std::string writeFile(const std::string& leaf, const Bytes& bytes)
{
    const auto path = scratch() / leaf;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

TEST(Abi, LibraryLoadsAndExportsTheThreeEntryPoints)
{
    const Filter& f = filter();
    // This has to stop the test on failure: with glibc a null handle given to dlsym means a search
    // of the whole program, and the lookups below would then answer for the wrong library.
    ASSERT_NE(f.library, nullptr) << dlerror();
    EXPECT_NE(f.info, nullptr);
    EXPECT_NE(f.load, nullptr);
    EXPECT_NE(f.save, nullptr);
    ASSERT_NE(f.open, nullptr);
    // These two names must not be found, so that only the intended entry points are visible from
    // outside.
    EXPECT_EQ(dlsym(f.library, "getTgaFileInfo"), nullptr);
    EXPECT_EQ(dlsym(f.library, "validateTgaHeader"), nullptr);
}

TEST(Abi, NullRequestsAreRefused)
{
    const Filter& f = filter();
    ASSERT_NE(f.library, nullptr);
    EXPECT_EQ(f.info(nullptr), FLT_ERR_NULL_REQUEST);
    EXPECT_EQ(f.load(nullptr), FLT_ERR_NULL_REQUEST);
    EXPECT_EQ(f.save(nullptr), FLT_ERR_NULL_REQUEST);
}

// The cases are filled in by position. From format onward the values are compared only when status
// is FLT_SUCCESS, so the failing cases carry zeros.
struct AbiInfoCase {
    const char* name;
    Bytes file;
    FltStatus status;
    int32_t format, width, height, depth, view, order;
    int64_t imageSize;
};

HeaderFields header(uint8_t type, uint8_t depth, uint16_t w, uint16_t h, uint8_t descriptor = 0,
                    uint8_t mapType = 0, uint16_t mapLength = 0)
{
    HeaderFields f;
    f.imageType = type;
    f.pixelDepth = depth;
    f.width = w;
    f.height = h;
    f.imageDescriptor = descriptor;
    f.colorMapType = mapType;
    f.colorMapLength = mapLength;
    // The entry size follows the length, not the map type, so a header can describe a map while
    // its colorMapType is 0.
    f.colorMapEntrySize = mapLength ? 24 : 0;
    return f;
}

TEST(Abi, InfoThroughTheRealKernel)
{
    const Filter& f = filter();
    ASSERT_NE(f.library, nullptr);
    // The sizes count rows padded to four bytes: 3 pixels of 24 bits are 9 bytes, padded to 12,
    // times 2 rows is 24; 5 pixels of 8 bits are padded to 8, times 5 is 40. The last case needs
    // int64_t, as 65535 × 65535 × 4 exceeds 32 bits. Descriptor 0x20 is expected as top-left but
    // 0x30 as bottom-left. Each successful case is a header with no pixels after it, so the answer
    // has to come from those 18 bytes.
    const AbiInfoCase cases[] = {
        {"short.tga", Bytes(17, 0), FLT_FAILURE, 0, 0, 0, 0, 0, 0, 0},
        {"badtype.tga", tgatest::headerBytes(header(4, 24, 1, 1)), FLT_ERR_FORMAT, 0, 0, 0, 0, 0, 0,
         0},
        {"deep15.tga", tgatest::headerBytes(header(2, 15, 1, 1)), FLT_FAILURE, 0, 0, 0, 0, 0, 0, 0},
        {"rgb.tga", tgatest::headerBytes(header(2, 24, 3, 2, 0x20)), FLT_SUCCESS, TGA_FORMAT_RAW, 3,
         2, 24, FLT_VIEW_TOP_LEFT, 1, 24},
        {"mapped.tga", tgatest::headerBytes(header(9, 8, 5, 5, 0x30, 0, 256)), FLT_SUCCESS,
         TGA_FORMAT_RLE, 5, 5, 8, FLT_VIEW_BOTTOM_LEFT, 0, 40},
        {"huge.tga", tgatest::headerBytes(header(2, 32, 65535, 65535)), FLT_SUCCESS, TGA_FORMAT_RAW,
         65535, 65535, 32, FLT_VIEW_BOTTOM_LEFT, 1, int64_t{65535} * 65535 * 4},
    };
    for (const AbiInfoCase& c : cases) {
        const std::string path = writeFile(c.name, c.file);
        FltFileInfo info;
        // The pattern makes any write visible: after a refusal the whole struct must still equal
        // the copy taken next.
        std::memset(&info, 0x33, sizeof info);
        const FltFileInfo before = info;
        FltInfoRequest request{};
        request.fileHandle = f.open(path.c_str(), 0, 0x100);
        // A handle of -1 means the open failed, and going on would test the filter with a file
        // that is not there.
        ASSERT_NE(int64_t{request.fileHandle}, -1);
        request.fileInfo = &info;
        EXPECT_EQ(f.info(&request), c.status) << c.name;
        if (c.status == FLT_SUCCESS) {
            EXPECT_EQ(info.format, c.format) << c.name;
            EXPECT_EQ(info.width, c.width) << c.name;
            EXPECT_EQ(info.height, c.height) << c.name;
            EXPECT_EQ(info.bitsPerPixel, c.depth) << c.name;
            EXPECT_EQ(info.viewPerspective, c.view) << c.name;
            EXPECT_EQ(info.colorOrder, c.order) << c.name;
            EXPECT_EQ(int64_t{info.imageSize}, c.imageSize) << c.name;
        } else {
            EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << c.name;
        }
        // The host's file is still open: closing it succeeds exactly once.
        EXPECT_EQ(f.close(request.fileHandle), 0) << c.name;
    }
}

#ifdef _WIN32
TEST(Abi, KernelExportsItsServicesByOrdinalOnly)
{
    const Filter& f = filter();
    ASSERT_NE(f.kernel, nullptr) << "tgafilter.dll did not bring in tessoral.dll";
    // The list includes 183 and 184, the two that filter() itself looks up for closing and
    // opening.
    const WORD ordinals[] = {135, 137, 142, 144, 146, 183, 184, 185, 187, 188, 216};
    for (const WORD ordinal : ordinals) {
        EXPECT_NE(dlsym(f.kernel, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
    }
    // 136 lies between two exported ordinals, so this shows that a gap in the numbering gives null
    // and that the lookups above prove something.
    EXPECT_EQ(dlsym(f.kernel, MAKEINTRESOURCEA(136)), nullptr);
    EXPECT_EQ(dlsym(f.kernel, "KernelFileOpen"), nullptr);
    EXPECT_EQ(dlsym(f.kernel, "KernelAlloc"), nullptr);
}

// A save over a longer file under a name beyond ASCII, with pixel bytes that
// text mode would change (CR, LF, and 0x1A, which ends a text-mode read), then
// a load of it: the file holds exactly the header and the rows, and the rows
// come back unchanged.
TEST(Abi, SaveAndLoadAreBinaryAndNamesAreUtf8)
{
    const Filter& f = filter();
    ASSERT_NE(f.library, nullptr);
    // The name is kept as UTF-8 text because the filter receives it as a plain char string; the
    // path made from it next lets the test reach the same file through the standard library.
    const std::string name =
        (scratch() / std::filesystem::u8path(u8"Gr\u00FC\u00DFe-\u6771\u4EAC.tga")).u8string();
    const auto path = std::filesystem::u8path(name);
    // The save writes 18 + 4 × 3 × 3 = 54 bytes, so if it failed to cut the old 1000 bytes the
    // size check below would see it.
    std::ofstream(path, std::ios::binary) << std::string(1000, 'x');

    constexpr int32_t width = 4, height = 3;
    tgatest::SaveHost host;
    const uint8_t awkward[] = {0x0D, 0x0A, 0x1A, 0x0A, 0x0D, 0x00, 0xFF, 0x1A, 0x0D};
    // Nine bytes repeat over rows of twelve, so the rows begin at positions 0, 3 and 6 of the
    // pattern and differ from each other; rows in the wrong order cannot pass as equal.
    for (size_t i = 0; i < size_t(width) * height * 3; ++i) {
        host.pixels.push_back(awkward[i % sizeof awkward]);
    }
    FltSaveRequest save;
    tgatest::prepareSave(host, save, name.c_str(), width, height, 24, TGA_FORMAT_RAW);
    ASSERT_EQ(f.save(&save), FLT_SUCCESS);

    std::ifstream in(path, std::ios::binary);
    const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Text mode would put a CR before each of the eight LF bytes and make the file 62 bytes long
    // instead of 54. The size is asserted first because the row comparison reads at fixed offsets.
    ASSERT_EQ(file.size(), 18u + host.pixels.size());
    const size_t rowBytes = width * 3;
    for (int r = 0; r < height; ++r) {
        // bottom row first in the file; the host's picture is top row first
        const auto row = host.pixels.begin() + (height - 1 - r) * rowBytes;
        // For r = 0 this compares the picture's row 2, at byte 24, with file bytes 18 to 29.
        EXPECT_TRUE(std::equal(row, row + rowBytes, file.begin() + 18 + r * rowBytes)) << r;
    }

    tgatest::LoadSetup load;
    tgatest::prepareLoad(load, name.c_str(), 24, 4096, 0, height);
    load.sink.rowBytes = rowBytes;
    ASSERT_EQ(f.load(&load.request), FLT_SUCCESS);
    // The loop indexes the rows by number, so a load that delivered too few has to end the test
    // here.
    ASSERT_EQ(load.sink.rows.size(), size_t(height));
    for (int r = 0; r < height; ++r) {
        // Rows are expected in file order, so they are compared with the file's bytes and not with
        // the host's picture, which runs the other way.
        EXPECT_EQ(load.sink.rows[r].bytes,
                  Bytes(file.begin() + 18 + r * rowBytes, file.begin() + 18 + (r + 1) * rowBytes))
            << r;
    }
}
#endif

}  // namespace
