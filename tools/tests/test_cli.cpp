// The command line of tgatool: which names are inputs and which outputs,
// refusals before anything is written (exit 2), standard input and output,
// batch forms with --output-dir and --files-from, clashes, --no-clobber,
// --version and help, and the progress bar on a terminal.

#include <pty.h>
#include <sys/ioctl.h>

#include "PngIo.h"
#include "ToolProcess.h"

namespace {

using namespace tooltest;
using namespace toolfiles;

class CliTest : public ToolFixture {
protected:
    void writePicture(const std::string& name, uint8_t seed = 0)
    {
        Picture p;
        p.width = 3;
        p.height = 2;
        p.channels = 3;
        for (int i = 0; i < 18; ++i) p.pixels.push_back(uint8_t(i * 13 + seed));
        std::string problem;
        ASSERT_TRUE(writePng(path(name), p, problem)) << problem;
    }
    // Every file of the folder with its bytes, to show that nothing changed.
    std::vector<std::pair<std::string, std::string>> contents() const
    {
        std::vector<std::pair<std::string, std::string>> all;
        for (const std::string& name : listing()) {
            struct stat info {};
            const bool regular = lstat(path(name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
            all.emplace_back(name, regular ? slurp(path(name)) : "(not a regular file)");
        }
        return all;
    }
    // Runs with standard input read from file.
    ToolRun toolWithInput(std::vector<std::string> args, const std::string& file,
                          ChildSetup setup = {})
    {
        int in = open(path(file).c_str(), O_RDONLY);
        setup.stdinFd = in;
        setup.env.push_back("TMPDIR=" + dir_);
        ToolRun run = tool(std::move(args), setup);
        close(in);
        return run;
    }
};

// `decode *.tga` with two files once took the second as the output, and
// `encode *.png` with two refused the second as a misnamed output: two names
// of the format read are two inputs, each written beside itself.
TEST_F(CliTest, TwoNamesOfTheFormatReadAreTwoInputs)
{
    spit(path("a.tga"), tga24(3, 2, 1));
    spit(path("b.TGA"), tga24(2, 3, 2));
    writePicture("c.png", 1);
    writePicture("d.png", 2);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> made;
    };
    const Case cases[] = {
        {{"decode", "a.tga", "b.TGA"}, {"a.png", "b.png"}},
        {{"encode", "c.png", "d.png"}, {"c.tga", "d.tga"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto before = contents();
        ToolRun run = tool(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> expected = c.made;
        for (const auto& [name, bytes] : before) {
            expected.push_back(name);
            EXPECT_EQ(slurp(path(name)), bytes) << name << " changed";
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(), expected);
        for (const std::string& made : c.made) ASSERT_EQ(remove(path(made).c_str()), 0);
    }
    ASSERT_EQ(tool({"decode", "b.TGA", "-o", "b.png"}).status, 0);
    Picture p;
    std::string problem;
    ASSERT_TRUE(readPng(path("b.png"), p, problem)) << problem;
    EXPECT_EQ(p.width, 2) << "b.png is the picture of b.TGA";
}

// Each of these would lose data or write a file under a misleading name:
// refused with exit 2 before anything is written.
TEST_F(CliTest, RefusalsComeBeforeAnyWrite)
{
    spit(path("a.tga"), tga24(3, 2));
    spit(path("b.tga"), tga24(2, 2));
    spit(path("noext"), tga24(2, 2));
    writePicture("in.png");
    ASSERT_EQ(symlink("a.tga", path("link.tga").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0777), 0);
    struct Case {
        std::vector<std::string> args;
        const char* words;
    };
    const Case cases[] = {
        {{"decode", "a.tga", "-o", "out.jpg"}, "out.jpg: the name says JPEG but the output is PNG"},
        {{"decode", "a.tga", "out.jpg"}, "out.jpg: the name says JPEG but the output is PNG"},
        {{"decode", "a.tga", "new.tga"}, "new.tga: the name says TGA but the output is PNG"},
        {{"encode", "in.png", "out.png"}, "out.png: the name says PNG but the output is TGA"},
        {{"decode", "a.tga", "noext"}, "noext: is a TGA file; refusing to write PNG over it"},
        {{"convert", "--force", "a.tga", "link.tga"}, "link.tga: is an input (a.tga, by a link)"},
        {{"convert", "a.tga", "b.tga", "-o", "."}, "is an input"},
        // What `convert *.tga --rle` gives in a folder of two files.
        {{"convert", "a.tga", "b.tga", "--rle"},
         "a.tga and b.tga are both TGA files, and b.tga would be replaced; give -o DIR to convert "
         "both, or --force to replace b.tga"},
        {{"convert", "--in-place", "a.tga", "-o", "folder"},
         "--in-place writes each output over its input; -o names other places"},
        {{"encode", "in.png", "fifo"}, "fifo: is a FIFO"},
        {{"decode", "-", "a.tga", "-o", "made"}, "standard input has no name to write under made"},
        {{"convert", "a.tga", "b.tga", "in.png"}, "give IN OUT, or FILE... -o DIR"},
        {{"verify", "-", "--files-from", "-"}, "standard input (-) can be read only once"},
        {{"convert", "a.tga", "b.tga", "-o", "noext"}, "noext is not a folder; -o takes a folder"},
        {{"decode", "a.tga", "b.tga", "-o", "-"}, "standard output (-) can take only one output"},
        {{"convert", "a.tga", "b.tga", "-o", ""}, "tgatool convert: -o was given an empty name"},
        {{"decode", "a.tga", ""}, "tgatool decode: an empty file name"},
        {{"decode", "a.tga", "b.tga", "-o", "both.png"},
         "both.png names a PNG file, but there are 2 inputs"},
        {{"paint", "a.tga"}, "tgatool: no command paint; the commands are info, decode"},
        {{"decode", "--level", "10", "a.tga"},
         "tgatool decode: --level: Value 10 not in range 0 to 9; see tgatool decode"},
        {{"verify", "--files-from", "folder"},
         "folder: cannot read the list of files (it is a folder)"},
        {{"--filter", "none.so", "decode", "a.tga", "-o", "made"},
         "cannot load the filter ./none.so"},
    };
    const auto before = contents();
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
        EXPECT_EQ(contents(), before) << "something was written";
    }
    // Standard output appended to an input (`>> a.tga`) once grew that input.
    for (const char* command : {"convert", "decode"}) {
        SCOPED_TRACE(command);
        ChildSetup appended;
        appended.stdoutFd = open(path("a.tga").c_str(), O_WRONLY | O_APPEND);
        ToolRun run = tool({command, "a.tga", "-"}, appended);
        close(appended.stdoutFd);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("-: standard output goes to an input (a.tga)"), std::string::npos)
            << run.err;
        EXPECT_EQ(contents(), before) << "something was written";
    }
}

TEST_F(CliTest, DashIsStandardInputAndOutput)
{
    spit(path("a.tga"), tga24(3, 2));
    writePicture("in.png");
    ASSERT_EQ(tool({"decode", "a.tga", "a.png"}).status, 0);
    ASSERT_EQ(tool({"encode", "in.png", "in.tga"}).status, 0);
    ASSERT_EQ(tool({"convert", "--rle", "a.tga", "rle.tga"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* input;
        const char* expected;  // the file whose bytes standard output must hold
    };
    const Case cases[] = {
        {{"decode", "-", "-"}, "a.tga", "a.png"},
        {{"decode", "-"}, "a.tga", "a.png"},
        {{"encode", "-", "-"}, "in.png", "in.tga"},
        {{"convert", "--rle", "-", "-"}, "a.tga", "rle.tga"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ToolRun run = toolWithInput(c.args, c.input);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out == slurp(path(c.expected)))
            << "standard output differs from " << c.expected;
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    // The copies of standard input and output go to $TMPDIR; when it cannot
    // hold them, the message says so.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"decode", "-", "out.png"}, {"convert", "a.tga", "-"}}) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        int in = open(path("a.tga").c_str(), O_RDONLY);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ChildSetup setup;
        setup.stdinFd = in;
        setup.stdoutFd = out[1];
        setup.env = {"TMPDIR=" + path("missing")};
        ToolRun run = tool(args, setup);
        close(in);
        close(out[0]);
        close(out[1]);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("temporary file"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the folder " + path("missing") +
                               " does not exist; TMPDIR can name another folder"),
                  std::string::npos)
            << run.err;
    }
    ToolRun described = toolWithInput({"info", "-"}, "a.tga");
    EXPECT_EQ(described.status, 0) << described.err;
    EXPECT_EQ(described.out.rfind("-: 3x2, 24-bit true-color", 0), 0u) << described.out;
    const Bytes whole = tga24(3, 2);
    spit(path("short.tga"), Bytes(whole.begin(), whole.end() - 4));
    ToolRun damaged = toolWithInput({"verify", "-"}, "short.tga");
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err.rfind("-: ", 0), 0u) << damaged.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "a.tga", "in.png", "in.tga", "rle.tga",
                                                   "short.tga"}));
}

