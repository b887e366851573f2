// The jobs of a writing command, in process: planJobs turns the names of a
// command line into inputs and outputs (IN OUT, FILE... beside the inputs,
// -o DIR made or found, -o OUT with one input, standard input and output, a
// list of names, which readNameList reads), and checkJobs looks at every
// output once before anything is written: refusals, clashes of two inputs on
// one output, and what --no-clobber leaves alone. test_cli.cpp runs the
// refusals that take the whole tool; these are the forms and the cases only
// a look inside shows.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Formats.h"
#include "Jobs.h"
#include "ToolProcess.h"

namespace {

// planJobs with the options of the forms these tables use (--force: convert
// IN OUT may name an existing TGA, as the tables do); the first folder to
// make, or "" when none.
bool plan(const WriteForm& form, const std::vector<std::string>& names, bool fromList,
          const std::string& outputDir, std::vector<Job>& jobs, std::string& folderToMake,
          std::string& problem, bool force = true)
{
    PlanOptions options;
    options.outputDir = outputDir;
    options.fromList = fromList;
    options.force = force;
    std::vector<std::string> folders;
    const bool planned = planJobs(form, names, options, jobs, folders, problem);
    folderToMake = folders.empty() ? "" : folders.front();
    return planned;
}

using namespace tooltest;
using namespace toolfiles;
using Pairs = std::vector<std::pair<std::string, std::string>>;  // input, output

// A folder of inputs, the current folder while a case runs, so that names
// stand as a user types them:
//   a.tga b.TGA c.png d.PNG   inputs of both formats, extensions in both cases
//   link.tga                  a link to b.TGA
//   out/                      a folder for -o
//   shots.tga/ pics.png/      folders whose names say an image format
//   noext                     a TGA file without an extension
class JobsTest : public ToolFixture {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ToolFixture::SetUp());
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        back_ = here;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        spit("a.tga", tga24(3, 2));
        spit("b.TGA", tga24(2, 2));
        spit("c.png", std::string("\x89PNG\r\n\x1a\n", 8));
        spit("d.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
        spit("noext", tga24(1, 1));
        ASSERT_EQ(symlink("b.TGA", "link.tga"), 0);
        for (const char* folder : {"out", "shots.tga", "pics.png"})
            ASSERT_EQ(mkdir(folder, 0777), 0);
    }
    void TearDown() override
    {
        if (!back_.empty()) {
            EXPECT_EQ(chdir(back_.c_str()), 0);
        }
        ToolFixture::TearDown();
    }

    // Every name below the folder with its bytes (or its kind), to show that
    // checking wrote nothing.
    std::vector<std::pair<std::string, std::string>> tree() const
    {
        std::vector<std::pair<std::string, std::string>> all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
            const std::string name = entry.path().string().substr(dir_.size() + 1);
            all.emplace_back(name, entry.is_symlink()        ? "link"
                                   : entry.is_regular_file() ? slurp(entry.path().string())
                                                             : "other");
        }
        std::sort(all.begin(), all.end());
        return all;
    }

    std::string back_;
};

Pairs pairsOf(const std::vector<Job>& jobs)
{
    Pairs pairs;
    for (const Job& job : jobs) pairs.emplace_back(job.input, job.output);
    return pairs;
}

std::string lineOf(const WriteForm& form, const std::vector<std::string>& names, bool fromList,
                   const std::string& outputDir)
{
    std::string line = form.name;
    for (const std::string& name : names) line += " " + name;
    if (fromList) line += " (from a list)";
    if (!outputDir.empty()) line += " -o " + outputDir;
    return line;
}

struct PlanCase {
    const WriteForm* form;
    std::vector<std::string> names;
    bool fromList;
    std::string outputDir;  // -o's value, "" when not given
    Pairs jobs;
    std::string folderToMake;
};

