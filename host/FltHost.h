// The records, callbacks and codes that cross the boundary between an imaging
// host and a file-format filter. Host and filter both include this header and
// nothing else of each other.
//
// Every record is laid out byte for byte as the host's ABI fixes it: packed,
// little-endian, with 8-byte pointers and opaque values at unaligned offsets.
// Bytes that the filter never touches are reserved arrays; their content
// belongs to the host. Copy fields in and out by value: never bind a pointer or
// a reference to a member of these records, since it may be misaligned.
//
// The offsets below hold on every target. Where pointers are 4 bytes (wasm32,
// the WebAssembly build), a pointer field still takes its 8 bytes: the
// pointer in the low 4 (little-endian, like every field), zero in the high 4,
// so that a record looks the same in memory there as on a 64-bit host.
#pragma once

#include <cstddef>
#include <cstdint>

using FltStatus = int32_t;

// Results of every entry point, driver and step. A host callback's own result
// may also come back unchanged (see the callbacks below).
enum : FltStatus {
    FLT_SUCCESS = 1,             // done; also "go on" from rowCallback and getRowCallback
    FLT_FAILURE = 0,             // info: short header or unsupported depth; load: no read buffer
    FLT_ERR_NO_MEMORY = -1,      // a memory block could not be allocated
    FLT_ERR_WRITE = -5,          // a write moved fewer bytes than asked
    FLT_ERR_READ = -7,           // a read moved fewer bytes than asked, or the data end early
    FLT_ERR_NO_FILE_NAME = -8,   // a load request without a file name
    FLT_ERR_FORMAT = -9,         // the header check refused the file, or its color map is unusable
    FLT_ERR_OPEN = -10,          // the file to load could not be opened
    FLT_ERR_NULL_REQUEST = -13,  // an entry point was given a null request
    FLT_ERR_CREATE = -14,        // the file to save could not be created
    FLT_ERR_BITS_PER_PIXEL = -27,  // a bitmap or requested depth the filter cannot serve
};

// viewPerspective: where row 0 of a bitmap lies in the picture.
enum : int32_t {
    FLT_VIEW_TOP_LEFT = 1,
    FLT_VIEW_BOTTOM_LEFT = 4,
};

// Host format codes, in FltFileInfo::format and FltSaveRequest::format.
enum : int32_t {
    TGA_FORMAT_RAW = 4,    // image types 1, 2 and 3
    TGA_FORMAT_RLE = 262,  // image types 9, 10 and 11
};

// rowFlags bits handed to rowCallback.
enum : int32_t {
    FLT_ROW_ALWAYS = 0x03,
    FLT_ROW_FIRST = 0x04,
    FLT_ROW_LAST = 0x08,
    FLT_ROW_UNCOMPRESSED = 0x20,
};

enum : uint32_t {
    FLT_INFO_FLAG_16BIT = 0x800,  // FltFileInfo::flags: the file holds 16-bit pixels
    FLT_SAVE_FLAG_DEEP = 0x1000,  // FltSaveRequest::flags: the requested depth is above 8 bits
};

#pragma pack(push, 1)

// A pointer field of a record: on 64-bit targets the pointer itself, so that
// those builds see plain pointer members; on 4-byte-pointer targets an 8-byte
// slot that reads as the pointer and is written with a zero high half.
#if UINTPTR_MAX == UINT64_MAX
template <typename Pointer>
using FltPointer = Pointer;
#elif UINTPTR_MAX == UINT32_MAX
template <typename Pointer>
struct FltPointer {
    Pointer value;
    uint32_t high;  // zero; a 4-byte pointer has no high half

    FltPointer& operator=(Pointer pointer)
    {
        value = pointer;
        high = 0;
        return *this;
    }
    operator Pointer() const { return value; }
};
#else
#error "the host records need 4 or 8-byte pointers"
#endif

