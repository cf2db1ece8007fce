// SPDX-License-Identifier: BSD-2-Clause-Patent
// Pure builders for what the block-transfer engines read: DMA line addresses,
// DMA descriptors and drawing-engine command lists. No hardware access here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "RuZovorOzu/Profile.h"
#include "RuZovorOzu/VxRegisters.h"

namespace blt {

// ---- DMA ---------------------------------------------------------------------

inline constexpr uint32_t kBltPixelBytes = 4;
// From this many lines on, a transfer runs as one descriptor list. The fast
// profile lists every rectangle of two lines or more; one line stays a
// single-block transfer, which costs fewer accesses than a list of one.
inline constexpr uint64_t kDmaListMinLinesReference = 2048;
inline constexpr uint64_t kDmaListMinLines = kFastPaths ? 2 : kDmaListMinLinesReference;
// The fast profile's lists hold this many lines at most, built on the stack
// (3 KiB); a taller rectangle goes as several, one transfer each.
inline constexpr uint32_t kDmaListMaxLines = 128;
inline constexpr uint32_t kDmaDescriptorWords = 6;
// The staging buffer a controller keeps mapped for its transfers: every
// glyph, and a text line of them (800 x 19 pixels), in pages of 4 KiB.
inline constexpr uint32_t kStagingPages = 16;
inline constexpr uint32_t kStagingBytes = kStagingPages * 4096;
inline constexpr uint32_t kDmaLinkWords = 4;

struct DmaDescriptor {
  uint32_t Control;
  uint32_t Size;
  uint32_t SrcAddrLow;
  uint32_t SrcAddrHigh;
  uint32_t DstAddrLow;
  uint32_t DstAddrHigh;
};
static_assert(sizeof(DmaDescriptor) == 24);
static_assert(offsetof(DmaDescriptor, SrcAddrLow) == 8);
static_assert(offsetof(DmaDescriptor, DstAddrHigh) == 20);

struct DmaLinkDescriptor {
  uint32_t Control;
  uint32_t Reserved;
  uint32_t ListAddrLow;
  uint32_t ListAddrHigh;
};
static_assert(sizeof(DmaLinkDescriptor) == 16);
static_assert(offsetof(DmaLinkDescriptor, ListAddrLow) == 8);

constexpr uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }
constexpr uint32_t High32(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

// Device address of pixel (x, y) of the screen; video addresses are 32-bit.
constexpr uint32_t VideoLineAddress(uint64_t screenWidth, uint64_t bytesPerPixel, uint64_t x, uint64_t y) {
  return static_cast<uint32_t>(vxreg::kVideoDeviceBase + (y * screenWidth + x) * bytesPerPixel);
}

constexpr uint32_t DmaLineBytes(uint64_t width) { return static_cast<uint32_t>(width * kBltPixelBytes); }

constexpr DmaDescriptor MakeDmaDescriptor(bool lastLine, uint32_t size, uint64_t source,
                                          uint64_t destination) {
  return DmaDescriptor{lastLine ? vxreg::kDmaDescriptorControlLast : vxreg::kDmaDescriptorControl,
                       size,
                       Low32(source),
                       High32(source),
                       Low32(destination),
                       High32(destination)};
}

// The link back to the start of a list at BAR 0 offset `listOffset`.
constexpr DmaLinkDescriptor MakeDmaLinkDescriptor(uint32_t listOffset = vxreg::kDmaListBar0Offset) {
  return DmaLinkDescriptor{vxreg::kDmaLinkControl, 0,
                           static_cast<uint32_t>(vxreg::kVideoDeviceBase + listOffset), 0};
}
static_assert(MakeDmaLinkDescriptor().ListAddrLow == vxreg::kDmaListDeviceAddress);

// BAR 0 offsets of data element `index` and of the link behind `lines` elements.
constexpr uint64_t DmaDescriptorOffset(uint64_t index, uint64_t listOffset = vxreg::kDmaListBar0Offset) {
  return listOffset + sizeof(DmaDescriptor) * index;
}
constexpr uint64_t DmaLinkOffset(uint64_t lines, uint64_t listOffset = vxreg::kDmaListBar0Offset) {
  return DmaDescriptorOffset(lines, listOffset);
}

// 32-bit words of a list of `lines` data elements and its link.
constexpr uint64_t DmaListWords(uint64_t lines) { return kDmaDescriptorWords * lines + kDmaLinkWords; }

static_assert(sizeof(DmaDescriptor) == 4 * kDmaDescriptorWords &&
              sizeof(DmaLinkDescriptor) == 4 * kDmaLinkWords);
static_assert(DmaDescriptorOffset(2047) == 0x100BFE8);
static_assert(DmaLinkOffset(2048) == 0x100C000);
static_assert(VideoLineAddress(800, 4, 10, 20) == 0x4000FA28);

// Fast profile: rectangles of a few lines to the screen (glyphs) go by one of
// kResidentLists descriptor lists that stay in video memory, chosen by the
// rectangle's screen position.
inline constexpr uint32_t kResidentMaxBytes = 4096;
inline constexpr uint32_t kResidentMaxLines = 32;
inline constexpr uint32_t kResidentListWords = kDmaDescriptorWords * kResidentMaxLines + kDmaLinkWords;
inline constexpr uint32_t kResidentLists = 1024;
// A rectangle of more lines goes as up to this many resident lists, each a transfer.
inline constexpr uint32_t kResidentListsPerRectangle = 16;
// The mode set clears the first 4 MiB of video memory; the screen of every
// mode lies inside them.
inline constexpr uint64_t kModeSetClearBytes = 0x400000;

// The resident lists lie 1 MiB above the list area of the other transfers:
// on a BAR 0 of kListAreasEnd or more at 16 MiB; on a smaller one the two
// areas take the top kListAreasBytes of video memory.
inline constexpr uint32_t kResidentAreaDistance = 0x100000;
inline constexpr uint32_t kListAreasBytes = 2 * kResidentAreaDistance;
inline constexpr uint32_t kListAreasEnd = vxreg::kDmaListBar0Offset + kListAreasBytes;
inline constexpr uint32_t kResidentListBar0Offset = vxreg::kDmaListBar0Offset + kResidentAreaDistance;
inline constexpr uint32_t kResidentListStride = 0x400;
static_assert(4 * kResidentListWords <= kResidentListStride);

constexpr uint32_t ResidentListBar0Offset(uint32_t entry, uint32_t areaOffset = kResidentListBar0Offset) {
  return areaOffset + kResidentListStride * entry;
}
constexpr uint32_t ResidentListDeviceAddress(uint32_t entry, uint32_t areaOffset = kResidentListBar0Offset) {
  return static_cast<uint32_t>(vxreg::kVideoDeviceBase + ResidentListBar0Offset(entry, areaOffset));
}
static_assert(ResidentListBar0Offset(kResidentLists) <= kListAreasEnd);

// BAR 0 offset of the list area on a BAR 0 of `videoBytes`; 0 when the two
// areas do not fit above the first `keptBytes` (the mode set's clear).
constexpr uint64_t ListAreaOffset(uint64_t videoBytes, uint64_t keptBytes) {
  if (videoBytes >= kListAreasEnd) return vxreg::kDmaListBar0Offset;
  return videoBytes >= keptBytes + kListAreasBytes ? videoBytes - kListAreasBytes : 0;
}
static_assert(ListAreaOffset(64u << 20, 4u << 20) == 0x1000000 &&
              ListAreaOffset(18u << 20, 4u << 20) == 0x1000000);
static_assert(ListAreaOffset(17u << 20, 4u << 20) == 0xF00000 &&
              ListAreaOffset(8u << 20, 4u << 20) == 0x600000);
static_assert(ListAreaOffset(4u << 20, 4u << 20) == 0 && ListAreaOffset(6u << 20, 4u << 20) == 0x400000);

// The resident list for a rectangle of width x lines pixels at (x, y): the
// cell it occupies on a grid of rectangles of its size, so that the cells of
// a text screen take lists of their own (consecutive cells never share one).
constexpr uint32_t ResidentListEntry(uint64_t x, uint64_t y, uint64_t width, uint64_t lines,
                                     uint64_t screenWidth) {
  const uint64_t cellsPerRow = (screenWidth + width - 1) / width;
  return static_cast<uint32_t>(((y / lines) * cellsPerRow + x / width) % kResidentLists);
}
static_assert(ResidentListEntry(8, 19, 8, 19, 800) == 101 && ResidentListEntry(792, 0, 8, 19, 800) == 99);

// Fast profile: a glyph cache in video memory. A rectangle to the screen of
// 2 to kGlyphCellPixels lines and at most kGlyphCellPixels pixels wide is kept
// in one of kGlyphCacheEntries cells of kGlyphCellPixels square, kGlyphCellsPerRow
// a row, on the lines of the screen's pitch from kGlyphCacheLine on, and drawn
// again by the drawing engine from there. The cells serve a pitch that puts
// them past the mode set's clear (3,200 bytes, 800 pixels, or more) and ends
// them below the list area.
inline constexpr uint32_t kGlyphCellPixels = 32;
inline constexpr uint32_t kGlyphCellsPerRow = 16;
inline constexpr uint32_t kGlyphCacheEntries = 64;
inline constexpr uint32_t kGlyphCellBytes = kGlyphCellPixels * kGlyphCellPixels * kBltPixelBytes;
inline constexpr uint32_t kGlyphCacheLine = 1311;
inline constexpr uint32_t kGlyphCacheEndLine =
    kGlyphCacheLine + kGlyphCacheEntries / kGlyphCellsPerRow * kGlyphCellPixels;
static_assert(kGlyphCellBytes == kResidentMaxBytes);
static_assert(uint64_t{3200} * kGlyphCacheLine >= kModeSetClearBytes &&
              uint64_t{3184} * kGlyphCacheLine < kModeSetClearBytes);
// Every cell lies on a line of 512 pixels or more (a pitch past the clear).
static_assert(kGlyphCellsPerRow * kGlyphCellPixels * kBltPixelBytes * kGlyphCacheLine < kModeSetClearBytes);

constexpr uint32_t GlyphCellX(uint32_t entry) { return entry % kGlyphCellsPerRow * kGlyphCellPixels; }
constexpr uint32_t GlyphCellY(uint32_t entry) {
  return kGlyphCacheLine + entry / kGlyphCellsPerRow * kGlyphCellPixels;
}
static_assert(GlyphCellX(17) == 32 && GlyphCellY(17) == 1343 &&
              GlyphCellY(kGlyphCacheEntries) == kGlyphCacheEndLine);
// At the 800-pixel screen's pitch the cells take 409,600 bytes from 4,195,200 on.
static_assert(uint64_t{3200} * kGlyphCacheEndLine == 4604800);

// Host-buffer side of a DMA rectangle: bytes from the first pixel of the
// first row to the end of the last row, and where that first pixel lies.
struct BufferSpan {
  uint64_t firstByte;  // row * Delta + x * 4 of the first row
  uint64_t bytes;      // (Height - 1) * Delta + Width * 4
};

// False when the arithmetic wraps the 64-bit range. Width and Height non-zero.
constexpr bool ComputeBufferSpan(uint64_t bufferAddress, uint64_t x, uint64_t y, uint64_t width,
                                 uint64_t height, uint64_t delta, BufferSpan* span) {
  uint64_t lastRow = 0, lastRowStart = 0, xBytes = 0, rowBytes = 0, lastRowX = 0, end = 0, top = 0;
  if (__builtin_add_overflow(y, height - 1, &lastRow)) return false;
  if (__builtin_mul_overflow(lastRow, delta, &lastRowStart)) return false;
  if (__builtin_mul_overflow(x, uint64_t{kBltPixelBytes}, &xBytes)) return false;
  if (__builtin_mul_overflow(width, uint64_t{kBltPixelBytes}, &rowBytes)) return false;
  if (__builtin_add_overflow(lastRowStart, xBytes, &lastRowX)) return false;
  if (__builtin_add_overflow(lastRowX, rowBytes, &end)) return false;
  if (__builtin_add_overflow(bufferAddress, end, &top)) return false;
  span->firstByte = y * delta + xBytes;
  span->bytes = end - span->firstByte;
  return true;
}

// Rectangle origin plus extent, checked against a screen edge without wrapping.
constexpr bool FitsScreen(uint64_t origin, uint64_t extent, uint64_t screenExtent) {
  uint64_t end = 0;
  return !__builtin_add_overflow(origin, extent, &end) && end <= screenExtent;
}

// ---- Drawing engine ----------------------------------------------------------

inline constexpr uint32_t kEngineFrameStart = 0x4001600C;
inline constexpr uint32_t kEngineSetColor = 0x40016020;
inline constexpr uint32_t kEngineSetSourcePitch = 0x40016010;
inline constexpr uint32_t kEngineSetSource = 0x40016018;
inline constexpr uint32_t kEngineRectangle = 0x82000054;
inline constexpr uint32_t kEngineRectangleFill = 0;
inline constexpr uint32_t kEngineRectangleCopy = 0x200;
inline constexpr uint32_t kEngineClose1 = 0x83000000;
inline constexpr uint32_t kEngineClose2 = 0x81000000;

inline constexpr int32_t kFillCommandCount = 12;
inline constexpr int32_t kCopyCommandCount = 14;

constexpr uint32_t PositionWord(uint32_t x, uint32_t y) { return (y << 16) | x; }
constexpr uint32_t SizeWord(uint32_t width, uint32_t height) { return (height << 16) | width; }
constexpr uint32_t PitchWord(uint32_t pitchBytes) { return (pitchBytes / 16) << 16; }

struct FillCommands {
  uint32_t words[kFillCommandCount];
};
struct CopyCommands {
  uint32_t words[kCopyCommandCount];
};

constexpr FillCommands BuildFillCommands(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                         uint32_t pitch, uint32_t color) {
  return FillCommands{{kEngineFrameStart, 0, kEngineSetColor, color, kEngineRectangle, kEngineRectangleFill,
                       PitchWord(pitch), PositionWord(x, y), SizeWord(width, height), kEngineClose1,
                       kEngineClose2, kEngineClose1}};
}

constexpr CopyCommands BuildCopyCommands(uint32_t sourceX, uint32_t sourceY, uint32_t x, uint32_t y,
                                         uint32_t width, uint32_t height, uint32_t pitch) {
  return CopyCommands{{kEngineFrameStart, 0, kEngineSetSourcePitch, PitchWord(pitch), kEngineSetSource,
                       PositionWord(sourceX, sourceY), kEngineRectangle, kEngineRectangleCopy,
                       PitchWord(pitch), PositionWord(x, y), SizeWord(width, height), kEngineClose1,
                       kEngineClose2, kEngineClose1}};
}

static_assert(BuildFillCommands(799, 599, 1, 1, 3200, 0).words[7] == 0x0257031F);
static_assert(PitchWord(3200) == 0x00C80000);

}  // namespace blt
