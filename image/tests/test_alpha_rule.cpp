// The alpha rule: which decodes carry alpha, and which undo premultiplied
// alpha, for every kind and depth of pixel, the descriptor's attribute bits,
// the extension area's attributes type and the caller's mode. A wrong answer
// hides half of a picture (alpha taken from a bit no writer meant as alpha)
// or throws its transparency away.

#include <gtest/gtest.h>

#include <string>

#include "Facts.h"
#include "tgaimage.h"

namespace {

constexpr int kNoArea = -1;  // the file has no attributes type

struct Pixels {
    tgaimage_kind kind;
    int depth;
    int mapEntry;  // color-mapped files: bits per map entry
};

tgaimage_facts factsOf(const Pixels& p, int attributeBits, int attributesType)
{
    tgaimage_facts f{};
    f.kind = p.kind;
    f.pixel_depth = uint8_t(p.depth);
    f.color_map_entry_size = uint8_t(p.mapEntry);
    f.color_map_type = p.kind == TGAIMAGE_KIND_COLOR_MAPPED ? 1 : 0;
    f.descriptor = uint8_t(attributeBits);
    f.attribute_bits = attributeBits;
    f.has_attributes_type = attributesType != kNoArea;
    f.has_extension = f.has_attributes_type;
    f.extension.attributes_type = uint8_t(attributesType == kNoArea ? 0 : attributesType);
    return f;
}

std::string describe(const Pixels& p, int bits, int type, tgaimage_alpha mode)
{
    static const char* const modes[] = {"auto", "keep", "drop"};
    return std::string(tgaimage_kind_name(p.kind)) + " " + std::to_string(p.depth) + "-bit" +
           (p.mapEntry != 0 ? " map " + std::to_string(p.mapEntry) : std::string()) + ", bits " +
           std::to_string(bits) + ", attributes type " + std::to_string(type) + ", " + modes[mode];
}

const Pixels kTrue32{TGAIMAGE_KIND_TRUE_COLOR, 32, 0};
const Pixels kTrue24{TGAIMAGE_KIND_TRUE_COLOR, 24, 0};
const Pixels kTrue16{TGAIMAGE_KIND_TRUE_COLOR, 16, 0};
const Pixels kTrue15{TGAIMAGE_KIND_TRUE_COLOR, 15, 0};
const Pixels kTrue8{TGAIMAGE_KIND_TRUE_COLOR, 8, 0};
const Pixels kGray8{TGAIMAGE_KIND_GRAY, 8, 0};
const Pixels kGray16{TGAIMAGE_KIND_GRAY, 16, 0};
const Pixels kMapped32{TGAIMAGE_KIND_COLOR_MAPPED, 8, 32};
const Pixels kMapped24{TGAIMAGE_KIND_COLOR_MAPPED, 8, 24};
const Pixels kMapped16{TGAIMAGE_KIND_COLOR_MAPPED, 8, 16};
const Pixels kMapped15{TGAIMAGE_KIND_COLOR_MAPPED, 8, 15};
const Pixels kUnknown{TGAIMAGE_KIND_UNKNOWN, 32, 0};

TEST(AlphaRule, EachCaseAsTheFileDeclaresIt)
{
    struct Case {
        Pixels pixels;
        int attributeBits;
        int attributesType;
        tgaimage_alpha mode;
        bool alpha;
        bool premultiplied;
    };
    const tgaimage_alpha AUTO = TGAIMAGE_ALPHA_AUTO, KEEP = TGAIMAGE_ALPHA_KEEP,
                         DROP = TGAIMAGE_ALPHA_DROP;
    const Case cases[] = {
        // 32-bit: the attribute bits decide unless the area says alpha or undefined.
        {kTrue32, 8, kNoArea, AUTO, true, false},
        {kTrue32, 0, kNoArea, AUTO, false, false},
        {kTrue32, 0, 3, AUTO, true, false},
        {kTrue32, 8, 0, AUTO, true, false},  // "no alpha" is what writers leave: it decides nothing
        {kTrue32, 0, 0, AUTO, false, false},
        {kTrue32, 8, 1, AUTO, false, false},
        {kTrue32, 8, 2, AUTO, false, false},
        {kTrue32, 8, 4, AUTO, true, true},
        {kTrue32, 0, 4, AUTO, true, true},
        {kTrue32, 8, 7, AUTO, true, false},  // an unknown type decides nothing either
        {kTrue32, 0, 7, AUTO, false, false},
        {kTrue32, 0, kNoArea, KEEP, true, false},
        {kTrue32, 8, 1, KEEP, true, false},
        {kTrue32, 8, 4, KEEP, true, false},  // premultiplied is undone only as declared
        {kTrue32, 8, 3, DROP, false, false},
        {kTrue32, 8, 4, DROP, false, false},
        // 16-bit: the attribute bit is alpha only when the area says so.
        {kTrue16, 1, kNoArea, AUTO, false, false},
        {kTrue16, 1, 0, AUTO, false, false},
        {kTrue16, 1, 3, AUTO, true, false},
        {kTrue16, 0, 3, AUTO, true, false},
        {kTrue16, 0, 4, AUTO, true, true},
        {kTrue16, 0, kNoArea, KEEP, true, false},
        {kTrue16, 1, 3, DROP, false, false},
        // Pixels with nowhere to hold alpha never carry it, whatever is declared.
        {kTrue15, 1, 3, AUTO, false, false},
        {kTrue15, 1, kNoArea, KEEP, false, false},
        {kTrue24, 8, 3, AUTO, false, false},
        {kTrue24, 8, 4, KEEP, false, false},
        {kTrue8, 8, 3, KEEP, false, false},
        {kGray8, 8, 3, KEEP, false, false},
        {kMapped24, 8, 3, KEEP, false, false},
        {kMapped16, 1, 3, KEEP, false, false},
        {kMapped15, 0, 3, AUTO, false, false},
        {kUnknown, 8, 3, KEEP, false, false},
        // 16-bit gray: the second byte is alpha as the bits or the area declare.
        {kGray16, 8, kNoArea, AUTO, true, false},
        {kGray16, 0, kNoArea, AUTO, false, false},
        {kGray16, 0, 3, AUTO, true, false},
        {kGray16, 8, 1, AUTO, false, false},
        {kGray16, 0, kNoArea, KEEP, true, false},
        {kGray16, 8, 4, AUTO, true, true},
        // A map of 32-bit entries carries alpha whatever the pixels' bits say.
        {kMapped32, 0, kNoArea, AUTO, true, false},
        {kMapped32, 0, 0, AUTO, true, false},
        {kMapped32, 0, 2, AUTO, false, false},
        {kMapped32, 0, 4, AUTO, true, true},
        {kMapped32, 0, kNoArea, DROP, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.pixels, c.attributeBits, c.attributesType, c.mode));
        const tgaimage_facts f = factsOf(c.pixels, c.attributeBits, c.attributesType);
        EXPECT_EQ(alphaInEffect(f, c.mode), c.alpha);
        EXPECT_EQ(premultipliedInEffect(f, c.mode), c.premultiplied);
    }
}