// The host's bitmap. The palette area at 0x48 is the host's own: the filter
// fills it only through the kernel's KernelSetBitmapPalette.
struct FltBitmap {
    uint8_t reserved00[0x14];
    int32_t width;         // 0x14
    int32_t height;        // 0x18
    int32_t bitsPerPixel;  // 0x1C
    uint8_t reserved20[0x14];
    int32_t colorCount;  // 0x34
    uint8_t reserved38[0x08];
    int32_t viewPerspective;  // 0x40
    int32_t colorOrder;       // 0x44
    int32_t paletteEntries;   // 0x48, written by the kernel
    uint8_t palette[256][4];  // 0x4C, blue, green, red, fourth byte
};

using FltRowCallback = int32_t (*)(uint64_t callbackContext, FltBitmap* bitmap, uint8_t* rowBuffer,
                                   int32_t rowFlags, int32_t rowIndex, int32_t rowsPerCall,
                                   uint64_t userData);

using FltPrepareCallback = int32_t (*)(FltBitmap* bitmap, FltBitmap** convertedBitmap,
                                       int32_t bitsPerPixel, uint32_t* flags, uint8_t** rowBuffer,
                                       int32_t rowsPerCall, uint64_t userData1, uint64_t userData2,
                                       void** paletteBlock);

using FltReleaseCallback = int32_t (*)(FltBitmap* bitmap, FltBitmap** convertedBitmap,
                                       uint32_t* flags, uint8_t** rowBuffer, void** paletteBlock);

using FltGetRowCallback = int32_t (*)(FltBitmap* bitmap, FltBitmap* convertedBitmap,
                                      uint8_t* rowBuffer, int32_t row, int32_t rowsPerCall,
                                      uint32_t flags, uint64_t userData1, uint64_t userData2,
                                      void* paletteBlock);

// The description of a file that fltInfo fills; written only on FLT_SUCCESS.
struct FltFileInfo {
    uint8_t reserved000[0x004];
    int32_t format;  // 0x004
    uint8_t reserved008[0x400];
    int32_t width;         // 0x408
    int32_t height;        // 0x40C
    int32_t bitsPerPixel;  // 0x410
    uint8_t reserved414[0x008];
    int64_t imageSize;         // 0x41C, rows padded to 4 bytes
    char16_t compression[20];  // 0x424
    int32_t viewPerspective;   // 0x44C
    int32_t colorOrder;        // 0x450
    uint8_t reserved454[0x010];
    uint32_t flags;  // 0x464
};

struct FltInfoRequest {
    uint8_t reserved00[0x0C];
    int64_t fileHandle;                 // 0x0C, the host's open file; never closed by the filter
    FltPointer<FltFileInfo*> fileInfo;  // 0x14
};

struct FltLoadRequest {
    FltPointer<const char*> fileName;  // 0x00
    FltPointer<FltBitmap*> bitmap;     // 0x08
    uint8_t reserved10[0x04];
    FltPointer<FltRowCallback> rowCallback;  // 0x14
    uint64_t userData;                       // 0x1C
    int32_t readBufferSize;                  // 0x24
    uint8_t reserved28[0x0C];
    int32_t firstRow;  // 0x34
    uint8_t reserved38[0x04];
    int32_t rowCount;  // 0x3C
    uint8_t reserved40[0x08];
    uint64_t callbackContext;  // 0x48
};

struct FltSaveRequest {
    FltPointer<const char*> fileName;  // 0x000
    FltPointer<FltBitmap*> bitmap;     // 0x008
    int32_t bitsPerPixel;              // 0x010
    int32_t format;                    // 0x014
    uint32_t flags;                    // 0x018, in and out
    uint64_t userData1;                // 0x01C
    uint64_t userData2;                // 0x024
    uint8_t reserved02C[0x3C0 - 0x02C];
    FltPointer<FltPrepareCallback> prepareCallback;  // 0x3C0
    FltPointer<FltReleaseCallback> releaseCallback;  // 0x3C8
    FltPointer<FltGetRowCallback> getRowCallback;    // 0x3D0
};

#pragma pack(pop)

static_assert(sizeof(FltPointer<void*>) == 8, "the host ABI has 8-byte pointers");
static_assert(sizeof(FltPointer<FltRowCallback>) == 8);

