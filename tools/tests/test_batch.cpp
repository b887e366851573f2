// Batches of tgatool end to end: what a run says (nothing on success off a
// terminal, the summary on one, a line per file with -v) and in which order
// at any -j; the rows of one large file on a terminal; lists of names ended
// by a zero byte; kept folders; convert in place; an output that appears
// while --no-clobber writes it; an interlaced PNG whose spool cannot be
// written; the version the files record. test_cli.cpp has the refusals, the
// standard streams and the bar of a batch of files.

#include <pty.h>

#include <nlohmann/json.hpp>

#include "PngIo.h"
#include "PngTestFiles.h"
#include "ToolProcess.h"

namespace {

using namespace tooltest;
using namespace toolfiles;

// What a terminal shows of what was written to it: a carriage return goes
// back to the start of the line, later characters overwrite earlier ones;
// trailing blanks dropped, and the last line when nothing shows on it.
std::vector<std::string> shownLines(const std::string& screen)
{
    std::vector<std::string> lines{""};
    size_t column = 0;
    for (char c : screen) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

// An interlaced 8-bit gray PNG of zeros: every pass's rows, each a filter
// byte and its pixels, deflated.
pngtest::Bytes interlacedGray(uint32_t width, uint32_t height)
{
    size_t rawBytes = 0;
    for (const png::Pass& pass : png::kAdam7) {
        const uint32_t w = png::passExtent(width, pass.xStart, pass.xStep);
        const uint32_t h = png::passExtent(height, pass.yStart, pass.yStep);
        if (w != 0 && h != 0) rawBytes += size_t(h) * (w + 1);
    }
    const pngtest::Bytes zeros(rawBytes, 0);
    pngtest::Bytes packed(compressBound(uLong(rawBytes)));
    uLongf size = uLongf(packed.size());
    compress(packed.data(), &size, zeros.data(), uLong(zeros.size()));
    packed.resize(size);
    return pngtest::pngOf({pngtest::chunk("IHDR", pngtest::imageHeader(width, height, 8, 0, true)),
                           pngtest::chunk("IDAT", packed), pngtest::chunk("IEND", {})});
}

class BatchTest : public ToolFixture {
protected:
    void writePicture(const std::string& name, int width = 3, int height = 2, uint8_t seed = 0)
    {
        Picture p;
        p.width = width;
        p.height = height;
        p.channels = 3;
        for (int i = 0; i < width * height * 3; ++i) p.pixels.push_back(uint8_t(i * 13 + seed));
        std::string problem;
        ASSERT_TRUE(writePng(path(name), p, problem)) << problem;
    }
    ino_t inodeOf(const std::string& name) const
    {
        struct stat info {};
        EXPECT_EQ(stat(path(name).c_str(), &info), 0) << name;
        return info.st_ino;
    }
    // Runs with standard input read from the file of that name.
    ToolRun toolWithInput(std::vector<std::string> args, const std::string& file)
    {
        ChildSetup setup;
        setup.stdinFd = open(path(file).c_str(), O_RDONLY);
        ToolRun run = tool(std::move(args), setup);
        close(setup.stdinFd);
        return run;
    }
    // A pseudo-terminal of that width for the child's stderr; false when the
    // system gives none.
    static bool openTerminal(int columns, int& master, int& terminal)
    {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        return openpty(&master, &terminal, nullptr, nullptr, &size) == 0;
    }
    // Everything the tool writes to a terminal on its stderr.
    bool onTerminal(std::vector<std::string> args, int columns, std::string& screen, ToolRun& run)
    {
        int master = -1, terminal = -1;
        if (!openTerminal(columns, master, terminal)) return false;
        ChildSetup setup;
        setup.stderrFd = terminal;
        const pid_t pid = start(std::move(args), setup);
        close(terminal);
        screen = drain(master);
        run = finish(pid);
        return true;
    }
};

// Off a terminal a run that went well says nothing; -v says what was done,
// file by file, then the summary. On a terminal the summary shows without
// -v, and -q silences it; one file's line, naming both files, stands for it.
TEST_F(BatchTest, QuietOnSuccessUnlessOnATerminalOrAsked)
{
    spit(path("a.tga"), tga24(3, 2, 1));
    spit(path("b.tga"), tga24(2, 3, 2));
    ToolRun quiet = tool({"decode", "a.tga", "b.tga", "-o", "out"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(listing("out"), (std::vector<std::string>{"a.png", "b.png"}));

    ToolRun verbose = tool({"decode", "-v", "a.tga", "b.tga", "-o", "out"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.out, "");
    const std::vector<std::string> lines = linesOf(verbose.err);
    ASSERT_EQ(lines.size(), 3u) << verbose.err;
    EXPECT_EQ(lines[0], "decoded a.tga to out/a.png");
    EXPECT_EQ(lines[1], "decoded b.tga to out/b.png");
    EXPECT_EQ(lines[2].rfind("decoded 2 of 2 files, in ", 0), 0u) << lines[2];

    writePicture("c.png");
    struct Single {
        std::vector<std::string> args;
        const char* said;
    };
    const Single singles[] = {
        {{"decode", "-v", "a.tga", "a.png"}, "decoded a.tga to a.png\n"},
        {{"encode", "-v", "c.png", "c.tga"}, "encoded c.png to c.tga (24-bit, uncompressed)\n"},
        {{"convert", "-v", "--rle", "c.tga", "d.tga"},
         "converted c.tga to d.tga (24-bit, run-length)\n"},
    };
    for (const Single& s : singles) {
        SCOPED_TRACE(s.args[0]);
        ToolRun run = tool(s.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, s.said);
    }

    struct OnTerminal {
        std::vector<std::string> args;
        const char* shown;  // the one line left on the screen; null: nothing written
    };
    const OnTerminal cases[] = {
        {{"decode", "a.tga", "b.tga", "-o", "t1"}, "decoded 2 of 2 files, in "},
        {{"decode", "-q", "a.tga", "b.tga", "-o", "t2"}, nullptr},
        {{"decode", "a.tga", "t3.png"}, "decoded a.tga to t3.png"},
    };
    for (const OnTerminal& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::string screen;
        ToolRun run;
        if (!onTerminal(c.args, 60, screen, run)) GTEST_SKIP() << "no pseudo-terminal here";
        EXPECT_EQ(run.status, 0) << screen;
        if (c.shown == nullptr) {
            EXPECT_EQ(screen, "");
            continue;
        }
        const std::vector<std::string> shown = shownLines(screen);
        ASSERT_EQ(shown.size(), 1u) << screen;
        EXPECT_EQ(shown[0].rfind(c.shown, 0), 0u) << screen;
    }
    EXPECT_EQ(listing("t2"), (std::vector<std::string>{"a.png", "b.png"})) << "-q still works";
}

// Workers finish in any order (a damaged file fails at once, a whole one
// takes a while), yet the lines of a run come in the order of its inputs, the
// same at every -j and in every run.
TEST_F(BatchTest, MessagesComeInInputOrderAtAnyJobs)
{
    std::vector<std::string> inputs, expected;
    for (int i = 0; i < 12; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.tga", i);
        inputs.push_back(name);
        const std::string stem = inputs.back().substr(0, 3);
        if (i % 3 == 1) {
            const Bytes whole = tga24(8, 8, uint8_t(i));
            spit(path(name), Bytes(whole.begin(), whole.begin() + 30));
            expected.push_back(std::string(name) + ": ");
        } else {
            spit(path(name), tga24(256, 256, uint8_t(i)));
            expected.push_back("decoded " + std::string(name) + " to out/" + stem + ".png");
        }
    }
    std::string first;
    for (const char* jobs : {"1", "8"}) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            SCOPED_TRACE(std::string("-j ") + jobs + ", run " + std::to_string(attempt));
            std::vector<std::string> args{"decode", "-v", "-j", jobs, "-o", "out"};
            args.insert(args.end(), inputs.begin(), inputs.end());
            ToolRun run = tool(args);
            EXPECT_EQ(run.status, 1);
            std::vector<std::string> lines = linesOf(run.err);
            ASSERT_EQ(lines.size(), inputs.size() + 1) << run.err;
            EXPECT_EQ(lines.back().rfind("decoded 8 of 12 files, 4 failed, in ", 0), 0u)
                << lines.back();
            lines.pop_back();  // the summary, whose time varies
            for (size_t k = 0; k < inputs.size(); ++k)
                EXPECT_EQ(lines[k].rfind(expected[k], 0), 0u) << "line " << k << ": " << run.err;
            std::string said;
            for (const std::string& line : lines) said += line + "\n";
            if (first.empty()) first = said;
            EXPECT_EQ(said, first);
        }
    }
}

// One large file on a terminal shows its rows on one line that fits the
// width, redrawn in place, and cleared at the end. The line shows once the
// file has taken a moment, and is redrawn no more often than a few times a
// second: the test stops the tool (SIGSTOP) until those moments have passed
// rather than betting on the speed of the machine.
TEST_F(BatchTest, RowsOfOneLargeFileShowOnOneLineThatFits)
{
    const uint16_t side = 4096;
    Bytes file = header(3, 8, side, side, 0x20);  // gray, top row first: rows go straight through
    file.resize(file.size() + size_t(side) * side);
    for (size_t i = 18; i < file.size(); ++i) file[i] = uint8_t((i * 2654435761u) >> 24);
    spit(path("big.tga"), file);
    for (int columns : {60, 20}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        ASSERT_EQ(std::system(("rm -f '" + path("big.png") + "'").c_str()), 0);
        int master = -1, terminal = -1;
        if (!openTerminal(columns, master, terminal)) GTEST_SKIP() << "no pseudo-terminal here";
        ChildSetup setup;
        setup.stderrFd = terminal;
        const pid_t pid = start({"decode", "--level", "9", "big.tga", "big.png"}, setup);
        close(terminal);
        // Paused as soon as its output is open, past the moment before rows show.
        ASSERT_TRUE(waitFor(pid, [&] { return !temporaries().empty(); }));
        kill(pid, SIGSTOP);
        usleep(400 * 1000);
        kill(pid, SIGCONT);
        // Once the first line shows, paused again past the moment between redraws.
        std::string screen;
        char buffer[4096];
        while (screen.find("/4096") == std::string::npos) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) break;
            screen.append(buffer, size_t(got));
        }
        kill(pid, SIGSTOP);
        usleep(200 * 1000);
        kill(pid, SIGCONT);
        screen += drain(master);
        ToolRun run = finish(pid);
        ASSERT_EQ(run.status, 0) << screen;

        const size_t done = screen.find("decoded big.tga to big.png");
        ASSERT_NE(done, std::string::npos) << screen;
        // Before the line of the file done: draws of one line, each from its start.
        std::vector<std::string> draws;
        for (size_t start = 0, end; start < done; start = end + 1) {
            end = std::min(screen.find('\r', start), done);
            const std::string draw = screen.substr(start, end - start);
            EXPECT_LT(draw.size(), size_t(columns)) << draw;
            if (draw.find_first_not_of(' ') != std::string::npos) draws.push_back(draw);
        }
        EXPECT_EQ(screen.substr(0, done).find('\n'), std::string::npos) << screen;
        ASSERT_GE(draws.size(), 2u) << "drawn and redrawn: " << screen;
        unsigned long previous = 0;
        for (const std::string& draw : draws) {
            const size_t slash = draw.find("/4096");
            ASSERT_NE(slash, std::string::npos) << draw;
            const size_t digits = draw.find_last_not_of("0123456789", slash - 1) + 1;
            const unsigned long rows = std::stoul(draw.substr(digits, slash - digits));
            EXPECT_GE(rows, previous) << draw;
            EXPECT_LE(rows, 4096u) << draw;
            previous = rows;
        }
        if (columns >= 60) {
            EXPECT_EQ(draws[0].find('['), 0u) << "a bar where there is room: " << draws[0];
            EXPECT_NE(draws[0].find("/4096 rows"), std::string::npos) << draws[0];
        }
        EXPECT_EQ(shownLines(screen), std::vector<std::string>{"decoded big.tga to big.png"})
            << "nothing left of the line: " << screen;
        EXPECT_EQ(screen.find("/4096", done), std::string::npos)
            << "no bar drawn again after the file's words: " << screen.substr(done);
    }
}

// --no-clobber leaves alone an output that another program makes while the
// tool writes it: the preloaded library puts a file at the target just
// before the rename that must not replace it. Skipped, not failed, and said.
TEST_F(BatchTest, AnOutputThatAppearsWhileWrittenIsSkipped)
{
    spit(path("a.tga"), tga24(3, 2, 1));
    spit(path("b.tga"), tga24(2, 3, 2));
    writePicture("p.png");
    ChildSetup race;
    const char* asan = std::getenv("ASAN_OPTIONS");
    race.env = {"LD_PRELOAD=" SYNC_LOG_PATH, "TGATOOL_RACE_BYTES=theirs",
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;
        const char* summary;  // null for one file, whose line stands for it
    };
    const Case cases[] = {
        {{"decode", "-v", "-n", "a.tga", "b.tga", "-o", "d"},
         {"d/a.png", "d/b.png"},
         "decoded 0 of 2 files, 2 skipped (output exists), in "},
        {{"convert", "-v", "-n", "a.tga", "b.tga", "-o", "c"},
         {"c/a.tga", "c/b.tga"},
         "converted 0 of 2 files, 2 skipped (output exists), in "},
        {{"encode", "-v", "-n", "p.png", "e.tga"}, {"e.tga"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolRun run = tool(c.args, race);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> expected;
        for (const std::string& output : c.outputs) {
            EXPECT_EQ(slurp(path(output)), "theirs") << output;
            expected.push_back(output +
                               ": left alone: it appeared while it was being written "
                               "(--no-clobber)");
        }
        std::vector<std::string> lines = linesOf(run.err);
        if (c.summary != nullptr) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind(c.summary, 0), 0u) << run.err;
            lines.pop_back();
        }
        EXPECT_EQ(lines, expected);
        const std::string folder = c.outputs[0].substr(0, c.outputs[0].rfind('/') + 1);
        EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.tga", "b.tga", "c", "d", "e.tga", "p.png"}));
}

// -0: names end in a zero byte, as find -print0 gives them, so that a name
// may hold a newline; the list may come from standard input, its last name
// may lack the zero byte, and empty names between are no names.
TEST_F(BatchTest, NulSeparatedListsGiveNamesWithAnyByte)
{
    for (const char* name : {"a.tga", "two words.tga", "new\nline.tga", "b.tga"})
        spit(path(name), tga24(3, 2));
    struct Case {
        const char* what;
        std::string list;
        bool fromStandardInput;
        int status;
        std::vector<std::string> made;
    };
    const std::string names("a.tga\0two words.tga\0new\nline.tga", 32);
    const Case cases[] = {
        {"each name ended", names + '\0', false, 0, {"a.png", "new\nline.png", "two words.png"}},
        {"from standard input, the last not ended",
         names,
         true,
         0,
         {"a.png", "new\nline.png", "two words.png"}},
        {"empty names around",
         std::string("\0a.tga\0\0b.tga\0\0", 15),
         true,
         0,
         {"a.png", "b.png"}},
        {"a line end is part of a name", std::string("a.tga\nb.tga\0", 12), false, 1, {}},
        {"only empty names", std::string("\0\0", 2), true, 2, {}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path("list"), c.list);
        const std::string out = "out" + std::to_string(run++);
        const std::vector<std::string> args{
            "decode", "-0", "--files-from", c.fromStandardInput ? "-" : "list", "-o", out};
        ToolRun result = c.fromStandardInput ? toolWithInput(args, "list") : tool(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(listing(out), c.made);
        if (c.status == 1) {
            EXPECT_EQ(result.err.rfind("a.tga\\x0Ab.tga: ", 0), 0u) << result.err;
        }
        if (c.status == 2) {
            EXPECT_NE(result.err.find("no input files"), std::string::npos) << result.err;
        }
    }
}

// --keep-folders keeps two inputs of one base name apart under -o DIR, from
// the command line or from find; --base cuts the tree higher; an input
// outside the base is refused before anything is written.
TEST_F(BatchTest, KeptFoldersSeparateInputsOfOneName)
{
    ASSERT_EQ(
        std::system(("mkdir -p '" + path("assets/a") + "' '" + path("assets/b") + "'").c_str()), 0);
    spit(path("assets/a/x.tga"), tga24(3, 2, 1));
    spit(path("assets/b/x.tga"), tga24(5, 4, 2));
    spit(path("list"), "./assets/a/x.tga\n./assets/b/x.tga\n");  // as find prints them
    struct Case {
        std::vector<std::string> args;
        bool fromStandardInput;
        std::string a, b;  // where each x.tga lands
    };
    const Case cases[] = {
        {{"decode", "assets/a/x.tga", "assets/b/x.tga", "-o", "out1", "--keep-folders"},
         false,
         "out1/assets/a/x.png",
         "out1/assets/b/x.png"},
        {{"decode", "assets/a/x.tga", "assets/b/x.tga", "-o", "out2", "--keep-folders", "--base",
          "assets"},
         false,
         "out2/a/x.png",
         "out2/b/x.png"},
        {{"decode", "--files-from", "-", "-o", "out3", "--keep-folders"},
         true,
         "out3/assets/a/x.png",
         "out3/assets/b/x.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[4]);
        ToolRun run = c.fromStandardInput ? toolWithInput(c.args, "list") : tool(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        Picture a, b;
        std::string problem;
        ASSERT_TRUE(readPng(path(c.a), a, problem)) << problem;
        ASSERT_TRUE(readPng(path(c.b), b, problem)) << problem;
        EXPECT_EQ(a.width, 3) << "assets/a/x.tga's picture";
        EXPECT_EQ(b.width, 5) << "assets/b/x.tga's picture";
    }
    spit(path("top.tga"), tga24(2, 2));
    ToolRun outside = tool({"decode", "assets/a/x.tga", "top.tga", "-o", "out4", "--keep-folders",
                            "--base", "assets"});
    EXPECT_EQ(outside.status, 2);
    EXPECT_NE(outside.err.find("top.tga is not inside assets; --base names the folder"),
              std::string::npos)
        << outside.err;
    EXPECT_EQ(listing("out4"), std::vector<std::string>{}) << "nothing written";
    EXPECT_EQ(access(path("out4").c_str(), F_OK), -1) << "not even the folder";
}

// convert --in-place replaces each input by a rename once its output is
// complete: the old file (here still reachable by a hard link) is never
// written into, the mode stays, and a convert that fails leaves the input
// as it was. --no-clobber does not stop it: the input is no one else's output.
TEST_F(BatchTest, InPlaceReplacesEachInputOnlyWhenComplete)
{
    const Bytes p = tga24(40, 30, 1), q = tga24(30, 40, 2);
    spit(path("p.tga"), p);
    spit(path("q.tga"), q);
    ASSERT_EQ(chmod(path("p.tga").c_str(), 0640), 0);
    ASSERT_EQ(link(path("p.tga").c_str(), path("p-old.tga").c_str()), 0);
    const ino_t before = inodeOf("p.tga");
    ToolRun run = tool({"convert", "--in-place", "--rle", "p.tga", "q.tga"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(inodeOf("p.tga"), before) << "a new file renamed into place";
    EXPECT_EQ(slurp(path("p-old.tga")), std::string(p.begin(), p.end())) << "the old one untouched";
    struct stat info {};
    ASSERT_EQ(stat(path("p.tga").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    for (const char* name : {"p.tga", "q.tga"}) EXPECT_EQ(slurp(path(name))[2], 10) << name;
    EXPECT_EQ(tool({"compare", "p-old.tga", "p.tga"}).status, 0) << "the same pixels";

    ToolRun kept = tool({"convert", "-v", "--in-place", "-n", "--raw", "p.tga"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(slurp(path("p.tga"))[2], 2) << "rewritten: " << kept.err;
    EXPECT_EQ(kept.err, "converted p.tga to p.tga (24-bit, uncompressed)\n");

    spit(path("cut.tga"), Bytes(q.begin(), q.begin() + 200));
    const std::string cut = slurp(path("cut.tga"));
    const ino_t cutBefore = inodeOf("cut.tga");
    ToolRun failed = tool({"convert", "--in-place", "--rle", "cut.tga"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.rfind("cut.tga: ", 0), 0u) << failed.err;
    EXPECT_EQ(slurp(path("cut.tga")), cut);
    EXPECT_EQ(inodeOf("cut.tga"), cutBefore);
    EXPECT_EQ(listing(), (std::vector<std::string>{"cut.tga", "p-old.tga", "p.tga", "q.tga"}));
}

// An interlaced PNG is decoded into a spool in $TMPDIR before its rows go
// out: when the spool cannot be made or written, the system's reason is
// said, the file fails, and nothing is left behind.
TEST_F(BatchTest, AnInterlacedSpoolThatCannotBeWrittenSaysWhy)
{
    spit(path("in.png"), interlacedGray(256, 256));  // a spool of 64 KiB
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0777), 0);
    ChildSetup fine;
    fine.env = {"TMPDIR=" + path("tmp")};
    ASSERT_EQ(tool({"encode", "in.png", "fine.tga"}, fine).status, 0) << "the file itself is fine";
    ASSERT_EQ(remove(path("fine.tga").c_str()), 0);
    struct Case {
        const char* what;
        long fileSizeLimit;
        mode_t folderMode;
        const char* reason;
    };
    const Case cases[] = {
        {"a full disk", 4096, 0777,
         "cannot write the temporary file for the interlaced picture "
         "(File too large); TMPDIR can name another folder\n"},
        {"a read-only folder", 0, 0555,
         "(Permission denied) for the interlaced picture; TMPDIR can name another folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(path("tmp").c_str(), c.folderMode), 0);
        ChildSetup setup;
        setup.fileSizeLimit = c.fileSizeLimit;
        setup.unprivileged = (c.folderMode & 0222) == 0;  // root would write there anyway
        setup.env = {"TMPDIR=" + path("tmp")};
        ToolRun run = tool({"encode", "in.png", "out.tga"}, setup);
        if (run.status == kCannotDropPrivileges) GTEST_SKIP() << "cannot run as another user";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err.rfind("in.png: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(listing(), (std::vector<std::string>{"in.png", "tmp"}));
        EXPECT_EQ(listing("tmp"), std::vector<std::string>{});
    }
}

// Outputs waiting for their flushes each hold a descriptor: however many
// wait (the preloaded library makes every flush slow, so that they pile
// up), a batch under a low descriptor limit leaves the workers enough for
// their own files, and every file is done.
TEST_F(BatchTest, OutputsInFlightLeaveWorkersTheirDescriptors)
{
    std::vector<std::string> args = {"convert", "-j", "8", "--rle", "-o", "out"};
    for (int i = 0; i < 60; ++i) {
        const std::string name = "in" + std::to_string(i) + ".tga";
        spit(path(name), tga24(64, 64));
        args.push_back(name);
    }
    ASSERT_EQ(mkdir(path("out").c_str(), 0777), 0);
    ChildSetup setup;
    setup.descriptorLimit = 48;
    const char* asan = std::getenv("ASAN_OPTIONS");
    setup.env = {"LD_PRELOAD=" SYNC_LOG_PATH, "TGATOOL_SLOW_FLUSH_MS=20",
                 std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
    ToolRun run = tool(args, setup);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listing("out").size(), 60u);
}

// The version that --version gives is the one every written TGA records as
// its software's, as info reads it back (hundredths: 0.1 is 0.10).
TEST_F(BatchTest, VersionIsTheOneFilesRecord)
{
    ToolRun version = tool({"--version"});
    ASSERT_EQ(version.status, 0);
    ASSERT_EQ(version.out.rfind("tgatool ", 0), 0u) << version.out;
    const std::string number = version.out.substr(8, version.out.find('\n') - 8);
    const std::string majorMinor = number.substr(0, number.find('.', number.find('.') + 1));
    writePicture("p.png");
    ASSERT_EQ(tool({"encode", "p.png", "encoded.tga"}).status, 0);
    ASSERT_EQ(tool({"convert", "encoded.tga", "converted.tga"}).status, 0);
    for (const char* name : {"encoded.tga", "converted.tga"}) {
        SCOPED_TRACE(name);
        ToolRun info = tool({"info", "--json", name});
        ASSERT_EQ(info.status, 0) << info.err;
        const nlohmann::json extension = nlohmann::json::parse(info.out)[0]["extension"];
        EXPECT_EQ(extension["software"], "tgatool");
        const std::string recorded = extension["softwareVersion"];
        EXPECT_DOUBLE_EQ(std::stod(recorded), std::stod(majorMinor))
            << recorded << " recorded by tgatool " << number;
    }
}

}  // namespace
