#include "OutputFile.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Platform.h"

// --- the registry of live temporary files ------------------------------------
//
// A signal handler may only walk memory that no one frees and call
// async-signal-safe functions (unlink, raise). So the registry is a
// chain of fixed blocks of slots that grows and never shrinks; a slot is
// claimed with a compare-and-swap and holds its path in place.

struct TemporarySlot {
    std::atomic<int> state{0};  // kFree, kFilling, kLive
    char path[platform::kMaxPathBytes];
};

namespace {

constexpr int kFree = 0, kFilling = 1, kLive = 2;
constexpr size_t kSlotsPerBlock = 64;

struct SlotBlock {
    TemporarySlot slots[kSlotsPerBlock];
    std::atomic<SlotBlock*> next{nullptr};
};

SlotBlock gFirstBlock;
std::mutex gGrowing;

// Threads between creating a temporary file and registering it. A handler
// that runs meanwhile on another thread waits for them, so that no file
// made just before the signal escapes the clean-up.
std::atomic<int> gCreating{0};
std::atomic<bool> gEnding{false};
thread_local bool tCreating = false;

TemporarySlot* claimSlot(const std::string& path)
{
    if (path.size() >= platform::kMaxPathBytes) return nullptr;
    for (SlotBlock* block = &gFirstBlock;;) {
        for (TemporarySlot& slot : block->slots) {
            int expected = kFree;
            if (slot.state.compare_exchange_strong(expected, kFilling)) {
                std::memcpy(slot.path, path.c_str(), path.size() + 1);
                slot.state.store(kLive);
                return &slot;
            }
        }
        SlotBlock* next = block->next.load();
        if (next == nullptr) {
            std::lock_guard<std::mutex> lock(gGrowing);
            next = block->next.load();
            if (next == nullptr) {
                next = new SlotBlock;  // never freed: a handler may be walking it
                block->next.store(next);
            }
        }
        block = next;
    }
}

void releaseSlot(TemporarySlot*& slot)
{
    if (slot != nullptr) slot->state.store(kFree);
    slot = nullptr;
}

void removeLiveTemporaries()
{
    for (SlotBlock* block = &gFirstBlock; block != nullptr; block = block->next.load())
        for (TemporarySlot& slot : block->slots)
            if (slot.state.load() == kLive) platform::removeFile(slot.path);
}

void onEndingSignal(int sig)
{
    gEnding.store(true);
    if (!tCreating)
        while (gCreating.load() != 0) {}
    removeLiveTemporaries();
    platform::endBySignal(sig);
}

std::string folderOf(const std::string& path)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastPart(const std::string& path)
{
    size_t slash = path.find_last_of(platform::kPathSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string errorText(int error)
{
    return std::strerror(error);
}

// Why a file could not be made in folder, in words.
std::string cannotCreateIn(const std::string& folder, int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return "cannot write in the folder " + folder + " (permission denied)";
    case EROFS: return "the folder " + folder + " is on a read-only file system";
    case ENOSPC: return "no space left on the disk of " + folder;
    case ENOENT: return "the folder " + folder + " does not exist";
    default:
        if (error == platform::kErrorQuota) return "the disk quota of " + folder + " is used up";
        return "cannot create a file in " + folder + " (" + errorText(error) + ")";
    }
}

// Makes `<folder>/<base>.tgatool-tmp-XXXXXX` and registers it. The base is
// cut so that the name fits the file system's limit of 255 bytes.
int createTemporary(const std::string& folder, std::string base, std::string& path,
                    TemporarySlot*& slot, std::string& problem)
{
    installTemporaryCleanup();
    static const char kSuffix[] = ".tgatool-tmp-XXXXXX";
    const size_t room = platform::kMaxNameBytes - (sizeof kSuffix - 1);
    if (base.size() > room) {
        size_t cut = room;
        while (cut > 0 && (uint8_t(base[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        base.resize(cut);
    }
    std::string pattern = folder + "/" + base + kSuffix;
    if (pattern.size() >= platform::kMaxPathBytes) {
        problem = "the name is too long for a temporary file beside it";
        return -1;
    }
    int fd = -1;
    int error = 0;
    {
        platform::SignalHold hold;
        tCreating = true;
        gCreating.fetch_add(1);
        if (!gEnding.load()) {
            fd = platform::createTemporary(pattern, error);
            if (fd >= 0) slot = claimSlot(pattern);
        } else {
            error = EINTR;
        }
        gCreating.fetch_sub(1);
        tCreating = false;
    }

    if (fd < 0) {
        problem = cannotCreateIn(folder, error);
        return -1;
    }
    path = pattern;
    return fd;
}

// Copies from `from` (at its current offset) to `to` until the end.
// readError tells which side failed.
bool copyStream(int from, int to, int& error, bool& readError)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        long got = platform::readSome(from, buffer.data(), buffer.size());
        if (got < 0) {
            error = errno;
            readError = true;
            return false;
        }
        if (got == 0) return true;
        if ((error = platform::writeAll(to, buffer.data(), size_t(got))) != 0) {
            readError = false;
            return false;
        }
    }
}

// Standard input and output go through $TMPDIR: the way out when it fails.
constexpr const char* kTemporaryHint = "; TMPDIR can name another folder";

bool isStandardOutputName(const std::string& name)
{
    return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

// Names under which the kernel shows open descriptors: writing through them
// would replace what the descriptor's link names, which is seldom a file.
bool isDescriptorName(const std::string& path)
{
    return path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0;
}

const char* kindOfSpecialFile(platform::PathInfo::Kind kind)
{
    switch (kind) {
    case platform::PathInfo::Folder: return "is a folder";
    case platform::PathInfo::CharacterDevice: return "is a character device";
    case platform::PathInfo::BlockDevice: return "is a block device";
    case platform::PathInfo::Fifo: return "is a FIFO (named pipe)";
    case platform::PathInfo::Socket: return "is a socket";
    default: return "is not a regular file";
    }
}

struct ExtensionFormat {
    const char* extension;
    const char* format;
};

constexpr ExtensionFormat kExtensions[] = {
    {"tga", "TGA"},     {"tpic", "TGA"},       {"vda", "TGA"},       {"icb", "TGA"},
    {"vst", "TGA"},     {"png", "PNG"},        {"apng", "PNG"},      {"jpg", "JPEG"},
    {"jpeg", "JPEG"},   {"jpe", "JPEG"},       {"jfif", "JPEG"},     {"gif", "GIF"},
    {"bmp", "BMP"},     {"dib", "BMP"},        {"tif", "TIFF"},      {"tiff", "TIFF"},
    {"webp", "WebP"},   {"ppm", "Netpbm"},     {"pgm", "Netpbm"},    {"pbm", "Netpbm"},
    {"pnm", "Netpbm"},  {"pam", "Netpbm"},     {"exr", "OpenEXR"},   {"hdr", "Radiance HDR"},
    {"psd", "PSD"},     {"ico", "ICO"},        {"cur", "ICO"},       {"qoi", "QOI"},
    {"jxl", "JPEG XL"}, {"jp2", "JPEG 2000"},  {"j2k", "JPEG 2000"}, {"avif", "AVIF"},
    {"heic", "HEIF"},   {"heif", "HEIF"},      {"dds", "DDS"},       {"pcx", "PCX"},
    {"sgi", "SGI"},     {"xpm", "XPM"},        {"xbm", "XBM"},       {"svg", "SVG"},
    {"ktx", "KTX"},     {"ras", "Sun raster"}, {"xcf", "XCF"},       {"pdf", "PDF"},
};

// Whether the file's first bytes or its footer make it a TGA file: a header
// of a known image type, pixel depth and non-zero size, or the TGA 2.0
// signature at the end. PNG, JPEG and text files fail the header test.
bool looksLikeTga(const std::string& path)
{
    int fd = platform::openDescriptor(path, O_RDONLY);
    if (fd < 0) return false;
    uint8_t header[18];
    bool tga = false;
    if (platform::readAt(fd, 0, header, sizeof header)) {
        const int mapType = header[1], type = header[2], depth = header[16];
        const int width = header[12] | header[13] << 8, height = header[14] | header[15] << 8;
        const bool knownType =
            type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
        const bool knownDepth =
            depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
        tga = mapType <= 1 && knownType && knownDepth && width > 0 && height > 0;
        platform::PathInfo info;
        int error = 0;
        if (!tga && platform::lookAtDescriptor(fd, info, error) && info.size >= 18 + 26) {
            char footer[18];
            static const char kSignature[] = "TRUEVISION-XFILE.";
            tga = platform::readAt(fd, info.size - 18, footer, sizeof footer) &&
                  std::memcmp(footer, kSignature, sizeof kSignature) == 0;
        }
    }
    platform::closeDescriptor(fd);
    return tga;
}

// Which standard streams holdClosedStandardStreams found closed.
bool gStandardInputClosed = false;
bool gStandardOutputClosed = false;

}  // namespace

void holdClosedStandardStreams()
{
#ifdef _WIN32
    const char* nullDevice = "NUL";
#else
    const char* nullDevice = "/dev/null";
#endif
    // In descriptor order, so that each open takes the lowest free one: the
    // closed stream's own.
    bool* closed[] = {&gStandardInputClosed, &gStandardOutputClosed, nullptr};
    FILE* streams[] = {stdin, stdout, stderr};
    for (int i = 0; i < 3; ++i) {
        if (platform::isOpen(streams[i])) continue;
        if (closed[i] != nullptr) *closed[i] = true;
        platform::openDescriptor(nullDevice, O_RDONLY);
    }
}

void installTemporaryCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(removeLiveTemporaries);
        platform::catchEndingSignals(onEndingSignal);
    });
}

const char* formatName(ImageFormat format)
{
    return format == ImageFormat::Tga ? "TGA" : "PNG";
}

std::string formatOfExtension(const std::string& path)
{
    const std::string base = lastPart(path);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string extension = base.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const ExtensionFormat& known : kExtensions)
        if (extension == known.extension) return known.format;
    return "";
}