// Over every combination: dropping never gives alpha; keeping gives alpha
// exactly where the pixels can hold it; the file's own declaration never
// gives alpha that keeping would not, and a declared alpha is what keeping
// gives; premultiplied alpha is undone only when declared, and only on alpha.
TEST(AlphaRule, HoldsOverEveryCombination)
{
    struct Carrier {
        Pixels pixels;
        bool carries;
    };
    const Carrier carriers[] = {{kTrue32, true},    {kTrue24, false},   {kTrue16, true},
                                {kTrue15, false},   {kTrue8, false},    {kGray8, false},
                                {kGray16, true},    {kMapped32, true},  {kMapped24, false},
                                {kMapped16, false}, {kMapped15, false}, {kUnknown, false}};
    for (const Carrier& c : carriers) {
        for (int bits = 0; bits <= 15; ++bits) {
            for (int type = kNoArea; type <= 5; ++type) {
                const tgaimage_facts f = factsOf(c.pixels, bits, type);
                const bool keep = alphaInEffect(f, TGAIMAGE_ALPHA_KEEP);
                const bool automatic = alphaInEffect(f, TGAIMAGE_ALPHA_AUTO);
                SCOPED_TRACE(describe(c.pixels, bits, type, TGAIMAGE_ALPHA_AUTO));
                EXPECT_FALSE(alphaInEffect(f, TGAIMAGE_ALPHA_DROP));
                EXPECT_EQ(keep, c.carries);
                EXPECT_TRUE(!automatic || keep);
                if (type == 3 || type == 4) {
                    EXPECT_EQ(automatic, keep);
                }
                if (type == 1 || type == 2) {
                    EXPECT_FALSE(automatic);
                }
                EXPECT_EQ(premultipliedInEffect(f, TGAIMAGE_ALPHA_AUTO), type == 4 && keep);
                EXPECT_FALSE(premultipliedInEffect(f, TGAIMAGE_ALPHA_KEEP));
                EXPECT_FALSE(premultipliedInEffect(f, TGAIMAGE_ALPHA_DROP));
            }
        }
    }
}

}  // namespace
