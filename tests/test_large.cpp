// Large files through the shipped filter and the real kernel: a skip over
// more than 2 GiB of pixel data lands exactly (sparse files, where the file
// system allows them).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FltHost.h"
#include "HostDouble.h"
#include "TgaBuilder.h"

namespace {

TEST(Large, SkipBeyondTwoGibibytesLandsOnTheRequestedRows)
{
    // Loads the built library at run time, so the test goes through the exported entry point.
    // RTLD_LOCAL keeps the library's symbols from serving other libraries.
    void* library = dlopen(TGAFILTER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
    ASSERT_NE(load, nullptr);

    const uint16_t width = 65535, height = 10000;
    const int64_t rowBytes = int64_t{width} * 4;
    // The 64-bit type matters: 65535 * 4 = 262140 bytes a row, times 10000 rows is 2621400000,
    // above the 2147483647 that a signed 32-bit value can hold.
    const int64_t dataBytes = rowBytes * height;  // about 2.6 GB
    for (const uint8_t descriptor : {uint8_t(0x20), uint8_t(0x00)}) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("tgafilter-large-" + std::to_string(::getpid()) + ".tga");
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        // Growing the file this way writes no pixel data; the gap reads as zeros.
        if (::ftruncate(fd, 18 + dataBytes) != 0) {
            ::close(fd);
            std::filesystem::remove(path);
            GTEST_SKIP() << "the file system refuses a sparse file of " << dataBytes << " bytes";
        }
        tgatest::HeaderFields fields;
        fields.imageType = 2;
        fields.pixelDepth = 32;
        fields.width = width;
        fields.height = height;
        fields.imageDescriptor = descriptor;
        const tgatest::Bytes header = tgatest::headerBytes(fields);
        ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), 18);
        // Two marked file rows beyond 2 GiB: 9000 and 9001.
        const int fileRow = 9000;
        std::vector<uint8_t> marks(size_t(rowBytes) * 2);
        // The pattern repeats after 256 bytes, but a row is 262140 bytes, which leaves 252. The
        // second row therefore starts with 205 where the first starts with 1, and landing one row
        // off is noticed.
        for (size_t i = 0; i < marks.size(); ++i) marks[i] = uint8_t(i * 13 + 1);
        // The marks begin at 18 + 262140 * 9000 = 2359260018, beyond 2 GiB.
        ASSERT_EQ(::pwrite(fd, marks.data(), marks.size(), 18 + rowBytes * fileRow),
                  ssize_t(marks.size()));
        ::close(fd);

        tgatest::LoadSetup setup;
        // Top-left: firstRow is the file row; bottom-left counts from the bottom.
        const int firstRow = descriptor == 0x20 ? fileRow : height - (fileRow + 2);
        tgatest::prepareLoad(setup, path.c_str(), 32, 1 << 20, firstRow, 2);
        setup.sink.rowBytes = size_t(rowBytes);
        EXPECT_EQ(load(&setup.request), FLT_SUCCESS);
        ASSERT_EQ(setup.sink.rows.size(), 2u);
        EXPECT_TRUE(std::memcmp(setup.sink.rows[0].bytes.data(), marks.data(), rowBytes) == 0);
        EXPECT_TRUE(
            std::memcmp(setup.sink.rows[1].bytes.data(), marks.data() + rowBytes, rowBytes) == 0);
        std::filesystem::remove(path);
    }
}

}  // namespace
