#include "Picture.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "Platform.h"

namespace {

constexpr int32_t kReadBufferSize = 1 << 20;
// The tool holds a whole picture in memory; beyond this it refuses.
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;


// 5-bit channel to 8 bits by replicating its top bits into the low ones, so
// that 0 stays 0 and 31 becomes 255.
uint8_t widen5(unsigned value) { return uint8_t((value << 3) | (value >> 2)); }

// A palette channel that the filter stored as a 5-bit value shifted left.
uint8_t widenShifted5(uint8_t value) { return uint8_t(value | (value >> 5)); }

uint8_t narrow5(uint8_t value) { return uint8_t((value * 31u + 127u) / 255u); }

struct LoadState {
    std::vector<uint8_t> rows;  // file order, as stored
    size_t rowBytes = 0;
    int height = 0;
    int delivered = 0;
};

int32_t receiveRow(uint64_t, FltBitmap*, uint8_t* rowBuffer, int32_t, int32_t rowIndex, int32_t,
                   uint64_t userData) {
    auto* state = reinterpret_cast<LoadState*>(userData);
    if (rowIndex >= 0 && rowIndex < state->height)
        std::memcpy(&state->rows[size_t(rowIndex) * state->rowBytes], rowBuffer, state->rowBytes);
    ++state->delivered;
    return FLT_SUCCESS;
}

// Depths the tool expands. Image types and mapped depths that the filter
// refuses are left for the filter to refuse.
bool convertibleDepth(const TgaFacts& facts) {
    switch (facts.imageType) {
    case 2: case 10:
        return facts.pixelDepth == 8 || facts.pixelDepth == 15 || facts.pixelDepth == 16 ||
               facts.pixelDepth == 24 || facts.pixelDepth == 32;
    case 3: case 11: return facts.pixelDepth == 8 || facts.pixelDepth == 16;
    default: return true;
    }
}

// The filter places stored color map entry i at palette index i and leaves
// the entries below colorMapFirst empty; in the file, though, the first
// stored entry belongs to index colorMapFirst. For such maps the host reads
// the stored entries itself and puts each where the file means it.
bool readOffsetPalette(const std::string& path, const TgaFacts& facts, std::vector<Rgba>& palette) {
    unsigned entryBytes = (facts.colorMapEntrySize + 7u) / 8u;
    if (entryBytes < 2 || entryBytes > 4) return false;
    std::vector<uint8_t> stored(size_t(entryBytes) * facts.colorMapLength);
    FILE* file = platform::openFile(path, "rb");
    if (!file) return false;
    bool ok = platform::seekFile(file, 18u + facts.idLength) &&
              std::fread(stored.data(), 1, stored.size(), file) == stored.size();
    std::fclose(file);
    if (!ok) return false;
    palette.assign(256, Rgba{0, 0, 0, 0});
    for (unsigned i = 0; i < facts.colorMapLength && facts.colorMapFirst + i < 256; ++i) {
        const uint8_t* entry = &stored[size_t(i) * entryBytes];
        Rgba& out = palette[facts.colorMapFirst + i];
        if (entryBytes == 2) {
            unsigned w = entry[0] | (entry[1] << 8);
            out = Rgba{widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31), 255};
        } else {
            out = Rgba{entry[2], entry[1], entry[0], entryBytes == 4 ? entry[3] : uint8_t(255)};
        }
    }
    return true;
}

// The palette the filter stored into the bitmap, as R, G, B, A.
// Indexes past the stored entries have no colour: transparent black where
// the map carries alpha.
std::vector<Rgba> filterPalette(const FltBitmap& bitmap, const TgaFacts& facts) {
    std::vector<Rgba> palette(256, Rgba{0, 0, 0, 0});
    int entries = bitmap.paletteEntries;
    if (entries < 0) entries = 0;
    if (entries > 256) entries = 256;
    bool fiveBit = facts.colorMapEntrySize == 15 || facts.colorMapEntrySize == 16;
    bool fourBytes = facts.colorMapEntrySize == 32;
    for (int i = 0; i < entries; ++i) {
        const uint8_t* entry = bitmap.palette[i];
        Rgba& out = palette[size_t(i)];
        out = Rgba{entry[2], entry[1], entry[0], fourBytes ? entry[3] : uint8_t(255)};
        if (fiveBit)
            for (int c = 0; c < 3; ++c) out[size_t(c)] = widenShifted5(out[size_t(c)]);
    }
    return palette;
}

