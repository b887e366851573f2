/*
 * Writes output so that a file appears under its final name only when complete. resolveOutput
 * follows a name to the place it stands for, OutputFile::open makes a temporary file in that
 * place's folder, and commit flushes it and renames it over the target; discard removes it
 * instead. Standard output is either written directly or fed from a temporary file at commit. Each
 * temporary file is also entered in a process-wide registry, which an exit handler and the signal
 * handlers walk to delete what is left. StandardInputCopy uses the same machinery to give piped
 * input a file path.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// --- the registry of live temporary files ------------------------------------
//
// A signal handler may only walk memory that no one frees and call
// async-signal-safe functions (unlink, signal, raise). So the registry is a
// chain of fixed blocks of slots that grows and never shrinks; a slot is
// claimed with a compare-and-swap and holds its path in place.

struct TemporarySlot {
    // kFree to kFilling to kLive and back to kFree. The path may be read only in kLive and written
    // only by the thread that moved the slot to kFilling.
    std::atomic<int> state{0};  // kFree, kFilling, kLive
    char path[PATH_MAX];
};

namespace {

constexpr int kFree = 0, kFilling = 1, kLive = 2;
constexpr size_t kSlotsPerBlock = 64;

// Slots are added a block at a time: while 64 files are live in the first block, a 65th makes
// claimSlot append a second one.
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
// Set once an ending signal has arrived; createTemporary then makes no more files.
std::atomic<bool> gEnding{false};
// Lets the handler tell whether it interrupted the very thread that is creating a file.
thread_local bool tCreating = false;

// Returns null only for a path that does not fit a slot with its terminating zero; createTemporary
// checks the length beforehand. Otherwise it walks the chain until a slot is free, adding a block
// at the end if it must.
TemporarySlot* claimSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) return nullptr;
    for (SlotBlock* block = &gFirstBlock;;) {
        for (TemporarySlot& slot : block->slots) {
            int expected = kFree;
            if (slot.state.compare_exchange_strong(expected, kFilling)) {
                std::memcpy(slot.path, path.c_str(), path.size() + 1);
                // Stored after the copy, so a handler that sees kLive also sees the whole path. A
                // slot still in kFilling is passed over.
                slot.state.store(kLive);
                return &slot;
            }
        }
        SlotBlock* next = block->next.load();
        if (next == nullptr) {
            std::lock_guard<std::mutex> lock(gGrowing);
            // Looked at again under the lock: another thread may have added a block since the
            // first look, and storing over it would cut that block, with its live paths, out of
            // the chain.
            next = block->next.load();
            if (next == nullptr) {
                next = new SlotBlock;  // never freed: a handler may be walking it
                block->next.store(next);
            }
        }
        block = next;
    }
}

// Clears the caller's pointer as well, so a second call does nothing and cannot free a slot that
// another thread has claimed since.
void releaseSlot(TemporarySlot*& slot) {
    if (slot != nullptr) slot->state.store(kFree);
    slot = nullptr;
}

// Runs at exit and inside signal handlers, so it takes no lock and allocates nothing. It leaves
// the slots kLive; unlinking a name that is already gone merely fails.
void removeLiveTemporaries() {
    for (SlotBlock* block = &gFirstBlock; block != nullptr; block = block->next.load())
        for (TemporarySlot& slot : block->slots)
            if (slot.state.load() == kLive) unlink(slot.path);
}

// The signals whose default action ends the process and that can be caught.
// The first ones come from outside and are held off while a temporary file
// is being made; the others are raised by the process's own work.
constexpr int kOutsideSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
// These can be raised by the thread that is creating a file, and createTemporary does not block
// them, which is why onEndingSignal tests tCreating.
constexpr int kOwnSignals[] = {SIGPIPE, SIGXFSZ, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS};

sigset_t outsideSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kOutsideSignals) sigaddset(&set, sig);
    return set;
}

void onEndingSignal(int sig) {
    // Set before the count is read. createTemporary raises the count before it reads this flag, so
    // either the handler sees the creator and waits, or the creator sees the flag and makes no
    // file.
    gEnding.store(true);
    // A thread interrupted while creating would wait for itself for ever, so it goes straight to
    // the clean-up.
    if (!tCreating)
        while (gCreating.load() != 0) {
        }
    removeLiveTemporaries();
    // The default action, once this handler returns: the process ends by the
    // same signal, and its parent sees which.
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so this one stays pending and takes effect
    // when the handler returns.
    raise(sig);
}

// The mode an ordinarily created file would get: with a umask of 022, 0666 becomes 0644. It is
// worked out once, and later changes of the umask are not seen.
mode_t newFileMode() {
    // umask can only be read by setting it; installTemporaryCleanup does it
    // before any worker runs.
    static const mode_t mode = [] {
        mode_t mask = umask(022);
        umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// "a.tga" gives ".", "/a.tga" gives "/" and "out/a.tga" gives "out", so the result is never empty
// and can be passed to stat or put before a slash.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastPart(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; taken as it is, it would put the files in the root folder.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string errorText(int error) { return std::strerror(error); }

// Why a file could not be made in folder, in words.
std::string cannotCreateIn(const std::string& folder, int error) {
    switch (error) {
    case EACCES:
    case EPERM: return "cannot write in the folder " + folder + " (permission denied)";
    case EROFS: return "the folder " + folder + " is on a read-only file system";
    case ENOSPC: return "no space left on the disk of " + folder;
    case EDQUOT: return "the disk quota of " + folder + " is used up";
    case ENOENT: return "the folder " + folder + " does not exist";
    default: return "cannot create a file in " + folder + " (" + errorText(error) + ")";
    }
}

// Makes `<folder>/<base>.tgatool-tmp-XXXXXX` and registers it. The base is
// cut so that the name fits the file system's limit of 255 bytes.
int createTemporary(const std::string& folder, std::string base, std::string& path,
                    TemporarySlot*& slot, std::string& problem) {
    installTemporaryCleanup();
    static const char kSuffix[] = ".tgatool-tmp-XXXXXX";
    // The suffix is 19 bytes long, which leaves 255 - 19 = 236 for the base.
    const size_t room = NAME_MAX - (sizeof kSuffix - 1);
    if (base.size() > room) {
        // base[cut] is the first byte to be dropped. If it continues a character, the cut moves
        // back to that character's first byte: a three-byte character at 235 to 237 moves the cut
        // from 236 to 235 and is dropped whole.
        size_t cut = room;
        while (cut > 0 && (uint8_t(base[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
        base.resize(cut);
    }
    std::string pattern = folder + "/" + base + kSuffix;
    if (pattern.size() >= PATH_MAX) {
        problem = "the name is too long for a temporary file beside it";
        return -1;
    }
    // mkostemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    // From here until the mask is restored, an outside signal cannot interrupt this thread between
    // making the file and registering it. Handlers on other threads wait for gCreating to drop to
    // zero.
    sigset_t held = outsideSignals(), before;
    pthread_sigmask(SIG_BLOCK, &held, &before);
    // Set before the count goes up and cleared after it goes down, so a handler on this thread
    // never waits for a count that this thread holds.
    tCreating = true;
    gCreating.fetch_add(1);
    int fd = -1;
    int error = 0;
    if (!gEnding.load()) {
        fd = mkostemp(name.data(), O_CLOEXEC);
        // Saved at once, because the calls that follow may change errno.
        error = errno;
        if (fd >= 0) slot = claimSlot(name.data());
    } else {
        error = EINTR;
    }
    gCreating.fetch_sub(1);
    tCreating = false;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    if (fd < 0) {
        problem = cannotCreateIn(folder, error);
        return -1;
    }
    path = name.data();
    return fd;
}

// write may take only part of the bytes: if 6 of 10 go out, the next round sends the other 4. An
// interrupted call is repeated, and a write of nothing counts as EIO so that the loop cannot spin.
// error is set only on failure.
bool writeAll(int fd, const char* bytes, size_t count, int& error) {
    while (count > 0) {
        ssize_t put = write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            return false;
        }
        bytes += put;
        count -= size_t(put);
    }
    return true;
}

// Copies from `from` (at its current offset) to `to` until the end.
// readError tells which side failed.
bool copyStream(int from, int to, int& error, bool& readError) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            readError = true;
            return false;
        }
        if (got == 0) return true;
        if (!writeAll(to, buffer.data(), size_t(got), error)) {
            readError = false;
            return false;
        }
    }
}

bool isStandardOutputName(const std::string& name) {
    return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

// Names under which the kernel shows open descriptors: writing through them
// would replace what the descriptor's link names, which is seldom a file.
bool isDescriptorName(const std::string& path) {
    // rfind with position 0 can match only at the start, so this tests for a prefix. Standard
    // output's own names begin the same way, so resolveOutput has to test for those first.
    return path.rfind("/proc/", 0) == 0 || path.rfind("/dev/fd/", 0) == 0;
}

const char* kindOfSpecialFile(mode_t mode) {
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISCHR(mode)) return "is a character device";
    if (S_ISBLK(mode)) return "is a block device";
    if (S_ISFIFO(mode)) return "is a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "is a socket";
    return "is not a regular file";
}

struct ExtensionFormat {
    const char* extension;
    const char* format;
};

// Extensions are in lower case because formatOfExtension lowers the name before it compares. "TGA"
// and "PNG" must stay spelled as formatName spells them, since checkOutputFormat compares the two
// texts.
constexpr ExtensionFormat kExtensions[] = {
    {"tga", "TGA"},     {"tpic", "TGA"},      {"vda", "TGA"},      {"icb", "TGA"},
    {"vst", "TGA"},     {"png", "PNG"},       {"apng", "PNG"},     {"jpg", "JPEG"},
    {"jpeg", "JPEG"},   {"jpe", "JPEG"},      {"jfif", "JPEG"},    {"gif", "GIF"},
    {"bmp", "BMP"},     {"dib", "BMP"},       {"tif", "TIFF"},     {"tiff", "TIFF"},
    {"webp", "WebP"},   {"ppm", "Netpbm"},    {"pgm", "Netpbm"},   {"pbm", "Netpbm"},
    {"pnm", "Netpbm"},  {"pam", "Netpbm"},    {"exr", "OpenEXR"},  {"hdr", "Radiance HDR"},
    {"psd", "PSD"},     {"ico", "ICO"},       {"cur", "ICO"},      {"qoi", "QOI"},
    {"jxl", "JPEG XL"}, {"jp2", "JPEG 2000"}, {"j2k", "JPEG 2000"}, {"avif", "AVIF"},
    {"heic", "HEIF"},   {"heif", "HEIF"},     {"dds", "DDS"},      {"pcx", "PCX"},
    {"sgi", "SGI"},     {"xpm", "XPM"},       {"xbm", "XBM"},      {"svg", "SVG"},
    {"ktx", "KTX"},     {"ras", "Sun raster"}, {"xcf", "XCF"},     {"pdf", "PDF"},
};

// Whether the file's first bytes or its footer make it a TGA file: a header
// of a known image type, pixel depth and non-zero size, or the TGA 2.0
// signature at the end. PNG, JPEG and text files fail the header test.
bool looksLikeTga(const std::string& path) {
    // A file that cannot be opened or is shorter than the 18-byte header counts as not TGA.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t header[18];
    bool tga = false;
    if (pread(fd, header, sizeof header, 0) == ssize_t(sizeof header)) {
        const int mapType = header[1], type = header[2], depth = header[16];
        // Sizes are stored low byte first: bytes 0x80, 0x02 give 0x80 + 0x02 * 256 = 640.
        const int width = header[12] | header[13] << 8, height = header[14] | header[15] << 8;
        const bool knownType = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
        const bool knownDepth = depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32;
        tga = mapType <= 1 && knownType && knownDepth && width > 0 && height > 0;
        struct stat info {};
        // The footer is tried only when the header test fails and the file has room for an 18-byte
        // header and a 26-byte footer. The signature with its closing zero fills the last 18
        // bytes, which is why sizeof, zero included, is compared.
        if (!tga && fstat(fd, &info) == 0 && info.st_size >= 18 + 26) {
            char footer[18];
            static const char kSignature[] = "TRUEVISION-XFILE.";
            tga = pread(fd, footer, sizeof footer, info.st_size - 18) == ssize_t(sizeof footer) &&
                  std::memcmp(footer, kSignature, sizeof kSignature) == 0;
        }
    }
    close(fd);
    return tga;
}

}  // namespace

// May be called again and from several threads; the work is done once. createTemporary calls it,
// so there is no temporary file without the clean-up in place.
void installTemporaryCleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        newFileMode();
        // Covers a call of exit, which does not run the destructors of objects still on the stack.
        std::atexit(removeLiveTemporaries);
        struct sigaction action {};
        action.sa_handler = onEndingSignal;
        sigfillset(&action.sa_mask);  // one handler at a time
        auto install = [&](int sig) {
            // Leave alone what the parent ignored and what another part of
            // the process (a sanitizer's fault handler) took over.
            struct sigaction current {};
            if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
                !(current.sa_flags & SA_SIGINFO))
                sigaction(sig, &action, nullptr);
        };
        for (int sig : kOutsideSignals) install(sig);
        for (int sig : kOwnSignals) install(sig);
    });
}

const char* formatName(ImageFormat format) { return format == ImageFormat::Tga ? "TGA" : "PNG"; }

std::string formatOfExtension(const std::string& path) {
    const std::string base = lastPart(path);
    size_t dot = base.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".tga" has no format, while "a.TGA" is
    // TGA. An empty result means that the name says nothing.
    if (dot == std::string::npos || dot == 0) return "";
    std::string extension = base.substr(dot + 1);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const ExtensionFormat& known : kExtensions)
        if (extension == known.extension) return known.format;
    return "";
}

// Compares the folder's identity and the last name, which also works for files that do not exist
// yet: "a.tga" and "./a.tga" are the same place. Two hard links to one file are different places,
// since a rename replaces just one of the names.
bool OutputTarget::samePlace(const OutputTarget& other) const {
    if (isStandardOutput() || other.isStandardOutput()) return isStandardOutput() == other.isStandardOutput();
    return folderDevice == other.folderDevice && folderInode == other.folderInode && baseName == other.baseName;
}

// Follows symbolic links by hand until the path is standard output, a regular file or an absent
// name. target is reset first; after a false result it may be partly filled. Nothing is created or
// opened here.
bool resolveOutput(const std::string& name, OutputTarget& target, std::string& problem) {
    target = OutputTarget{};
    target.name = name;
    std::string path = name;
    if (path.empty()) {
        problem = "an empty output name";
        return false;
    }
    // Each round looks at one path, and a link starts another round with the path it names. The
    // checks for standard output and descriptors are therefore repeated for every link target. At
    // most 40 links are followed, which also ends a loop of links.
    for (int hops = 0;; ++hops) {
        if (isStandardOutputName(path)) {
            struct stat info {};
            if (fstat(STDOUT_FILENO, &info) != 0) {
                problem = "standard output is closed";
                return false;
            }
            if (isatty(STDOUT_FILENO)) {
                problem = "standard output is a terminal; redirect it to a file or a pipe";
                return false;
            }
            target.kind = OutputTarget::StandardOutput;
            target.path = "-";
            return true;
        }
        if (isDescriptorName(path)) {
            problem = "names an open descriptor (" + path + "); use - for standard output";
            return false;
        }
        // Refused here because lastPart would find an empty name after the slash.
        if (path.back() == '/') {
            problem = "is a folder";
            return false;
        }
        if (hops == 40) {
            problem = "too many levels of symbolic links";
            return false;
        }
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                problem = "cannot be looked at (" + errorText(errno) + ")";
                return false;
            }
            // Also reached through a link whose target is missing: the output will then be created
            // where the link points. Whether the folder exists is checked after the loop.
            target.kind = OutputTarget::Absent;
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            // Written through: the link stays and the file it names changes.
            std::vector<char> link(size_t(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
            // The buffer is one byte longer than the expected link text. A result that fills it
            // may have been cut short, so it is refused. readlink adds no terminating zero; the
            // length marks the end.
            ssize_t length = readlink(path.c_str(), link.data(), link.size());
            if (length < 0 || size_t(length) >= link.size()) {
                problem = "its symbolic link cannot be read";
                return false;
            }
            std::string points(link.data(), size_t(length));
            // A relative link counts from the link's own folder, not from the working directory:
            // "out/a.tga" pointing to "../b.tga" becomes "out/../b.tga".
            path = points[0] == '/' ? points : folderOf(path) + "/" + points;
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            problem = kindOfSpecialFile(info.st_mode);
            problem += "; tgatool replaces only regular files (- writes to standard output)";
            return false;
        }
        target.kind = OutputTarget::Regular;
        // Identifies the existing file for targetIsFile, whatever name it is reached by.
        target.device = info.st_dev;
        target.inode = info.st_ino;
        break;
    }
    target.path = path;
    target.baseName = lastPart(path);
    const std::string folder = folderOf(path);
    struct stat folderInfo {};
    // stat follows links, so a folder reached through a link is accepted and is identified by the
    // real folder.
    if (stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
        problem = "the folder " + folder + " does not exist";
        return false;
    }
    target.folderDevice = folderInfo.st_dev;
    target.folderInode = folderInfo.st_ino;
    return true;
}

bool checkOutputFormat(const OutputTarget& target, ImageFormat written, std::string& problem) {
    const std::string wanted = formatName(written);
    // Both the name given and the path behind its links are checked: "a.png" linked to "b.tga" is
    // refused for PNG output because of the second. A name without a known extension passes.
    for (const std::string* name : {&target.name, &target.path}) {
        if (target.isStandardOutput()) break;
        const std::string named = formatOfExtension(*name);
        if (!named.empty() && named != wanted) {
            problem = "the name says " + named + " but the output is " + wanted +
                      "; name it ." + (written == ImageFormat::Tga ? "tga" : "png");
            return false;
        }
    }
    // Looks at the content too, so a TGA file whose name has no extension is not replaced by a
    // PNG.
    if (target.kind == OutputTarget::Regular && written != ImageFormat::Tga &&
        (formatOfExtension(target.path) == "TGA" || looksLikeTga(target.path))) {
        problem = "is a TGA file; refusing to write " + wanted + " over it";
        return false;
    }
    return true;
}

// Tells whether path leads to the file that the target would replace. Device and inode are
// compared, so links and other spellings of the name are recognised; an absent target or standard
// output matches nothing.
bool targetIsFile(const OutputTarget& target, const std::string& path) {
    if (target.kind != OutputTarget::Regular || path == "-") return false;
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_dev == target.device && info.st_ino == target.inode;
}

// --- OutputFile ----------------------------------------------------------------

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

bool OutputFile::open(const std::string& name, Access access, std::string& problem) {
    // Drops an unfinished earlier output, so the object can be opened again. After a successful
    // commit there is no temporary file left to remove.
    discard();
    committed_ = false;
    if (!resolveOutput(name, target_, problem)) return false;
    if (target_.isStandardOutput() && access == Access::Stream) {
        fd_ = STDOUT_FILENO;
        return true;
    }
    const bool out = target_.isStandardOutput();
    // A file target gets its temporary file in its own folder, because rename works only within
    // one file system. Buffered standard output is copied instead, so its file can lie in the
    // temporary directory.
    fd_ = createTemporary(out ? temporaryDirectory() : folderOf(target_.path),
                          out ? "stdout" : target_.baseName, temporary_, slot_, problem);
    return fd_ >= 0;
}

OutputFile::Outcome OutputFile::commit(bool noClobber, std::string& problem) {
    // Also the answer to a second commit, since every way out of the first leaves fd_ at -1.
    if (fd_ < 0) {
        problem = "nothing was opened to write";
        return Outcome::Failed;
    }
    if (target_.isStandardOutput()) {
        if (fd_ == STDOUT_FILENO) {
            // The bytes have already gone out; the descriptor is only given up, not closed, as it
            // belongs to the process.
            fd_ = -1;
            committed_ = true;
            return Outcome::Written;
        }
        int error = 0;
        bool readError = false;
        // Rewound first because copyStream starts at the descriptor's current offset.
        if (lseek(fd_, 0, SEEK_SET) != 0 || !copyStream(fd_, STDOUT_FILENO, error, readError)) {
            problem = readError || error == 0 ? "cannot read back its temporary file (" + errorText(error) + ")"
                                              : "cannot be written to standard output (" + errorText(error) + ")";
            discard();
            return Outcome::Failed;
        }
        discard();
        committed_ = true;
        return Outcome::Written;
    }

    // Before the rename: otherwise a crash could leave the new name on disk with its data still
    // missing.
    if (fsync(fd_) != 0) {
        problem = "cannot be flushed to disk (" + errorText(errno) + ")";
        discard();
        return Outcome::Failed;
    }
    // The mode is given after the write: the writer opens the file by name,
    // which a read-only mode would forbid.
    struct stat existing {};
    if (stat(target_.path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode_t mode = existing.st_mode & 07777;
        struct stat mine {};
        // The owner is changed before the mode is set, as a change of owner can clear the
        // set-user-ID and set-group-ID bits. If the owner cannot be kept, those bits are dropped:
        // 02664 becomes 0664.
        if (fstat(fd_, &mine) == 0 && (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid) &&
            fchown(fd_, existing.st_uid, existing.st_gid) != 0)
            mode &= ~mode_t(S_ISUID | S_ISGID);  // never hand those bits to another owner
        fchmod(fd_, mode);
    } else {
        fchmod(fd_, newFileMode());
    }
    // Some file systems report a failed write only at close, so the target is not touched until
    // this succeeds.
    if (close(fd_) != 0) {
        // The descriptor must not be closed again by discard: its number may already belong to a
        // file that another thread opened.
        fd_ = -1;
        problem = "cannot be written (" + errorText(errno) + ")";
        discard();
        return Outcome::Failed;
    }
    fd_ = -1;

    const std::string folder = folderOf(target_.path);
    int renamed;
    if (noClobber) {
        // The kernel checks for the name and renames in one step, so a file that appears after
        // resolveOutput is still not overwritten.
        renamed = renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.path.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a hard link also refuses an existing name.
            renamed = link(temporary_.c_str(), target_.path.c_str());
            if (renamed == 0) unlink(temporary_.c_str());
        }
        // Either way of refusing an existing name reports EEXIST. That is a skip, not a failure,
        // so problem stays untouched.
        if (renamed != 0 && errno == EEXIST) {
            discard();
            return Outcome::Skipped;
        }
    } else {
        renamed = rename(temporary_.c_str(), target_.path.c_str());
    }
    if (renamed != 0) {
        const int error = errno;
        switch (error) {
        case EACCES: problem = "cannot be replaced: the folder " + folder + " is not writable (permission denied)"; break;
        case EPERM:
            problem = "cannot be replaced: the system does not allow it (the file is immutable, or the folder " +
                      folder + " is sticky and the file belongs to another user)";
            break;
        case EROFS: problem = "cannot be replaced: " + folder + " is on a read-only file system"; break;
        case EBUSY: problem = "cannot be replaced: it is in use by the system (a mount point)"; break;
        case EISDIR: problem = "cannot be replaced: it is now a folder"; break;
        default: problem = "cannot be replaced (" + errorText(error) + ")";
        }
        discard();
        return Outcome::Failed;
    }
    temporary_.clear();
    // Released only after the rename. If the slot were freed earlier, a signal in between would
    // leave the temporary file behind.
    releaseSlot(slot_);
    committed_ = true;
    // The rename is durable only once the folder is on disk too.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // EINVAL means that the file system cannot flush a folder, which is not held against the
        // output. errno is copied on the next line, before close can change it.
        const bool synced = fsync(dir) == 0 || errno == EINVAL;
        const int error = errno;
        close(dir);
        if (!synced) {
            problem = "was written, but its folder " + folder + " cannot be flushed to disk (" +
                      errorText(error) + ")";
            // The new file is already in place and stays there; Failed means here only that it may
            // not survive a crash.
            return Outcome::Failed;
        }
    }
    return Outcome::Written;
}

// Can be called in any state and more than once. The file is unlinked before its slot is released,
// so that a signal between the two steps still finds it registered.
void OutputFile::discard() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
    releaseSlot(slot_);
}

// --- StandardInputCopy ---------------------------------------------------------

StandardInputCopy::~StandardInputCopy() {
    // Also removes a partial copy, since make leaves path_ and slot_ set when copying fails.
    if (!path_.empty()) unlink(path_.c_str());
    releaseSlot(slot_);
}

// Reads standard input to its end into a temporary file that lives as long as this object. Call it
// once per object: path_ and slot_ hold a single file.
bool StandardInputCopy::make(std::string& problem) {
    if (isatty(STDIN_FILENO)) {
        problem = "standard input is a terminal; pipe or redirect a file into it";
        return false;
    }
    const std::string folder = temporaryDirectory();
    int fd = createTemporary(folder, "stdin", path_, slot_, problem);
    if (fd < 0) return false;
    int error = 0;
    bool readError = false;
    bool copied = copyStream(STDIN_FILENO, fd, error, readError);
    // close is called in either case, but its error counts only if the copy succeeded; otherwise
    // the first error is the one reported.
    if (close(fd) != 0 && copied) {
        copied = false;
        error = errno;
        readError = false;
    }
    if (!copied) {
        problem = readError ? "cannot read standard input (" + errorText(error) + ")"
                            : "cannot keep standard input in " + folder + " (" + errorText(error) + ")";
        return false;
    }
    return true;
}
