// Writes the reliability suite's hostile files into a folder, one file each,
// for the tests of hosts that read files by name (the gdk-pixbuf loader, the
// Qt plugin): valid files, every header field at its extremes, each valid
// file cut at every byte, huge headers over a few bytes, sizes that overflow.
//
//   write_hostile DIR      (DIR/index.tsv lists each file and what was done to it)
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hostile.h"

namespace {

using hostile::Bytes;
using hostile::HostileFile;

std::vector<HostileFile> allFiles()
{
    std::vector<HostileFile> files = hostile::validFiles();
    for (HostileFile& f : hostile::headerExtremes()) files.push_back(std::move(f));
    for (const HostileFile& valid : hostile::validFiles())
        for (HostileFile& f : hostile::truncations(valid)) files.push_back(std::move(f));
    const struct {
        uint8_t imageType, depth;
    } huge[] = {{2, 32}, {2, 8}, {3, 16}, {1, 8}, {10, 32}, {10, 24}, {11, 8}, {9, 8}};
    for (const auto c : huge) {
        for (const size_t dataBytes : {size_t(0), size_t(10), size_t(5000)}) {
            files.push_back({"65535x65535 type " + std::to_string(c.imageType) + " at " +
                                 std::to_string(c.depth) + " bits over " +
                                 std::to_string(dataBytes) + " bytes",
                             hostile::hugeHeader(c.imageType, c.depth, 65535, 65535, dataBytes)});
        }
    }
    files.push_back({"255-bit pixels, raw", hostile::hugeHeader(2, 255, 65535, 2, 100)});
    files.push_back({"255-bit pixels, run-length", hostile::hugeHeader(10, 255, 65535, 2, 100)});
    files.push_back(
        {"65535x65535 raw 32-bit over 100 bytes", hostile::hugeHeader(2, 32, 65535, 65535, 100)});
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_hostile DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0777);
    std::ofstream index(dir + "/index.tsv");
    if (!index) {
        std::fprintf(stderr, "%s/index.tsv: cannot be written\n", dir.c_str());
        return 1;
    }
    size_t n = 0;
    for (const HostileFile& file : allFiles()) {
        char name[32];
        std::snprintf(name, sizeof name, "h%05zu.tga", n++);
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.bytes.data()), long(file.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "%s/%s: cannot be written\n", dir.c_str(), name);
            return 1;
        }
        index << name << '\t' << file.name << '\n';
    }
    std::printf("%zu hostile files in %s\n", n, dir.c_str());
    return index ? 0 : 1;
}