bool sameEntryName(const std::string& first, const std::string& second)
{
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(),
                      [](unsigned char a, unsigned char b) {
                          return (a >= 'A' && a <= 'Z' ? a + 32 : a) ==
                                 (b >= 'A' && b <= 'Z' ? b + 32 : b);
                      });
}

bool OutputTarget::samePlace(const OutputTarget& other) const
{
    if (isStandardOutput() || other.isStandardOutput())
        return isStandardOutput() == other.isStandardOutput();
    return folder == other.folder && sameEntryName(baseName, other.baseName);
}

bool resolveOutput(const std::string& name, OutputTarget& target, std::string& problem)
{
    target = OutputTarget{};
    target.name = name;
    std::string path = name;
    if (path.empty()) {
        problem = "an empty output name";
        return false;
    }
    for (int hops = 0;; ++hops) {
        if (isStandardOutputName(path)) {
            if (gStandardOutputClosed || !platform::isOpen(stdout)) {
                problem = "standard output is closed";
                return false;
            }
            if (platform::isTerminal(stdout)) {
                problem = "standard output is a terminal; redirect it to a file or a pipe";
                return false;
            }
            target.kind = OutputTarget::StandardOutput;
            target.path = "-";
            // Standard output redirected to a file (`>> in.tga`): that file,
            // so that an input is never written into.
            platform::PathInfo where;
            int unused = 0;
            if (platform::lookAtDescriptor(fileno(stdout), where, unused) &&
                where.kind == platform::PathInfo::File) {
                target.file = where.id;
                target.standardOutputIsFile = true;
            }
            return true;
        }
        if (isDescriptorName(path)) {
            problem = "names an open descriptor (" + path + "); use - for standard output";
            return false;
        }
        if (std::strchr(platform::kPathSeparators, path.back()) != nullptr) {
            problem = "is a folder; -o DIR writes outputs into a folder";
            return false;
        }
        if (hops == 40) {
            problem = "too many levels of symbolic links";
            return false;
        }
        platform::PathInfo info;
        int error = 0;
        if (!platform::lookAt(path, info, error)) {
            if (error != ENOENT) {
                problem = "cannot be looked at (" + errorText(error) + ")";
                return false;
            }
            target.kind = OutputTarget::Absent;
            break;
        }
        if (info.kind == platform::PathInfo::Link) {
            // Written through: the link stays and the file it names changes.
            std::string points;
            if (!platform::readLink(path, points) || points.empty()) {
                problem = "its symbolic link cannot be read";
                return false;
            }
            path = points[0] == '/' ? points : folderOf(path) + "/" + points;
            continue;
        }
        if (info.kind != platform::PathInfo::File) {
            problem = kindOfSpecialFile(info.kind);
            problem += info.kind == platform::PathInfo::Folder
                           ? "; -o DIR writes outputs into a folder"
                           : "; tgatool replaces only regular files (- writes to standard output)";
            return false;
        }
        target.kind = OutputTarget::Regular;
        target.file = info.id;
        break;
    }
    target.path = path;
    target.baseName = lastPart(path);
    const std::string folder = folderOf(path);
    platform::PathInfo folderInfo;
    int error = 0;
    if (!platform::lookThrough(folder, folderInfo, error) ||
        folderInfo.kind != platform::PathInfo::Folder) {
        problem = "the folder " + folder + " does not exist";
        return false;
    }
    target.folder = folderInfo.id;
    return true;
}