static_assert(offsetof(FltBitmap, width) == 0x14);
static_assert(offsetof(FltBitmap, height) == 0x18);
static_assert(offsetof(FltBitmap, bitsPerPixel) == 0x1C);
static_assert(offsetof(FltBitmap, colorCount) == 0x34);
static_assert(offsetof(FltBitmap, viewPerspective) == 0x40);
static_assert(offsetof(FltBitmap, colorOrder) == 0x44);
static_assert(offsetof(FltBitmap, paletteEntries) == 0x48);
static_assert(offsetof(FltBitmap, palette) == 0x4C);
static_assert(sizeof(FltBitmap) == 0x44C);

static_assert(offsetof(FltFileInfo, format) == 0x004);
static_assert(offsetof(FltFileInfo, width) == 0x408);
static_assert(offsetof(FltFileInfo, height) == 0x40C);
static_assert(offsetof(FltFileInfo, bitsPerPixel) == 0x410);
static_assert(offsetof(FltFileInfo, imageSize) == 0x41C);
static_assert(offsetof(FltFileInfo, compression) == 0x424);
static_assert(sizeof(char16_t) == 2);
static_assert(offsetof(FltFileInfo, viewPerspective) == 0x44C);
static_assert(offsetof(FltFileInfo, colorOrder) == 0x450);
static_assert(offsetof(FltFileInfo, flags) == 0x464);
static_assert(sizeof(FltFileInfo) == 0x468);

static_assert(offsetof(FltInfoRequest, fileHandle) == 0x0C);
static_assert(offsetof(FltInfoRequest, fileInfo) == 0x14);
static_assert(sizeof(FltInfoRequest) == 0x1C);

static_assert(offsetof(FltLoadRequest, fileName) == 0x00);
static_assert(offsetof(FltLoadRequest, bitmap) == 0x08);
static_assert(offsetof(FltLoadRequest, rowCallback) == 0x14);
static_assert(offsetof(FltLoadRequest, userData) == 0x1C);
static_assert(offsetof(FltLoadRequest, readBufferSize) == 0x24);
static_assert(offsetof(FltLoadRequest, firstRow) == 0x34);
static_assert(offsetof(FltLoadRequest, rowCount) == 0x3C);
static_assert(offsetof(FltLoadRequest, callbackContext) == 0x48);
static_assert(sizeof(FltLoadRequest) == 0x50);

static_assert(offsetof(FltSaveRequest, fileName) == 0x000);
static_assert(offsetof(FltSaveRequest, bitmap) == 0x008);
static_assert(offsetof(FltSaveRequest, bitsPerPixel) == 0x010);
static_assert(offsetof(FltSaveRequest, format) == 0x014);
static_assert(offsetof(FltSaveRequest, flags) == 0x018);
static_assert(offsetof(FltSaveRequest, userData1) == 0x01C);
static_assert(offsetof(FltSaveRequest, userData2) == 0x024);
static_assert(offsetof(FltSaveRequest, prepareCallback) == 0x3C0);
static_assert(offsetof(FltSaveRequest, releaseCallback) == 0x3C8);
static_assert(offsetof(FltSaveRequest, getRowCallback) == 0x3D0);
static_assert(sizeof(FltSaveRequest) == 0x3D8);

// The three entry points. A host finds them by these undecorated names.
#if defined(_WIN32) && defined(TGAFILTER_BUILDING)
#define FLT_EXPORT __declspec(dllexport)
#elif defined(_WIN32)
#define FLT_EXPORT
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
FLT_EXPORT FltStatus fltInfo(FltInfoRequest* request);
FLT_EXPORT FltStatus fltLoad(FltLoadRequest* request);
FLT_EXPORT FltStatus fltSave(FltSaveRequest* request);
}

using FltInfoFunction = FltStatus (*)(FltInfoRequest*);
using FltLoadFunction = FltStatus (*)(FltLoadRequest*);
using FltSaveFunction = FltStatus (*)(FltSaveRequest*);
