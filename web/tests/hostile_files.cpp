// Writes the reliability tests' hostile TGA files (tests/reliability/hostile.h)
// into a folder for the web module's tests: the same generator, built to
// WebAssembly and run by node, so that the module meets the files that the
// native library meets. index.tsv names what was done to each file.
//
//   node hostile-files.js FOLDER
#include <cstdio>
#include <string>
#include <vector>

#include "hostile.h"

namespace {

struct Writer {
    std::string folder;
    FILE* index = nullptr;
    int count = 0;
    bool failed = false;

    void add(const std::string& name, const hostile::Bytes& bytes)
    {
        char file[32];
        std::snprintf(file, sizeof file, "%05d.tga", count++);
        FILE* out = std::fopen((folder + "/" + file).c_str(), "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
            std::fclose(out) != 0) {
            failed = true;
            return;
        }
        std::fprintf(index, "%s\t%s\t%zu\n", file, name.c_str(), bytes.size());
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: hostile-files FOLDER\n");
        return 2;
    }
    Writer w;
    w.folder = argv[1];
    w.index = std::fopen((w.folder + "/index.tsv").c_str(), "w");
    if (w.index == nullptr) {
        std::fprintf(stderr, "%s: cannot write index.tsv there\n", argv[1]);
        return 1;
    }
    for (const hostile::HostileFile& file : hostile::validFiles()) {
        w.add(file.name, file.bytes);
        for (const hostile::HostileFile& cut : hostile::truncations(file))
            w.add(cut.name, cut.bytes);
    }
    for (const hostile::HostileFile& file : hostile::headerExtremes()) w.add(file.name, file.bytes);
    // Color maps at and past the limits, and a first entry beyond the map.
    const int maps[][2] = {{24, 256}, {24, 257}, {32, 256}, {32, 257}, {16, 257},  {48, 171},
                           {255, 33}, {40, 205}, {8, 256},  {0, 256},  {24, 65535}};
    for (const auto& map : maps)
        for (const bool runLength : {false, true})
            w.add("mapped, " + std::to_string(map[0]) + "-bit x " + std::to_string(map[1]) +
                      (runLength ? ", run-length" : ""),
                  hostile::mappedFile(uint8_t(map[0]), uint16_t(map[1]), 0, runLength));
    for (const int first : {300, 65535, 256, 255})
        w.add("mapped, first entry " + std::to_string(first),
              hostile::mappedFile(24, 256, uint16_t(first), false));
    // Huge headers over a few bytes, and rows whose sizes overflow.
    const int huge[][2] = {{2, 32}, {2, 8}, {3, 16}, {1, 8}, {10, 32}, {10, 24}, {11, 8}, {9, 8}};
    for (const auto& kind : huge)
        for (const size_t dataBytes : {size_t(0), size_t(10), size_t(5000)})
            w.add("65535x65535, type " + std::to_string(kind[0]) + " at " +
                      std::to_string(kind[1]) + " bits over " + std::to_string(dataBytes) +
                      " bytes",
                  hostile::hugeHeader(uint8_t(kind[0]), uint8_t(kind[1]), 65535, 65535, dataBytes));
    w.add("255-bit pixels, raw", hostile::hugeHeader(2, 255, 65535, 2, 100));
    w.add("255-bit pixels, run-length", hostile::hugeHeader(10, 255, 65535, 2, 100));
    // A compact run-length file of a huge picture: 16384 x 16384 at 32 bits
    // in 10 MiB, 1 GiB decoded.
    w.add("huge runs", hostile::runsOnlyFile(16384, 16384, 32));
    if (std::fclose(w.index) != 0 || w.failed) {
        std::fprintf(stderr, "%s: the files could not all be written\n", argv[1]);
        return 1;
    }
    return 0;
}
