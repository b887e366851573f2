/*
 * Decides where an output may land and puts it there in one step. resolveOutput follows the user's
 * name to an OutputTarget, which the checks on format, clashes and inputs then compare with.
 * OutputFile::open resolves the name afresh and makes a temporary file, or takes standard output
 * itself; the writer fills it, and commit renames it onto the target or copies it out. Until the
 * rename the target is untouched, and discard, which the destructor also calls when nothing was
 * committed, undoes the rest.
 */
#include "OutputFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Formats.h"
#include "Messages.h"
#include "Platform.h"
#include "StandardStreams.h"
#include "TemporaryFiles.h"

namespace {

// "out/a.tga" gives "out", "a.tga" gives "." and "/a.tga" gives "/", so the result is never empty
// and can be opened as a folder.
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

// Standard input and output go through the temporary folder: the way out
// when it fails.
constexpr const char* kTemporaryHint = platform::kTemporaryFolderHint;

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

}  // namespace

bool sameEntryName(const std::string& first, const std::string& second)
{
    // The sizes are compared first because std::equal takes its length from the first range alone
    // and would read past a shorter second one. Only A to Z are folded, so "OUT.TGA" equals
    // "out.tga", while names that differ in the case of an accented letter stay different.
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
    // The folder is compared by identity, so "a.tga" and "./a.tga" agree. The entry is compared by
    // name, because an absent output has no file identity yet.
    return folder == other.folder && sameEntryName(baseName, other.baseName);
}

bool resolveOutput(const std::string& name, OutputTarget& target, std::string& problem)
{
    // A reused target is reset first, so that no file identity or standard output flag from an
    // earlier name survives into this one.
    target = OutputTarget{};
    target.name = name;
    std::string path = name;
    if (path.empty()) {
        problem = "an empty output name";
        return false;
    }
    // Each turn judges one name in the chain of links, with the same tests for the name given and
    // for whatever a link leads to. A link to /dev/stdout therefore ends as standard output. The
    // loop leaves by break only for an absent name or a regular file.
    for (int hops = 0;; ++hops) {
        // This test must come before isDescriptorName, which would refuse "/dev/fd/1" and
        // "/proc/self/fd/1" by their prefixes.
        if (isStandardOutputName(path)) {
            if (standardOutputClosed()) {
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
            // A failed look is no error: the target then just has no file identity, and
            // targetIsFile answers false for it.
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
        // back() needs a non-empty path: the check at the top ensures it for the given name, and
        // the test on points for each link target.
        if (std::strchr(platform::kPathSeparators, path.back()) != nullptr) {
            problem = "is a folder; -o DIR writes outputs into a folder";
            return false;
        }
        // Up to 40 links are followed; a loop such as a -> b -> a would otherwise never end.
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
            // A dangling link arrives here too: the link was followed on the previous turn, so the
            // output will be created under the name it points to.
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
            // A relative link counts from the folder that holds it, not from the working
            // directory: "out/a.tga" pointing to "../b.tga" becomes "out/../b.tga".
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
    // An absent name may be absent because its folder is, so the folder is checked for both kinds.
    // Its identity is also what samePlace compares.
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
    if (target.isStandardOutput()) return true;
    const std::string wanted = formatName(written);
    const std::string named = formatOfExtension(target.name);
    // A name whose extension tells no format passes; only a known extension that contradicts the
    // written format is refused.
    if (!named.empty() && named != wanted) {
        problem = "the name says " + named + " but the output is " + wanted + "; name it " +
                  formatExtension(written);
        return false;
    }
    // A link leads the bytes elsewhere: what matters is what lies there.
    const std::string there = formatOfExtension(target.path);
    // The two names differ only when a link was followed. "out.png" linked to "scan.tga" passes
    // the test above for a PNG and is stopped here.
    if (target.path != target.name && !there.empty() && there != wanted) {
        problem = "leads to " + escapeName(target.path) + ", a " + there +
                  " file by its name; refusing to write " + wanted + " there";
        return false;
    }
    // The file itself is asked too, so an existing TGA under a name without a telling extension is
    // still protected. Writing TGA over TGA is allowed.
    if (target.kind == OutputTarget::Regular && written != ImageFormat::Tga &&
        (there == "TGA" || looksLikeTga(target.path))) {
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
    // Files are compared by identity after following links, so an input given through a link or
    // another spelling of the path is still recognized. A path that cannot be looked at counts as
    // a different file.
    return platform::lookThrough(path, info, error) && info.id == target.file;
}

// --- OutputFile ----------------------------------------------------------------

OutputFile::~OutputFile()
{
    // A failed or skipped commit has already discarded, and a second discard finds nothing left to
    // do.
    if (!committed_) discard();
}

bool OutputFile::open(const std::string& name, Access access, std::string& problem)
{
    // An object may be opened again: the leftovers of an earlier output go first, before target_
    // and the descriptor are overwritten.
    discard();
    committed_ = false;
    if (!resolveOutput(name, target_, problem)) return false;
    // Here temporary_ stays empty and fd_ is borrowed, which is why discard must not close it.
    if (target_.isStandardOutput() && access == Access::Stream) {
        fd_ = fileno(stdout);
        return true;
    }
    const bool out = target_.isStandardOutput();
    // The temporary file lies in the target's own folder, since a rename can replace a file in one
    // step only within one file system. Output bound for standard output has no such folder and
    // uses the temporary one.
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
        // The bytes have already gone out as they were written, so there is nothing to move;
        // dropping fd_ makes a second commit fail as not opened.
        if (fd_ == fileno(stdout)) {
            fd_ = -1;
            committed_ = true;
            return Outcome::Written;
        }
        int error = 0;
        bool readError = false;
        // copyStream starts at the current offset, so the file is rewound first. A failed rewind
        // leaves error at 0 and is reported as a failure to read back. Bytes already sent when the
        // copy fails cannot be recalled.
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

    // The data must reach the disk before the rename does; otherwise a crash could leave the
    // target's name on a file with missing contents.
    if (!platform::syncDescriptor(fd_)) {
        problem = "cannot be flushed to disk (" + errorText(errno) + ")";
        discard();
        return Outcome::Failed;
    }
    // The mode is given after the write: the writer opens the file by name,
    // which a read-only mode would forbid.
    platform::carryPermissions(fd_, target_.path);
    // A close can report a write error that came late, so it is checked before the target is
    // replaced. fd_ is dropped on failure as well, because closing the same number again could hit
    // a descriptor opened since.
    if (platform::closeDescriptor(fd_) != 0) {
        fd_ = -1;
        problem = "cannot be written (" + errorText(errno) + ")";
        discard();
        return Outcome::Failed;
    }
    fd_ = -1;

    const std::string folder = folderOf(target_.path);
    const int error = platform::renameFile(temporary_, target_.path, noClobber);
    // The rename itself reports the existing file, so one that appears after resolveOutput looked
    // is still left alone.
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
    // The temporary name no longer exists, and clearing it keeps a later discard from removing
    // whatever might take that name.
    temporary_.clear();
    releaseTemporary(slot_);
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
    // Closed before removal, because Windows can refuse to remove a file that is still open. Each
    // field is reset after use, so repeated calls do no harm. committed_ is left to the caller.
    if (fd_ >= 0 && fd_ != fileno(stdout)) platform::closeDescriptor(fd_);
    fd_ = -1;
    if (!temporary_.empty()) platform::removeFile(temporary_);
    temporary_.clear();
    releaseTemporary(slot_);
}