// Standard input is kept in a temporary file while it is read; Ctrl-C then
// removes it.
TEST_F(CliTest, InterruptedStandardInputLeavesNoTemporaryFile)
{
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC),
              0);  // the child holds no write end: its input ends with this test
    ChildSetup setup;
    setup.stdinFd = feed[0];
    setup.env = {"TMPDIR=" + dir_};
    pid_t pid = start({"decode", "-", "out.png"}, setup);
    close(feed[0]);
    const Bytes whole = tga24(30, 30);
    const Bytes part(whole.begin(), whole.begin() + 100);
    ASSERT_EQ(write(feed[1], part.data(), part.size()), ssize_t(part.size()));
    // Until the copy holds what was sent.
    auto copied = [&] {
        std::vector<std::string> found = temporaries();
        struct stat info {};
        return found.size() == 1 && stat(path(found[0]).c_str(), &info) == 0 && info.st_size == 100;
    };
    EXPECT_TRUE(waitFor(pid, copied));
    kill(pid, SIGINT);
    ToolRun run = finish(pid);
    close(feed[1]);
    EXPECT_EQ(run.signal, SIGINT) << run.status << " " << run.err;
    EXPECT_EQ(listing(), std::vector<std::string>{});
}

TEST_F(CliTest, BatchFormsForEveryWritingCommand)
{
    mkdir(path("x").c_str(), 0777);
    mkdir(path("y").c_str(), 0777);
    writePicture("x/one.png", 1);
    writePicture("x/two words.png", 2);
    writePicture("y/one.png", 3);  // the same base name as x/one.png
    writePicture("y/ONE.png", 4);  // one file with it where names ignore case
    spit(path("list"),
         std::string(
             "\xEF\xBB\xBFx/one.png\r\n\nx/two words.png\n"));  // as a Windows editor saves it

    ToolRun encoded = tool({"encode", "-v", "--files-from", "list", "-o", "deep/er/tga", "--rle"});
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    EXPECT_EQ(listing("deep/er/tga"), (std::vector<std::string>{"one.tga", "two words.tga"}));
    EXPECT_NE(encoded.err.find("encoded 2 of 2 files"), std::string::npos) << encoded.err;

    ToolRun converted =
        tool({"convert", "deep/er/tga/one.tga", "deep/er/tga/two words.tga", "-o", "raw", "--raw"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(listing("raw"), (std::vector<std::string>{"one.tga", "two words.tga"}));

    ToolRun decoded = tool({"decode", "raw/one.tga", "raw/two words.tga"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(listing("raw"),
              (std::vector<std::string>{"one.png", "one.tga", "two words.png", "two words.tga"}));

    // Two inputs, one output name: the first is written, the second named.
    ToolRun clash = tool({"encode", "x/one.png", "y/one.png", "-o", "both"});
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("y/one.png: skipped: both/one.tga is the output of x/one.png too"),
              std::string::npos)
        << clash.err;
    EXPECT_EQ(listing("both"), std::vector<std::string>{"one.tga"});
    // Names that differ only in case are one file on Windows and on FAT or
    // SMB folders: a clash too, in a folder made for the run or one there.
    for (const char* folder : {"cased", "both"}) {
        SCOPED_TRACE(folder);
        ToolRun cased = tool({"encode", "x/one.png", "y/ONE.png", "-o", folder});
        EXPECT_EQ(cased.status, 1);
        EXPECT_NE(cased.err.find("y/ONE.png: skipped: " + std::string(folder) +
                                 "/ONE.tga is the output of x/one.png"),
                  std::string::npos)
            << cased.err;
        EXPECT_EQ(listing(folder), std::vector<std::string>{"one.tga"});
    }
    ASSERT_EQ(tool({"decode", "both/one.tga", "-o", "check.png"}).status, 0);
    Picture written, first;
    std::string problem;
    ASSERT_TRUE(readPng(path("check.png"), written, problem)) << problem;
    ASSERT_TRUE(readPng(path("x/one.png"), first, problem)) << problem;
    EXPECT_EQ(written.pixels, first.pixels) << "the first input's picture";

    // Names on standard input, as from find.
    int in = open(path("list").c_str(), O_RDONLY);
    ChildSetup fromPipe;
    fromPipe.stdinFd = in;
    ToolRun listed = tool({"verify", "-v", "--files-from", "-", "raw/one.tga"}, fromPipe);
    close(in);
    EXPECT_EQ(listed.status, 1) << "the PNG files are not TGA files";
    EXPECT_NE(listed.err.find("x/two words.png: "), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("verified 1 of 3 files, 2 failed"), std::string::npos) << listed.err;
}

// More workers than the system gives threads (a memory or process limit)
// once ended the tool by an uncaught exception; it works with fewer.
TEST_F(CliTest, WorkersThatCannotStartLeaveTheWorkToOthers)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any bound";
#else
    std::vector<std::string> args{"verify", "-v", "-j", "200"};
    for (int i = 0; i < 200; ++i) {
        spit(path("f" + std::to_string(i) + ".tga"), tga24(2, 2, uint8_t(i)));
        args.push_back("f" + std::to_string(i) + ".tga");
    }
    ChildSetup limited;
    limited.stackLimit = 8L << 20;  // each thread's stack: 200 of them need 1.6 GB
    limited.addressSpaceLimit = 256L << 20;
    ToolRun run = tool(args, limited);
    // The stacks of the threads that did start leave little memory: a file
    // may fail for want of a buffer, in words; none is left undone.
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << " " << run.err;
    EXPECT_NE(run.err.find(" of 200 files"), std::string::npos) << run.err;
#endif
}

TEST_F(CliTest, NoClobberSkipsExistingOutputsAndSaysSo)
{
    spit(path("a.tga"), tga24(3, 2));
    const Bytes b = tga24(2, 2);
    spit(path("b.tga"), b);
    mkdir(path("out").c_str(), 0777);
    spit(path("out/a.png"), "keep me");
    ToolRun run = tool({"decode", "-v", "-n", "a.tga", "b.tga", "-o", "out"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path("out/a.png")), "keep me");
    EXPECT_NE(slurp(path("out/b.png")), "");
    EXPECT_NE(run.err.find("decoded 1 of 2 files, 1 skipped (output exists)"), std::string::npos)
        << run.err;

    // An existing TGA as convert's second name is left alone: nothing to refuse.
    ToolRun single = tool({"convert", "-v", "--no-clobber", "a.tga", "b.tga"});
    EXPECT_EQ(single.status, 0) << single.err;
    EXPECT_EQ(slurp(path("b.tga")), std::string(b.begin(), b.end()));
    EXPECT_NE(single.err.find("1 skipped"), std::string::npos) << single.err;

    ToolRun replaced = tool({"convert", "--force", "a.tga", "b.tga"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(slurp(path("b.tga")), std::string(b.begin(), b.end())) << "replaced by default";
}

// --filter names a file: a bare name is one in the current folder, not a
// name for the library search path (dlopen's reading of it).
TEST_F(CliTest, FilterNamedWithoutAFolderIsInTheCurrentOne)
{
    spit(path("a.tga"), tga24(3, 2));
    spit(path("myfilter.so"), slurp(TGAFILTER_PATH));
    spit(path("libtessoral.so.0"), slurp(TESSORAL_PATH));  // found beside the filter, as installed
    spit(path("libtessoral.so"), slurp(TESSORAL_PATH));
    ToolRun bare = tool({"--filter", "myfilter.so", "verify", "a.tga"});
    EXPECT_EQ(bare.status, 0) << bare.err;
}

TEST_F(CliTest, VersionAndHelp)
{
    for (const char* flag : {"--version", "-V"}) {
        ToolRun run = tool({flag});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, std::string("tgatool ") + TGATOOL_VERSION + "\n");
    }
    ToolRun top = tool({"--help"});
    ASSERT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("  --filter PATH "), std::string::npos)
        << "the value named as in the README: " << top.out;
    EXPECT_EQ(tool({"help"}).out, top.out);
    for (const char* command : {"info", "decode", "encode", "convert", "verify"}) {
        SCOPED_TRACE(command);
        ToolRun help = tool({command, "--help"});
        ASSERT_EQ(help.status, 0);
        EXPECT_EQ(tool({"help", command}).out, help.out);
        EXPECT_NE(help.out.find("Examples:\n  tgatool " + std::string(command) + " "),
                  std::string::npos)
            << help.out;
        EXPECT_NE(top.out.find("  tgatool " + std::string(command) + " "), std::string::npos)
            << top.out;
    }
    ToolRun unknown = tool({"help", "paint"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no command paint"), std::string::npos) << unknown.err;
}

// Text for standard output that could not be written is a failure: `info >
// /dev/full` once ended in success with nothing written.
TEST_F(CliTest, StandardOutputThatCannotBeWrittenFails)
{
    spit(path("a.tga"), tga24(3, 2));
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    ChildSetup setup;
    setup.stdoutFd = full;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"info", "a.tga"},
                                               {"info", "--json", "a.tga"},
                                               {"--help"},
                                               {"help", "decode"},
                                               {"--version"}}) {
        SCOPED_TRACE(args[0] + " " + args.back());
        ToolRun run = tool(args, setup);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("tgatool: standard output cannot be written"), std::string::npos)
            << run.err;
    }
    close(full);
}