TEST_F(JobsTest, PlanPairsEveryInputWithItsOutput)
{
    const PlanCase cases[] = {
        // IN OUT: a second name that is not an existing file of the format
        // read is the output, whatever it says (checkJobs judges the name).
        {&kDecodeForm, {"a.tga", "new.png"}, false, "", {{"a.tga", "new.png"}}, ""},
        {&kDecodeForm, {"a.tga", "new.tga"}, false, "", {{"a.tga", "new.tga"}}, ""},
        {&kDecodeForm, {"a.tga", "shots.tga"}, false, "", {{"a.tga", "shots.tga"}}, ""},
        {&kDecodeForm, {"a.tga", "c.png"}, false, "", {{"a.tga", "c.png"}}, ""},
        {&kDecodeForm, {"a.tga", "-"}, false, "", {{"a.tga", "-"}}, ""},
        {&kDecodeForm, {"-", "new.png"}, false, "", {{"-", "new.png"}}, ""},
        {&kEncodeForm, {"c.png", "a.tga"}, false, "", {{"c.png", "a.tga"}}, ""},
        // convert reads and writes TGA: its second name is always the output.
        {&kConvertForm, {"a.tga", "b.TGA"}, false, "", {{"a.tga", "b.TGA"}}, ""},
        {&kConvertForm, {"-", "-"}, false, "", {{"-", "-"}}, ""},
        // Two existing files of the format read are two inputs, the
        // extension in any case, a link to one too; each output beside it.
        {&kDecodeForm,
         {"a.tga", "link.tga"},
         false,
         "",
         {{"a.tga", "a.png"}, {"link.tga", "link.png"}},
         ""},
        {&kEncodeForm, {"c.png", "d.PNG"}, false, "", {{"c.png", "c.tga"}, {"d.PNG", "d.tga"}}, ""},
        // Names from a list are inputs all, existing or not.
        {&kDecodeForm,
         {"a.tga", "new.tga"},
         true,
         "",
         {{"a.tga", "a.png"}, {"new.tga", "new.png"}},
         ""},
        // Beside the inputs: the last extension replaced, or added to a name
        // with none, a dot in a folder's name or at a name's start being none.
        {&kDecodeForm,
         {"x.y/pic", ".hidden", "x/.tga", "a.b.tga", "a."},
         false,
         "",
         {{"x.y/pic", "x.y/pic.png"},
          {".hidden", ".hidden.png"},
          {"x/.tga", "x/.tga.png"},
          {"a.b.tga", "a.b.png"},
          {"a.", "a.png"}},
         ""},
        {&kDecodeForm, {"-"}, false, "", {{"-", "-"}}, ""},
        // -o DIR: the input's last part in the folder, found or to be made
        // (trailing slashes dropped); convert keeps the name as it is.
        {&kDecodeForm,
         {"a.tga", "sub/b.TGA"},
         false,
         "out",
         {{"a.tga", "out/a.png"}, {"sub/b.TGA", "out/b.png"}},
         ""},
        {&kDecodeForm,
         {"a.tga", "b.TGA"},
         false,
         "made//",
         {{"a.tga", "made/a.png"}, {"b.TGA", "made/b.png"}},
         "made"},
        {&kConvertForm,
         {"a.tga", "b.TGA"},
         false,
         "out",
         {{"a.tga", "out/a.tga"}, {"b.TGA", "out/b.TGA"}},
         ""},
        {&kEncodeForm,
         {"c.png", "d.PNG"},
         true,
         "deep/er",
         {{"c.png", "deep/er/c.tga"}, {"d.PNG", "deep/er/d.tga"}},
         "deep/er"},
        // With one input, -o names the output itself when it says a format
        // or is -, and stays a folder when it is one or says none.
        {&kDecodeForm, {"a.tga"}, false, "one.png", {{"a.tga", "one.png"}}, ""},
        {&kDecodeForm, {"a.tga"}, false, "-", {{"a.tga", "-"}}, ""},
        {&kDecodeForm, {"a.tga"}, false, "pics.png", {{"a.tga", "pics.png/a.png"}}, ""},
        {&kDecodeForm, {"a.tga"}, false, "made", {{"a.tga", "made/a.png"}}, "made"},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(lineOf(*c.form, c.names, c.fromList, c.outputDir));
        std::vector<Job> jobs;
        std::string folderToMake, problem;
        ASSERT_TRUE(plan(*c.form, c.names, c.fromList, c.outputDir, jobs, folderToMake, problem))
            << problem;
        EXPECT_EQ(pairsOf(jobs), c.jobs);
        EXPECT_EQ(folderToMake, c.folderToMake);
        for (const Job& job : jobs) {
            EXPECT_FALSE(job.resolved || job.skip || !job.clash.empty()) << "checkJobs's to mark";
        }
    }
}