void unpremultiply(uint8_t* pixel, int colourChannels, uint8_t alpha) {
    for (int c = 0; c < colourChannels; ++c) {
        unsigned value = alpha == 0 ? 0 : (pixel[c] * 255u + alpha / 2u) / alpha;
        pixel[c] = uint8_t(value > 255 ? 255 : value);
    }
}

// Puts one stored pixel into the picture in the tool's channel layout.
void expandPixel(const TgaFacts& facts, const uint8_t* in, const std::vector<Rgba>& palette,
                 bool alpha, uint8_t* out) {
    Rgba rgba{0, 0, 0, 255};
    switch (facts.kind() == 2 && facts.pixelDepth == 8 ? 3 : facts.kind()) {
    case 1: rgba = palette[in[0]]; break;
    case 3:
        out[0] = in[0];
        if (alpha) out[1] = facts.pixelDepth == 16 ? in[1] : 255;
        return;
    default:
        if (facts.pixelDepth <= 16) {
            unsigned w = in[0] | (in[1] << 8);
            rgba = Rgba{widen5((w >> 10) & 31), widen5((w >> 5) & 31), widen5(w & 31),
                        (facts.pixelDepth == 16 && (w & 0x8000)) ? uint8_t(255) : uint8_t(0)};
        } else {
            uint8_t a = 255;
            if (facts.pixelDepth == 32) {
                // Fewer than 8 attribute bits: the low bits of the fourth
                // byte, moved to the top of the alpha value.
                int bits = facts.attributeBits();
                a = bits > 0 && bits < 8 ? uint8_t((in[3] & ((1u << bits) - 1u)) << (8 - bits)) : in[3];
            }
            rgba = Rgba{in[2], in[1], in[0], a};
        }
    }
    out[0] = rgba[0];
    out[1] = rgba[1];
    out[2] = rgba[2];
    if (alpha) out[3] = rgba[3];
}

// Loads every row of the file through the filter, as stored and in file
// order, into state; the bitmap gets what the filter writes (palette, view).
FltStatus loadStoredRows(const FilterLibrary& filter, const std::string& path,
                         const TgaFacts& facts, LoadState& state, FltBitmap& bitmap) {
    state.rowBytes = size_t(facts.width) * ((facts.pixelDepth + 7u) / 8u);
    state.height = facts.height;
    state.rows.assign(state.rowBytes * facts.height, 0);
    bitmap = FltBitmap{};
    bitmap.width = facts.width;
    bitmap.height = facts.height;
    bitmap.bitsPerPixel = 32;
    FltLoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = receiveRow;
    request.userData = reinterpret_cast<uint64_t>(&state);
    request.readBufferSize = kReadBufferSize;
    // Only uncompressed files honour the range; run-length files come whole.
    request.firstRow = 0;
    request.rowCount = facts.height;
    return filter.load(&request);
}

}  // namespace

bool Picture::hasAlphaChannel() const {
    if (!indexed) return channels == 2 || channels == 4;
    for (const auto& entry : palette)
        if (entry[3] != 255) return true;
    return false;
}

bool Picture::anyTransparency() const {
    if (indexed) {
        for (uint8_t index : pixels)
            if (index < palette.size() && palette[index][3] != 255) return true;
        return false;
    }
    if (channels != 2 && channels != 4) return false;
    // Alpha is a pixel's last byte: with 4 channels the loop visits 3, 7, 11.
    for (size_t i = size_t(channels) - 1; i < pixels.size(); i += size_t(channels))
        if (pixels[i] != 255) return true;
    return false;
}