bool checkOutputFormat(const OutputTarget& target, ImageFormat written, std::string& problem)
{
    const std::string wanted = formatName(written);
    for (const std::string* name : {&target.name, &target.path}) {
        if (target.isStandardOutput()) break;
        const std::string named = formatOfExtension(*name);
        if (!named.empty() && named != wanted) {
            problem = "the name says " + named + " but the output is " + wanted + "; name it ." +
                      (written == ImageFormat::Tga ? "tga" : "png");
            return false;
        }
    }
    if (target.kind == OutputTarget::Regular && written != ImageFormat::Tga &&
        (formatOfExtension(target.path) == "TGA" || looksLikeTga(target.path))) {
        problem = "is a TGA file; refusing to write " + wanted + " over it";
        return false;
    }
    return true;
}

bool targetIsFile(const OutputTarget& target, const std::string& path)
{
    const bool file = target.kind == OutputTarget::Regular || target.standardOutputIsFile;
    if (!file || path == "-") return false;
    platform::PathInfo info;
    int error = 0;
    return platform::lookThrough(path, info, error) && info.id == target.file;
}

// --- OutputFile ----------------------------------------------------------------

OutputFile::~OutputFile()
{
    if (!committed_) discard();
}

bool OutputFile::open(const std::string& name, Access access, std::string& problem)
{
    discard();
    committed_ = false;
    if (!resolveOutput(name, target_, problem)) return false;
    if (target_.isStandardOutput() && access == Access::Stream) {
        fd_ = fileno(stdout);
        return true;
    }
    const bool out = target_.isStandardOutput();
    fd_ = createTemporary(out ? platform::temporaryFolder() : folderOf(target_.path),
                          out ? "stdout" : target_.baseName, temporary_, slot_, problem);
    if (fd_ < 0 && out)
        problem = "cannot be kept in a temporary file before standard output: " + problem +
                  kTemporaryHint;
    return fd_ >= 0;
}