// The usage errors of planning that test_cli.cpp does not run end to end.
TEST_F(JobsTest, PlanRefusesWhatNamesNoJobsInWords)
{
    struct Case {
        const WriteForm* form;
        std::vector<std::string> names;
        bool fromList;
        std::string outputDir;
        const char* words;
    };
    const Case cases[] = {
        {&kDecodeForm, {}, false, "", "decode: no input files; see tgatool help decode"},
        {&kConvertForm, {}, true, "out", "convert: no input files"},
        {&kDecodeForm, {"-", "b.TGA"}, false, "", "standard input (-) can only be the one input"},
        {&kEncodeForm, {"c.png", "-"}, true, "", "standard input (-) can only be the one input"},
        {&kConvertForm, {"a.tga", "b.TGA"}, true, "", "convert: give IN OUT, or FILE... -o DIR"},
        {&kConvertForm, {"a.tga"}, false, "", "convert: give IN OUT, or FILE... -o DIR"},
        {&kDecodeForm, {"-"}, false, "made", "standard input has no name to write under made"},
        {&kDecodeForm,
         {"a.tga"},
         false,
         "noext",
         "noext is not a folder; -o takes a folder, or with one input an output name ending in "
         ".png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lineOf(*c.form, c.names, c.fromList, c.outputDir));
        std::vector<Job> jobs;
        std::string folderToMake, problem;
        EXPECT_FALSE(plan(*c.form, c.names, c.fromList, c.outputDir, jobs, folderToMake, problem));
        EXPECT_NE(problem.find(c.words), std::string::npos) << problem;
    }
}

// A trailing slash names a folder, as the help writes `-o png/`, whatever
// the folder's name says: `-o thumbs.png/` is a folder to make for one input
// or many, not a PNG file that two inputs cannot share.
TEST_F(JobsTest, ATrailingSlashNamesAFolderWhateverItsName)
{
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"a.tga"}, std::vector<std::string>{"a.tga", "b.TGA"}}) {
        SCOPED_TRACE(lineOf(kDecodeForm, names, false, "thumbs.png/"));
        std::vector<Job> jobs;
        std::string folderToMake, problem;
        ASSERT_TRUE(plan(kDecodeForm, names, false, "thumbs.png/", jobs, folderToMake, problem))
            << problem;
        EXPECT_EQ(folderToMake, "thumbs.png");
        ASSERT_EQ(jobs.size(), names.size());
        EXPECT_EQ(jobs[0].output, "thumbs.png/a.png");
    }
}

// Two existing TGA files for convert are what a glob gives in a folder of
// two files: without --force the second is not replaced by the first, and
// the message names both ways on. A new second name, --force, -o or a list
// of names plan as before.
TEST_F(JobsTest, TwoExistingTgaFilesAreNotConvertOneOntoTheOther)
{
    std::vector<Job> jobs;
    std::string folder, problem;
    EXPECT_FALSE(plan(kConvertForm, {"a.tga", "b.TGA"}, false, "", jobs, folder, problem, false));
    EXPECT_EQ(problem,
              "convert: a.tga and b.TGA are both TGA files, and b.TGA would be replaced; give -o "
              "DIR to convert both, or --force to replace b.TGA; see tgatool help convert");
    // noext holds a TGA whatever its name says.
    EXPECT_FALSE(plan(kConvertForm, {"a.tga", "noext"}, false, "", jobs, folder, problem, false));
    for (const auto& names : {std::vector<std::string>{"a.tga", "new.tga"},
                              std::vector<std::string>{"a.tga", "c.png"}}) {
        jobs.clear();
        EXPECT_TRUE(plan(kConvertForm, names, false, "", jobs, folder, problem, false)) << problem;
        EXPECT_EQ(pairsOf(jobs), (Pairs{{"a.tga", names[1]}}));
    }
    jobs.clear();
    EXPECT_TRUE(plan(kConvertForm, {"a.tga", "b.TGA"}, false, "", jobs, folder, problem, true));
    EXPECT_EQ(pairsOf(jobs), (Pairs{{"a.tga", "b.TGA"}}));
}

