// The shipped kernel layer over POSIX: what the filter and hosts rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include "Tessoral.h"

namespace {

// The process id in the directory name keeps two test runs at the same time from replacing each
// other's files. The directory is created on demand, so a caller can create the returned path
// straight away. Callers remove their own file; the directory stays.
std::string tempPath(const std::string& leaf)
{
    auto dir =
        std::filesystem::temp_directory_path() / ("tessoral-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / leaf).string();
}

TEST(Kernel, AllocRefusesOverflowingProducts)
{
    // 3 * (2^63 - 1) does not fit in 64 bits and would wrap to 2^63 - 3, a wrong but nonzero size.
    EXPECT_EQ(KernelAlloc(UINT64_MAX / 2, 3, __LINE__, L"Common/Tga"), nullptr);
    // 2^33 * 2^33 is 2^66, which wraps to exactly 0. An unchecked product would ask for no bytes
    // and might get a pointer back, so the caller would believe it owned a huge block.
    EXPECT_EQ(KernelAlloc(uint64_t(1) << 33, uint64_t(1) << 33, __LINE__, L"Common/Tga"), nullptr);
    void* block = KernelAlloc(16, 4, __LINE__, L"Common/Tga");
    ASSERT_NE(block, nullptr);
    // 16 elements of 4 bytes make 64, so this write reaches the last byte of the block.
    KernelMemSet(block, 0, 64);
    KernelFree(block, __LINE__, L"Common/Tga");
}

TEST(Kernel, ByteServices)
{
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8];
    KernelMemCopy(b, a, 8);
    EXPECT_EQ(KernelMemCompare(a, b, 8), 0);
    // The difference sits in the last byte, so a comparison that stopped early would still call
    // the blocks equal.
    b[7] = 0;
    EXPECT_NE(KernelMemCompare(a, b, 8), 0);
    KernelMemSet(b, 0, 8);
    for (uint8_t v : b) EXPECT_EQ(v, 0);
}

TEST(Kernel, OpenRefusesNullAndMissingNames)
{
    EXPECT_EQ(KernelFileOpen(nullptr, 0, 0x100), -1);
    EXPECT_EQ(KernelFileOpen("/nonexistent/dir/file.tga", 0, 0x100), -1);
}

TEST(Kernel, CreateReplacesLongerFileAndRoundTrips)
{
    const std::string path = tempPath("replace.bin");
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the kernel opens it.
        std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
    }
    const int64_t out = KernelFileOpen(path.c_str(), 0x102, 0x80);
    ASSERT_NE(out, -1);
    const char text[] = "hello";
    EXPECT_EQ(KernelFileWrite(out, text, 5), 5u);
    EXPECT_EQ(KernelFileClose(out), 0);
    // The size is taken after the close. Had the open kept the old contents, "hello" would be
    // followed by 995 old bytes and the size would still be 1000.
    EXPECT_EQ(std::filesystem::file_size(path), 5u);

    const int64_t in = KernelFileOpen(path.c_str(), 0, 0x100);
    ASSERT_NE(in, -1);
    char back[16] = {};
    EXPECT_EQ(KernelFileRead(in, back, 16), 5u);  // short at end of file
    EXPECT_EQ(std::string(back, 5), "hello");
    EXPECT_EQ(KernelFileRead(in, back, 16), 0u);
    // The last argument picks the origin: 0 for the start, 1 for the current position, 2 for the
    // end. In this file of 5 bytes the three seeks give 1, then 1 + 2 = 3, then 5 + 0 = 5, and the
    // result is the new absolute position.
    EXPECT_EQ(KernelFileSeek(in, 1, 0), 1);
    EXPECT_EQ(KernelFileSeek(in, 2, 1), 3);
    EXPECT_EQ(KernelFileSeek(in, 0, 2), 5);
    EXPECT_EQ(KernelFileRead(in, back, 1), 0u);
    // A target before the start of the file is refused with -1.
    EXPECT_EQ(KernelFileSeek(in, -10, 0), -1);
    // A read-only file refuses writes.
    EXPECT_EQ(KernelFileWrite(in, text, 5), 0u);
    EXPECT_EQ(KernelFileClose(in), 0);

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Group and other permissions depend on the umask of whoever runs the test, so the check stays
    // with the owner's bits.
    EXPECT_TRUE(info.st_mode & S_IRUSR);
    EXPECT_TRUE(info.st_mode & S_IWUSR);
    std::filesystem::remove(path);
}

