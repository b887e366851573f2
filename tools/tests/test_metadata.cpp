// The TGA 2.0 tail that the tool appends after the filter's save: what it
// writes reads back field for field, what a convert carries and what it
// reports it cannot carry, and a file it cannot append to is a failure in
// words.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TgaFacts.h"
#include "TgaMetadata.h"
#include "ToolFiles.h"

namespace {

using namespace toolfiles;

class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = freshFolder();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (!HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    TgaFacts factsOf(const std::string& file) {
        TgaFacts facts;
        std::string error;
        EXPECT_TRUE(readTgaFacts(file, facts, error)) << error;
        return facts;
    }
    std::string dir_;
};

TgaMetadata everyField() {
    TgaMetadata m;
    TgaExtensionArea& e = m.extension;
    e.author = "An author whose name is longer than forty characters";
    e.comments = {"one", "two", "", "four"};
    e.month = 2; e.day = 29; e.year = 2024; e.hour = 23; e.minute = 59; e.second = 58;
    e.job = "job";
    e.jobHours = 100; e.jobMinutes = 59; e.jobSeconds = 1;
    e.software = "Painter";
    e.softwareVersion = 250;
    e.versionLetter = 'c';
    e.keyColor = 0xFF102030;
    e.aspectNumerator = 10; e.aspectDenominator = 11;
    e.gammaNumerator = 18; e.gammaDenominator = 10;
    e.attributesType = 3;
    m.postageStamp = {2, 1, 1, 2, 3, 4, 5, 6};  // two 24-bit pixels
    for (int i = 0; i < 2048; ++i) m.colorCorrection.push_back(uint8_t(i * 3));
    m.attributeBits = 1;
    return m;
}

TEST_F(MetadataTest, WhatIsAppendedReadsBackFieldForField) {
    Bytes file = header(2, 24, 2, 1, 0x20);
    file.insert(file.end(), {1, 2, 3, 4, 5, 6});
    const size_t end = file.size();
    spit(path("a.tga"), file);
    const TgaMetadata m = everyField();
    std::string problem;
    ASSERT_TRUE(appendTgaMetadata(path("a.tga"), m, problem)) << problem;

    const TgaFacts f = factsOf(path("a.tga"));
    EXPECT_EQ(f.descriptor, 0x21) << "the attribute bits set, the origin kept";
    EXPECT_TRUE(f.hasFooter);
    EXPECT_EQ(f.extensionOffset, end);
    EXPECT_EQ(f.developerDirectoryOffset, 0u);
    EXPECT_TRUE(f.footerProblem.empty()) << f.footerProblem;
    ASSERT_TRUE(f.hasExtension);
    const TgaExtensionArea& e = f.extension;
    EXPECT_EQ(e.size, 495);
    EXPECT_EQ(e.author, m.extension.author.substr(0, 40));
    EXPECT_EQ(e.comments, m.extension.comments);
    EXPECT_EQ(std::vector<int>({e.month, e.day, e.year, e.hour, e.minute, e.second}),
              std::vector<int>({2, 29, 2024, 23, 59, 58}));
    EXPECT_EQ(e.job, "job");
    EXPECT_EQ(std::vector<int>({e.jobHours, e.jobMinutes, e.jobSeconds}), std::vector<int>({100, 59, 1}));
    EXPECT_EQ(e.software, "Painter");
    EXPECT_EQ(e.versionText(), "2.50c");
    EXPECT_EQ(e.keyColor, 0xFF102030u);
    EXPECT_EQ(e.aspectNumerator * 100 + e.aspectDenominator, 1011);
    EXPECT_EQ(e.gammaNumerator * 100 + e.gammaDenominator, 1810);
    EXPECT_EQ(f.attributesType, 3);
    EXPECT_TRUE(f.hasPostageStamp);
    EXPECT_EQ(f.stampWidth, 2);
    EXPECT_EQ(f.stampHeight, 1);
    EXPECT_EQ(f.stampPixels, Bytes(m.postageStamp.begin() + 2, m.postageStamp.end()));
    EXPECT_EQ(f.colorCorrection, m.colorCorrection);
    EXPECT_FALSE(f.hasScanLineTable);
    // Nothing before the tail moved.
    const std::string bytes = slurp(path("a.tga"));
    EXPECT_EQ(bytes.substr(18, 6), std::string("\x01\x02\x03\x04\x05\x06"));
    EXPECT_EQ(bytes.size(), end + 495 + 8 + 2048 + 26);
}

TEST_F(MetadataTest, ASaveDeclaresWhetherTheAlphaBitsAreAlpha) {
    struct Case {
        int depth;
        bool alphaKept;
        int attributesType;
        int attributeBits;  // -1: the filter's header stays
    };
    const Case cases[] = {{8, false, 0, -1}, {16, true, 3, 1}, {16, false, 0, 0}, {24, false, 0, -1}, {32, true, 3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + (c.alphaKept ? " with alpha" : ""));
        const TgaMetadata m = metadataForSave(c.depth, c.alphaKept);
        EXPECT_EQ(m.extension.attributesType, c.attributesType);
        EXPECT_EQ(m.attributeBits, c.attributeBits);
        EXPECT_EQ(m.extension.software, "tgatool");
    }
}

TEST_F(MetadataTest, AConvertCarriesWhatTheOutputCanHoldAndNamesTheRest) {
    spit(path("full.tga"), fullFile().bytes);
    const TgaFacts full = factsOf(path("full.tga"));
    struct Case {
        int depth;
        bool stampKept;
        std::vector<std::string> notKept;
    };
    const std::string id = "the image ID (the filter writes the header)";
    const std::string scanLines = "the scan-line table (it points into the input's rows)";
    const std::string developer = "the developer area (2 tags)";
    const Case cases[] = {
        {24, true, {id, scanLines, developer}},
        {32, false, {id, "the postage stamp (its pixels are 24-bit, the output's 32-bit)", scanLines, developer}},
        {8, false, {id, "the postage stamp (its pixels are 24-bit, the output's 8-bit)", scanLines, developer}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        std::vector<std::string> notKept;
        const TgaMetadata m = carriedMetadata(full, c.depth, c.depth == 32, notKept);
        EXPECT_EQ(notKept, c.notKept);
        EXPECT_EQ(m.extension.author, "Ann Author");
        EXPECT_EQ(m.extension.software, "Painter");
        EXPECT_EQ(m.extension.versionText(), "4.13b");
        EXPECT_EQ(m.extension.attributesType, c.depth == 32 ? 3 : 0) << "the output's pixels decide";
        EXPECT_EQ(m.colorCorrection, full.colorCorrection);
        EXPECT_EQ(m.postageStamp.empty(), !c.stampKept);
        if (c.stampKept) {
            EXPECT_EQ(m.postageStamp, (Bytes{1, 1, 7, 8, 9}));
        }
    }
    // A file without a tail gets the tool's own, and loses nothing.
    Bytes plain = header(2, 24, 1, 1);
    plain.insert(plain.end(), {1, 2, 3});
    spit(path("plain.tga"), plain);
    std::vector<std::string> notKept;
    const TgaMetadata m = carriedMetadata(factsOf(path("plain.tga")), 24, false, notKept);
    EXPECT_TRUE(notKept.empty());
    EXPECT_EQ(m.extension.software, "tgatool");
}

TEST_F(MetadataTest, AFileThatCannotTakeTheTailIsAFailureInWords) {
    std::string problem;
    EXPECT_FALSE(appendTgaMetadata(path("missing.tga"), metadataForSave(24, false), problem));
    EXPECT_EQ(problem, "cannot add the TGA 2.0 footer (No such file or directory)");
    spit(path("short.tga"), Bytes(10, 0));
    EXPECT_FALSE(appendTgaMetadata(path("short.tga"), metadataForSave(24, false), problem));
    EXPECT_EQ(slurp(path("short.tga")).size(), 10u) << "nothing appended to what holds no header";
}

}  // namespace