OutputFile::Outcome OutputFile::commit(bool noClobber, std::string& problem)
{
    if (fd_ < 0) {
        problem = "nothing was opened to write";
        return Outcome::Failed;
    }
    if (target_.isStandardOutput()) {
        if (fd_ == fileno(stdout)) {
            fd_ = -1;
            committed_ = true;
            return Outcome::Written;
        }
        int error = 0;
        bool readError = false;
        if (!platform::seekDescriptor(fd_, 0) ||
            !copyStream(fd_, fileno(stdout), error, readError)) {
            problem = readError || error == 0
                          ? "cannot read back its temporary file (" + errorText(error) + ")"
                          : "cannot be written to standard output (" + errorText(error) + ")";
            discard();
            return Outcome::Failed;
        }
        discard();
        committed_ = true;
        return Outcome::Written;
    }

    if (!platform::syncDescriptor(fd_)) {
        problem = "cannot be flushed to disk (" + errorText(errno) + ")";
        discard();
        return Outcome::Failed;
    }
    // The mode is given after the write: the writer opens the file by name,
    // which a read-only mode would forbid.
    platform::carryPermissions(fd_, target_.path);
    if (platform::closeDescriptor(fd_) != 0) {
        fd_ = -1;
        problem = "cannot be written (" + errorText(errno) + ")";
        discard();
        return Outcome::Failed;
    }
    fd_ = -1;

    const std::string folder = folderOf(target_.path);
    const int error = platform::renameFile(temporary_, target_.path, noClobber);
    if (noClobber && error == EEXIST) {
        discard();
        return Outcome::Skipped;
    }
    if (error != 0) {
        switch (error) {
        case EACCES:
            problem =
                "cannot be replaced: the folder " + folder + " is not writable (permission denied)";
            break;
        case EPERM:
            problem =
                "cannot be replaced: the system does not allow it (the file is immutable, or the "
                "folder " +
                folder + " is sticky and the file belongs to another user)";
            break;
        case EROFS:
            problem = "cannot be replaced: " + folder + " is on a read-only file system";
            break;
        case EBUSY:
            problem = "cannot be replaced: it is in use by the system (a mount point)";
            break;
        case EISDIR: problem = "cannot be replaced: it is now a folder"; break;
        default: problem = "cannot be replaced (" + errorText(error) + ")";
        }
        discard();
        return Outcome::Failed;
    }
    temporary_.clear();
    releaseSlot(slot_);
    committed_ = true;
    // The rename is durable only once the folder is on disk too.
    if (const int unsynced = platform::syncFolder(folder)) {
        problem = "was written, but its folder " + folder + " cannot be flushed to disk (" +
                  errorText(unsynced) + ")";
        return Outcome::Failed;
    }
    return Outcome::Written;
}