#ifndef _WIN32
TEST(Kernel, HandlesAreCloseOnExec)
{
    const std::string path = tempPath("cloexec.bin");
    const int64_t out = KernelFileOpen(path.c_str(), 0x102, 0x80);
    ASSERT_NE(out, -1);
    // The handle is the descriptor itself widened to 64 bits, so it can be narrowed again for
    // fcntl. Without the flag, a program started through exec would inherit the open file.
    const int fdFlags = ::fcntl(static_cast<int>(out), F_GETFD);
    EXPECT_TRUE(fdFlags & FD_CLOEXEC);
    KernelFileClose(out);
    std::filesystem::remove(path);
}
#else
TEST(Kernel, HandlesAreNotInherited)
{
    const std::string path = tempPath("noinherit.bin");
    const int64_t out = KernelFileOpen(path.c_str(), 0x102, 0x80);
    ASSERT_NE(out, -1);
    // Starts with the bit set, so the check below passes because the call cleared it and not
    // because the variable happened to be zero.
    DWORD flags = HANDLE_FLAG_INHERIT;
    // The Win32 handle still belongs to the runtime's descriptor, so the file is closed through
    // KernelFileClose and not with CloseHandle.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(static_cast<int>(out)));
    ASSERT_TRUE(GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    KernelFileClose(out);
    std::filesystem::remove(path);
}

// The runtime's default text mode would write CR LF for LF, drop CR before LF
// on reading and stop a read at 0x1A.
TEST(Kernel, FilesAreBinary)
{
    const std::string path = tempPath("binary.bin");
    // The 9 bytes hold three LFs, one of them already behind a CR, and 0x1A both early and late.
    // Text mode would turn them into 12 bytes on disk.
    const uint8_t awkward[] = {'\n', 0x1A, '\r', '\n', 'a', '\r', 0x1A, 0x00, '\n'};
    const int64_t out = KernelFileOpen(path.c_str(), 0x102, 0x80);
    ASSERT_NE(out, -1);
    EXPECT_EQ(KernelFileWrite(out, awkward, sizeof awkward), sizeof awkward);
    // A seek by 0 from the current position reports where the file stands: 9, with no bytes
    // slipped in.
    EXPECT_EQ(KernelFileSeek(out, 0, 1), int64_t(sizeof awkward));
    KernelFileClose(out);
    EXPECT_EQ(std::filesystem::file_size(path), sizeof awkward);

    const int64_t in = KernelFileOpen(path.c_str(), 0, 0x100);
    ASSERT_NE(in, -1);
    // Four spare bytes let a read that returned too much show up as a count above 9.
    uint8_t back[sizeof awkward + 4] = {};
    EXPECT_EQ(KernelFileRead(in, back, sizeof back), sizeof awkward);
    EXPECT_EQ(std::memcmp(back, awkward, sizeof awkward), 0);
    KernelFileClose(in);
    std::filesystem::remove(path);
}

// Names arrive as UTF-8 and reach the file system as the same characters.
TEST(Kernel, NamesAreUtf8)
{
    // The name mixes two-byte, three-byte and four-byte UTF-8 sequences; the last character needs
    // a surrogate pair in UTF-16. Asking for the parent of a temporary path also makes sure the
    // directory exists.
    const auto wide = std::filesystem::path(tempPath("x")).parent_path() /
                      std::filesystem::u8path(u8"\u00E9t\u00E9-\u65E5\u672C-\U0001F600.bin");
    const std::string utf8 = wide.u8string();
    const int64_t out = KernelFileOpen(utf8.c_str(), 0x102, 0x80);
    ASSERT_NE(out, -1);
    EXPECT_EQ(KernelFileWrite(out, "ok", 2), 2u);
    KernelFileClose(out);
    // Looks the file up through the path object and not through the kernel. If both opens misread
    // the name in the same way, they would still agree with each other, but this check would fail.
    EXPECT_TRUE(std::filesystem::exists(wide));
    const int64_t in = KernelFileOpen(utf8.c_str(), 0, 0x100);
    EXPECT_NE(in, -1);
    if (in != -1) KernelFileClose(in);
    std::filesystem::remove(wide);

    // Not UTF-8 at all: refused rather than guessed at in some code page.
    EXPECT_EQ(KernelFileOpen("bad-\xFF\xFE.bin", 0x102, 0x80), -1);
}

// Flags are the runtime's own values and reach it unmapped.
TEST(Kernel, FlagsPassThrough)
{
    const std::string path = tempPath("flags.bin");
    {
        std::ofstream(path, std::ios::binary) << "abc";
    }
    // The file was created just above, so an exclusive create has to fail. If that flag were lost
    // on the way, the open would succeed.
    EXPECT_EQ(KernelFileOpen(path.c_str(), 0x100 | 0x400 | 0x2, 0x80), -1);  // exclusive
    const int64_t append = KernelFileOpen(path.c_str(), 0x8 | 0x1, 0x80);
    ASSERT_NE(append, -1);
    EXPECT_EQ(KernelFileWrite(append, "de", 2), 2u);
    KernelFileClose(append);
    // "abc" plus "de" gives 5. Without the append flag the write would start at offset 0 and leave
    // "dec", 3 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 5u);
    std::filesystem::remove(path);
}
#endif

TEST(Kernel, InvalidHandlesFailQuietly)
{
    uint8_t byte = 0;
    // Read and write answer a bad handle with 0, the same count a read gives at end of file, while
    // seek and close answer -1. A caller cannot tell a bad handle from the end of the data by the
    // read count alone.
    EXPECT_EQ(KernelFileRead(-1, &byte, 1), 0u);
    EXPECT_EQ(KernelFileWrite(-1, &byte, 1), 0u);
    EXPECT_EQ(KernelFileSeek(-1, 0, 0), -1);
    EXPECT_EQ(KernelFileClose(-1), -1);
}

TEST(Kernel, PaletteIsClampedAndStoredInTheBitmap)
{
    FltBitmap bitmap{};
    // 300 entries of 4 bytes, more than the 256 that the bitmap takes, so the clamp has real data
    // behind it to leave out.
    std::vector<uint8_t> entries(300 * 4);
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(KernelSetBitmapPalette(&bitmap, entries.data(), 300), 256);
    EXPECT_EQ(bitmap.paletteEntries, 256);
    // 256 entries of 4 bytes are 1024 bytes, copied into the bitmap without reordering.
    EXPECT_EQ(std::memcmp(bitmap.palette, entries.data(), 1024), 0);
    // A negative count is clamped to 0 and replaces the earlier 256, so a stale palette size does
    // not survive.
    EXPECT_EQ(KernelSetBitmapPalette(&bitmap, entries.data(), -5), 0);
    EXPECT_EQ(bitmap.paletteEntries, 0);
}

// A stream in memory: reads serve bytes, writes append to written.
struct MemoryStream {
    std::string bytes;
    std::string written;

    // The offset comes from the caller and no position is kept here, which is what lets several
    // opens of one stream read independently.
    static uint32_t read(void* context, uint64_t offset, void* buffer, uint32_t count)
    {
        const std::string& bytes = static_cast<MemoryStream*>(context)->bytes;
        // Returning first for an offset at or behind the end also keeps the unsigned subtraction
        // below from wrapping.
        if (offset >= bytes.size()) return 0;
        // With 10 bytes, offset 6 and count 16 this gives 4. The result is at most count, so the
        // cast back to 32 bits loses nothing.
        const size_t n = std::min<size_t>(count, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, n);
        return static_cast<uint32_t>(n);
    }
    // There is no offset to write at: bytes are appended in the order they arrive, so a stream of
    // this kind cannot be rewritten in the middle.
    static uint32_t write(void* context, const void* buffer, uint32_t count)
    {
        static_cast<MemoryStream*>(context)->written.append(static_cast<const char*>(buffer),
                                                            count);
        return count;
    }
};

TEST(KernelStreams, ReadByNameWithAPositionForEachOpen)
{
    MemoryStream memory{"0123456789", ""};
    // The stream holds a pointer to memory, which therefore has to outlive the registration. The
    // size is stated separately; the kernel cannot learn it from the callbacks.
    const KernelStream stream{&memory, MemoryStream::read, nullptr, memory.bytes.size()};
    char name[KERNEL_STREAM_NAME_BYTES];
    ASSERT_EQ(KernelStreamAdd(&stream, name, sizeof name), 0);

    const int64_t first = KernelFileOpen(name, KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ);
    const int64_t second = KernelFileOpen(name, KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ);
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    char got[16] = {};
    EXPECT_EQ(KernelFileRead(first, got, 4), 4u);
    EXPECT_EQ(std::string(got, 4), "0123");
    // The first handle already stands at 4, yet the second still starts at 0.
    EXPECT_EQ(KernelFileRead(second, got, 2), 2u);
    EXPECT_EQ(std::string(got, 2), "01");
    EXPECT_EQ(KernelFileSeek(first, 2, KERNEL_SEEK_CURRENT), 6);
    EXPECT_EQ(KernelFileRead(first, got, 16), 4u);  // short at the end
    EXPECT_EQ(std::string(got, 4), "6789");
    // Counted from the end of 10 bytes, -3 lands on 7 and -11 would land on -1, which is refused.
    // A position behind the end, such as 20, is accepted and reads there give 0.
    EXPECT_EQ(KernelFileSeek(first, -3, KERNEL_SEEK_END), 7);
    EXPECT_EQ(KernelFileSeek(first, -11, KERNEL_SEEK_END), -1);
    EXPECT_EQ(KernelFileSeek(first, 20, KERNEL_SEEK_SET), 20);
    EXPECT_EQ(KernelFileRead(first, got, 1), 0u);
    // A read-only stream opens for reading only.
    EXPECT_EQ(KernelFileOpen(name, KERNEL_OPEN_WRITE_ONLY | KERNEL_OPEN_CREATE, KERNEL_MODE_WRITE),
              -1);
    EXPECT_EQ(KernelFileClose(first), 0);
    // A closed handle is spent: closing it again reports -1 and must leave the second handle
    // usable.
    EXPECT_EQ(KernelFileClose(first), -1);
    EXPECT_EQ(KernelFileClose(second), 0);

    EXPECT_EQ(KernelStreamRemove(name), 0);
    EXPECT_EQ(KernelStreamRemove(name), -1);
    EXPECT_EQ(KernelFileOpen(name, KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ), -1);
}

TEST(KernelStreams, WriteTakesBytesInOrderOnly)
{
    MemoryStream memory;
    const KernelStream stream{&memory, nullptr, MemoryStream::write, 0};
    char name[KERNEL_STREAM_NAME_BYTES];
    ASSERT_EQ(KernelStreamAdd(&stream, name, sizeof name), 0);
    EXPECT_EQ(KernelFileOpen(name, KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ), -1);
    EXPECT_EQ(KernelFileOpen(name, KERNEL_OPEN_WRITE_ONLY | KERNEL_OPEN_APPEND, KERNEL_MODE_WRITE),
              -1);
    // As a save opens its file: for reading and writing.
    const int64_t out =
        KernelFileOpen(name, KERNEL_OPEN_READ_WRITE | KERNEL_OPEN_CREATE, KERNEL_MODE_WRITE);
    ASSERT_NE(out, -1);
    EXPECT_EQ(KernelFileWrite(out, "abc", 3), 3u);
    EXPECT_EQ(KernelFileWrite(out, "de", 2), 2u);
    EXPECT_EQ(KernelFileSeek(out, 0, KERNEL_SEEK_CURRENT), 5);
    // Earlier bytes may already have gone to the callback, so going back to 0 is refused, while
    // asking for the current position works.
    EXPECT_EQ(KernelFileSeek(out, 0, KERNEL_SEEK_SET), -1);
    uint8_t byte = 0;
    // The handle was opened for reading and writing, but the stream has no read callback, so the
    // read delivers nothing.
    EXPECT_EQ(KernelFileRead(out, &byte, 1), 0u);
    EXPECT_EQ(KernelFileClose(out), 0);
    // Compared after the close, so the test does not depend on when the kernel passes the bytes
    // on.
    EXPECT_EQ(memory.written, "abcde");
    EXPECT_EQ(KernelStreamRemove(name), 0);
}

TEST(KernelStreams, NamesAreTheKernelsOwn)
{
    MemoryStream memory{"x", ""};
    const KernelStream stream{&memory, MemoryStream::read, nullptr, 1};
    char first[KERNEL_STREAM_NAME_BYTES], second[KERNEL_STREAM_NAME_BYTES];
    EXPECT_EQ(KernelStreamAdd(&stream, first, 8), -1);  // too little room for the name
    // A stream that can neither be read nor written is not accepted, even with enough room for the
    // name.
    const KernelStream neither{&memory, nullptr, nullptr, 1};
    EXPECT_EQ(KernelStreamAdd(&neither, first, sizeof first), -1);
    ASSERT_EQ(KernelStreamAdd(&stream, first, sizeof first), 0);
    // Adding the same stream twice gives two names, and each has to be removed on its own.
    ASSERT_EQ(KernelStreamAdd(&stream, second, sizeof second), 0);
    EXPECT_STRNE(first, second);
    // A name of the same form that was never given out leads nowhere, and
    // does not fall through to a file of that name.
    std::string forged = first;
    // Changes the last character to one it was not, whatever the name ended in; the appended digit
    // then makes the name longer as well.
    forged.back() = forged.back() == '9' ? '8' : '9';
    EXPECT_EQ(KernelFileOpen((forged + "0").c_str(), KERNEL_OPEN_READ_ONLY, KERNEL_MODE_READ), -1);
    EXPECT_EQ(KernelStreamRemove(first), 0);
    EXPECT_EQ(KernelStreamRemove(second), 0);
}

}  // namespace
