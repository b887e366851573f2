// tgasamples DIR: writes a handful of small sample TGA files (and one PNG)
// for the demo and for trying the tool. They are made here byte by byte,
// independently of the filter, and are the same on every run.
//
// Every picture is the same 64 x 40 scene: a colour gradient with a disc in
// the middle; the 32-bit files fade the alpha towards the corners.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PngStream.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 40;

struct Rgba {
    uint8_t r, g, b, a;
};

Rgba scene(int x, int y)
{
    int dx = 2 * x - (kWidth - 1), dy = 2 * y - (kHeight - 1);
    int distance2 = dx * dx + dy * dy;  // in half-pixel units, squared
    const int disc = 30 * 30;
    Rgba p;
    p.r = uint8_t(255 * x / (kWidth - 1));
    p.g = uint8_t(255 * y / (kHeight - 1));
    p.b = uint8_t(255 - (p.r + p.g) / 2);
    if (distance2 < disc) {
        p.r = uint8_t(255 - p.r / 3);
        p.g = uint8_t(220 - p.g / 4);
        p.b = uint8_t(40 + p.b / 4);
    }
    const int corner = (kWidth - 1) * (kWidth - 1) + (kHeight - 1) * (kHeight - 1);
    p.a = uint8_t(distance2 < disc ? 255 : 255 - 191 * (distance2 - disc) / (corner - disc));
    return p;
}

// 16 colours around the colour wheel; the mapped samples draw diagonal
// stripes with them, the disc in the last colour.
Rgba paletteEntry(int i)
{
    static const uint8_t wheel[16][3] = {
        {230, 25, 75},   {245, 130, 48}, {255, 225, 25},  {210, 245, 60},
        {60, 180, 75},   {70, 240, 240}, {0, 130, 200},   {0, 0, 128},
        {145, 30, 180},  {240, 50, 230}, {250, 190, 212}, {255, 215, 180},
        {170, 255, 195}, {128, 128, 0},  {128, 128, 128}, {255, 255, 255}};
    return Rgba{wheel[i][0], wheel[i][1], wheel[i][2], 255};
}

int paletteIndex(int x, int y)
{
    if (scene(x, y).a == 255) return 15;
    return ((x + y) / 6) % 15;
}

uint8_t grayLevel(int x, int y)
{
    Rgba p = scene(x, y);
    return uint8_t((p.r * 77 + p.g * 150 + p.b * 29) >> 8);
}

enum class Kind { Mapped, Gray, Rgb16, Rgb24, Rgba32 };

struct Sample {
    const char* name;
    Kind kind;
    bool runLength;
    bool topOrigin;
};

const Sample kSamples[] = {
    {"rgb24-raw-bottom-left.tga", Kind::Rgb24, false, false},
    {"rgb24-rle-top-left.tga", Kind::Rgb24, true, true},
    {"rgba32-raw-top-left.tga", Kind::Rgba32, false, true},
    {"rgba32-rle-bottom-left.tga", Kind::Rgba32, true, false},
    {"rgb16-raw-top-left.tga", Kind::Rgb16, false, true},
    {"rgb16-rle-bottom-left.tga", Kind::Rgb16, true, false},
    {"mapped8-raw-bottom-left.tga", Kind::Mapped, false, false},
    {"mapped8-rle-top-left.tga", Kind::Mapped, true, true},
    {"gray8-raw-top-left.tga", Kind::Gray, false, true},
    {"gray8-rle-bottom-left.tga", Kind::Gray, true, false},
};