LoadResult loadTgaPicture(const FilterLibrary& filter, const std::string& path, AlphaMode mode,
                          Picture& picture) {
    LoadResult result;
    TgaFacts facts;
    std::string error;
    if (!readTgaFacts(path, facts, error)) {
        result.status = FLT_ERR_OPEN;
        result.toolRefused = true;
        result.problem = "cannot be read (" + error + ")";
        return result;
    }
    if (facts.headerComplete && !convertibleDepth(facts)) {
        result.status = FLT_FAILURE;
        result.toolRefused = true;
        result.problem = std::to_string(facts.pixelDepth) + "-bit " + imageKindName(facts) +
                         " pixels are not a depth the tool converts";
        return result;
    }
    if (uint64_t(facts.width) * facts.height > kMaxPixels) {
        result.status = FLT_FAILURE;
        result.toolRefused = true;
        result.problem = "too large for the tool (" + std::to_string(facts.width) + "x" +
                         std::to_string(facts.height) + " pixels)";
        return result;
    }

    LoadState state;
    FltBitmap bitmap{};
    FltStatus status = loadStoredRows(filter, path, facts, state, bitmap);
    result.rowsDelivered = state.delivered;
    if (status != FLT_SUCCESS) {
        result.status = status;
        result.problem = explainRefusal(facts, status, "load", state.delivered);
        return result;
    }

    std::vector<Rgba> palette;
    if (facts.kind() == 1) {
        if (facts.colorMapFirst == 0 || !readOffsetPalette(path, facts, palette))
            palette = filterPalette(bitmap, facts);
    }
    bool alpha = tgaAlphaInEffect(facts, mode);
    bool gray = facts.kind() == 3 || (facts.kind() == 2 && facts.pixelDepth == 8);
    picture = Picture{};
    picture.width = facts.width;
    picture.height = facts.height;
    picture.channels = gray ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
    picture.pixels.assign(size_t(picture.width) * picture.height * picture.channels, 0);

    const size_t bytesPerPixel = (facts.pixelDepth + 7u) / 8u;
    const size_t channels = size_t(picture.channels);
    for (int r = 0; r < facts.height; ++r) {
        // Rows come in file order: the first stored row is the top one only
        // for a top origin; a right origin stores each row right to left.
        int y = facts.topOrigin() ? r : facts.height - 1 - r;
        const uint8_t* row = &state.rows[size_t(r) * state.rowBytes];
        uint8_t* out = &picture.pixels[size_t(y) * picture.width * channels];
        if (facts.pixelDepth == 24 && facts.kind() == 2 && !facts.rightOrigin() && !alpha) {
            // The common case in one tight loop: BGR to RGB.
            for (int x = 0; x < facts.width; ++x, row += 3, out += 3) {
                out[0] = row[2];
                out[1] = row[1];
                out[2] = row[0];
            }
            continue;
        }
        for (int x = 0; x < facts.width; ++x) {
            int sx = facts.rightOrigin() ? facts.width - 1 - x : x;
            expandPixel(facts, row + size_t(sx) * bytesPerPixel, palette, alpha,
                        out + size_t(x) * channels);
        }
    }
    if (alpha && facts.attributesType == 4 && mode == AlphaMode::Auto) {
        for (size_t i = 0; i < picture.pixels.size(); i += channels)
            unpremultiply(&picture.pixels[i], int(channels) - 1, picture.pixels[i + channels - 1]);
    }
    return result;
}

bool makeIndexed(const Picture& source, Picture& indexed, std::string& problem) {
    if (source.indexed) {
        indexed = source;
        return true;
    }
    indexed = Picture{};
    indexed.width = source.width;
    indexed.height = source.height;
    indexed.channels = 1;
    indexed.indexed = true;
    const size_t count = size_t(source.width) * source.height;
    indexed.pixels.resize(count);
    const size_t channels = size_t(source.channels);
    if (source.gray()) {
        for (unsigned i = 0; i < 256; ++i)
            indexed.palette.push_back(Rgba{uint8_t(i), uint8_t(i), uint8_t(i), 255});
        for (size_t i = 0; i < count; ++i) indexed.pixels[i] = source.pixels[i * channels];
        return true;
    }
    std::unordered_map<uint32_t, uint8_t> colours;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = &source.pixels[i * channels];
        uint32_t key = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        auto found = colours.find(key);
        if (found == colours.end()) {
            if (colours.size() == 256) {
                problem = "8-bit output holds at most 256 colours and the image has more; "
                          "use --depth 24";
                return false;
            }
            found = colours.emplace(key, uint8_t(colours.size())).first;
            indexed.palette.push_back(Rgba{p[0], p[1], p[2], 255});
        }
        indexed.pixels[i] = found->second;
    }
    return true;
}

