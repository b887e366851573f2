// Outputs that never lose data: where an output may go (links, special files,
// standard output, names that say another format), replacement only on
// success with the target's mode, temporary files removed on failure and on
// signals, and the flushes that make a replacement durable. The first tests
// call OutputFile directly; the others run the built tool.

#include <atomic>
#include <cstdio>
#include <new>
#include <system_error>
#include <vector>

#include "Batch.h"
#include "OutputFile.h"
#include "PngIo.h"
#include "TgaBuilder.h"
#include "ToolProcess.h"

namespace {

using namespace tooltest;
using namespace toolfiles;

class OutputTest : public ToolFixture {
protected:
    mode_t modeOf(const std::string& name) const
    {
        struct stat info {};
        EXPECT_EQ(stat(path(name).c_str(), &info), 0) << name;
        return info.st_mode & 07777;
    }
    bool isLink(const std::string& name) const
    {
        struct stat info {};
        return lstat(path(name).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }
    // Writes bytes by name, as the filter and libpng do.
    static void writeByName(const std::string& file, const std::string& bytes)
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    void writePicture(const std::string& name, int width, int height)
    {
        Picture p;
        p.width = width;
        p.height = height;
        p.channels = 3;
        for (int i = 0; i < width * height * 3; ++i) p.pixels.push_back(uint8_t(i * 31 + i / 7));
        std::string problem;
        ASSERT_TRUE(writePng(path(name), p, problem)) << problem;
    }
};

// --- where an output lands ------------------------------------------------------

TEST_F(OutputTest, ResolveFollowsLinksAndRefusesWhatIsNotAFile)
{
    mkdir(path("sub").c_str(), 0777);
    mkdir(path("folder").c_str(), 0777);
    spit(path("sub/real.png"), "x");
    ASSERT_EQ(symlink("sub/real.png", path("link.png").c_str()), 0);
    ASSERT_EQ(symlink("link.png", path("chain.png").c_str()), 0);
    ASSERT_EQ(symlink("sub/new.png", path("dangling.png").c_str()), 0);
    ASSERT_EQ(symlink("loopB", path("loopA").c_str()), 0);
    ASSERT_EQ(symlink("loopA", path("loopB").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", path("null").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);

    struct Case {
        const char* name;
        bool accepted;
        OutputTarget::Kind kind;
        const char* lands;    // accepted: where the bytes go
        const char* problem;  // refused: words of the reason
    };
    const Case cases[] = {
        {"new.png", true, OutputTarget::Absent, "new.png", ""},
        {"sub/real.png", true, OutputTarget::Regular, "sub/real.png", ""},
        {"link.png", true, OutputTarget::Regular, "sub/real.png", ""},
        {"chain.png", true, OutputTarget::Regular, "sub/real.png", ""},
        {"dangling.png", true, OutputTarget::Absent, "sub/new.png", ""},
        {"loopA", false, {}, "", "too many levels of symbolic links"},
        {"fifo", false, {}, "", "is a FIFO"},
        {"null", false, {}, "", "is a character device"},
        {"folder", false, {}, "", "is a folder; -o DIR writes outputs into a folder"},
        {"sub/", false, {}, "", "is a folder; -o DIR writes outputs into a folder"},
        {"missing/x.png", false, {}, "", "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputTarget target;
        std::string problem;
        ASSERT_EQ(resolveOutput(path(c.name), target, problem), c.accepted) << problem;
        if (c.accepted) {
            EXPECT_EQ(target.kind, c.kind);
            EXPECT_EQ(target.path, path(c.lands));
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
    OutputTarget target;
    std::string problem;
    EXPECT_FALSE(resolveOutput("/proc/self/fd/2", target, problem));
    EXPECT_NE(problem.find("open descriptor"), std::string::npos) << problem;
}

TEST_F(OutputTest, NamesAndExistingTgaFilesRefuseAnotherFormat)
{
    const Bytes tga = tga24(2, 2);
    spit(path("pic.tga"), tga);
    spit(path("noext"), tga);
    spit(path("tga-bytes.png"), tga);
    spit(path("png-bytes"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x'));
    spit(path("notes"), std::string("plain words in a text file, nothing else"));
    // A header no reader takes, but the TGA 2.0 signature at the end.
    spit(path("footer-only"), std::string(18 + 8, '\0') + std::string("TRUEVISION-XFILE.", 18));
    ASSERT_EQ(symlink("pic.tga", path("shown.png").c_str()), 0);

    struct Case {
        const char* name;
        ImageFormat written;
        const char* problem;  // empty: accepted
    };
    const Case cases[] = {
        {"out.jpg", ImageFormat::Png, "says JPEG"},
        {"out.tga", ImageFormat::Png, "says TGA"},
        {"out.png", ImageFormat::Tga, "says PNG"},
        {"out.webp", ImageFormat::Tga, "says WebP"},
        {"OUT.PNG", ImageFormat::Png, ""},
        {"out.Tga", ImageFormat::Tga, ""},
        {"out", ImageFormat::Png, ""},
        {"out.bin", ImageFormat::Png, ""},
        {"noext", ImageFormat::Png, "is a TGA file"},
        {"noext", ImageFormat::Tga, ""},
        {"tga-bytes.png", ImageFormat::Png, "is a TGA file"},
        {"footer-only", ImageFormat::Png, "is a TGA file"},
        {"png-bytes", ImageFormat::Png, ""},
        {"notes", ImageFormat::Png, ""},
        {"shown.png", ImageFormat::Png,
         "pic.tga, a TGA file by its name; refusing to write PNG there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + formatName(c.written));
        OutputTarget target;
        std::string problem;
        ASSERT_TRUE(resolveOutput(path(c.name), target, problem)) << problem;
        const bool expected = *c.problem == '\0';
        EXPECT_EQ(checkOutputFormat(target, c.written, problem), expected) << problem;
        if (!expected) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

// --- replacing ------------------------------------------------------------------------

TEST_F(OutputTest, TargetChangesOnlyOnCommitAndKeepsItsMode)
{
    spit(path("target.tga"), "old");
    chmod(path("target.tga").c_str(), 0640);
    {
        OutputFile output;
        std::string problem;
        ASSERT_TRUE(output.open(path("target.tga"), OutputFile::Access::Named, problem)) << problem;
        const std::string temporary = output.path().substr(dir_.size() + 1);
        EXPECT_EQ(temporary.rfind("target.tga.tgatool-tmp-", 0), 0u) << temporary;
        EXPECT_EQ(temporary.size(), std::string("target.tga.tgatool-tmp-XXXXXX").size())
            << temporary;
        writeByName(output.path(), "new");
        EXPECT_EQ(slurp(path("target.tga")), "old");
        // Destroyed without a commit, as when the writer fails.
    }
    EXPECT_EQ(slurp(path("target.tga")), "old");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});

    struct Case {
        const char* name;
        OutputFile::Access access;
        bool noClobber;
        OutputFile::Outcome outcome;
        const char* content;  // of the target afterwards
    };
    const Case cases[] = {
        {"replaced by name", OutputFile::Access::Named, false, OutputFile::Outcome::Written, "new"},
        {"replaced through the descriptor", OutputFile::Access::Stream, false,
         OutputFile::Outcome::Written, "newer"},
        {"left alone by no-clobber", OutputFile::Access::Named, true, OutputFile::Outcome::Skipped,
         "newer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFile output;
        std::string problem;
        ASSERT_TRUE(output.open(path("target.tga"), c.access, problem)) << problem;
        const std::string bytes = c.access == OutputFile::Access::Named ? "new" : "newer";
        if (c.access == OutputFile::Access::Named) {
            writeByName(output.path(), bytes);
        } else {
            ASSERT_EQ(write(output.fd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        EXPECT_EQ(output.commit(c.noClobber, problem), c.outcome) << problem;
        EXPECT_EQ(slurp(path("target.tga")), c.content);
        EXPECT_EQ(modeOf("target.tga"), 0640u);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }

    // A new file gets the mode that the umask leaves, not the temporary's 0600.
    mode_t mask = umask(022);
    umask(mask);
    OutputFile fresh;
    std::string problem;
    ASSERT_TRUE(fresh.open(path("fresh.tga"), OutputFile::Access::Named, problem)) << problem;
    writeByName(fresh.path(), "x");
    ASSERT_EQ(fresh.commit(true, problem), OutputFile::Outcome::Written) << problem;
    EXPECT_EQ(modeOf("fresh.tga"), 0666u & ~mask);
}

TEST_F(OutputTest, LongNamesStillGetATemporaryFileBeside)
{
    const std::string name =
        std::string(245, 'a') + "\xC3\xA9" + ".tga";  // 251 bytes, a two-byte character
    OutputFile output;
    std::string problem;
    ASSERT_TRUE(output.open(path(name), OutputFile::Access::Named, problem)) << problem;
    writeByName(output.path(), "x");
    ASSERT_EQ(output.commit(false, problem), OutputFile::Outcome::Written) << problem;
    EXPECT_EQ(slurp(path(name)), "x");
}

TEST(ProgressLine, FitsEveryWidth)
{
    const std::pair<size_t, size_t> counts[] = {{0, 5}, {3, 1000}, {123456, 1000000}};
    for (int columns : {1, 2, 10, 20, 30, 50, 80, 200}) {
        for (auto [done, total] : counts) {
            SCOPED_TRACE(std::to_string(columns) + " columns, " + std::to_string(done));
            const std::string line = Batch::progressLine(done, total, 1.5, columns);
            EXPECT_LE(line.size(), size_t(std::max(columns - 1, 0))) << line;
            const std::string count = std::to_string(done) + "/" + std::to_string(total);
            if (columns >= 20) {
                EXPECT_NE(line.find(count), std::string::npos) << line;
            }
            if (columns >= 80) {
                EXPECT_EQ(line[0], '[') << line;
            }
        }
    }
}

// A file that runs out of memory or threads fails alone, named, and the
// batch goes on, whether it ran out in its worker or in the rest it handed
// over (putting its output in place, on another thread); an exception
// leaving either thread used to end the whole run.
TEST(BatchRun, AFileShortOfMemoryOrThreadsFailsAloneInWords)
{
    const std::vector<std::string> names = {"a.tga", "b.tga", "c.tga", "d.tga", "e.tga"};
    std::atomic<int> done{0};
    Batch batch(names.size(), 2, Talk{true, false}, "checked");
    testing::internal::CaptureStderr();
    const size_t failed = batch.run(
        [&](size_t i) {
            if (i == 1) throw std::bad_alloc();
            if (i == 2)
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            if (i == 4) return batch.finishLater([]() -> bool { throw std::bad_alloc(); });
            ++done;
            return true;
        },
        [&](size_t i) { return names[i]; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(done.load(), 2);
    EXPECT_NE(err.find("b.tga: out of memory"), std::string::npos) << err;
    EXPECT_NE(err.find("c.tga: the system refused a thread or a resource"), std::string::npos)
        << err;
    EXPECT_NE(err.find("e.tga: out of memory"), std::string::npos) << err;
}

// --- the tool ---------------------------------------------------------------------

TEST_F(OutputTest, SpecialFilesAreRefusedAndLeftAsTheyAre)
{
    writePicture("in.png", 2, 2);
    mkdir(path("folder").c_str(), 0777);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    ASSERT_EQ(symlink("/dev/null", path("null").c_str()), 0);
    const std::pair<const char*, const char*> cases[] = {
        {"fifo", "is a FIFO"}, {"null", "is a character device"}, {"folder", "is a folder"}};
    for (auto [name, words] : cases) {
        SCOPED_TRACE(name);
        ToolRun run = tool({"encode", path("in.png"), path(name)});
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
    }
    struct stat info {};
    ASSERT_EQ(lstat(path("fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_TRUE(isLink("null"));
    ASSERT_EQ(lstat(path("folder").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(listing(), (std::vector<std::string>{"fifo", "folder", "in.png", "null"}));
}

TEST_F(OutputTest, DashAndItsAliasesWriteToStandardOutput)
{
    spit(path("in.tga"), tga24(3, 2));
    ASSERT_EQ(tool({"convert", path("in.tga"), path("direct.tga")}).status, 0);
    const std::string expected = slurp(path("direct.tga"));
    unlink(path("direct.tga").c_str());
    for (const char* name : {"-", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        ChildSetup setup;
        setup.env = {"TMPDIR=" + dir_};
        ToolRun run = tool({"convert", "-q", path("in.tga"), name}, setup);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(listing(), std::vector<std::string>{"in.tga"});
    }
}

// A PNG for standard output goes there as it is made: while the pipe is
// full, no temporary file stands anywhere.
TEST_F(OutputTest, PngToStandardOutputIsStreamed)
{
    spit(path("noisy.tga"), tgatest::tgaFile(tgatest::imageFields(2, 24, 300, 300, 0x20), {},
                                             tgatest::patternPixels(300 * 300, 3, 12345, false)));
    int readEnd = -1;
    pid_t pid = startBlockedOnPipe({"decode", path("noisy.tga"), "-"}, readEnd);
    ASSERT_GE(pid, 0);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    const std::string received = drain(readEnd);
    ToolRun run = finish(pid);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(tool({"decode", path("noisy.tga"), path("noisy.png")}).status, 0);
    EXPECT_TRUE(received == slurp(path("noisy.png"))) << "the streamed PNG differs from the file";
}

// A signal ends the tool while its temporary file is open: the file goes,
// the target stays, and the tool ends by that signal.
TEST_F(OutputTest, SignalsRemoveTheTemporaryFile)
{
    // Past the file-size limit the kernel sends SIGXFSZ mid-write.
    writePicture("big.png", 64, 64);
    spit(path("target.tga"), "old");
    ChildSetup limited;
    limited.fileSizeLimit = 4096;
    limited.ignoreFileSize = false;
    ToolRun run = tool({"encode", path("big.png"), path("target.tga")}, limited);
    EXPECT_EQ(run.signal, SIGXFSZ) << run.status << " " << run.err;
    EXPECT_EQ(slurp(path("target.tga")), "old");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});

    // Copying out to a pipe that nobody reads blocks with the temporary file
    // open; then a signal comes from outside.
    spit(path("big.tga"), tga24(300, 300));
    // SIGQUIT and SIGABRT stand for the signals that dump core (an abort).
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        int readEnd = -1;
        pid_t pid = startBlockedOnPipe({"convert", path("big.tga"), "-"}, readEnd);
        ASSERT_GE(pid, 0);
        EXPECT_EQ(temporaries().size(), 1u);
        kill(pid, sig);
        ToolRun stopped = finish(pid);
        close(readEnd);
        EXPECT_EQ(stopped.signal, sig) << stopped.status << " " << stopped.err;
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
}

// A standard stream closed by the caller (`2>&-`) once gave its descriptor
// to the next file opened, the temporary output among them, so that lines
// for stderr (another file's error, in a batch) landed inside an output.
TEST_F(OutputTest, ClosedStandardStreamsAreNotTakenByOutputs)
{
    spit(path("big.tga"), tga24(300, 300));
    ChildSetup noStderr;
    noStderr.closedFd = 2;
    int readEnd = -1;
    pid_t pid = startBlockedOnPipe({"convert", path("big.tga"), "-"}, readEnd, noStderr);
    ASSERT_GE(pid, 0);
    ASSERT_EQ(temporaries().size(), 1u) << "blocked while copying out its temporary file";
    char held[PATH_MAX] = {};
    const std::string fd2 = "/proc/" + std::to_string(pid) + "/fd/2";
    EXPECT_GT(readlink(fd2.c_str(), held, sizeof held - 1), 0) << std::strerror(errno);
    EXPECT_STREQ(held, "/dev/null");
    const std::string received = drain(readEnd);
    EXPECT_EQ(finish(pid).status, 0);
    ASSERT_EQ(tool({"convert", path("big.tga"), path("copy.tga")}).status, 0);
    EXPECT_TRUE(received == slurp(path("copy.tga")))
        << "what reached standard output differs from the file";

    // Streams that are closed are still refused as such.
    struct Case {
        int closed;
        std::vector<std::string> args;
        int status;
        const char* words;
    };
    const Case cases[] = {
        {1, {"decode", "big.tga", "-"}, 2, "-: standard output is closed"},
        {0, {"decode", "-", "out.png"}, 2, "standard input is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        ChildSetup setup;
        setup.closedFd = c.closed;
        ToolRun run = tool(c.args, setup);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        EXPECT_EQ(listing(), (std::vector<std::string>{"big.tga", "copy.tga"}));
    }
}

// What a crash can leave depends on this order, for every output: its
// temporary file flushed, then renamed onto the output, then the folder
// flushed. Returns what breaks it in the log of a run, "" when nothing.
std::string flushOrderProblems(const std::string& log, const std::string& output,
                               const std::string& folder)
{
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(log.substr(start, end - start));
    const size_t none = lines.size();
    size_t synced = none, renamed = none, folderSynced = none;
    std::string temporary;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (synced == none && line.rfind("fsync " + output + ".tgatool-tmp-", 0) == 0) {
            synced = i;
            temporary = line.substr(6);
        } else if (synced < i && renamed == none && line == "rename " + temporary + " " + output) {
            renamed = i;
        } else if (renamed < i && folderSynced == none && line == "fsync " + folder) {
            folderSynced = i;
        }
    }
    if (synced == none) return output + ": its temporary file is never flushed";
    if (renamed == none) return output + ": not renamed into place after its flush";
    if (folderSynced == none) return output + ": its folder is not flushed after the rename";
    return "";
}

// The temporary file is flushed before the rename and the folder after it,
// so that a crash leaves the old file or the new one.
TEST_F(OutputTest, ReplacementIsFlushedThenRenamedThenTheFolderFlushed)
{
    spit(path("in.tga"), tga24(3, 2));
    spit(path("out.tga"), "old");
    ChildSetup setup;
    const char* asan = std::getenv("ASAN_OPTIONS");
    setup.env = {"LD_PRELOAD=" SYNC_LOG_PATH, "TGATOOL_SYNC_LOG=" + path("sync.log"),
                 std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    ToolRun run = tool({"convert", "--force", "--rle", path("in.tga"), path("out.tga")}, setup);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string log = slurp(path("sync.log"));
    EXPECT_EQ(flushOrderProblems(log, path("out.tga"), dir_), "") << log;
    EXPECT_NE(slurp(path("out.tga")), "old");
}

// A large output goes to the disk while its rows are still being made, so
// that its flush finds little left: its first stretches are asked for, in
// order and without a gap, before the flush, even when the disk's queue is
// so slow that the writer finishes long before its requests do.
TEST_F(OutputTest, ALargeOutputIsHandedToTheDiskAsItGrows)
{
    spit(path("in.tga"), tga24(2048, 2048));  // 12 MiB of rows
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (const char* slowMs : {"0", "300"}) {
        SCOPED_TRACE(std::string("each request waits ") + slowMs + " ms");
        std::remove(path("sync.log").c_str());
        ChildSetup setup;
        setup.env = {
            "LD_PRELOAD=" SYNC_LOG_PATH, "TGATOOL_SYNC_LOG=" + path("sync.log"),
            std::string("TGATOOL_SLOW_WRITEBACK_MS=") + slowMs,
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
        ToolRun run = tool({"convert", "--force", "--raw", path("in.tga"), path("out.tga")}, setup);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string log = slurp(path("sync.log"));
        const std::string temporary = path("out.tga.tgatool-tmp-");
        long long next = 0;
        for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = log.substr(start, end - start);
            if (line.rfind("fsync " + temporary, 0) == 0) break;
            if (line.rfind("writeback " + temporary, 0) != 0) continue;
            long long offset = -1, length = -1;
            ASSERT_EQ(std::sscanf(line.c_str() + line.rfind(' ', line.rfind(' ') - 1), " %lld %lld",
                                  &offset, &length),
                      2)
                << line;
            EXPECT_EQ(offset, next) << log;
            next = offset + length;
        }
        EXPECT_GE(next, 8ll << 20) << "asked before the flush:\n" << log;
    }
}

// In a batch a worker goes on with the next file while its output is put in
// place elsewhere: every output keeps the order all the same, whatever the
// command, and each is said done only once it is in place.
TEST_F(OutputTest, EveryOutputOfABatchIsFlushedThenRenamedThenItsFolderFlushed)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    struct Case {
        std::string command, in, out;
    };
    const Case cases[] = {
        {"convert", "tga", "tga"}, {"encode", "png", "tga"}, {"decode", "tga", "png"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string folder = path(c.command);
        mkdir(folder.c_str(), 0777);
        std::vector<std::string> args = {c.command, "-v", "-j", "3", "-o", folder};
        for (int i = 0; i < 7; ++i) {
            const std::string name = "in" + std::to_string(i) + "-" + c.command + "." + c.in;
            if (c.in == "png")
                writePicture(name, 40 + i, 30);
            else
                spit(path(name), tga24(40 + i, 30));
            args.push_back(path(name));
        }
        ChildSetup setup;
        const std::string log = path(c.command + ".log");
        setup.env = {
            "LD_PRELOAD=" SYNC_LOG_PATH, "TGATOOL_SYNC_LOG=" + log,
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
        ToolRun run = tool(args, setup);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string said = run.err, logged = slurp(log);
        size_t lastSaid = 0;
        for (int i = 0; i < 7; ++i) {
            const std::string output =
                folder + "/in" + std::to_string(i) + "-" + c.command + "." + c.out;
            EXPECT_EQ(flushOrderProblems(logged, output, folder), "") << logged;
            // Said done in the order of the inputs.
            const size_t at = said.find(" to " + output);
            EXPECT_NE(at, std::string::npos) << said;
            EXPECT_GE(at, lastSaid) << said;
            if (at != std::string::npos) lastSaid = at;
        }
    }
}

// As root, the children run as nobody: root's bypass of permissions would
// hide what a user sees.
TEST_F(OutputTest, ReadOnlyTargetIsReplacedAndARefusalIsSaidInWords)
{
    writePicture("in.png", 2, 2);
    spit(path("target.tga"), "old");
    chmod(path("target.tga").c_str(), 0444);
    ChildSetup user;
    user.unprivileged = true;
    ToolRun run = tool({"encode", path("in.png"), path("target.tga")}, user);
    if (run.status == kCannotDropPrivileges)
        GTEST_SKIP() << "cannot run the tool as another user here";
    ASSERT_EQ(run.status, 0) << run.err;
    // Header, pixels, then the extension area and footer the tool appends.
    EXPECT_EQ(slurp(path("target.tga")).size(), 18u + 2 * 2 * 3 + 495 + 26);
    EXPECT_EQ(modeOf("target.tga"), 0444u);

    mkdir(path("locked").c_str(), 0777);
    spit(path("locked/target.tga"), "old");
    chmod(path("locked").c_str(), 0555);
    ToolRun refused = tool({"encode", path("in.png"), path("locked/target.tga")}, user);
    chmod(path("locked").c_str(), 0777);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("locked/target.tga: cannot write in the folder " + path("locked") +
                               " (permission denied)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(slurp(path("locked/target.tga")), "old");
}

TEST_F(OutputTest, SymbolicLinkOutputsAreWrittenThrough)
{
    spit(path("in.tga"), tga24(3, 2));
    ASSERT_EQ(tool({"convert", "--rle", path("in.tga"), path("direct.tga")}).status, 0);
    mkdir(path("real").c_str(), 0777);
    spit(path("real/old.tga"), "old");
    ASSERT_EQ(symlink("real/old.tga", path("link.tga").c_str()), 0);
    ASSERT_EQ(symlink("real/new.tga", path("dangling.tga").c_str()), 0);
    const std::pair<const char*, const char*> cases[] = {{"link.tga", "real/old.tga"},
                                                         {"dangling.tga", "real/new.tga"}};
    for (auto [link, file] : cases) {
        SCOPED_TRACE(link);
        ToolRun run = tool({"convert", "--force", "--rle", path("in.tga"), path(link)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(isLink(link));
        EXPECT_EQ(slurp(path(file)), slurp(path("direct.tga")));
    }
    EXPECT_EQ(temporaries("real"), std::vector<std::string>{});
}

}  // namespace
