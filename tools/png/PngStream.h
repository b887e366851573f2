// PNG rows in and out, streamed: a writer that takes rows top first and a
// reader that gives them top first, each holding a few rows (or a bounded
// strip per worker), never the picture. Both work on a file descriptor so that
// a temporary file and standard input or output are used the same way; the
// descriptor stays the caller's (neither closes it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The layout of the rows that cross these interfaces: 8 bits a channel,
// pixels packed, no filter byte. channels: 1 gray, 2 gray and alpha, 3 RGB,
// 4 RGBA; an indexed picture has channels 1 and its rows hold palette indexes.
struct PngLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;
    bool indexed = false;
    std::vector<std::array<uint8_t, 4>> palette;  // R, G, B, A; indexed pictures only
    bool interlaced = false;                      // reader only: the file is Adam7

    size_t rowBytes() const { return size_t(width) * size_t(channels); }
};

struct PngWriteOptions {
    int level = 6;  // zlib's scale: 0 stores, 1 fastest, 9 smallest
    // Compression workers: 1 compresses on the caller's thread; any other
    // count uses the process's pool (one worker per core, shared by every
    // writer, with one budget of strips for all of them) with at most that
    // many of this writer's strips at work at once; 0 means one per core.
    // The file is the same for every count.
    unsigned threads = 0;
};

// Writes one PNG: begin, rows top first (any number per call, height in all),
// finish. A failed call leaves the writer failed; later calls return false.
// Destroying a writer that did not finish drops its strips not yet begun,
// waits for those being compressed and writes no more.
class PngRowWriter {
public:
    PngRowWriter();
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    // Writes the signature and the chunks before the pixels. A layout of no
    // pixels (width or height 0) is refused: PNG cannot hold it.
    bool begin(int fd, const PngLayout& layout, const PngWriteOptions& options,
               std::string& problem);
    // rows holds count rows of layout.rowBytes() bytes each, top first.
    bool writeRows(const uint8_t* rows, uint32_t count, std::string& problem);
    // Writes what is left and IEND once every row was given.
    bool finish(std::string& problem);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The largest picture a reader takes. A header beyond it is refused by
// begin as soon as it is read, before the reader starts its thread, spools
// an interlaced picture or allocates anything by the header's word. The
// defaults are the largest PNG allows.
struct PngLimits {
    uint32_t maxWidth = 0x7fffffffu;
    uint32_t maxHeight = 0x7fffffffu;
};

// Reads one PNG: begin reads up to the pixels and fills layout(); readRows
// then gives rows top first in the layout above (16-bit channels cut to their
// high byte, gray below 8 bits scaled to 8, palette indexes one byte each,
// tRNS of gray or RGB pictures as an alpha channel, tRNS of palette pictures
// as palette alpha). Problems are said in words ("not a PNG file",
// "damaged PNG (...)"), the failures of the reader's thread too ("out of
// memory"). A thread of the reader's own reads the descriptor and inflates
// ahead of readRows (a few blocks of rows at most) from begin until the
// file's end or the reader's destruction, which stops it within a step of
// the inflate or a read. An interlaced file is decoded whole by begin into a
// temporary file, from which readRows reads.
class PngRowReader {
public:
    PngRowReader();
    ~PngRowReader();
    PngRowReader(const PngRowReader&) = delete;
    PngRowReader& operator=(const PngRowReader&) = delete;

    // Reads up to the pixel data, walking the chunks by the order PNG
    // gives them (see kChunkOrder in PngReader.cpp).
    bool begin(int fd, std::string& problem, const PngLimits& limits = PngLimits());
    const PngLayout& layout() const;
    // Fills count rows of layout().rowBytes() bytes each, the next ones down.
    bool readRows(uint8_t* rows, uint32_t count, std::string& problem);

private:
    struct State;
    std::unique_ptr<State> state_;
};