// --keep-folders mirrors each input's folder under -o DIR, counted from
// --base (the current folder by default), and names the folders to make;
// --in-place pairs each input with itself. Each refuses what it cannot place.
TEST_F(JobsTest, KeptFoldersAndInPlacePlaceEveryOutput)
{
    ASSERT_EQ(mkdir("art", 0777), 0);
    ASSERT_EQ(mkdir("art/x", 0777), 0);
    spit("art/x/q.tga", tga24(1, 1));
    PlanOptions kept;
    kept.outputDir = "made";
    kept.keepFolders = true;
    std::vector<Job> jobs;
    std::vector<std::string> folders;
    std::string problem;
    ASSERT_TRUE(planJobs(kDecodeForm, {"art/x/q.tga", "a.tga"}, kept, jobs, folders, problem))
        << problem;
    EXPECT_EQ(pairsOf(jobs), (Pairs{{"art/x/q.tga", "made/art/x/q.png"}, {"a.tga", "made/a.png"}}));
    EXPECT_EQ(folders, (std::vector<std::string>{"made", "made/art/x"}));
    EXPECT_TRUE(jobs[0].folderMissing && jobs[1].folderMissing) << "made once all are checked";

    kept.base = "art";
    jobs.clear();
    folders.clear();
    ASSERT_TRUE(planJobs(kDecodeForm, {"art/x/q.tga"}, kept, jobs, folders, problem)) << problem;
    EXPECT_EQ(pairsOf(jobs), (Pairs{{"art/x/q.tga", "made/x/q.png"}}));
    EXPECT_FALSE(planJobs(kDecodeForm, {"a.tga"}, kept, jobs, folders, problem));
    EXPECT_NE(problem.find("a.tga is not inside art; --base names the folder"), std::string::npos)
        << problem;

    PlanOptions inPlace;
    inPlace.inPlace = true;
    jobs.clear();
    ASSERT_TRUE(planJobs(kConvertForm, {"a.tga", "b.TGA"}, inPlace, jobs, folders, problem));
    EXPECT_EQ(pairsOf(jobs), (Pairs{{"a.tga", "a.tga"}, {"b.TGA", "b.TGA"}}));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(checkJobs(kConvertForm, jobs, false)) << "an input rewritten is no other's";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    inPlace.outputDir = "out";
    EXPECT_FALSE(planJobs(kConvertForm, {"a.tga"}, inPlace, jobs, folders, problem));
    PlanOptions standardInput;
    standardInput.inPlace = true;
    EXPECT_FALSE(planJobs(kConvertForm, {"-"}, standardInput, jobs, folders, problem));
    EXPECT_NE(problem.find("standard input (-) has no place to be rewritten"), std::string::npos);
}

// decode writes what an output's name says (.pam, .ppm), or what --format
// says for the names it makes.
TEST_F(JobsTest, DecodeWritesTheFormatTheNameOrFormatSays)
{
    PlanOptions options;
    std::vector<Job> jobs;
    std::vector<std::string> folders;
    std::string problem;
    ASSERT_TRUE(planJobs(kDecodeForm, {"a.tga", "x.pam"}, options, jobs, folders, problem));
    EXPECT_EQ(jobs[0].written, ImageFormat::Pam);
    options.picture = ImageFormat::Ppm;
    jobs.clear();
    ASSERT_TRUE(planJobs(kDecodeForm, {"a.tga", "b.TGA"}, options, jobs, folders, problem));
    EXPECT_EQ(pairsOf(jobs), (Pairs{{"a.tga", "a.ppm"}, {"b.TGA", "b.ppm"}}));
    EXPECT_EQ(jobs[1].written, ImageFormat::Ppm);
    jobs.clear();
    ASSERT_TRUE(planJobs(kDecodeForm, {"a.tga", "y.png"}, options, jobs, folders, problem));
    EXPECT_EQ(jobs[0].written, ImageFormat::Png) << "the name says PNG";
}

