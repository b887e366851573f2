// The Windows side of Platform.h: names cross to the system as UTF-16.
#include "Platform.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

std::wstring wide(const std::string& utf8)
{
    // The conversion call treats a zero length as an error, so empty text is answered here.
    if (utf8.empty()) return std::wstring();
    // The first call only counts the UTF-16 units and the second fills a string of that size. The
    // explicit length means no terminator is counted; a two-byte é becomes one unit.
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), units);
    return text;
}

std::string narrow(const wchar_t* text, size_t length)
{
    if (length == 0) return std::string();
    // Measures first and converts second, as wide does; a euro sign is one unit and three bytes.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::string narrow(const std::wstring& text)
{
    return narrow(text.data(), text.size());
}

std::string folderOf(const std::string& path)
{
    // Windows accepts both separators, so the later of the two decides: C:\bin/tool.exe gives
    // C:\bin.
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string lastErrorText()
{
    // Read before anything else, since later system calls may overwrite the thread's last error.
    DWORD code = GetLastError();
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = text ? narrow(text, length) : std::string();
    // The system allocated this buffer itself, so it has to go back through LocalFree; a null
    // pointer is fine here.
    LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    // Codes without a system text still give something to show, for instance "error 1234".
    return message.empty() ? "error " + std::to_string(code) : message;
}

// errno's value for a Windows error code, for the messages that name errno's.
int errnoOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    // Any code not listed becomes EIO, so a caller that must tell a new case apart needs it added
    // above.
    default: return EIO;
    }
}

// The descriptor keeps ownership of the handle, so it must be closed through closeDescriptor and
// not CloseHandle.
HANDLE osHandle(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// What a handle is, for lookAt and lookAtDescriptor.
bool describeHandle(HANDLE handle, PathInfo& info, int& error)
{
    // Devices and pipes are sorted out first because the file query below is meant for files and
    // folders. For them only kind is set; id and size keep what the caller had there.
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_CHAR) {
        info.kind = PathInfo::CharacterDevice;
        return true;
    }
    if (type == FILE_TYPE_PIPE) {
        info.kind = PathInfo::Fifo;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION about{};
    if (!GetFileInformationByHandle(handle, &about)) {
        error = errnoOf(GetLastError());
        return false;
    }
    info.kind =
        (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathInfo::Folder : PathInfo::File;
    info.id.device = about.dwVolumeSerialNumber;
    // The index comes as two 32-bit halves: high 1 and low 2 give 0x100000002. Together with the
    // volume's serial number it identifies the file.
    info.id.object = uint64_t(about.nFileIndexHigh) << 32 | about.nFileIndexLow;
    info.size = uint64_t(about.nFileSizeHigh) << 32 | about.nFileSizeLow;
    return true;
}

}  // namespace

Arguments::Arguments(int argc, char** argv)
{
    int count = 0;
    // argv has been converted to the process's code page and may have lost characters, so the
    // arguments are parsed again from the UTF-16 command line. argv serves only if that fails.
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments) {
        for (int i = 0; i < count; ++i) text_.push_back(narrow(arguments[i], wcslen(arguments[i])));
        LocalFree(arguments);
    } else {
        text_.assign(argv, argv + argc);
    }
    // Follows the last change to text_, whose growth could otherwise move the strings under these
    // pointers.
    for (std::string& argument : text_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
}

void prepareStandardStreams()
{
    // In text mode the C runtime would turn each \n written into \r\n and take Ctrl+Z as the end
    // of input, which spoils binary data. So this has to run before anything passes through the
    // streams.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}

std::string programFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) return ".";
        // A truncated name returns the full buffer size, so only a smaller length is complete.
        // Otherwise the buffer doubles, from 260 units to 520 and on, and the call is repeated.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return folderOf(narrow(path));
}

const char* filterFileName()
{
    return "tgafilter.dll";
}

std::vector<std::string> filterSearchPaths()
{
    // The DLLs stand beside the programs, in the build tree and installed.
    const std::string dir = programFolder();
    return {dir + "\\" + filterFileName(), dir + "\\..\\" + filterFileName()};
}

