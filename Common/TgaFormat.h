// The TGA format as the filter reads and writes it, named once.
//
// A file starts with an 18-byte header; 16-bit fields are little-endian:
//
//   byte  0      idLength            bytes of image ID after the header (0-255)
//   byte  1      colorMapType        0 none, 1 a color map follows the ID
//   byte  2      imageType           1, 2, 3 raw; 9, 10, 11 the same, run-length
//   bytes 3-4    colorMapFirst       index of the first stored map entry
//   bytes 5-6    colorMapLength      stored map entries
//   byte  7      colorMapEntrySize   bits of one map entry (15, 16, 24, 32)
//   bytes 8-9    xOrigin             \  screen position,
//   bytes 10-11  yOrigin             /  not used by the filter
//   bytes 12-13  width               pixels of a row
//   bytes 14-15  height              rows
//   byte  16     pixelDepth          bits of one stored pixel
//   byte  17     imageDescriptor     bits 3-0 attribute bits per pixel,
//                                    bit 4 right to left, bit 5 top row first
//
// then the image ID, the color map (colorMapLength entries of
// (colorMapEntrySize + 7) / 8 bytes) and the pixel data: rows of width pixels,
// raw, or for the run-length types a stream of packets that may run on from
// one row into the next:
//
//   raw packet:  0nnnnnnn  then n + 1 pixels, one after another
//   run packet:  1nnnnnnn  then one pixel, which stands for n + 1 pixels
//
// so a packet covers 1 to 128 pixels.
#pragma once

#include <cstdint>

constexpr uint32_t TGA_HEADER_BYTES = 18;

// imageType
constexpr uint8_t TGA_TYPE_COLOR_MAPPED = 1;
constexpr uint8_t TGA_TYPE_TRUE_COLOR = 2;
constexpr uint8_t TGA_TYPE_GRAY = 3;
constexpr uint8_t TGA_TYPE_RLE_COLOR_MAPPED = 9;
constexpr uint8_t TGA_TYPE_RLE_TRUE_COLOR = 10;
constexpr uint8_t TGA_TYPE_RLE_GRAY = 11;
// Every run-length type is its raw twin plus this; no raw type reaches it.
constexpr uint8_t TGA_TYPE_RLE_OFFSET = 8;

// imageDescriptor: the origin is bits 5-4, 00 bottom left, 01 bottom right,
// 10 top left, 11 top right.
constexpr uint8_t TGA_DESCRIPTOR_ORIGIN = 0x30;
constexpr uint8_t TGA_DESCRIPTOR_TOP_DOWN = 0x20;
constexpr uint8_t TGA_DESCRIPTOR_RIGHT_TO_LEFT = 0x10;
constexpr uint8_t TGA_DESCRIPTOR_ATTRIBUTE_BITS = 0x0F;

// Packet header byte
constexpr uint8_t TGA_PACKET_RUN = 0x80;
constexpr uint8_t TGA_PACKET_COUNT_MASK = 0x7F;  // pixels less one
constexpr uint32_t TGA_PACKET_MAX_PIXELS = 128;