// --files-from's list: one name a line, as editors and find save it; a name
// keeps every other byte, spaces and a carriage return inside it included.
TEST_F(JobsTest, ListsGiveOneNameALine)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
    };
    const std::string bom = "\xEF\xBB\xBF";  // the byte order mark
    const Case cases[] = {
        {"no line end after the last", "a.tga\nb c.tga", {"a.tga", "b c.tga"}},
        {"as a Windows editor saves it", bom + "a.tga\r\n\r\nb.tga\r\n", {"a.tga", "b.tga"}},
        {"a byte order mark past the start", "a.tga\n" + bom + "b.tga\n", {"a.tga", bom + "b.tga"}},
        {"spaces and a lone carriage return", " a.tga \na\rb.tga\n", {" a.tga ", "a\rb.tga"}},
        {"empty lines only", "\n\r\n\n", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit("list", c.text);
        std::vector<std::string> names{"given.tga"};
        std::string problem;
        ASSERT_TRUE(readNameList("list", names, problem)) << problem;
        std::vector<std::string> expected{"given.tga"};  // added to, not replaced
        expected.insert(expected.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(names, expected);
    }
    std::vector<std::string> names;
    std::string problem;
    EXPECT_FALSE(readNameList("missing", names, problem));
    EXPECT_EQ(problem, "missing: cannot read the list of files (No such file or directory)");
}

// What checkJobs makes of the planned jobs: its verdict, the words on
// stderr, and each job's marks. Whatever the verdict, nothing is written.
struct Checked {
    bool fine = false;
    std::string said;
    std::vector<Job> jobs;
};

class CheckTest : public JobsTest {
protected:
    Checked check(const WriteForm& form, const std::vector<std::string>& names,
                  const std::string& outputDir, bool noClobber)
    {
        Checked checked;
        std::string folderToMake, problem;
        EXPECT_TRUE(plan(form, names, false, outputDir, checked.jobs, folderToMake, problem))
            << problem;
        const auto before = tree();
        testing::internal::CaptureStderr();
        checked.fine = checkJobs(form, checked.jobs, noClobber);
        checked.said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(tree(), before) << "checking wrote something";
        return checked;
    }
};

// Every output refused is named, each with its own reason, not only the
// first; an output is refused when it is any job's input, by another name
// (a hard link) included. --no-clobber lifts none of these.
TEST_F(CheckTest, RefusalsNameEveryOutputThatWouldLoseData)
{
    spit("out/a.png", tga24(1, 1));  // a TGA under a PNG's name
    ASSERT_EQ(mkfifo("out/b.png", 0666), 0);
    ASSERT_EQ(mkdir("sub", 0777), 0);
    spit("sub/a.tga", tga24(2, 1));
    ASSERT_EQ(link("a.tga", "hard.tga"), 0);
    const std::string overInput = ": is an input (a.tga); refusing to write over it";
    struct Case {
        const WriteForm* form;
        std::vector<std::string> names;
        std::string outputDir;
        std::vector<std::string> said;  // the lines on stderr
    };
    const Case cases[] = {
        {&kDecodeForm,
         {"a.tga", "b.TGA", "d.PNG"},
         "out",
         {"out/a.png: is a TGA file; refusing to write PNG over it",
          "out/b.png: is a FIFO (named pipe); tgatool replaces only regular files (- writes to "
          "standard output)",
          // A PNG given to decode is said to be one, with the command that reads it.
          "d.PNG: is a PNG file by its name; decode reads TGA files (tgatool encode makes a TGA "
          "of a PNG)"}},
        {&kConvertForm, {"a.tga", "hard.tga"}, "", {"hard.tga" + overInput}},
        // The first job's output is the second job's input (and so, as the
        // names go, the second's own).
        {&kConvertForm,
         {"sub/a.tga", "a.tga"},
         ".",
         {"./a.tga" + overInput, "./a.tga" + overInput}},
        {&kDecodeForm,
         {"a.tga", "missing/a.png"},
         "",
         {"missing/a.png: the folder missing does not exist"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lineOf(*c.form, c.names, false, c.outputDir));
        for (bool noClobber : {false, true}) {
            const Checked checked = check(*c.form, c.names, c.outputDir, noClobber);
            EXPECT_FALSE(checked.fine);
            EXPECT_EQ(linesOf(checked.said), c.said);
        }
    }
}

// Two inputs whose outputs are one file: the later one is marked with the
// first input, which is written; names that differ only in the case of
// ASCII letters are one file where names ignore case, whether the folder is
// there (the places looked at) or to be made (the names compared). Only
// ASCII letters fold: other bytes of a name are as different as they look.
TEST_F(CheckTest, ClashesMarkTheLaterInputsWithTheFirst)
{
    for (const char* folder : {"x", "y", "z"}) ASSERT_EQ(mkdir(folder, 0777), 0);
    for (const char* name :
         {"x/one.tga", "y/one.tga", "z/one.tga", "y/ONE.tga", "x/\xC3\xA9.tga", "y/\xC3\x89.tga"})
        spit(name, tga24(1, 1));
    spit("A.tga", tga24(1, 1));
    ASSERT_EQ(symlink("x", "x-link"), 0);
    struct Case {
        const WriteForm* form;
        std::vector<std::string> names;
        std::string outputDir;
        std::vector<std::string> clash;  // per job, "" for none
    };
    const Case cases[] = {
        {&kDecodeForm,
         {"x/one.tga", "y/one.tga", "z/one.tga"},
         "out",
         {"", "x/one.tga", "x/one.tga"}},
        {&kDecodeForm, {"x/one.tga", "y/ONE.tga"}, "out", {"", "x/one.tga"}},
        {&kDecodeForm, {"x/one.tga", "y/ONE.tga"}, "made", {"", "x/one.tga"}},
        {&kConvertForm, {"x/one.tga", "y/ONE.tga"}, "made", {"", "x/one.tga"}},
        {&kDecodeForm, {"a.tga", "A.tga"}, "", {"", "a.tga"}},
        // One folder by two names: the places are compared, not the names.
        {&kDecodeForm, {"x/one.tga", "x-link/one.tga"}, "", {"", "x/one.tga"}},
        {&kDecodeForm, {"x/one.tga", "a.tga", "y/one.tga"}, "out", {"", "", "x/one.tga"}},
        {&kDecodeForm, {"x/\xC3\xA9.tga", "y/\xC3\x89.tga"}, "out", {"", ""}},
        {&kDecodeForm, {"x/\xC3\xA9.tga", "y/\xC3\x89.tga"}, "made", {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lineOf(*c.form, c.names, false, c.outputDir));
        const Checked checked = check(*c.form, c.names, c.outputDir, false);
        EXPECT_TRUE(checked.fine) << checked.said;
        EXPECT_EQ(checked.said, "") << "a clash is said when the batch skips it";
        std::vector<std::string> clash;
        for (const Job& job : checked.jobs) clash.push_back(job.clash);
        EXPECT_EQ(clash, c.clash);
    }
}

// --no-clobber marks the outputs that exist as files, and only those; a
// folder to be made holds none, and the outputs in it are not looked at.
TEST_F(CheckTest, NoClobberMarksTheOutputsThatExist)
{
    spit("out/a.png", "a PNG made before");
    struct Case {
        std::string outputDir;
        bool noClobber;
        std::vector<bool> skip;
        bool resolved;
    };
    const Case cases[] = {
        {"out", true, {true, false}, true},
        {"out", false, {false, false}, true},
        {"made", true, {false, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("-o " + c.outputDir + (c.noClobber ? " --no-clobber" : ""));
        const Checked checked = check(kDecodeForm, {"a.tga", "b.TGA"}, c.outputDir, c.noClobber);
        EXPECT_TRUE(checked.fine) << checked.said;
        std::vector<bool> skip;
        for (const Job& job : checked.jobs) {
            skip.push_back(job.skip);
            EXPECT_EQ(job.resolved, c.resolved) << job.output;
        }
        EXPECT_EQ(skip, c.skip);
    }
    // IN OUT over an existing output, as `convert -n a.tga b.TGA` gives it.
    const Checked single = check(kConvertForm, {"a.tga", "b.TGA"}, "", true);
    EXPECT_TRUE(single.fine) << single.said;
    ASSERT_EQ(single.jobs.size(), 1u);
    EXPECT_TRUE(single.jobs[0].skip);
    EXPECT_EQ(single.jobs[0].target.kind, OutputTarget::Regular);
}

// An input of the other format is said to be one, with the command that reads
// it; a name of the other format that does not exist is the output a user
// meant to give as the second of two names.
TEST_F(CheckTest, AnInputOfTheOtherFormatNamesTheCommandThatReadsIt)
{
    struct Case {
        const WriteForm* form;
        std::vector<std::string> names;
        std::string said;
    };
    const Case cases[] = {
        {&kDecodeForm,
         {"c.png"},
         "c.png: is a PNG file by its name; decode reads TGA files (tgatool encode makes a TGA of "
         "a PNG)\n"},
        {&kEncodeForm,
         {"a.tga"},
         "a.tga: is a TGA file by its name; encode reads PNG files (tgatool decode makes a PNG "
         "of a TGA, convert another TGA)\n"},
        {&kDecodeForm,
         {"a.tga", "new1.png", "new2.png"},
         "new1.png: no such file; decode reads TGA files, and names an output only as the second "
         "of two names (decode IN OUT)\n"
         "new2.png: no such file; decode reads TGA files, and names an output only as the second "
         "of two names (decode IN OUT)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(lineOf(*c.form, c.names, false, ""));
        const Checked checked = check(*c.form, c.names, "", false);
        EXPECT_FALSE(checked.fine);
        EXPECT_EQ(checked.said, c.said);
    }
    // A TGA named as a PNG is still read: its bytes say what it is.
    spit("shown.png", tga24(1, 1));
    EXPECT_TRUE(check(kDecodeForm, {"shown.png", "-"}, "", false).fine);
}

}  // namespace
