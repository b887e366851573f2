// Other readers read our files right: the shipped filter saves a set of files
// (each depth, raw and run-length, 8-bit mapped), and Pillow and ImageMagick
// decode them (tests/oracle_decode.py) and compare with the saved picture.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FltHost.h"
#include "HostDouble.h"
#include "TgaBuilder.h"

namespace {

// The picture as RGBA, top row first, from the bytes of one stored pixel.
void appendRgba(std::vector<uint8_t>& out, const uint8_t* pixel, int depth,
                const std::vector<uint8_t>& paletteBlock)
{
    uint8_t r, g, b, a = 255;
    if (depth == 8) {
        // The entries start 8 bytes into the block and take 4 bytes each, blue first: index 2 is
        // read from offset 16. The fourth byte is not used, so a mapped pixel keeps alpha 255.
        const uint8_t* entry = paletteBlock.data() + 8 + 4 * pixel[0];
        b = entry[0], g = entry[1], r = entry[2];
    } else if (depth == 16) {
        // The low byte is stored first. Bit 15 is dropped by the masks below, so it never reaches
        // alpha.
        const unsigned v = pixel[0] | (pixel[1] << 8);
        // Copying the top bits into the low ones makes the range end at 255: 31 gives 248 | 7 =
        // 255, 16 gives 128 | 4 = 132, and 0 stays 0.
        auto widen = [](unsigned five) { return uint8_t((five << 3) | (five >> 2)); };
        r = widen((v >> 10) & 31), g = widen((v >> 5) & 31), b = widen(v & 31);
    } else {
        b = pixel[0], g = pixel[1], r = pixel[2];
        if (depth == 32) a = pixel[3];
    }
    out.insert(out.end(), {r, g, b, a});
}

TEST(Oracles, PillowAndImageMagickReadOurFiles)
{
    // With RTLD_NOW an unresolved symbol fails here, where dlerror can name it, and not in the
    // middle of a save.
    void* library = dlopen(TGAFILTER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
    ASSERT_NE(save, nullptr);

    const auto dir = std::filesystem::temp_directory_path() /
                     ("tgafilter-oracles-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int files = 0;
    for (const int depth : {8, 16, 24, 32}) {
        for (const int format : {TGA_FORMAT_RAW, TGA_FORMAT_RLE}) {
            for (const int view : {FLT_VIEW_TOP_LEFT, FLT_VIEW_BOTTOM_LEFT}) {
                const int width = 37, height = 11;
                tgatest::SaveHost host;
                host.pixels = tgatest::patternPixels(size_t(width) * height, depth / 8,
                                                     uint32_t(depth + format + view), true);
                host.paletteBlock.assign(8 + 1024, 0);
                // The bytes wrap modulo 256. Entry 0 is 11, 48, 85, 122: the channels of an entry
                // differ, so swapping two of them changes the picture.
                for (int i = 0; i < 1024; ++i) host.paletteBlock[8 + i] = uint8_t(i * 37 + 11);
                const std::string stem = "f-" + std::to_string(depth) + "-" +
                                         (format == TGA_FORMAT_RLE ? "rle" : "raw") +
                                         std::to_string(view) + "-" + std::to_string(width) + "x" +
                                         std::to_string(height);
                const std::string path = (dir / (stem + ".tga")).string();
                FltSaveRequest request{};
                tgatest::prepareSave(host, request, path.c_str(), width, height, depth, format,
                                     view);
                ASSERT_EQ(save(&request), FLT_SUCCESS) << stem;

                std::vector<uint8_t> rgba;
                const size_t rowBytes = size_t(width) * depth / 8;
                for (int top = 0; top < height; ++top) {
                    // host.pixels is in the order of the view, while the .rgba file is always top
                    // row first. For a bottom-left view of 11 rows, top 0 takes row 10 and top 10
                    // takes row 0.
                    const int row = view == FLT_VIEW_BOTTOM_LEFT ? height - 1 - top : top;
                    for (int x = 0; x < width; ++x) {
                        appendRgba(rgba, host.pixels.data() + row * rowBytes + x * depth / 8, depth,
                                   host.paletteBlock);
                    }
                }
                // The temporary stream closes at the end of this statement, so the bytes are
                // written out before the script runs.
                std::ofstream(dir / (stem + ".rgba"), std::ios::binary)
                    .write(reinterpret_cast<const char*>(rgba.data()),
                           std::streamsize(rgba.size()));
                ++files;
            }
        }
    }
    ASSERT_EQ(files, 16);
    // Debian's own interpreter, which is the one that has Debian's python3-pil.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command = python + " " + TGA_ORACLE_SCRIPT + " " + dir.string();
    const int status = std::system(command.c_str());
    // -1 means that no child was started, and then there is no exit status to take apart.
    ASSERT_NE(status, -1);
    const int code = WEXITSTATUS(status);
    if (code == 77) GTEST_SKIP() << "no other TGA reader installed";
    EXPECT_EQ(code, 0) << "another reader decodes our files differently (see the lines above); "
                       << "the files stay in " << dir;
    // The EXPECT above lets a mismatch get this far, so the files are removed only after full
    // agreement.
    if (code == 0) std::filesystem::remove_all(dir);
}

}  // namespace