// On a terminal the bar is redrawn on one line that fits the width: no line
// of its output is wider than the terminal, and none ends before the summary.
TEST_F(CliTest, ProgressBarFitsTheTerminalAndRedrawsInPlace)
{
    std::vector<std::string> args{"decode", "-j", "1", "-o", "out"};
    for (int i = 0; i < 8; ++i) {
        spit(path("f" + std::to_string(i) + ".tga"), tga24(40, 40, uint8_t(i)));
        args.push_back("f" + std::to_string(i) + ".tga");
    }
    for (int columns : {50, 24}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        int master = -1, terminal = -1;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        if (openpty(&master, &terminal, nullptr, nullptr, &size) != 0)
            GTEST_SKIP() << "no pseudo-terminal here (" << std::strerror(errno) << ")";
        ChildSetup setup;
        setup.stderrFd = terminal;
        pid_t pid = start(args, setup);
        close(terminal);
        const std::string screen = drain(master);
        ToolRun run = finish(pid);
        ASSERT_EQ(run.status, 0) << screen;
        const size_t summary = screen.find("decoded 8 of 8 files");
        ASSERT_NE(summary, std::string::npos) << screen;
        EXPECT_NE(screen.find("8/8"), std::string::npos) << "the bar was drawn: " << screen;
        EXPECT_EQ(screen.substr(0, summary).find('\n'), std::string::npos)
            << "the bar left lines: " << screen;
        // The bar's part of the screen: up to the summary, an ordinary line.
        for (size_t start = 0, end; start < summary; start = end + 1) {
            end = std::min({screen.find('\r', start), screen.find('\n', start), summary});
            EXPECT_LT(end - start, size_t(columns)) << screen.substr(start, end - start);
        }
    }
}

}  // namespace