void OutputFile::discard()
{
    if (fd_ >= 0 && fd_ != fileno(stdout)) platform::closeDescriptor(fd_);
    fd_ = -1;
    if (!temporary_.empty()) platform::removeFile(temporary_);
    temporary_.clear();
    releaseSlot(slot_);
}

// --- StandardInputCopy ---------------------------------------------------------

namespace {

// Set once, before any worker reads it.
std::string gStandardInputCopy;

}  // namespace

std::string shownName(const std::string& path)
{
    return !gStandardInputCopy.empty() && path == gStandardInputCopy ? "-" : path;
}

StandardInputCopy::~StandardInputCopy()
{
    if (!path_.empty()) platform::removeFile(path_);
    if (path_ == gStandardInputCopy) gStandardInputCopy.clear();
    releaseSlot(slot_);
}

bool standardInputReadable(std::string& problem)
{
    if (gStandardInputClosed) {
        problem = "standard input is closed";
        return false;
    }
    if (platform::isTerminal(stdin)) {
        problem = "standard input is a terminal; pipe or redirect a file into it";
        return false;
    }
    return true;
}

bool StandardInputCopy::make(std::string& problem)
{
    if (!standardInputReadable(problem)) return false;
    const std::string folder = platform::temporaryFolder();
    int fd = createTemporary(folder, "stdin", path_, slot_, problem);
    if (fd < 0) {
        problem = "standard input cannot be kept in a temporary file: " + problem + kTemporaryHint;
        return false;
    }
    int error = 0;
    bool readError = false;
    bool copied = copyStream(fileno(stdin), fd, error, readError);
    if (platform::closeDescriptor(fd) != 0 && copied) {
        copied = false;
        error = errno;
        readError = false;
    }
    if (!copied) {
        problem = readError
                      ? "cannot read standard input (" + errorText(error) + ")"
                      : "cannot keep standard input in " + folder + " (" + errorText(error) + ")";
        return false;
    }
    gStandardInputCopy = path_;
    return true;
}