void* loadLibrary(const std::string& path, std::string& error)
{
    // The altered search path finds the DLLs a library imports in its own
    // folder, as RUNPATH $ORIGIN does on POSIX.
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Must directly follow the load, while the thread's last error still belongs to it.
    if (!module) error = lastErrorText();
    return reinterpret_cast<void*>(module);
}

void* librarySymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void* filterKernel(void* /*filter*/, const std::string& filterPath, std::string& error)
{
    // The filter imported tessoral.dll from its own folder; loading it again
    // by that path gives the module already in the process.
    return loadLibrary(folderOf(filterPath) + "\\tessoral.dll", error);
}

void* kernelService(void* kernel, const char* /*name*/, int ordinal)
{
    // The ordinal travels in the low 16 bits of what is otherwise a name pointer, so it must fit
    // in 16 bits. The name is ignored, unlike on POSIX.
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(kernel), MAKEINTRESOURCEA(ordinal)));
}

FILE* openFile(const std::string& path, const char* mode)
{
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

std::filesystem::path fileSystemPath(const std::string& path)
{
    // A path built straight from the narrow string would be read in the system's code page, not as
    // UTF-8.
    return std::filesystem::path(wide(path));
}

PathKind pathKind(const std::string& path)
{
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    // Every failure counts as Missing, including a path that exists but can't be queried.
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
    return PathKind::File;
}

bool sameFile(const std::string& first, const std::string& second)
{
    auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        // Access 0 asks for metadata only, and full sharing avoids getting in the way of other
        // users of the file. FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened.
        HANDLE file = CreateFileW(wide(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool known = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    // A file index is unique only within its volume, so the serial number is compared too. If
    // either path can't be opened the answer is false.
    return identify(first, a) && identify(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool makeFolders(const std::string& folder, std::string& error)
{
    std::error_code code;
    std::filesystem::create_directories(fileSystemPath(folder), code);
    // Judged by the result, since create_directories also returns false for a folder that was
    // already there.
    if (pathKind(folder) == PathKind::Folder) return true;
    error = code ? code.message() : "not a folder";
    return false;
}

bool lookAt(const std::string& path, PathInfo& info, int& error)
{
    // Links are followed (Windows' links are the system's business here).
    return lookThrough(path, info, error);
}

bool lookThrough(const std::string& path, PathInfo& info, int& error)
{
    HANDLE handle =
        CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = errnoOf(GetLastError());
        return false;
    }
    // The result is kept so that the handle is closed on both outcomes.
    const bool known = describeHandle(handle, info, error);
    CloseHandle(handle);
    return known;
}

// Fails for every path. That fits lookAt, which follows links here and never reports a Link whose
// target would be wanted.
bool readLink(const std::string& /*path*/, std::string& /*target*/)
{
    return false;
}

bool removeFile(const std::string& path)
{
    return DeleteFileW(wide(path).c_str()) != 0;
}

bool removeFileNamed(const char* path)
{
    // The wide name in a buffer of the handler's own stack.
    wchar_t name[kMaxPathBytes + 1];
    // The length -1 converts the terminator too. A name that doesn't fit gives 0 units and nothing
    // is deleted. Unlike removeFile, this allocates no strings.
    const int units = MultiByteToWideChar(CP_UTF8, 0, path, -1, name, int(kMaxPathBytes + 1));
    return units > 0 && DeleteFileW(name) != 0;
}

std::string temporaryFolder()
{
    wchar_t folder[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    // When the buffer is too small the call returns the size it needs, so a length above MAX_PATH
    // means the buffer holds no path.
    if (length == 0 || length > MAX_PATH) return ".";
    std::string text = narrow(folder, length);
    while (text.size() > 3 && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    return text;
}

namespace {

// Stands in for mkostemp: replaces the last six characters of name until a file can be created. On
// success name holds the path used; on failure it is unchanged and error holds errno's value.
int createUnique(std::string& name, int extraFlags, int& error)
{
    static std::atomic<uint64_t> counter{0};
    // out.XXXXXX leaves out. as the stem; a name shorter than six characters leaves nothing.
    const std::string stem = name.substr(0, name.size() - std::min<size_t>(6, name.size()));
    // Process id and clock make processes differ, and the atomic counter makes calls and threads
    // within one process differ. A clash is still harmless, because the creation below refuses an
    // existing name.
    const uint64_t seed = uint64_t(GetCurrentProcessId()) * 0x9E3779B97F4A7C15ull ^
                          uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t value = seed + 0x2545F4914F6CDD1Dull * ++counter;
        std::string candidate = stem;
        // Writes six base-36 digits, lowest first: a value of 37 gives b, then b, then four times
        // a.
        for (int i = 0; i < 6; ++i, value /= 36) candidate += digits[value % 36];
        // _O_EXCL makes the check and the creation one step, so two callers can't get the same
        // file. _O_NOINHERIT keeps the descriptor out of child processes, as O_CLOEXEC does on
        // POSIX.
        int fd = _wopen(wide(candidate).c_str(),
                        _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_NOINHERIT | extraFlags,
                        _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            name = candidate;
            return fd;
        }
        // Only a taken name is worth another try; a missing folder or denied access would fail the
        // same way each time.
        if (errno != EEXIST) break;
    }
    error = errno;
    return -1;
}

}  // namespace

int createTemporary(std::string& name, int& error)
{
    return createUnique(name, 0, error);
}

int createScratch(const std::string& name, int& error)
{
    // Deleted by the system when its last descriptor closes.
    std::string path = name;
    return createUnique(path, _O_TEMPORARY | _O_SHORT_LIVED, error);
}

int renameFile(const std::string& from, const std::string& to, bool noReplace)
{
    // Without the flag an existing target makes the move fail, which reaches the caller as EEXIST,
    // as on POSIX. Copying isn't allowed either, so a move to another volume fails with EXDEV.
    const DWORD flags = noReplace ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), flags)) return 0;
    return errnoOf(GetLastError());
}

void carryPermissions(int /*fd*/, const std::string& /*replaced*/) {}

int openDescriptor(const std::string& path, int flags, int permissions)
{
    // Only the owner's write bit matters: 0644 creates a writable file and 0444 a read-only one.
    const int mode = (permissions & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return _wopen(wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

int closeDescriptor(int fd)
{
    return _close(fd);
}

namespace {
// Windows reads and writes count in 32 bits; larger requests go in slices.
constexpr size_t kSlice = size_t(1) << 30;
}  // namespace

long readSome(int fd, void* data, size_t length)
{
    // One slice at most is read, so a short count doesn't mean the end of the file; only 0 does.
    // The slice also keeps the count within Windows' 32-bit long.
    return long(_read(fd, data, unsigned(std::min(length, kSlice))));
}

int writeAll(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // A write may take less than a slice, so the loop goes by what was written; 3 GiB needs at
        // least three rounds.
        int put = _write(fd, bytes, unsigned(std::min(length, kSlice)));
        if (put <= 0) return put < 0 ? errno : EIO;
        bytes += put;
        length -= size_t(put);
    }
    return 0;
}

bool readAt(int fd, uint64_t offset, void* data, size_t length)
{
    // A read at an offset of its own, as pread: the file's position is shared.
    char* bytes = static_cast<char*>(data);
    while (length > 0) {
        OVERLAPPED at{};
        // The offset is split into halves: 5 GiB, or 0x140000000, gives 1 above and 0x40000000
        // below.
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        // Both an error and the end of the file end in false, so true means that the whole length
        // was read. Unlike pread, ReadFile also moves the position of a synchronous handle, so a
        // readSome afterwards needs seekDescriptor first.
        if (!ReadFile(osHandle(fd), bytes, DWORD(std::min(length, kSlice)), &got, &at) || got == 0)
            return false;
        bytes += got;
        offset += got;
        length -= got;
    }
    return true;
}

bool writeAt(int fd, uint64_t offset, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD put = 0;
        // On false, earlier slices may already be in the file. The position of a synchronous
        // handle moves here as well.
        if (!WriteFile(osHandle(fd), bytes, DWORD(std::min(length, kSlice)), &put, &at) || put == 0)
            return false;
        bytes += put;
        offset += put;
        length -= put;
    }
    return true;
}

bool seekDescriptor(int fd, uint64_t offset)
{
    // Offsets that don't fit the signed type are refused before the cast could make them negative.
    return offset <= uint64_t(INT64_MAX) &&
           _lseeki64(fd, int64_t(offset), SEEK_SET) == int64_t(offset);
}

bool lookAtDescriptor(int fd, PathInfo& info, int& error)
{
    HANDLE handle = osHandle(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        error = EBADF;
        return false;
    }
    return describeHandle(handle, info, error);
}

bool shortenDescriptor(int fd, uint64_t size)
{
    if (size > uint64_t(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    const errno_t error = _chsize_s(fd, int64_t(size));
    // _chsize_s returns its error code, which is put in errno so that callers read it as they do
    // after ftruncate.
    if (error != 0) errno = error;
    return error == 0;
}

void startWriteBack(int /*fd*/, uint64_t /*offset*/, uint64_t /*length*/) {}

bool syncDescriptor(int fd)
{
    return _commit(fd) == 0;
}

uint64_t descriptorsAtMost()
{
    return 0;  // the C runtime's table grows as it needs
}

// Reports success without flushing anything, so callers can make the same call on both platforms.
int syncFolder(const std::string& /*folder*/)
{
    return 0;
}

namespace {

// Lets the console callback reach the handler. It is set before the callback is registered, since
// that runs on a thread of its own.
void (*gEndingHandler)(int) = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    // Ctrl+C and Ctrl+Break reach the C library's SIGINT and SIGBREAK; a
    // closed console, a logoff or a shutdown end the process after this.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Close, logoff and shutdown raise no C signal, so they are passed on as SIGTERM. The
        // handler then runs beside the program's other threads, not in place of one.
        if (gEndingHandler) gEndingHandler(SIGTERM);
    }
    // FALSE passes the event to the next handler in the chain, which is how Ctrl+C gets to the C
    // library and how the default one ends the process.
    return FALSE;
}

}  // namespace

void catchEndingSignals(void (*handler)(int))
{
    gEndingHandler = handler;
    for (int sig : {SIGINT, SIGBREAK, SIGTERM, SIGABRT, SIGSEGV, SIGFPE, SIGILL}) {
        // Leave alone what the parent ignored or another part of the process took.
        auto previous = signal(sig, handler);
        // signal can only tell the earlier handler by replacing it, so a foreign one is put back
        // right after. SIG_ERR means nothing was installed and there is nothing to restore.
        if (previous != SIG_DFL && previous != SIG_ERR) signal(sig, previous);
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void endBySignal(int sig)
{
    signal(sig, SIG_DFL);
    // With the default action back in place, the process ends inside this call, not after the
    // handler returns as on POSIX.
    raise(sig);
}

// Windows delivers console events on a thread of their own, which waits for
// no one: there is nothing to hold off.
SignalHold::SignalHold() : saved_{} {}
SignalHold::~SignalHold() {}

bool seekFile(FILE* file, uint64_t offset)
{
    return offset <= uint64_t(INT64_MAX) && _fseeki64(file, int64_t(offset), SEEK_SET) == 0;
}

bool seekEnd(FILE* file, uint64_t& length)
{
    // The position stays at the end afterwards, so a caller has to seek before reading.
    if (_fseeki64(file, 0, SEEK_END) != 0) return false;
    int64_t end = _ftelli64(file);
    if (end < 0) return false;
    length = uint64_t(end);
    return true;
}

bool isTerminal(FILE* stream)
{
    DWORD mode = 0;
    // Succeeds only for a real console, so a file, a pipe or the NUL device gives false.
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

bool isOpen(FILE* stream)
{
    return osHandle(_fileno(stream)) != INVALID_HANDLE_VALUE;
}

int terminalColumns(FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))),
                                    &info))
        return 0;
    // Both edges are inclusive: 0 to 119 is 120 columns. This is the visible window, which may be
    // narrower than the screen buffer.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
