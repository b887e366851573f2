// The Windows side of Platform.h: names cross to the system as UTF-16.
#include "Platform.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

// Implements the platform layer on the Windows API, with wide turning UTF-8 names into UTF-16 on
// the way in and narrow turning system text back. programFolder feeds filterSearchPaths, and
// filterKernel goes through loadLibrary to get the module that kernelService searches by ordinal.
// Failed API calls are put into words by lastErrorText, while errno and std::error_code supply
// their own messages. The counter in createUniqueFile is the only state that changes between
// calls.
std::wstring wide(const std::string& utf8) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (utf8.empty()) return std::wstring();
    // The first call has no buffer and only returns the number of units needed. With an explicit
    // length no terminator is counted, so the string gets exactly the text.
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), units);
    return text;
}

std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

// Cuts at the last slash of either kind: C:\tools/tgatool.exe gives C:\tools. A bare name gives
// the current folder.
std::string folderOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string lastErrorText() {
    // The code is read before anything else, because later system calls may overwrite it.
    DWORD code = GetLastError();
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it has to be released with LocalFree. IGNORE_INSERTS leaves placeholders such as
    // %1 alone, as there are no arguments to fill them.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = text ? narrow(text, length) : std::string();
    LocalFree(text);
    // System messages end in a full stop and a line break, which would break up a sentence the
    // text is put into.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace

Arguments::Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments) {
        for (int i = 0; i < count; ++i) text_.push_back(narrow(arguments[i], wcslen(arguments[i])));
        LocalFree(arguments);
    } else {
        text_.assign(argv, argv + argc);
    }
    // Pointers are taken only once text_ is complete: a push_back that reallocates would move the
    // strings, and short ones hold their characters inside the object.
    for (std::string& argument : text_) pointers_.push_back(argument.data());
    pointers_.push_back(nullptr);
}

void prepareStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}

std::string programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) return ".";
        // A truncated path returns the full buffer size, so only a smaller length is a complete
        // result. Otherwise the buffer doubles, from 260 to 520 units and so on, and the call is
        // repeated.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return folderOf(narrow(path));
}

const char* filterFileName() { return "tgafilter.dll"; }

std::vector<std::string> filterSearchPaths() {
    // The DLLs stand beside the programs, in the build tree and installed.
    const std::string dir = programFolder();
    return {dir + "\\" + filterFileName(), dir + "\\..\\" + filterFileName()};
}

void* loadLibrary(const std::string& path, std::string& error) {
    // The altered search path finds the DLLs a library imports in its own
    // folder, as RUNPATH $ORIGIN does on POSIX.
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) error = lastErrorText();
    return reinterpret_cast<void*>(module);
}

void* librarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void* filterKernel(void* /*filter*/, const std::string& filterPath, std::string& error) {
    // The filter imported tessoral.dll from its own folder; loading it again
    // by that path gives the module already in the process.
    return loadLibrary(folderOf(filterPath) + "\\tessoral.dll", error);
}

// MAKEINTRESOURCEA packs the ordinal into the name pointer, which GetProcAddress recognises by its
// high bits being zero. The ordinal must therefore fit in 16 bits.
void* kernelService(void* kernel, const char* /*name*/, int ordinal) {
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(kernel), MAKEINTRESOURCEA(ordinal)));
}

FILE* openFile(const std::string& path, const char* mode) {
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

std::filesystem::path fileSystemPath(const std::string& path) { return std::filesystem::path(wide(path)); }

PathKind pathKind(const std::string& path) {
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    // The directory bit is tested first, and whatever is neither folder nor device counts as a
    // file.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
    return PathKind::File;
}

bool sameFile(const std::string& first, const std::string& second) {
    auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        // An access of 0 asks for metadata only, and sharing everything lets the open succeed
        // beside other users of the file. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be
        // opened.
        HANDLE file = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        bool known = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    // A file index is unique only within its volume, so the serial number is compared as well. If
    // either path cannot be opened, the answer is false.
    return identify(first, a) && identify(second, b) && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool makeFolders(const std::string& folder, std::string& error) {
    std::error_code code;
    std::filesystem::create_directories(fileSystemPath(folder), code);
    // What exists now decides, not the error code, so a folder that was already there counts as
    // success.
    if (pathKind(folder) == PathKind::Folder) return true;
    error = code ? code.message() : "not a folder";
    return false;
}

bool createUniqueFile(const std::string& pattern, const std::string& /*like*/, std::string& path,
                      std::string& error) {
    // Windows keeps no permission bits to carry over: a new file is a new file.
    static std::atomic<uint64_t> counter{0};
    // Drops the last six characters, so out.tgaXXXXXX leaves out.tga; a pattern shorter than six
    // leaves an empty stem.
    const std::string stem = pattern.substr(0, pattern.size() - std::min<size_t>(6, pattern.size()));
    const uint64_t seed = uint64_t(GetCurrentProcessId()) * 0x9E3779B97F4A7C15ull ^
                          uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The atomic counter gives each attempt its own value, also when threads start from the
        // same seed.
        uint64_t value = seed + 0x2545F4914F6CDD1Dull * ++counter;
        std::string name = stem;
        // Takes six base-36 digits, lowest first: a value of 37 starts with "bb", since 37 % 36 =
        // 1 and 37 / 36 = 1.
        for (int i = 0; i < 6; ++i, value /= 36) name += digits[value % 36];
        // _O_EXCL makes the check and the creation one step, so an existing file is never opened
        // or overwritten.
        int fd = _wopen(wide(name).c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            _close(fd);
            path = name;
            return true;
        }
        // Only a name already taken is worth another try; a missing folder or denied access would
        // fail the same way each time.
        if (errno != EEXIST) break;
    }
    error = std::strerror(errno);
    return false;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so both paths have to be on the
// same one.
bool replaceFile(const std::string& from, const std::string& to, std::string& error) {
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    error = lastErrorText();
    return false;
}

bool removeFile(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0; }

bool seekFile(FILE* file, uint64_t offset) {
    return offset <= uint64_t(INT64_MAX) && _fseeki64(file, int64_t(offset), SEEK_SET) == 0;
}

// Leaves the stream at its end, so a caller that wants to read must seek back. length is set only
// on success.
bool seekEnd(FILE* file, uint64_t& length) {
    if (_fseeki64(file, 0, SEEK_END) != 0) return false;
    int64_t end = _ftelli64(file);
    if (end < 0) return false;
    length = uint64_t(end);
    return true;
}

// GetConsoleMode succeeds only for a console handle, so files, pipes and the NUL device give
// false.
bool isTerminal(FILE* stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

int terminalColumns(FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &info))
        return 0;
    // Measures the visible window, not the wider scroll buffer. Both edges are inclusive: 0 to 119
    // is 120 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