void put16(std::vector<uint8_t>& out, unsigned value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// One stored pixel in the file's layout.
std::vector<uint8_t> storedPixel(Kind kind, int x, int y)
{
    Rgba p = scene(x, y);
    switch (kind) {
    case Kind::Mapped: return {uint8_t(paletteIndex(x, y))};
    case Kind::Gray: return {grayLevel(x, y)};
    case Kind::Rgb16: {
        unsigned w =
            0x8000u | unsigned(p.r >> 3) << 10 | unsigned(p.g >> 3) << 5 | unsigned(p.b >> 3);
        return {uint8_t(w), uint8_t(w >> 8)};
    }
    case Kind::Rgb24: return {p.b, p.g, p.r};
    default: return {p.b, p.g, p.r, p.a};
    }
}

// Run-length packets of one row: runs of two or more equal pixels become run
// packets, everything else raw packets, none longer than 128 pixels.
void packRow(const std::vector<std::vector<uint8_t>>& row, std::vector<uint8_t>& out)
{
    size_t i = 0;
    while (i < row.size()) {
        size_t run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(0x80 | (run - 1)));
            out.insert(out.end(), row[i].begin(), row[i].end());
            i += run;
            continue;
        }
        size_t raw = 1;
        while (i + raw < row.size() && raw < 128 &&
               !(i + raw + 1 < row.size() && row[i + raw] == row[i + raw + 1]))
            ++raw;
        out.push_back(uint8_t(raw - 1));
        for (size_t k = 0; k < raw; ++k)
            out.insert(out.end(), row[i + k].begin(), row[i + k].end());
        i += raw;
    }
}

std::vector<uint8_t> makeTga(const Sample& s)
{
    static const uint8_t depth[] = {8, 8, 16, 24, 32};
    static const uint8_t type[] = {1, 3, 2, 2, 2};
    const int k = int(s.kind);
    std::vector<uint8_t> out;
    out.push_back(0);                               // no image ID
    out.push_back(s.kind == Kind::Mapped ? 1 : 0);  // color map type
    out.push_back(uint8_t(type[k] + (s.runLength ? 8 : 0)));
    put16(out, 0);                                   // first entry
    put16(out, s.kind == Kind::Mapped ? 16 : 0);     // entries
    out.push_back(s.kind == Kind::Mapped ? 24 : 0);  // entry size
    put16(out, 0);
    put16(out, 0);
    put16(out, kWidth);
    put16(out, kHeight);
    out.push_back(depth[k]);
    uint8_t attributeBits = s.kind == Kind::Rgba32 ? 8 : s.kind == Kind::Rgb16 ? 1 : 0;
    out.push_back(uint8_t((s.topOrigin ? 0x20 : 0x00) | attributeBits));
    if (s.kind == Kind::Mapped) {
        for (int i = 0; i < 16; ++i) {
            Rgba e = paletteEntry(i);
            out.insert(out.end(), {e.b, e.g, e.r});
        }
    }
    for (int r = 0; r < kHeight; ++r) {
        int y = s.topOrigin ? r : kHeight - 1 - r;
        std::vector<std::vector<uint8_t>> row;
        for (int x = 0; x < kWidth; ++x) row.push_back(storedPixel(s.kind, x, y));
        if (s.runLength) {
            packRow(row, out);
        } else {
            for (const auto& pixel : row) out.insert(out.end(), pixel.begin(), pixel.end());
        }
    }
    return out;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

bool writeScenePng(const std::string& path)
{
    PngLayout layout;
    layout.width = kWidth;
    layout.height = kHeight;
    layout.channels = 4;
    std::vector<uint8_t> pixels;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            Rgba p = scene(x, y);
            pixels.insert(pixels.end(), {p.r, p.g, p.b, p.a});
        }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    PngRowWriter writer;
    std::string problem;
    bool ok = writer.begin(fd, layout, {}, problem) &&
              writer.writeRows(pixels.data(), kHeight, problem) && writer.finish(problem);
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: tgasamples DIR\n"
                     "writes small sample TGA files (and sample.png) into DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // The folder is made with its parents, as the demo and the tests expect
    // of a fresh build tree.
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
        std::fprintf(stderr, "%s: cannot create the folder (%s)\n", dir.c_str(),
                     made.message().c_str());
        return 1;
    }
    for (const Sample& sample : kSamples) {
        std::string path = dir + "/" + sample.name;
        if (!writeFile(path, makeTga(sample))) {
            std::perror(path.c_str());
            return 1;
        }
    }
    if (!writeScenePng(dir + "/sample.png")) {
        std::fprintf(stderr, "%s/sample.png: cannot be written\n", dir.c_str());
        return 1;
    }
    return 0;
}