namespace {

struct SaveState {
    const Picture* picture = nullptr;
    int depth = 0;
    bool alpha = false;  // the picture's alpha goes into the file
    FltBitmap converted{};
    std::vector<uint8_t> row;
    std::vector<uint8_t> paletteBlock;  // 8 bytes of ours, then 256 entries B, G, R, 0
    bool prepared = false;
    bool released = false;
};

Rgba pixelAt(const Picture& picture, size_t index) {
    const size_t channels = size_t(picture.channels);
    const uint8_t* p = &picture.pixels[index * channels];
    if (picture.indexed) {
        if (p[0] < picture.palette.size()) return picture.palette[p[0]];
        return Rgba{0, 0, 0, 255};
    }
    switch (picture.channels) {
    case 1: return Rgba{p[0], p[0], p[0], 255};
    case 2: return Rgba{p[0], p[0], p[0], p[1]};
    case 3: return Rgba{p[0], p[1], p[2], 255};
    default: return Rgba{p[0], p[1], p[2], p[3]};
    }
}

int32_t prepareRows(FltBitmap*, FltBitmap** convertedBitmap, int32_t bitsPerPixel, uint32_t*,
                    uint8_t** rowBuffer, int32_t, uint64_t userData1, uint64_t, void** paletteBlock) {
    auto* state = reinterpret_cast<SaveState*>(userData1);
    const Picture& picture = *state->picture;
    state->converted = FltBitmap{};
    state->converted.width = picture.width;
    state->converted.height = picture.height;
    state->converted.bitsPerPixel = bitsPerPixel;
    state->converted.viewPerspective = FLT_VIEW_TOP_LEFT;
    state->row.assign(size_t(picture.width) * size_t(bitsPerPixel / 8), 0);
    state->paletteBlock.assign(8 + 256 * 4, 0);
    if (bitsPerPixel == 8) {
        for (size_t i = 0; i < picture.palette.size() && i < 256; ++i) {
            uint8_t* entry = &state->paletteBlock[8 + 4 * i];
            entry[0] = picture.palette[i][2];
            entry[1] = picture.palette[i][1];
            entry[2] = picture.palette[i][0];
        }
    }
    *convertedBitmap = &state->converted;
    *rowBuffer = state->row.data();
    *paletteBlock = state->paletteBlock.data();
    state->prepared = true;
    return FLT_SUCCESS;
}

int32_t releaseRows(FltBitmap*, FltBitmap** convertedBitmap, uint32_t*, uint8_t** rowBuffer,
                    void** paletteBlock) {
    // The buffers belong to the save state and go with it; the filter's
    // variables are only cleared.
    *convertedBitmap = nullptr;
    *rowBuffer = nullptr;
    *paletteBlock = nullptr;
    return FLT_SUCCESS;
}

// Row numbers count from the top: the bitmap says top-left.
int32_t provideRow(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                   uint64_t userData1, uint64_t, void*) {
    auto* state = reinterpret_cast<SaveState*>(userData1);
    const Picture& picture = *state->picture;
    if (row < 0 || row >= picture.height) return FLT_FAILURE;
    const size_t first = size_t(row) * picture.width;
    uint8_t* out = rowBuffer;
    if (state->depth == 24 && picture.channels == 3 && !picture.indexed) {
        // The common case in one tight loop: RGB to BGR.
        const uint8_t* in = &picture.pixels[first * 3];
        for (int x = 0; x < picture.width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        return FLT_SUCCESS;
    }
    for (int x = 0; x < picture.width; ++x) {
        if (state->depth == 8) {
            *out++ = picture.pixels[first + x];
            continue;
        }
        Rgba p = pixelAt(picture, first + size_t(x));
        uint8_t a = state->alpha ? p[3] : 255;
        switch (state->depth) {
        case 16: {
            unsigned w = (a >= 128 ? 0x8000u : 0u) | unsigned(narrow5(p[0])) << 10 |
                         unsigned(narrow5(p[1])) << 5 | narrow5(p[2]);
            *out++ = uint8_t(w);
            *out++ = uint8_t(w >> 8);
            break;
        }
        case 24:
            *out++ = p[2]; *out++ = p[1]; *out++ = p[0];
            break;
        default:
            *out++ = p[2]; *out++ = p[1]; *out++ = p[0]; *out++ = a;
        }
    }
    return FLT_SUCCESS;
}

}  // namespace

FltStatus saveTgaPicture(const FilterLibrary& filter, const std::string& path,
                         const Picture& picture, int depth, bool runLength, std::string& problem) {
    SaveState state;
    state.picture = &picture;
    state.depth = depth;
    state.alpha = picture.hasAlphaChannel();
    FltBitmap bitmap{};
    bitmap.width = picture.width;
    bitmap.height = picture.height;
    bitmap.bitsPerPixel = depth;
    bitmap.viewPerspective = FLT_VIEW_TOP_LEFT;
    FltSaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = depth;
    request.format = runLength ? TGA_FORMAT_RLE : TGA_FORMAT_RAW;
    request.userData1 = reinterpret_cast<uint64_t>(&state);
    request.prepareCallback = prepareRows;
    request.releaseCallback = releaseRows;
    request.getRowCallback = provideRow;
    FltStatus status = filter.save(&request);
    switch (status) {
    case FLT_SUCCESS: break;
    case FLT_ERR_CREATE: problem = "cannot be created"; break;
    case FLT_ERR_WRITE: problem = "writing failed (disk full or file too large?)"; break;
    case FLT_ERR_NO_MEMORY: problem = "out of memory"; break;
    case FLT_ERR_BITS_PER_PIXEL: problem = "the filter refused depth " + std::to_string(depth); break;
    default: problem = "the filter stopped with " + statusName(status); break;
    }
    return status;
}

namespace {

// Rows in file order, served back to the filter as they came.
struct StoredRows {
    std::vector<uint8_t> rows;
    size_t rowBytes = 0;
    int height = 0;
    std::vector<uint8_t> row;  // the row buffer the filter writes from
    FltBitmap converted{};
};

int32_t prepareStored(FltBitmap* bitmap, FltBitmap** convertedBitmap, int32_t bitsPerPixel,
                      uint32_t*, uint8_t** rowBuffer, int32_t, uint64_t userData1, uint64_t,
                      void**) {
    auto* stored = reinterpret_cast<StoredRows*>(userData1);
    stored->converted = *bitmap;
    stored->converted.bitsPerPixel = bitsPerPixel;
    *convertedBitmap = &stored->converted;
    *rowBuffer = stored->row.data();
    return FLT_SUCCESS;
}

int32_t releaseStored(FltBitmap*, FltBitmap** convertedBitmap, uint32_t*, uint8_t** rowBuffer,
                      void**) {
    *convertedBitmap = nullptr;
    *rowBuffer = nullptr;
    return FLT_SUCCESS;
}

// The bitmap's rows are the file's rows in file order, so row r is stored row r.
int32_t provideStored(FltBitmap*, FltBitmap*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                      uint64_t userData1, uint64_t, void*) {
    auto* stored = reinterpret_cast<StoredRows*>(userData1);
    if (row < 0 || row >= stored->height) return FLT_FAILURE;
    std::memcpy(rowBuffer, &stored->rows[size_t(row) * stored->rowBytes], stored->rowBytes);
    return FLT_SUCCESS;
}

}  // namespace

bool convertKeepsStoredRows(const TgaFacts& facts, int depth) {
    // Rows a same-depth save would write byte for byte as stored: 24-bit
    // true-color with a left origin (no alpha to decide, nothing to mirror).
    return facts.headerComplete && facts.kind() == 2 && facts.pixelDepth == 24 && depth == 24 &&
           !facts.rightOrigin() && uint64_t(facts.width) * facts.height <= kMaxPixels;
}

FltStatus convertStoredRows(const FilterLibrary& filter, const std::string& input,
                            const TgaFacts& facts, const std::string& output, bool runLength,
                            std::string& problem, bool& loadFailed) {
    LoadState state;
    FltBitmap loadBitmap{};
    FltStatus status = loadStoredRows(filter, input, facts, state, loadBitmap);
    if (status != FLT_SUCCESS) {
        problem = explainRefusal(facts, status, "load", state.delivered) + " [" +
                  statusName(status) + "]";
        loadFailed = true;
        return status;
    }

    StoredRows stored;
    stored.rows = std::move(state.rows);
    stored.rowBytes = state.rowBytes;
    stored.height = facts.height;
    stored.row.resize(stored.rowBytes + 1);
    FltBitmap bitmap{};
    bitmap.width = facts.width;
    bitmap.height = facts.height;
    bitmap.bitsPerPixel = 24;
    // Stored rows run top down for a top origin, bottom up otherwise.
    bitmap.viewPerspective = facts.topOrigin() ? FLT_VIEW_TOP_LEFT : FLT_VIEW_BOTTOM_LEFT;
    FltSaveRequest request{};
    request.fileName = output.c_str();
    request.bitmap = &bitmap;
    request.bitsPerPixel = 24;
    request.format = runLength ? TGA_FORMAT_RLE : TGA_FORMAT_RAW;
    request.userData1 = reinterpret_cast<uint64_t>(&stored);
    request.prepareCallback = prepareStored;
    request.releaseCallback = releaseStored;
    request.getRowCallback = provideStored;
    status = filter.save(&request);
    if (status != FLT_SUCCESS) problem = "the filter stopped with " + statusName(status);
    return status;
}
