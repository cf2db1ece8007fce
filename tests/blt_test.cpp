// SPDX-License-Identifier: BSD-2-Clause-Patent
// Block transfers through GOP Blt on the simulated board: pixels in video
// memory and read back, DMA register sequences and descriptor lists, the
// drawing-engine command lists, refusals and engine faults.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/Pixels.h"

namespace {

using vx::TraceEvent;
using vx::TraceSpace;

constexpr uint64_t kWidth = 800;
constexpr uint64_t kHeight = 600;

using vxtest::Hash;
using vxtest::Pattern;
using vxtest::Word;

EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour(uint32_t v) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL p;
  std::memcpy(&p, &v, 4);
  return p;
}

struct Access {
  bool write;
  uint64_t offset;
  uint64_t value;
  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << (a.write ? "W 0x" : "R 0x") << std::hex << a.offset << " 0x" << a.value << std::dec;
}

class BltTest : public vxtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Boot({});
  }

  void Boot(const sim::BoardOptions& options) {
    board = &AddBoard(options);
    LoadDriver();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
    board->ClearTrace();
  }

  void TearDown() override {
    EXPECT_EQ(board->DmaFaults(), 0u);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
    EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
    DriverTest::TearDown();
  }

  EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, uint32_t op, uint64_t sx, uint64_t sy, uint64_t dx,
                 uint64_t dy, uint64_t w, uint64_t h, uint64_t delta) {
    return gop->Blt(gop, buffer, static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), sx, sy, dx, dy, w, h,
                    delta);
  }

  uint8_t* Video() { return board->Chip().VideoMemory(); }
  uint32_t Pixel(uint64_t x, uint64_t y, uint64_t pitchPixels = kWidth) {
    uint32_t v;
    std::memcpy(&v, Video() + (y * pitchPixels + x) * 4, 4);
    return v;
  }
  void SetPixel(uint64_t x, uint64_t y, uint32_t v) { std::memcpy(Video() + (y * kWidth + x) * 4, &v, 4); }

  // Writes a known picture straight into video memory.
  void PaintScreen(uint32_t salt) {
    for (uint64_t y = 0; y < kHeight; y++)
      for (uint64_t x = 0; x < kWidth; x++) SetPixel(x, y, Hash(y * kWidth + x + salt));
  }

  std::vector<Access> Accesses(TraceSpace space) const {
    std::vector<Access> out;
    for (const TraceEvent& e : board->Trace())
      if (e.space == space) out.push_back({e.write, e.offset, e.value});
    return out;
  }
  // The same without the completion polls that found the engine still at
  // work: the engines take time, so how many miss is the model's affair.
  std::vector<Access> Settled(TraceSpace space) const {
    std::vector<Access> out;
    for (const Access& a : Accesses(space)) {
      const bool busyPoll = space == TraceSpace::Reg && a.offset == 0x206048 && a.value != 0;
      const bool donePoll =
          space == TraceSpace::Pcie && (a.offset == 0xa10 || a.offset == 0x9bc) && !(a.value & 1);
      if (a.write || !(busyPoll || donePoll)) out.push_back(a);
    }
    return out;
  }
  std::vector<uint32_t> EngineWords() const {
    std::vector<uint32_t> out;
    for (const TraceEvent& e : board->Trace())
      if (e.space == TraceSpace::Reg && e.write && e.offset == 0x205000)
        out.push_back(static_cast<uint32_t>(e.value));
    return out;
  }

  // Source address of every line the last DMA rectangle moved, low halves:
  // from the per-line register writes, or else from the descriptor list the
  // driver left in video memory (elements of 24 bytes from BAR 0 offset
  // 0x1000000, the last with bit 3 in its control word).
  std::vector<uint64_t> LineSources() {
    std::vector<uint64_t> sources;
    for (const Access& a : Accesses(TraceSpace::Pcie))
      if (a.write && a.offset == 0xa7c) sources.push_back(a.value);
    if (!sources.empty()) return sources;
    for (uint64_t element = ListOffset();; element += 24) {
      uint32_t control, source;
      std::memcpy(&control, Video() + element, 4);
      std::memcpy(&source, Video() + element + 8, 4);
      sources.push_back(source);
      if ((control & 8) != 0 || sources.size() > 4096) break;
    }
    return sources;
  }

  // BAR 0 offset of the descriptor list of the last list transfer, as the
  // engine's channel (of the direction last selected) holds it.
  uint64_t ListOffset() {
    uint64_t address = 0;
    EXPECT_TRUE(board->Chip().MemRead(board->Chip().PcieBarIndex(), 0xa8c, 4, &address));
    return address - 0x40000000;
  }

  void UseGeometry(uint32_t width, uint32_t height) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info.PixelsPerScanLine = width;
    ASSERT_EQ(SetBltFrameBuffer(gop->Mode->FrameBufferBase, &info), EFI_SUCCESS);
  }

  // Stands in for an engine that finishes long after the driver stopped
  // waiting: a from-host transfer of four bytes within video memory sets
  // the direction's done bit.
  void FinishFromHostTransferLate() {
    vx::Chip& chip = board->Chip();
    const uint8_t bar = chip.PcieBarIndex();
    for (auto [offset, value] : std::vector<std::pair<uint64_t, uint64_t>>{{0xa6c, 0x80000000},
                                                                           {0xa70, 0x4000008},
                                                                           {0xa78, 4},
                                                                           {0xa7c, 0x40000000},
                                                                           {0xa80, 0},
                                                                           {0xa84, 0x40000000},
                                                                           {0xa88, 0},
                                                                           {0x99c, 1},
                                                                           {0x9a0, 0}})
      ASSERT_TRUE(chip.MemWrite(bar, offset, 4, value));
  }

  // Device address of the staging buffer the driver keeps mapped as a
  // common buffer, 0 when none is.
  uint64_t KeptStaging() const {
    for (const vx::BoardPciIo::Mapping& m : board->Board().mappings)
      if (m.live && m.operation == EfiPciIoOperationBusMasterCommonBuffer) return m.deviceAddress;
    return 0;
  }

  // The controller stopped and started again: its staging buffer goes, the
  // next DMA transfer maps a new one as the platform now maps.
  void Reconnect() {
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
    board->ClearTrace();
  }

  sim::SimBoard* board = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
};

// ---- Fill -------------------------------------------------------------------

TEST_F(BltTest, FillColoursExactlyItsRectangle) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 7, 9, 100, 50, 30, 20, 12345), EFI_SUCCESS);
  for (uint64_t y = 48; y < 72; y++)
    for (uint64_t x = 98; x < 132; x++) {
      const bool inside = x >= 100 && x < 130 && y >= 50 && y < 70;
      ASSERT_EQ(Pixel(x, y), inside ? 0x44332211u : 0u) << x << "," << y;
    }
}

TEST_F(BltTest, FillCommandListForOnePixelAtTheLastCorner) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = {0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 799, 599, 1, 1, 0), EFI_SUCCESS);
  const std::vector<uint32_t> expected = {0x4001600C, 0,          0x40016020, 0x44332211,
                                          0x82000054, 0,          0x00C80000, 0x0257031F,
                                          0x00010001, 0x83000000, 0x81000000, 0x83000000};
  EXPECT_EQ(EngineWords(), expected);
  // The list goes out first, then the busy register is read until idle.
  const std::vector<Access> reg = Settled(TraceSpace::Reg);
  ASSERT_EQ(reg.size(), 13u);
  EXPECT_EQ(reg.back(), (Access{false, 0x206048, 0}));
  EXPECT_EQ(Pixel(799, 599), 0x44332211u);
}

TEST_F(BltTest, FillOfTheWholeScreen) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00123456);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 800, 600, 0), EFI_SUCCESS);
  const std::vector<uint32_t> words = EngineWords();
  ASSERT_EQ(words.size(), 12u);
  EXPECT_EQ(words[7], 0u);
  EXPECT_EQ(words[8], 0x02580320u);
  EXPECT_EQ(Pixel(0, 0), 0x00123456u);
  EXPECT_EQ(Pixel(799, 599), 0x00123456u);
}

TEST_F(BltTest, FillRefusalsNameTheirReason) {
  struct Case {
    uint64_t x, y, w, h;
    const char* message;
  } cases[] = {
      {800, 0, 1, 1, "VideoFill: Past screen (X)\n"},
      {0, 600, 0, 1, "VideoFill: Past screen (Y)\n"},
      {10, 10, 0, 5, "VideoFill: Width or Height is 0\n"},
      {10, 10, 5, 0, "VideoFill: Width or Height is 0\n"},
      {1, 0, 800, 1, "VideoFill: Past screen (X)\n"},
      {UINT64_MAX, 0, 2, 1, "VideoFill: Past screen (X)\n"},
      {0, UINT64_MAX, 1, 2, "VideoFill: Past screen (Y)\n"},
  };
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0xFFFFFF);
  // A missing buffer is tested only after the rectangle, so the reason stays the same.
  for (EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer :
       {&colour, static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(nullptr)})
    for (const Case& c : cases) {
      sim::ClearDebugLines();
      board->ClearTrace();
      EXPECT_EQ(Blt(buffer, EfiBltVideoFill, 0, 0, c.x, c.y, c.w, c.h, 0), EFI_INVALID_PARAMETER)
          << c.message;
      EXPECT_TRUE(vxtest::Logged(c.message, DEBUG_ERROR)) << c.message;
      EXPECT_EQ(sim::DebugLines().size(), 1u) << c.message;
      EXPECT_TRUE(board->Trace().empty()) << c.message;
    }
}

TEST_F(BltTest, NullBufferIsRefusedBeforeTheEngine) {
  for (uint32_t op : {EfiBltVideoFill, EfiBltVideoToBltBuffer, EfiBltBufferToVideo}) {
    EXPECT_EQ(Blt(nullptr, op, 0, 0, 0, 0, 4, 4, 0), EFI_INVALID_PARAMETER) << op;
  }
  EXPECT_TRUE(board->Trace().empty());
  EXPECT_EQ(board->Board().counters.maps, 0u);
}

TEST_F(BltTest, NothingReachesTheEngineOnAnEmptyScreen) {
  UseGeometry(0, 0);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel = Colour(1);
  for (uint32_t op : {EfiBltVideoFill, EfiBltVideoToBltBuffer, EfiBltBufferToVideo, EfiBltVideoToVideo}) {
    EXPECT_EQ(Blt(&pixel, op, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER) << op;
    EXPECT_EQ(Blt(&pixel, op, 0, 0, 0, 0, 0, 0, 0), EFI_INVALID_PARAMETER) << op;
  }
  EXPECT_TRUE(board->Trace().empty());
  UseGeometry(800, 600);
}

// ---- Edges, shared by all four operations ------------------------------------

TEST_F(BltTest, RectanglesEndingAtTheEdgesAreAcceptedOnePixelMoreIsNot) {
  struct Case {
    uint32_t op;
    uint64_t sx, sy, dx, dy, w, h;
    EFI_STATUS status;
  } cases[] = {
      {EfiBltVideoFill, 0, 0, 790, 590, 10, 10, EFI_SUCCESS},
      {EfiBltVideoFill, 0, 0, 791, 590, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoFill, 0, 0, 790, 591, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltBufferToVideo, 0, 0, 790, 590, 10, 10, EFI_SUCCESS},
      {EfiBltBufferToVideo, 0, 0, 791, 590, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltBufferToVideo, 0, 0, 790, 591, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoToBltBuffer, 790, 590, 0, 0, 10, 10, EFI_SUCCESS},
      {EfiBltVideoToBltBuffer, 791, 590, 0, 0, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoToBltBuffer, 790, 591, 0, 0, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoToVideo, 790, 590, 0, 0, 10, 10, EFI_SUCCESS},
      {EfiBltVideoToVideo, 791, 590, 0, 0, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoToVideo, 790, 591, 0, 0, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoToVideo, 0, 0, 790, 590, 10, 10, EFI_SUCCESS},
      {EfiBltVideoToVideo, 0, 0, 791, 590, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoToVideo, 0, 0, 790, 591, 10, 10, EFI_INVALID_PARAMETER},
      {EfiBltVideoToVideo, 900, 0, 0, 0, 10, 0, EFI_INVALID_PARAMETER},
      {EfiBltVideoToVideo, UINT64_MAX - 4, 0, 0, 0, 10, 1, EFI_INVALID_PARAMETER},
      {EfiBltBufferToVideo, 0, 0, 0, UINT64_MAX, 1, 2, EFI_INVALID_PARAMETER},
      {EfiBltVideoToBltBuffer, 5, 5, 0, 0, 0, 3, EFI_INVALID_PARAMETER},
  };
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(100);
  for (const Case& c : cases) {
    board->ClearTrace();
    EXPECT_EQ(Blt(buffer.data(), c.op, c.sx, c.sy, c.dx, c.dy, c.w, c.h, 40), c.status)
        << c.op << " " << c.sx << "," << c.sy << " -> " << c.dx << "," << c.dy;
    if (c.status != EFI_SUCCESS) {
      EXPECT_TRUE(board->Trace().empty());
    }
  }
  sim::ClearDebugLines();
}

TEST_F(BltTest, BufferSideArithmeticThatWrapsIsRefused) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16);
  struct Case {
    uint32_t op;
    uint64_t bx, by, delta;
  } cases[] = {
      {EfiBltBufferToVideo, 0, UINT64_MAX, 16},       {EfiBltBufferToVideo, 0, 1ull << 40, 1ull << 30},
      {EfiBltBufferToVideo, UINT64_MAX / 4, 0, 16},   {EfiBltVideoToBltBuffer, 0, UINT64_MAX - 1, 16},
      {EfiBltVideoToBltBuffer, 1, 0, UINT64_MAX / 2}, {EfiBltVideoToBltBuffer, (UINT64_MAX - 3) / 4, 0, 16},
  };
  for (const Case& c : cases) {
    board->ClearTrace();
    const bool toScreen = c.op == EfiBltBufferToVideo;
    EXPECT_EQ(Blt(buffer.data(), c.op, toScreen ? c.bx : 0, toScreen ? c.by : 0, toScreen ? 0 : c.bx,
                  toScreen ? 0 : c.by, 1, 3, c.delta),
              EFI_INVALID_PARAMETER)
        << c.op << " " << c.bx << "," << c.by;
    EXPECT_TRUE(board->Trace().empty());
  }
  EXPECT_EQ(board->Board().counters.maps, 0u);
}

// ---- Buffer to video and back ------------------------------------------------

TEST_F(BltTest, BufferToVideoTakesTheSubRectangleAtItsOffsetWithALongDelta) {
  // A 20 x 10 pixel buffer whose rows are 100 bytes apart (Delta above a row of 80).
  constexpr uint64_t kDelta = 100;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(10 * kDelta / 4);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 3, 2, 100, 50, 5, 4, kDelta), EFI_SUCCESS);
  for (uint64_t y = 49; y < 55; y++)
    for (uint64_t x = 99; x < 106; x++) {
      const bool inside = x >= 100 && x < 105 && y >= 50 && y < 54;
      uint32_t expected = 0;
      if (inside) std::memcpy(&expected, bytes + (2 + y - 50) * kDelta + (3 + x - 100) * 4, 4);
      ASSERT_EQ(Pixel(x, y), expected) << x << "," << y;
    }
}

// With a 3-byte frame-buffer pixel the caller's buffer still holds 4-byte
// Blt pixels: Delta 0 is Width x 4, never Width x 3.
TEST_F(BltTest, DeltaZeroCountsBltPixelsWithThreeBytePixels) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 800;
  info.VerticalResolution = 600;
  info.PixelFormat = PixelBitMask;
  info.PixelInformation = {0xFF0000, 0xFF00, 0xFF, 0};
  info.PixelsPerScanLine = 800;
  ASSERT_EQ(SetBltFrameBuffer(gop->Mode->FrameBufferBase, &info), EFI_SUCCESS);
  ASSERT_EQ(mBltLibBytesPerPixel, 3u);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(10 * 3);
  for (uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer}) {
    board->ClearTrace();
    ASSERT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 10, 3, 0), EFI_SUCCESS) << op;
    // Source and destination of each line: in the channel registers line by
    // line, or in the descriptor list the engine ran from video memory.
    std::vector<uint64_t> sources, destinations;
    if (kFastPaths) {  // lists from two lines on
      for (uint64_t line = 0; line < 3; line++) {
        uint32_t element[6];
        std::memcpy(element, Video() + ListOffset() + line * sizeof(element), sizeof(element));
        sources.push_back(element[2]);
        destinations.push_back(element[4]);
      }
    } else {
      for (const Access& a : Accesses(TraceSpace::Pcie)) {
        if (a.write && a.offset == 0xa7c) sources.push_back(a.value);
        if (a.write && a.offset == 0xa84) destinations.push_back(a.value);
      }
    }
    const std::vector<uint64_t>& hostLines = op == EfiBltBufferToVideo ? sources : destinations;
    const std::vector<uint64_t>& videoLines = op == EfiBltBufferToVideo ? destinations : sources;
    ASSERT_EQ(hostLines.size(), 3u) << op;
    EXPECT_EQ(hostLines[1] - hostLines[0], 40u) << op;
    EXPECT_EQ(hostLines[2] - hostLines[1], 40u) << op;
    EXPECT_EQ(videoLines[1] - videoLines[0], 800u * 3) << op;
  }
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
}

TEST_F(BltTest, DeltaZeroMeansTightRows) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(100 * 3);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 10, 100, 3, 0), EFI_SUCCESS);
  for (uint64_t y = 0; y < 3; y++)
    for (uint64_t x = 0; x < 100; x++) ASSERT_EQ(Pixel(x, 10 + y), Word(buffer[y * 100 + x]));
  // The host address of line i is the buffer plus i x 400.
  const std::vector<uint64_t> sources = LineSources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[1] - sources[0], 400u);
  EXPECT_EQ(sources[2] - sources[1], 400u);
}

TEST_F(BltTest, VideoToBufferWritesOnlyItsRectangle) {
  PaintScreen(7);
  constexpr uint64_t kDelta = 64;  // 16 pixels a row
  std::vector<uint8_t> buffer(8 * kDelta, 0);
  auto* pixels = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(buffer.data());
  ASSERT_EQ(Blt(pixels, EfiBltVideoToBltBuffer, 795, 596, 2, 3, 5, 4, kDelta), EFI_SUCCESS);
  for (uint64_t row = 0; row < 8; row++)
    for (uint64_t col = 0; col < 16; col++) {
      uint32_t got;
      std::memcpy(&got, buffer.data() + row * kDelta + col * 4, 4);
      const bool inside = col >= 2 && col < 7 && row >= 3 && row < 7;
      ASSERT_EQ(got, inside ? Pixel(795 + col - 2, 596 + row - 3) : 0u) << row << "," << col;
    }
}

TEST_F(BltTest, WhatGoesOutComesBack) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> out = Pattern(64 * 48, 99);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(64 * 48);
  ASSERT_EQ(Blt(out.data(), EfiBltBufferToVideo, 0, 0, 300, 200, 64, 48, 0), EFI_SUCCESS);
  ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 300, 200, 0, 0, 64, 48, 0), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(out.data(), back.data(), out.size() * 4));
}

// ---- DMA register sequences ----------------------------------------------------

// The engine reads the driver's staging buffer, kept mapped, into which the
// row was copied: never the caller's memory.
TEST_F(BltTest, BufferToVideoLineSequence) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(8);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 10, 20, 8, 1, 0), EFI_SUCCESS);
  const uint64_t host = KeptStaging();
  const uint64_t caller = reinterpret_cast<uint64_t>(buffer.data());
  ASSERT_NE(host, 0u);
  EXPECT_TRUE(host + blt::kStagingBytes <= caller || host >= caller + 32) << "the caller's buffer mapped";
  const std::vector<Access> expected = {
      {true, 0x99c, 1},          {true, 0xa18, 0},          {true, 0xa6c, 0x80000000},
      {true, 0xa70, 0x4000008},  {true, 0xa78, 32},         {true, 0xa7c, host & 0xFFFFFFFF},
      {true, 0xa80, host >> 32}, {true, 0xa84, 0x4000FA28}, {true, 0xa88, 0},
      {true, 0x9a0, 0},          {false, 0xa10, 1},         {true, 0xa1c, 1},
  };
  EXPECT_EQ(Settled(TraceSpace::Pcie), expected);
  EXPECT_EQ(Pixel(10, 20), Word(buffer[0]));
  EXPECT_EQ(Pixel(17, 20), Word(buffer[7]));
}

// The engine writes the driver's staging buffer (what the platform mapped),
// never the caller's memory.
TEST_F(BltTest, VideoToBufferLineSequence) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(4 * 3);
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 10, 20, 1, 2, 2, 1, 16), EFI_SUCCESS);
  // The board reuses its first free slot: the one mapping of this call.
  const uint64_t host = board->Board().mappings[0].deviceAddress;
  const uint64_t caller = reinterpret_cast<uint64_t>(buffer.data());
  EXPECT_TRUE(host + 8 <= caller || host >= caller + buffer.size() * 4) << "the caller's buffer mapped";
  const std::vector<Access> expected = {
      {true, 0x97c, 1},          {true, 0x9c4, 0},
      {true, 0xa6c, 0},          {true, 0xa70, 0x4000008},
      {true, 0xa78, 8},          {true, 0xa7c, 0x4000FA28},
      {true, 0xa80, 0},          {true, 0xa84, host & 0xFFFFFFFF},
      {true, 0xa88, host >> 32}, {true, 0x980, 0},
      {false, 0x9bc, 1},         {true, 0x9c8, 1},
  };
  EXPECT_EQ(Settled(TraceSpace::Pcie), expected);
}

TEST_F(BltTest, MapFailureStartsNothing) {
  board->Faults().mapMode = vx::MapMode::Fail;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16);
  EXPECT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Accesses(TraceSpace::Pcie).empty());
  EXPECT_EQ(Pixel(0, 0), 0u);
}

// A Map in front of the board's, to see what the driver asks for and to hand back less.
struct MapSpy {
  EFI_STATUS(EFIAPI* real)
  (EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*,
   VOID**) = nullptr;
  uint64_t shortBy = 0;
  bool mapsNothing = false;  // a successful Map that reports no byte mapped
  std::vector<std::pair<uint32_t, std::pair<uint64_t, uint64_t>>> calls;  // operation, host, bytes
};
MapSpy* gMapSpy = nullptr;

EFI_STATUS EFIAPI SpyMap(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* Host,
                         UINTN* Bytes, EFI_PHYSICAL_ADDRESS* Device, VOID** Mapping) {
  if (Operation == EfiPciIoOperationBusMasterCommonBuffer) return EFI_UNSUPPORTED;
  gMapSpy->calls.push_back({Operation, {reinterpret_cast<uint64_t>(Host), *Bytes}});
  const EFI_STATUS status = gMapSpy->real(This, Operation, Host, Bytes, Device, Mapping);
  if (!EFI_ERROR(status) && *Bytes > gMapSpy->shortBy) *Bytes -= gMapSpy->shortBy;
  if (!EFI_ERROR(status) && gMapSpy->mapsNothing) *Bytes = 0;
  return status;
}

// A platform that keeps no common buffer: each transfer stages its rows in
// pool memory mapped for it alone.
class BltMapTest : public BltTest {
 protected:
  void SetUp() override {
    BltTest::SetUp();
    spy.real = board->PciIo()->Map;
    board->PciIo()->Map = SpyMap;
    gMapSpy = &spy;
  }
  void TearDown() override {
    board->PciIo()->Map = spy.real;
    gMapSpy = nullptr;
    BltTest::TearDown();
  }
  MapSpy spy;
};

// Each direction maps a staging buffer of the rectangle's rows packed, never
// the caller's buffer: 4 rows of 5 pixels, then 3 of 7.
TEST_F(BltMapTest, MapCoversExactlyTheRowsOfTheRectangle) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(40 * 10);
  const uint64_t base = reinterpret_cast<uint64_t>(buffer.data());
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 3, 2, 0, 0, 5, 4, 160), EFI_SUCCESS);
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 1, 6, 7, 3, 0), EFI_SUCCESS);
  ASSERT_EQ(spy.calls.size(), 2u);
  const uint32_t operations[] = {EfiPciIoOperationBusMasterRead, EfiPciIoOperationBusMasterWrite};
  const uint64_t bytes[] = {4 * 5 * 4, 3 * 7 * 4};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(spy.calls[i].first, operations[i]);
    EXPECT_TRUE(spy.calls[i].second.first + bytes[i] <= base ||
                spy.calls[i].second.first >= base + buffer.size() * 4)
        << "the caller's buffer mapped";
    EXPECT_EQ(spy.calls[i].second.second, bytes[i]);
  }
  for (uint64_t y = 0; y < 4; y++)
    for (uint64_t x = 0; x < 5; x++) ASSERT_EQ(Pixel(x, y), Word(buffer[(2 + y) * 40 + 3 + x]));
}

TEST_F(BltMapTest, AnUnmapThatFailsOnceIsRetried) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(64);
  for (uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer}) {
    // The Unmap is the transfer's last PCI I/O call; counted on a repeat, as
    // the fast profile's resident list makes a repeat shorter than the first.
    ASSERT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
    const uint64_t before = board->Board().counters.pciIoCalls;
    ASSERT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
    const uint64_t calls = board->Board().counters.pciIoCalls - before;
    board->Faults().failPciIoCall = calls;
    EXPECT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS) << op;
    EXPECT_EQ(board->Faults().failPciIoCall, 0u) << op;
    EXPECT_EQ(board->Board().counters.liveMappings, 0u) << op;
  }
}

// A platform whose Map succeeds with nothing mapped: the transfer fails
// after that one Map (asking again would never end), moves nothing and
// gives the mapping back.
TEST_F(BltMapTest, AMapOfNothingFailsTheTransfer) {
  spy.mapsNothing = true;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(64);
  for (uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer}) {
    spy.calls.clear();
    const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> before = buffer;
    EXPECT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR) << op;
    EXPECT_EQ(spy.calls.size(), 1u) << op;
    EXPECT_EQ(Pixel(0, 0), 0u) << op;
    EXPECT_EQ(0, std::memcmp(before.data(), buffer.data(), buffer.size() * 4)) << op;
    EXPECT_EQ(board->Board().counters.liveMappings, 0u) << op;
  }
}

// The last pixel of the last line comes through a second mapping of its own.
TEST_F(BltMapTest, AShortMappingIsFollowedByOneForTheRest) {
  spy.shortBy = 4;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(64);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(64);
  ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer.data(), back.data(), 256), 0);
  EXPECT_EQ(Pixel(7, 7), Word(buffer[63]));
  ASSERT_EQ(spy.calls.size(), 4u);
  const uint64_t staging = spy.calls[0].second.first;
  EXPECT_EQ(spy.calls[1].second, std::make_pair(staging + 252, uint64_t{4}));
  EXPECT_EQ(board->Board().counters.unmaps, 4u);
  std::vector<Access> sizes;
  for (const Access& a : Accesses(TraceSpace::Pcie))
    if (a.write && a.offset == 0xa78) sizes.push_back(a);
  if (kFastPaths) {
    // The first mapping's 8 pieces go as a list, the last pixel on its own.
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0].value, 4u);
  } else {
    ASSERT_EQ(sizes.size(), 18u);
    EXPECT_EQ(sizes[7].value, 28u);
    EXPECT_EQ(sizes[8].value, 4u);
  }
}

class BltHighMemoryTest : public BltTest {
 protected:
  void SetUp() override {
    BltTest::SetUp();
    board->Faults().mapMode = vx::MapMode::Offset;
    board->Faults().mapOffset = 0x100000000ull;
  }
  // Device address the translating bridge gives a host pointer.
  static uint64_t Device(const void* p) { return reinterpret_cast<uint64_t>(p) + 0x100000000ull; }
};

TEST_F(BltHighMemoryTest, UpperHalvesGoToTheHostSideRegisters) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(4);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 1, 0), EFI_SUCCESS);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(4);
  ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(buffer.data(), back.data(), 16));

  std::vector<Access> writes;
  for (const Access& a : Accesses(TraceSpace::Pcie))
    if (a.write && (a.offset == 0xa7c || a.offset == 0xa80 || a.offset == 0xa84 || a.offset == 0xa88))
      writes.push_back(a);
  // Both ways the engine reaches the driver's staging buffer, as mapped.
  const uint64_t src = KeptStaging(), dst = src;
  EXPECT_EQ(src, board->Board().mappings[0].hostAddress + 0x100000000ull);
  EXPECT_NE(dst, Device(back.data()));
  EXPECT_NE(src, Device(buffer.data()));
  const std::vector<Access> expected = {
      {true, 0xa7c, src & 0xFFFFFFFF}, {true, 0xa80, src >> 32},
      {true, 0xa84, 0x40000000},       {true, 0xa88, 0},
      {true, 0xa7c, 0x40000000},       {true, 0xa80, 0},
      {true, 0xa84, dst & 0xFFFFFFFF}, {true, 0xa88, dst >> 32},
  };
  EXPECT_EQ(writes, expected);
  EXPECT_GE(src >> 32, 1u);
}

// ---- Descriptor lists on a taller screen -----------------------------------------

class BltTallScreenTest : public BltTest {
 protected:
  static constexpr uint32_t kTallWidth = 16;

  uint32_t TallPixel(uint64_t x, uint64_t y) { return Pixel(x, y, kTallWidth); }

  // Reads the 32-bit word the driver left at a BAR 0 offset.
  uint32_t VideoWord(uint64_t offset) {
    uint32_t v;
    std::memcpy(&v, Video() + offset, 4);
    return v;
  }
};

// Today a rectangle runs as a descriptor list from 2048 lines on; the fast
// profile lists every rectangle of two lines or more.
constexpr uint32_t kListLines = kFastPaths ? 2 : 2048;

TEST_F(BltTallScreenTest, OneLineBelowTheListRunsLineByLine) {
  constexpr uint32_t kLines = kListLines - 1;
  UseGeometry(kTallWidth, kLines);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(size_t{kTallWidth} * kLines);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kTallWidth, kLines, 0), EFI_SUCCESS);
  EXPECT_TRUE(Accesses(TraceSpace::Vram).empty());
  size_t doorbells = 0;
  for (const Access& a : Accesses(TraceSpace::Pcie)) {
    if (a.write && a.offset == 0xa70) {
      ASSERT_EQ(a.value, 0x4000008u);
    }
    doorbells += a.write && a.offset == 0x9a0;
  }
  EXPECT_EQ(doorbells, kLines);
  EXPECT_EQ(TallPixel(0, 0), Word(buffer[0]));
  EXPECT_EQ(TallPixel(15, kLines - 1), Word(buffer.back()));
}

// 2048 lines today: one list of 2048 data elements (the last at BAR 0
// offset 0x100BFE8 with control 9) and the link at 0x100C000, written one
// field per write. The fast profile lists at most 128 lines at a time: 16
// lists one after the other at the same place, each written in one block,
// the channel set up for the first only.
TEST_F(BltTallScreenTest, TwoThousandFortyEightLinesRunAsLists) {
  UseGeometry(kTallWidth, 2048);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(size_t{kTallWidth} * 2048);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kTallWidth, 2048, 0), EFI_SUCCESS);

  std::vector<Access> expected = {
      {true, 0x99c, 1},         {true, 0xa18, 0},          {true, 0xa6c, 0x80000000},
      {true, 0xa70, 0x4000308}, {true, 0xa8c, 0x41000000}, {true, 0xa90, 0},
  };
  const uint64_t lists = kFastPaths ? 16 : 1;
  const uint64_t lines = 2048 / lists;
  for (uint64_t k = 0; k < lists; k++) {
    expected.insert(expected.end(), {{true, 0x9a0, 0}, {false, 0xa10, 1}, {true, 0xa1c, 1}});
  }
  EXPECT_EQ(Settled(TraceSpace::Pcie), expected);

  // More than the staging buffer kept mapped holds: the rows go through pool
  // memory mapped for the call, the board's next slot after the kept buffer's.
  const uint64_t host = board->Board().mappings[1].deviceAddress;
  EXPECT_NE(host, reinterpret_cast<uint64_t>(buffer.data()));
  const std::vector<Access> vram = Accesses(TraceSpace::Vram);
  if (kFastPaths) {
    ASSERT_EQ(vram.size(), lists);
    for (const TraceEvent& block : board->Trace()) {
      if (block.space != TraceSpace::Vram) continue;
      EXPECT_TRUE(block.write);
      EXPECT_FALSE(block.fill);
      EXPECT_EQ(block.bar, 0);
      EXPECT_EQ(block.offset, 0x1000000u);
      EXPECT_EQ(block.width, 4u);
      EXPECT_EQ(block.count, lines * 6 + 4);
    }
  } else {
    ASSERT_EQ(vram.size(), 2048u * 6 + 4);
    for (size_t i = 0; i < vram.size(); i++) ASSERT_EQ(vram[i].offset, 0x1000000u + 4 * i) << i;
  }
  // Video memory holds the last list: its first element, its last and the link.
  const uint64_t firstRow = 2048 - lines;
  const uint64_t firstHost = host + firstRow * 64;
  const std::vector<uint32_t> first = {VideoWord(0x1000000), VideoWord(0x1000004), VideoWord(0x1000008),
                                       VideoWord(0x100000C), VideoWord(0x1000010), VideoWord(0x1000014)};
  const std::vector<uint32_t> expectedFirst = {1,
                                               64,
                                               static_cast<uint32_t>(firstHost),
                                               static_cast<uint32_t>(firstHost >> 32),
                                               static_cast<uint32_t>(0x40000000 + firstRow * 64),
                                               0};
  EXPECT_EQ(first, expectedFirst);
  const uint64_t lastHost = host + 2047 * 64;
  const uint64_t lastElement = 0x1000000 + 24 * (lines - 1);
  EXPECT_EQ(lastElement, kFastPaths ? 0x1000BE8u : 0x100BFE8u);
  std::vector<uint32_t> tail;
  for (uint64_t offset = lastElement; offset < lastElement + 40; offset += 4)
    tail.push_back(VideoWord(offset));
  const std::vector<uint32_t> expectedTail = {9,
                                              64,
                                              static_cast<uint32_t>(lastHost),
                                              static_cast<uint32_t>(lastHost >> 32),
                                              0x4001FFC0,
                                              0,
                                              6,
                                              0,
                                              0x41000000,
                                              0};
  EXPECT_EQ(tail, expectedTail);

  EXPECT_EQ(TallPixel(0, 0), Word(buffer[0]));
  EXPECT_EQ(TallPixel(15, 2047), Word(buffer.back()));
}

// A rectangle taller than a resident list holds goes in the fast profile as
// several, its rows shared out evenly (33 lines: 17 and 16), one transfer
// each; drawn again from the same buffer it writes no list word. Today every
// line is its own transfer.
TEST_F(BltTest, TallRectangleGoesAsSeveralResidentLists) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(8 * 33, 11);
  for (int round = 0; round < 2; round++) {
    board->ClearTrace();
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 96, 57, 8, 33, 0), EFI_SUCCESS) << round;
    for (uint64_t k = 0; k < buffer.size(); k++)
      ASSERT_EQ(Pixel(96 + k % 8, 57 + k / 8), Word(buffer[k])) << k;
    size_t doorbells = 0;
    for (const Access& a : Accesses(TraceSpace::Pcie)) doorbells += a.write && a.offset == 0x9a0;
    EXPECT_EQ(doorbells, kFastPaths ? 2u : 33u) << round;
    const size_t listWords = Accesses(TraceSpace::Vram).size();
    if (!kFastPaths) {
      EXPECT_EQ(listWords, 0u);
    } else if (round == 0) {
      EXPECT_EQ(board->Trace().front().count, 17u * 6 + 4);  // the first list, in one block
    } else {
      EXPECT_EQ(listWords, 0u) << "lists built for this rectangle are written again";
    }
  }
}

// The smallest list: two lines, both directions, the pixels in place and
// nothing outside the rectangle's rows touched.
// A text console draws glyphs into cells again and again. The fast profile
// keeps a descriptor list per cell in video memory: a glyph redrawn from the
// same buffer writes no list word (the engine reads the buffer's new pixels),
// one in a cell whose list was built for another cell 1,024 cells away writes
// the 19 line destinations only; one from another buffer writes nothing more,
// as every glyph's rows come from the driver's staging buffer; the channel is
// set up again only after another transfer used it. Today every line is its
// own transfer.
TEST_F(BltTest, GlyphsRedrawnAndMovedTakeOnlyTheListWordsThatChanged) {
  struct Case {
    const char* name;
    uint64_t x, y;
    uint32_t salt;
    bool readBackFirst;    // a to-host transfer on the channel just before
    bool setModeFirst;     // a mode set just before
    bool otherBuffer;      // from the second buffer
    size_t listWords;      // fast profile: words written into video memory
    size_t listCalls;      // ... in that many Mem.Write calls
    size_t channelWrites;  // ... and PCIe-block writes
  };
  // Cell (50, 15) and cell (26, 5) are 1,024 cells apart on a 100-cell row.
  const Case cases[] = {
      {"first glyph in a cell", 400, 285, 1, false, false, false, 19 * 6 + 4, 1, 8},
      {"the cell redrawn with new pixels", 400, 285, 2, false, false, false, 0, 0, 2},
      {"another cell, list of its own", 408, 285, 3, false, false, false, 19 * 6 + 4, 1, 3},
      {"a cell sharing the first one's list", 208, 95, 4, false, false, false, 19, 19, 3},
      {"the same after a read back", 208, 95, 5, true, false, false, 0, 0, 8},
      {"the first cell after a mode set", 400, 285, 6, false, true, false, 19, 19, 2},
      {"the first cell from another buffer", 400, 285, 7, false, false, true, 0, 0, 2},
      {"another buffer and a cell sharing the list", 208, 95, 8, false, false, false, 19, 19, 2},
  };
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> first(8 * 19), second(8 * 19);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(8 * 19);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setModeFirst) {
      ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
    }
    if (c.readBackFirst) {
      ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 8, 19, 0), EFI_SUCCESS);
    }
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& glyph = c.otherBuffer ? second : first;
    const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pixels = Pattern(glyph.size(), c.salt);
    std::copy(pixels.begin(), pixels.end(), glyph.begin());
    board->ClearTrace();
    ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, c.x, c.y, 8, 19, 0), EFI_SUCCESS);
    for (uint64_t k = 0; k < glyph.size(); k++)
      ASSERT_EQ(Pixel(c.x + k % 8, c.y + k / 8), Word(glyph[k])) << k;
    size_t words = 0, calls = 0, channel = 0;
    for (const TraceEvent& e : board->Trace()) {
      if (e.space == TraceSpace::Vram && e.write) words += e.count, calls++;
      if (e.space == TraceSpace::Pcie && e.write) channel++;
    }
    if (kFastPaths) {
      EXPECT_EQ(words, c.listWords);
      EXPECT_EQ(calls, c.listCalls);
      EXPECT_EQ(channel, c.channelWrites);
    } else {
      EXPECT_EQ(words, 0u);
      EXPECT_EQ(channel, 19u * 11);
    }
  }
}

// A list word that did not reach video memory starts nothing; the cell's list
// is then rebuilt by the next glyph, which draws correctly.
TEST_F(BltTest, AGlyphWhoseListCouldNotBeWrittenIsRefusedAndTheNextOneDraws) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph = Pattern(8 * 19, 1);
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 400, 285, 8, 19, 0), EFI_SUCCESS);
  board->ClearTrace();
  board->Faults().failPciIoCall = 2;  // after the Map: the first list word, or the first line's enable
  EXPECT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 208, 95, 8, 19, 0), EFI_DEVICE_ERROR);
  size_t doorbells = 0;
  for (const Access& a : Accesses(TraceSpace::Pcie)) doorbells += a.write && a.offset == 0x9a0;
  EXPECT_EQ(doorbells, 0u);
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> other = Pattern(8 * 19, 2);
  std::copy(other.begin(), other.end(), glyph.begin());
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 208, 95, 8, 19, 0), EFI_SUCCESS);
  for (uint64_t k = 0; k < glyph.size(); k++) ASSERT_EQ(Pixel(208 + k % 8, 95 + k / 8), Word(glyph[k])) << k;
}

// The fast profile keeps glyphs (2 to 32 lines, at most 32 pixels wide) in
// cells of video memory past the mode set's clear and draws one seen before
// with the drawing engine; an entry is known by its pixels, byte for byte.
// Today's profile moves every one by DMA.
constexpr uint64_t kGlyphCellsLine = 4194304 / 3200 + 1;  // the cells' first line at the screen's pitch

class GlyphCacheTest : public BltTest {
 protected:
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph = Pattern(8 * 19, 1);
  uint64_t Transfers() { return board->Chip().Counters().dmaTransfers; }
  size_t Wrong(const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& b, uint64_t x, uint64_t y,
               uint64_t stride = 8, uint64_t first = 0) {
    size_t wrong = 0;
    for (uint64_t row = 0; row < 19; row++)
      for (uint64_t col = 0; col < 8; col++)
        wrong += Pixel(x + col, y + row) != Word(b[first + row * stride + col]);
    return wrong;
  }
  // Junk over every cell of the cache, as video memory holds after power-up.
  void SpoilCells() {
    for (uint64_t y = kGlyphCellsLine; y < kGlyphCellsLine + 128; y++)
      for (uint64_t x = 0; x < 512; x++) SetPixel(x, y, 0x00BAD000 | static_cast<uint32_t>(x));
  }
};

// A glyph drawn again is a hit: no DMA transfer, one copy list from its cell.
// Another glyph of its size, one that differs in its last byte alone, and the
// first glyph from a buffer with gaps between its rows each draw their own
// pixels: the first two miss, the last hits.
TEST_F(GlyphCacheTest, AGlyphDrawnAgainIsCopiedFromItsCell) {
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 8, 19, 0), EFI_SUCCESS);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> lastByte = glyph;
  lastByte.back().Reserved ^= 1;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> gapped(24 * 19);
  for (size_t k = 0; k < glyph.size(); k++) gapped[k / 8 * 24 + 3 + k % 8] = glyph[k];
  struct Case {
    const char* name;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>* buffer;
    uint64_t bufferX, delta;
    bool hit;
  };
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> other = Pattern(8 * 19, 2);
  const Case cases[] = {{"again", &glyph, 0, 0, true},
                        {"another glyph", &other, 0, 0, false},
                        {"its last byte apart", &lastByte, 0, 0, false},
                        {"rows with gaps", &gapped, 3, 24 * 4, true},
                        {"the other again", &other, 0, 0, true}};
  uint64_t x = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->ClearTrace();
    const uint64_t before = Transfers();
    ASSERT_EQ(Blt(c.buffer->data(), EfiBltBufferToVideo, c.bufferX, 0, x, 38, 8, 19, c.delta), EFI_SUCCESS);
    EXPECT_EQ(Wrong(*c.buffer, x, 38, c.delta == 0 ? 8 : c.delta / 4, c.bufferX), 0u);
    const bool hit = kFastPaths && c.hit;
    EXPECT_EQ(Transfers() - before, hit ? 0u : kFastPaths ? 1u : 19u);
    if (hit) {
      EXPECT_TRUE(Accesses(TraceSpace::Vram).empty());
      EXPECT_TRUE(Accesses(TraceSpace::Pcie).empty());
      const std::vector<uint32_t> words = EngineWords();
      ASSERT_EQ(words.size(), 14u);
      EXPECT_EQ(words[5] >> 16, kGlyphCellsLine) << "the source: a cell";
      EXPECT_EQ(words[9], blt::PositionWord(static_cast<uint32_t>(x), 38));
    } else if (kFastPaths) {
      EXPECT_EQ(EngineWords().size(), 14u) << "copied into a cell";
    } else {
      EXPECT_TRUE(EngineWords().empty());
    }
    x += 8;
  }
}

// What a client writes straight into the frame buffer after a glyph was drawn
// does not reach the glyph's cell: the cell was filled before Blt returned.
TEST_F(GlyphCacheTest, AClientsWriteOfTheFrameBufferDoesNotSpoilTheCache) {
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 40, 40, 8, 19, 0), EFI_SUCCESS);
  PaintScreen(3);
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 40, 40, 8, 19, 0), EFI_SUCCESS);
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 48, 40, 8, 19, 0), EFI_SUCCESS);
  EXPECT_EQ(Wrong(glyph, 40, 40), 0u);
  EXPECT_EQ(Wrong(glyph, 48, 40), 0u);
}

// A mode set forgets every entry: a glyph drawn before it goes by DMA again
// and draws its own pixels whatever its old cell holds.
TEST_F(GlyphCacheTest, AModeSetForgetsEveryEntry) {
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 8, 19, 0), EFI_SUCCESS);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  SpoilCells();
  const uint64_t before = Transfers();
  ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 8, 0, 8, 19, 0), EFI_SUCCESS);
  EXPECT_EQ(Transfers() - before, kFastPaths ? 1u : 19u);
  EXPECT_EQ(Wrong(glyph, 8, 0), 0u);
}

// The cells serve only a screen that ends above them, of 4-byte pixels and a
// pitch that puts them past the mode set's clear: on any other every glyph
// goes to the screen by DMA, and none lands on the screen's lower lines.
TEST_F(GlyphCacheTest, GeometriesTheCellsDoNotServeDrawEveryGlyphByDma) {
  struct Case {
    const char* name;
    uint32_t width, height;
  };
  const Case cases[] = {{"a screen over the cells", 800, 1400}, {"a pitch inside the clear", 792, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseGeometry(c.width, c.height);
    for (uint32_t salt : {5u, 6u, 5u}) {
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> g = Pattern(8 * 19, salt);
      const uint64_t before = Transfers();
      ASSERT_EQ(Blt(g.data(), EfiBltBufferToVideo, 0, 0, 8 * salt, c.height - 80, 8, 19, 0), EFI_SUCCESS);
      EXPECT_EQ(Transfers() - before, kFastPaths ? 1u : 19u) << salt;
    }
    for (uint32_t salt : {5u, 6u}) {
      const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> g = Pattern(8 * 19, salt);
      for (uint64_t k = 0; k < g.size(); k++)
        ASSERT_EQ(Pixel(8 * salt + k % 8, c.height - 80 + k / 8, c.width), Word(g[k])) << salt << " " << k;
    }
  }
}

// Faults at every PCI I/O call of a hit and of a miss, a drawing engine that
// never goes idle or stays busy for a few reads, a device gone at each call:
// the call fails or draws the glyph's pixels, and once the fault has gone the
// glyph draws its own pixels (no entry that could draw others). A miss finds
// junk in every cell, so that an entry kept for a cell never filled would show.
TEST_F(GlyphCacheTest, FaultsAtAHitOrAMissFailTheCallOrDrawItsPixels) {
  enum class Fault { Call, Gone, DrawNever, DrawBusy };
  struct Case {
    Fault fault;
    uint64_t call;
  };
  std::vector<Case> cases = {{Fault::DrawNever, 0}, {Fault::DrawBusy, 0}};
  for (uint64_t call = 1; call <= 22; call++) {
    cases.push_back({Fault::Call, call});
    cases.push_back({Fault::Gone, call});
  }
  uint32_t device = 2;  // the fixture's board is device 2
  for (const bool hit : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << (hit ? "hit" : "miss") << " fault " << static_cast<int>(c.fault) << " call " << c.call);
      sim::BoardOptions options;
      options.pciDevice = static_cast<uint8_t>(++device);
      board = &AddBoard(options);
      ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
      gop = GopOf(board->Controller());
      ASSERT_NE(gop, nullptr);
      if (hit) {
        ASSERT_EQ(Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 8, 19, 0), EFI_SUCCESS);
      } else {
        SpoilCells();
      }
      switch (c.fault) {
        case Fault::Call:
          board->Faults().failPciIoCall = c.call;
          break;
        case Fault::Gone:
          board->Faults().goneAfter = c.call;
          break;
        case Fault::DrawNever:
          board->Chip().Faults().drawBusyNeverClears = true;
          break;
        case Fault::DrawBusy:
          board->Chip().Faults().drawBusyReads = 3;
          break;
      }
      const EFI_STATUS status = Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, 200, 100, 8, 19, 0);
      board->Faults().failPciIoCall = 0;
      board->Chip().Faults().drawBusyNeverClears = false;
      board->Chip().Faults().drawBusyReads = 0;
      if (status == EFI_SUCCESS)
        EXPECT_EQ(Wrong(glyph, 200, 100), 0u);
      else
        EXPECT_EQ(status, EFI_DEVICE_ERROR);
      if (c.fault == Fault::Gone) {
        board->Faults().goneAfter = 0;
        continue;
      }
      for (uint64_t x : {300u, 308u}) {
        EFI_STATUS again = Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, x, 100, 8, 19, 0);
        if (again != EFI_SUCCESS) again = Blt(glyph.data(), EfiBltBufferToVideo, 0, 0, x, 100, 8, 19, 0);
        ASSERT_EQ(again, EFI_SUCCESS) << x;
        EXPECT_EQ(Wrong(glyph, x, 100), 0u) << x;
      }
    }
  }
}

TEST_F(BltTest, TwoLineRectanglesMoveExactlyTheirPixels) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> out = Pattern(5 * 2, 7);
  ASSERT_EQ(Blt(out.data(), EfiBltBufferToVideo, 0, 0, 798 - 3, 598, 5, 2, 0), EFI_SUCCESS);
  for (uint64_t y = 597; y < 600; y++)
    for (uint64_t x = 790; x < 800; x++) {
      const bool inside = y >= 598 && x >= 795;
      ASSERT_EQ(Pixel(x, y), inside ? Word(out[(y - 598) * 5 + (x - 795)]) : 0u) << x << "," << y;
    }
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(3 * 4, Colour(0xEEEEEE));
  ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 795, 598, 1, 1, 2, 2, 12), EFI_SUCCESS);
  for (size_t k = 0; k < back.size(); k++) {
    const uint64_t row = k / 3, col = k % 3;
    const bool inside = row >= 1 && row <= 2 && col >= 1;
    ASSERT_EQ(Word(back[k]), inside ? Word(out[(row - 1) * 5 + (col - 1)]) : 0xEEEEEEu) << k;
  }
}

// A host bridge with a DMA offset (platforms whose memory overlaps the chip's
// own device window) moves every mapping, bounced ones too: lines and lists
// both reach the caller's memory.
TEST_F(BltTest, TranslatingBridgeUnderEveryMapMode) {
  constexpr uint64_t kBusOffset = 0x100000000ull;
  board->Board().busOffset = kBusOffset;
  for (const vx::MapMode mode : {vx::MapMode::Identity, vx::MapMode::Offset, vx::MapMode::Bounce}) {
    board->Faults().mapMode = mode;
    board->Faults().mapOffset = mode == vx::MapMode::Offset ? 0x200000000ull : 0;
    EFI_PCI_IO_PROTOCOL* io = board->PciIo();
    uint32_t probe = 0;
    UINTN bytes = sizeof(probe);
    EFI_PHYSICAL_ADDRESS device = 0;
    VOID* mapping = nullptr;
    ASSERT_EQ(io->Map(io, EfiPciIoOperationBusMasterRead, &probe, &bytes, &device, &mapping), EFI_SUCCESS);
    if (mode != vx::MapMode::Bounce) {
      EXPECT_EQ(device, reinterpret_cast<uint64_t>(&probe) + board->Faults().mapOffset + kBusOffset);
    }
    ASSERT_EQ(io->Unmap(io, mapping), EFI_SUCCESS);
    for (const UINTN rows : {UINTN{1}, UINTN{40}}) {
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(8 * rows, static_cast<uint32_t>(rows));
      ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 3, 5, 8, rows, 0), EFI_SUCCESS);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(8 * rows);
      ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 3, 5, 0, 0, 8, rows, 0), EFI_SUCCESS);
      EXPECT_EQ(0, std::memcmp(buffer.data(), back.data(), buffer.size() * 4))
          << "mode " << static_cast<int>(mode) << ", rows " << rows;
    }
    EXPECT_EQ(board->DmaFaults(), 0u);
  }
}

// The chip reaches device addresses 0x40000000-0x7fffffff as its own video
// memory. A platform that maps the caller's buffer there (identity mapping
// with RAM in that range, as AArch64 virt has from 1 GiB) gets no DMA
// transfer: one would read or overwrite video memory instead of the buffer.
// The processor moves those rectangles instead, through PCI I/O on video
// memory: each operation moves exactly its pixels, with row gaps in the
// caller's buffer left alone, and the engine moves none of them.
TEST_F(BltTest, BuffersInsideTheChipsVideoWindowMoveByTheProcessor) {
  struct Case {
    const char* name;
    UINTN width, height;
    UINTN bufferX, bufferY, delta;  // the caller's rectangle in a buffer of delta-byte rows
    UINTN screenX, screenY;
    uint64_t mapLimit;  // bytes a Map maps at most, 0: all
  };
  const Case cases[] = {
      {"one line", 16, 1, 0, 0, 0, 3, 5, 0},
      {"a glyph from a glyph sheet", 8, 19, 8, 2, 64 * 4, 792, 581, 0},
      {"forty lines", 16, 40, 0, 0, 0, 100, 200, 0},
      {"forty lines, short maps", 16, 40, 1, 1, 20 * 4, 700, 0, 100},
      {"the whole screen", 800, 600, 0, 0, 0, 0, 0, 0},
  };
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL red = Colour(0xFF0000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(board->ApplyFaultWords("map-window"));
    board->Faults().mapLimit = c.mapLimit;
    const UINTN delta = c.delta != 0 ? c.delta : c.width * 4;
    const UINTN rows = c.bufferY + c.height;
    PaintScreen(static_cast<uint32_t>(c.width));
    const std::vector<uint8_t> screenBefore(Video(), Video() + kWidth * kHeight * 4);
    const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> source = Pattern(rows * delta / 4, 3);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = source;
    const uint64_t transfers = board->Chip().Counters().dmaTransfers;
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, c.bufferX, c.bufferY, c.screenX, c.screenY, c.width,
                  c.height, c.delta),
              EFI_SUCCESS);
    for (uint64_t y = 0; y < kHeight; y++) {
      for (uint64_t x = 0; x < kWidth; x++) {
        const bool inside =
            x >= c.screenX && x < c.screenX + c.width && y >= c.screenY && y < c.screenY + c.height;
        uint32_t want;
        if (inside) {
          want = Word(source[(c.bufferY + y - c.screenY) * delta / 4 + c.bufferX + x - c.screenX]);
        } else {
          std::memcpy(&want, screenBefore.data() + (y * kWidth + x) * 4, 4);
        }
        ASSERT_EQ(Pixel(x, y), want) << x << "," << y;
      }
    }
    // Back into a buffer of 0xEE pixels: the rectangle's pixels, and nothing between its rows.
    PaintScreen(static_cast<uint32_t>(c.height));
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(rows * delta / 4, Colour(0xEEEEEE));
    ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, c.screenX, c.screenY, c.bufferX, c.bufferY, c.width,
                  c.height, c.delta),
              EFI_SUCCESS);
    for (size_t k = 0; k < back.size(); k++) {
      const UINTN row = k * 4 / delta, column = k % (delta / 4);
      const bool inside = row >= c.bufferY && column >= c.bufferX && column < c.bufferX + c.width;
      ASSERT_EQ(Word(back[k]),
                inside ? Pixel(c.screenX + column - c.bufferX, c.screenY + row - c.bufferY) : 0xEEEEEEu)
          << k;
    }
    EXPECT_EQ(board->Chip().Counters().dmaTransfers, transfers) << "the DMA engine moved pixels";
    EXPECT_EQ(board->DmaFaults(), 0u);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
    // The operations without a host buffer are the drawing engine's, as ever.
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = red;
    ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 10, 10, 2, 2, 0), EFI_SUCCESS);
    ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 10, 10, 20, 30, 2, 2, 0), EFI_SUCCESS);
    EXPECT_EQ(Pixel(21, 31), 0xFF0000u);
  }
}

// Where the platform maps the buffer decides: one mapped across the window's
// start, or inside it, or partly below it (short maps: the first rows reach
// the engine, the rest would not) moves whole and right all the same. The
// platform keeps no common buffer here, so the rows go through pool memory
// mapped for the call, placed at the case's device address whatever the pool
// gave (the hook below), and the result does not hang on the heap's layout.
struct MapFrom {
  EFI_STATUS(EFIAPI* real)
  (EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*,
   VOID**) = nullptr;
  vx::BoardFaults* faults = nullptr;
  uint64_t device = 0;  // where the first byte of the call's memory is mapped
  uint64_t base = 0;    // the host address of that byte
};
MapFrom gMapFrom;

EFI_STATUS EFIAPI MapFromDevice(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation,
                                VOID* Host, UINTN* Bytes, EFI_PHYSICAL_ADDRESS* Device, VOID** Mapping) {
  const uint64_t host = reinterpret_cast<uint64_t>(Host);
  if (gMapFrom.base == 0 || host < gMapFrom.base || host - gMapFrom.base >= 0x10000) gMapFrom.base = host;
  gMapFrom.faults->mapMode = vx::MapMode::Offset;
  gMapFrom.faults->mapOffset = gMapFrom.device - gMapFrom.base;
  return gMapFrom.real(This, Operation, Host, Bytes, Device, Mapping);
}

TEST_F(BltTest, AMappingThatMeetsTheWindowAnywhereMovesWholeByTheProcessor) {
  struct Case {
    const char* name;
    uint64_t device;  // where the platform maps the call's memory
    uint64_t mapLimit;
  };
  const Case cases[] = {
      {"inside video memory", 0x40300000, 0},
      {"past video memory", 0x7F000000, 0},
      {"straddling the window's start", 0x3FFFFFF0, 0},
      {"the first rows below it, in short maps", 0x40000000 - 128, 64},
  };
  board->Faults().refuseCommonBuffer = true;
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaintScreen(1);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16 * 4, 7);
    board->Faults().mapLimit = c.mapLimit;
    gMapFrom = {board->PciIo()->Map, &board->Faults(), c.device, 0};
    board->PciIo()->Map = MapFromDevice;
    const EFI_STATUS status = Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 30, 40, 16, 4, 0);
    board->PciIo()->Map = gMapFrom.real;
    board->Faults().mapMode = vx::MapMode::Identity;
    board->Faults().mapLimit = 0;
    ASSERT_EQ(status, EFI_SUCCESS);
    for (uint64_t k = 0; k < 64; k++) ASSERT_EQ(Pixel(30 + k % 16, 40 + k / 16), Word(buffer[k])) << k;
    EXPECT_EQ(Pixel(29, 40), Hash(40 * kWidth + 29 + 1));
    EXPECT_EQ(Pixel(30, 44), Hash(44 * kWidth + 30 + 1));
    EXPECT_EQ(board->DmaFaults(), 0u);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
  }
  board->Faults().refuseCommonBuffer = false;
}

// The processor's copies wait for the engines as the engines wait for each
// other: a fill, or a transfer to the screen, still running after its call
// gave up could land on the rectangle after the processor wrote it (or
// change it after the processor read it). Until each is seen finished the
// processor moves nothing; then it does.
TEST_F(BltTest, LateEngineWorkGatesTheProcessorsCopies) {
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pattern = Pattern(16, 7);
  for (const bool fillFirst : {true, false}) {
    SCOPED_TRACE(fillFirst ? "a late fill" : "a late transfer to the screen");
    board->Faults().mapMode = vx::MapMode::Identity;
    board->Chip().Faults().engineExtraNs = 1500000000;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> late = Pattern(16, 99);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0xFF0000);
    if (fillFirst) {
      ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 100, 100, 4, 4, 0), EFI_DEVICE_ERROR);
    } else {
      ASSERT_EQ(Blt(late.data(), EfiBltBufferToVideo, 0, 0, 100, 100, 4, 4, 0), EFI_DEVICE_ERROR);
    }
    board->Chip().Faults().engineExtraNs = 0;
    ASSERT_TRUE(board->ApplyFaultWords("map-window"));
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = pattern;
    board->ClearTrace();
    EXPECT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 100, 100, 4, 4, 0), EFI_DEVICE_ERROR);
    for (const TraceEvent& e : board->Trace()) EXPECT_FALSE(e.space == TraceSpace::Vram && e.write);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(16);
    EXPECT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 100, 100, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
    fw.BootServices()->Stall(2000000);
    board->Chip().Sync();
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 100, 100, 4, 4, 0), EFI_SUCCESS);
    fw.BootServices()->Stall(2000000);
    board->Chip().Sync();
    EXPECT_EQ(Pixel(103, 103), Word(pattern[15]));
  }
}

// A device that has gone drops the processor's writes and reads as all ones:
// neither is taken for pixels moved. A PCI I/O call the platform fails, at any
// point of either operation, fails the call; what succeeds moved its pixels.
TEST_F(BltTest, TheProcessorsCopiesReportEveryFailure) {
  ASSERT_TRUE(board->ApplyFaultWords("map-window"));
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pattern = Pattern(8 * 3, 5);
  // 8 x 3 pixels between a tight buffer and the screen at (x, y).
  const auto OnScreenAt = [this](EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer, uint32_t op, uint64_t x, uint64_t y) {
    return op == EfiBltBufferToVideo ? Blt(buffer, op, 0, 0, x, y, 8, 3, 0)
                                     : Blt(buffer, op, x, y, 0, 0, 8, 3, 0);
  };
  for (const uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer}) {
    for (uint64_t call = 1;; call++) {
      SCOPED_TRACE(testing::Message() << "operation " << op << ", call " << call);
      PaintScreen(0);
      if (op == EfiBltVideoToBltBuffer) {
        for (uint64_t k = 0; k < 24; k++) SetPixel(50 + k % 8, 60 + k / 8, Word(pattern[k]));
      }
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer =
          op == EfiBltBufferToVideo ? pattern : std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>(24);
      board->Faults().failPciIoCall = call;
      const EFI_STATUS status = OnScreenAt(buffer.data(), op, 50, 60);
      const bool fired = board->Faults().failPciIoCall == 0;
      board->Faults().failPciIoCall = 0;
      EXPECT_EQ(board->Board().counters.liveMappings, 0u);
      if (!fired) {
        ASSERT_EQ(status, EFI_SUCCESS);
        ASSERT_GT(call, 3u);
        break;
      }
      if (status == EFI_SUCCESS) {
        const bool moved = op == EfiBltBufferToVideo ? Pixel(57, 62) == Word(pattern[23])
                                                     : Word(buffer[23]) == Word(pattern[23]);
        EXPECT_TRUE(moved) << "success with the pixels not moved";
      } else {
        EXPECT_EQ(status, EFI_DEVICE_ERROR);
      }
    }
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = pattern;
    board->Faults().gone = true;
    EXPECT_EQ(OnScreenAt(buffer.data(), op, 50, 60), EFI_DEVICE_ERROR);
    board->Faults().gone = false;
    // The driver knows the device gone: it comes back only through a new binding.
    board->ResetChip();
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
  }
}

// A staging buffer mapped to start just below video memory and reach into
// it, the one kept mapped or one mapped for a call: the engine would move
// part of each rectangle to or from video memory itself, so the processor
// moves the rectangle, whole and right, and the engine none of it.
TEST_F(BltTest, AStagingMappingThatReachesIntoTheWindowFromBelowMovesByTheProcessor) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "per call");
    board->Faults().refuseCommonBuffer = !kept;
    board->Faults().mapAt = 0x40000000 - 32;
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    const uint64_t transfers = board->Chip().Counters().dmaTransfers;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16 * 4, 9);
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 2, 3, 16, 4, 0), EFI_SUCCESS);
    EXPECT_EQ(KeptStaging(), 0u);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(16 * 4);
    ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 2, 3, 0, 0, 16, 4, 0), EFI_SUCCESS);
    EXPECT_EQ(0, std::memcmp(buffer.data(), back.data(), buffer.size() * 4));
    for (uint64_t k = 0; k < 64; k++) ASSERT_EQ(Pixel(2 + k % 16, 3 + k / 16), Word(buffer[k])) << k;
    EXPECT_EQ(board->Chip().Counters().dmaTransfers, transfers) << "the DMA engine moved pixels";
    EXPECT_EQ(board->DmaFaults(), 0u);
  }
  board->Faults().mapAt = 0;
  board->Faults().refuseCommonBuffer = false;
}

// The window's edges: a staging buffer mapped to end exactly where video
// memory begins, or to begin exactly where it ends, is ordinary host memory
// and moves: the one kept mapped, and one mapped for a call (on a platform
// that keeps no common buffer).
TEST_F(BltTest, MappingJustOutsideTheChipsVideoWindowMoves) {
  for (const bool kept : {true, false}) {
    const uint64_t bytes = kept ? blt::kStagingBytes : 16 * 4;
    for (const uint64_t device : {0x40000000 - bytes, uint64_t{0x80000000}}) {
      SCOPED_TRACE(std::string(kept ? "kept" : "per call") + (device == 0x80000000 ? ", after" : ", before"));
      board->Faults().refuseCommonBuffer = !kept;
      board->Faults().mapAt = device;
      ASSERT_NO_FATAL_FAILURE(Reconnect());
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16, 5);
      ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 2, 3, 16, 1, 0), EFI_SUCCESS);
      EXPECT_EQ(KeptStaging(), kept ? device : 0);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(16);
      ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 2, 3, 0, 0, 16, 1, 0), EFI_SUCCESS);
      EXPECT_EQ(0, std::memcmp(buffer.data(), back.data(), buffer.size() * 4));
      EXPECT_EQ(board->DmaFaults(), 0u);
    }
  }
  board->Faults().mapAt = 0;
}

// A platform whose Map reports more bytes than were asked for (and mapped):
// the transfer still moves only the caller's rectangle, through the one
// mapping, and reaches no host memory past it. The staging buffer kept
// mapped counts as what was asked for: a rectangle a little larger (800 x 21
// pixels, 67,200 bytes) goes through a mapping of its own.
TEST_F(BltTest, AMapReportingMoreThanAskedMovesOnlyWhatWasAsked) {
  board->Faults().mapOverstate = 4096;
  struct Case {
    UINTN width, rows;
    bool kept;  // moves through the staging buffer kept mapped: no Map of its own
  };
  for (const Case& c : {Case{8, 1, true}, Case{8, 40, true}, Case{800, 21, false}, Case{8, 40, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.rows << (c.kept ? " kept" : ""));
    if (!c.kept && c.width == 8) {
      board->Faults().refuseCommonBuffer = true;
      ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
    const UINTN rows = c.rows;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(c.width * rows, static_cast<uint32_t>(rows));
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 5, c.width, rows, 0), EFI_SUCCESS);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(c.width * rows);
    const uint64_t maps = board->Board().counters.maps;
    ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 0, 5, 0, 0, c.width, rows, 0), EFI_SUCCESS);
    EXPECT_EQ(board->Board().counters.maps, maps + (c.kept ? 0 : 1));
    EXPECT_EQ(0, std::memcmp(buffer.data(), back.data(), buffer.size() * 4));
    EXPECT_EQ(board->DmaFaults(), 0u);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
  }
}

TEST_F(BltTallScreenTest, ListToHighMemoryCarriesUpperHalvesInEveryElement) {
  board->Faults().mapMode = vx::MapMode::Offset;
  board->Faults().mapOffset = 0x100000000ull;
  UseGeometry(kTallWidth, 2100);
  for (uint64_t y = 0; y < 2100; y++)
    for (uint64_t x = 0; x < kTallWidth; x++) {
      const uint32_t v = Hash(y * kTallWidth + x);
      std::memcpy(Video() + (y * kTallWidth + x) * 4, &v, 4);
    }
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(size_t{kTallWidth} * 2100);
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, kTallWidth, 2100, 0), EFI_SUCCESS);
  const uint64_t device = board->Board().mappings[1].deviceAddress;  // the call's staging buffer
  EXPECT_GE(device >> 32, 1u);
  // The list left in video memory: today the one of all 2100 lines; in the
  // fast profile the last of 17 (lines shared out evenly, at most 128 a list).
  const uint64_t lines = kFastPaths ? 123 : 2100;
  for (uint64_t i = 0; i < lines; i++) {
    const uint64_t row = 2100 - lines + i;
    const uint64_t element = 0x1000000 + 24 * i;
    ASSERT_EQ(VideoWord(element + 0), i == lines - 1 ? 9u : 1u) << i;
    ASSERT_EQ(VideoWord(element + 8), 0x40000000u + row * 64) << i;
    ASSERT_EQ(VideoWord(element + 12), 0u) << i;
    ASSERT_EQ(VideoWord(element + 16), static_cast<uint32_t>(device + row * 64)) << i;
    ASSERT_EQ(VideoWord(element + 20), static_cast<uint32_t>((device + row * 64) >> 32)) << i;
  }
  EXPECT_EQ(VideoWord(0x1000000 + 24 * lines), 6u);
  for (uint64_t k = 0; k < buffer.size(); k++) ASSERT_EQ(Word(buffer[k]), Hash(k)) << k;
}

// Neither profile takes pool memory for a list: with every allocation
// refused the fast profile still writes its list in one block (today the
// rectangle goes line by line) and the transfer happens; a block write that
// fails starts nothing and says so.
// (Lines of 600 pixels: two of them are more than a resident list of the
// fast profile holds.)
TEST_F(BltTest, ListWithoutPoolOrWithAFailedBlockWrite) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(600 * 3, 5);
  // A first transfer maps the staging buffer, so that the next allocation is the list's.
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS);
  buffer = Pattern(600 * 3, 5);
  board->ClearTrace();
  fw.FailAllocation(1);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 30, 600, 3, 0), EFI_SUCCESS);
  for (uint64_t k = 0; k < buffer.size(); k++)
    ASSERT_EQ(Pixel(20 + k % 600, 30 + k / 600), Word(buffer[k])) << k;
  const std::vector<Access> vram = Accesses(TraceSpace::Vram);
  EXPECT_EQ(vram.size(), kFastPaths ? 1u : 0u);
  for (const TraceEvent& e : board->Trace()) {
    if (e.space == TraceSpace::Vram) {
      EXPECT_EQ(e.count, 3u * 6 + 4);
    }
  }
  fw.FailAllocation(0);

  board->ClearTrace();
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> other = Pattern(600 * 3, 6);
  board->Faults().failPciIoCall = 1;  // the list, or the first line's enable
  const EFI_STATUS status = Blt(other.data(), EfiBltBufferToVideo, 0, 0, 20, 30, 600, 3, 0);
  size_t doorbells = 0;
  for (const Access& a : Accesses(TraceSpace::Pcie)) doorbells += a.write && a.offset == 0x9a0;
  // Either way nothing starts: a list or a channel that could not be written.
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_EQ(doorbells, 0u);
  EXPECT_EQ(Pixel(20, 30), Word(buffer[0]));
  EXPECT_EQ(board->Board().counters.liveMappings, 0u);
}

// Each call of a transfer to the screen refused in turn, after another
// rectangle's transfer: the Blt either fails or moves its own rectangle, and
// the other's pixels stay as drawn. A list that did not reach video memory
// whole (the fast profile's lists, and its resident glyph lists, with or
// without pool memory to allocate) is never started from what the list
// before left there.
TEST_F(BltTest, EachRefusedCallOfATransferFailsOrMovesItsOwnRectangle) {
  struct Case {
    const char* name;
    uint64_t firstX, firstY, firstW, firstH;  // the transfer before
    uint64_t w, h;                            // this one's, at (100, 200)
    bool noPool;
  };
  const Case cases[] = {
      {"lines, the next allocation refused", 20, 30, 600, 3, 600, 3, true},
      {"lines", 20, 30, 600, 3, 600, 3, false},
      // 16 x 16 at (608, 48) and 8 x 16 at (100, 200) take the same resident list.
      {"a glyph over another glyph's resident list", 608, 48, 16, 16, 8, 16, false},
  };
  // The first transfer makes the staging buffer kept mapped: the allocation
  // refused below is then the list's.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> warm = Pattern(16, 1);
  ASSERT_EQ(Blt(warm.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_SUCCESS);
  for (const Case& c : cases) {
    const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> first = Pattern(c.firstW * c.firstH, 5);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> second = Pattern(c.w * c.h, 6);
    auto moved = [&](const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& pixels, uint64_t x, uint64_t y,
                     uint64_t w) {
      for (uint64_t k = 0; k < pixels.size(); k++)
        if (Pixel(x + k % w, y + k / w) != Word(pixels[k])) return false;
      return true;
    };
    uint64_t calls = 0;
    for (uint64_t fail = 0; fail == 0 || fail <= calls; fail++) {
      SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(fail) + " refused");
      std::memset(Video(), 0, 0x400000);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> copy = first;
      fw.FailAllocation(c.noPool ? 1 : 0);
      ASSERT_EQ(Blt(copy.data(), EfiBltBufferToVideo, 0, 0, c.firstX, c.firstY, c.firstW, c.firstH, 0),
                EFI_SUCCESS);
      fw.FailAllocation(c.noPool ? 1 : 0);
      board->Faults().failPciIoCall = fail;
      const uint64_t mark = board->Board().counters.pciIoCalls;
      const EFI_STATUS status = Blt(second.data(), EfiBltBufferToVideo, 0, 0, 100, 200, c.w, c.h, 0);
      board->Faults().failPciIoCall = 0;
      fw.FailAllocation(0);
      if (fail == 0) {
        calls = board->Board().counters.pciIoCalls - mark;
        ASSERT_EQ(status, EFI_SUCCESS);
      }
      EXPECT_TRUE(status == EFI_DEVICE_ERROR || (status == EFI_SUCCESS && moved(second, 100, 200, c.w)))
          << "status " << status;
      EXPECT_TRUE(moved(first, c.firstX, c.firstY, c.firstW)) << "the earlier rectangle was written over";
      // The next transfer of the same rectangle moves it.
      ASSERT_EQ(Blt(second.data(), EfiBltBufferToVideo, 0, 0, 100, 200, c.w, c.h, 0), EFI_SUCCESS);
      EXPECT_TRUE(moved(second, 100, 200, c.w)) << "moved wrongly after the refusal";
    }
  }
}

// ---- Video to video ------------------------------------------------------------

TEST_F(BltTest, OverlappingCopiesInAllFourDirections) {
  struct Case {
    const char* name;
    int64_t dx, dy;
  } cases[] = {{"right", 7, 0}, {"left", -7, 0}, {"down", 0, 5}, {"up", 0, -5}, {"down-right", 3, 4}};
  constexpr uint64_t kX = 200, kY = 100, kW = 40, kH = 30;
  for (const Case& c : cases) {
    PaintScreen(static_cast<uint32_t>(c.dx * 31 + c.dy));
    std::vector<uint32_t> before(kWidth * kHeight);
    std::memcpy(before.data(), Video(), before.size() * 4);
    ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, kX, kY, kX + c.dx, kY + c.dy, kW, kH, 0), EFI_SUCCESS)
        << c.name;
    for (uint64_t y = kY - 10; y < kY + kH + 10; y++)
      for (uint64_t x = kX - 10; x < kX + kW + 10; x++) {
        const int64_t sx = static_cast<int64_t>(x) - c.dx, sy = static_cast<int64_t>(y) - c.dy;
        const bool inDestination =
            sx >= int64_t{kX} && sx < int64_t{kX + kW} && sy >= int64_t{kY} && sy < int64_t{kY + kH};
        const uint32_t expected = inDestination ? before[sy * kWidth + sx] : before[y * kWidth + x];
        ASSERT_EQ(Pixel(x, y), expected) << c.name << " at " << x << "," << y;
      }
  }
}

TEST_F(BltTest, CopyCommandList) {
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 1, 2, 3, 4, 5, 6, 999), EFI_SUCCESS);
  const std::vector<uint32_t> expected = {0x4001600C, 0,          0x40016010, 0x00C80000, 0x40016018,
                                          0x00020001, 0x82000054, 0x200,      0x00C80000, 0x00040003,
                                          0x00060005, 0x83000000, 0x81000000, 0x83000000};
  EXPECT_EQ(EngineWords(), expected);
}

// ---- Engine faults -----------------------------------------------------------------

TEST_F(BltTest, DmaThatNeverFinishesFailsCleanly) {
  std::vector<EFI_TPL> stallTpl;
  fw.OnBootService = [&](const char* service) {
    if (std::string(service) == "Stall") stallTpl.push_back(fw.CurrentTpl());
    return true;
  };
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16);
  for (uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer}) {
    // A fresh binding each time: the first timeout leaves the engine presumed
    // hung (the next Start too, until a probe on a healthy engine works).
    board->Chip().Faults().dmaDoneNeverComes = false;
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
    board->Chip().Faults().dmaDoneNeverComes = true;
    board->ClearTrace();
    stallTpl.clear();
    const uint64_t start = fw.NowNs();
    EXPECT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR) << op;
    EXPECT_LE(fw.NowNs() - start, 2000000000u);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
    EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
    ASSERT_FALSE(stallTpl.empty());
    EXPECT_EQ(stallTpl.front(), TPL_NOTIFY);
    // Gave up after the first line on a status read: the done status is
    // left for the next call to find, as the transfer may finish any time.
    const std::vector<Access> pcie = Accesses(TraceSpace::Pcie);
    EXPECT_EQ(pcie.back(), (Access{false, op == EfiBltBufferToVideo ? 0xa10u : 0x9bcu, 0}));
    size_t doorbells = 0;
    for (const Access& a : pcie) doorbells += a.write && (a.offset == 0x9a0 || a.offset == 0x980);
    EXPECT_EQ(doorbells, 1u);
  }
  fw.OnBootService = nullptr;
}

TEST_F(BltTest, DrawingEngineThatStaysBusyFailsCleanly) {
  board->Chip().Faults().drawBusyNeverClears = true;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 10, 10, 8, 8, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
}

// Engines that take half a second per job: slow, but alive. Every wait
// outlasts them, the pixels arrive, and the next call works as well.
TEST_F(BltTest, SlowEnginesStillFinishEveryOperation) {
  board->Chip().Faults().engineExtraNs = 500000000;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The engines run on the board's clock: the firmware's time and the bus reads.
    auto boardNow = [&] { return fw.NowNs() + board->Board().busTimeNs; };
    const uint64_t start = boardNow();
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
    EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
    EXPECT_EQ(Pixel(7, 7), 0x00FF00u);
    EXPECT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 0, 4, 4, 0), EFI_SUCCESS);
    EXPECT_EQ(Pixel(20, 0), Word(buffer[0]));
    EXPECT_EQ(Pixel(23, 3), Word(buffer[15]));
    EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 20, 0, 40, 0, 4, 4, 0), EFI_SUCCESS);
    EXPECT_EQ(Pixel(43, 3), Word(buffer[15]));
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(16);
    EXPECT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 40, 0, 0, 0, 4, 4, 0), EFI_SUCCESS);
    EXPECT_EQ(Word(back[15]), Word(buffer[15]));
    EXPECT_GE(boardNow() - start, 4 * 500000000ull);  // the driver's waits outlasted them
  }
  EXPECT_EQ(board->Chip().Counters().dmaOverruns, 0u);
  EXPECT_EQ(board->Chip().Counters().drawDropped, 0u);
}

// No DMA transfer is done before its first fetch has been over the link and
// back: the fast profile stalls a microsecond before its first done poll, so
// that a glyph, or one of its lines, is seen done by the second poll, also
// when a read takes 5 us. Today's waits spin 64 polls before they stall.
TEST_F(BltTest, DmaWaitsStallForTheFirstFetchBeforeTheirFirstPoll) {
  struct Case {
    const char* name;
    uint32_t op;
    uint64_t x, y, width, height;
    size_t transfers;
    bool cached;  // a glyph the cache has not seen: then copied into its cell
  };
  const Case cases[] = {
      {"glyph to the screen (a resident list)", EfiBltBufferToVideo, 400, 300, 8, 19, 1, kGlyphCache},
      {"glyph from the screen (a list)", EfiBltVideoToBltBuffer, 400, 300, 8, 19, 1, false},
      {"one line of a glyph (a single-block transfer)", EfiBltBufferToVideo, 0, 7, 8, 1, 1, false},
      {"33 lines (two resident lists)", EfiBltBufferToVideo, 16, 40, 8, 33, 2, false},
  };
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer;
  auto isPoll = [](const TraceEvent& e) {
    return !e.write && e.space == TraceSpace::Pcie && (e.offset == 0xa10 || e.offset == 0x9bc);
  };
  auto polls = [&] {
    size_t n = 0;
    for (const TraceEvent& e : board->Trace()) n += isPoll(e);
    return n;
  };
  for (const uint64_t readNs : {1000u, 5000u}) {
    board->Board().readRoundTripNs = readNs;
    buffer = Pattern(800 * 33, static_cast<uint32_t>(readNs));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", read " + std::to_string(readNs) + " ns");
      PaintScreen(static_cast<uint32_t>(readNs));
      std::vector<size_t> pollsAtStall;
      fw.OnBootService = [&](const char* service) {
        if (std::string(service) == "Stall") pollsAtStall.push_back(polls());
        return true;
      };
      board->ClearTrace();
      const uint64_t start = fw.NowNs();
      const bool toScreen = c.op == EfiBltBufferToVideo;
      ASSERT_EQ(Blt(buffer.data(), c.op, toScreen ? 0 : c.x, toScreen ? 0 : c.y, toScreen ? c.x : 0,
                    toScreen ? c.y : 0, c.width, c.height, 0),
                EFI_SUCCESS);
      fw.OnBootService = nullptr;
      if (kFastPaths) {
        // One stall before each transfer's first poll, then two polls each;
        // a glyph the cache takes in has the drawing engine's wait behind,
        // with its own stall before its first busy poll.
        std::vector<size_t> expected;
        for (size_t t = 0; t < c.transfers; t++) expected.push_back(2 * t);
        if (c.cached) expected.push_back(2 * c.transfers);
        EXPECT_EQ(pollsAtStall, expected);
        EXPECT_EQ(fw.NowNs() - start, (c.transfers + c.cached) * 1000);
        EXPECT_EQ(polls(), 2 * c.transfers);
      } else {
        EXPECT_TRUE(pollsAtStall.empty() || pollsAtStall.front() >= 64);
      }
      // The pixels are where they belong when Blt returns.
      const uint64_t last = c.width * c.height - 1;
      EXPECT_EQ(Pixel(c.x + c.width - 1, c.y + c.height - 1), Word(buffer[last]));
    }
  }
}

// After one wait that ran out, a dead engine costs one status read per call,
// not one more second; once it reads done or idle again it is used as before.
TEST_F(BltTest, AHungDmaEngineFailsAtOnceUntilItsTransferFinishes) {
  board->Chip().Faults().dmaDoneNeverComes = true;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  for (uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer, EfiBltBufferToVideo}) {
    board->ClearTrace();
    const uint64_t start = fw.NowNs();
    EXPECT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR) << op;
    EXPECT_EQ(fw.NowNs(), start) << op << ": no second wait";
    // One read of the status of the direction that hung; nothing written.
    EXPECT_EQ(Accesses(TraceSpace::Pcie), (std::vector<Access>{{false, 0xa10, 0}})) << op;
  }
  // Refusals of bad arguments stay what they are.
  EXPECT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 0, 4, 0), EFI_INVALID_PARAMETER);
  // A transfer to the screen still in flight could land on a fill: none is
  // drawn until the transfer is seen finished (one status read, nothing written).
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x123456);
  board->ClearTrace();
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(Accesses(TraceSpace::Pcie), (std::vector<Access>{{false, 0xa10, 0}}));
  EXPECT_TRUE(Accesses(TraceSpace::Reg).empty());

  // The lost transfer completes late: the next call clears it and works.
  board->Chip().Faults().dmaDoneNeverComes = false;
  FinishFromHostTransferLate();
  fw.BootServices()->Stall(1000);  // the engine takes its time
  board->ClearTrace();
  PaintScreen(3);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 30, 4, 4, 0), EFI_SUCCESS);
  for (uint64_t y = 0; y < 4; y++)
    for (uint64_t x = 0; x < 4; x++) EXPECT_EQ(Pixel(20 + x, 30 + y), Word(buffer[y * 4 + x]));
  const std::vector<Access> pcie = Accesses(TraceSpace::Pcie);
  ASSERT_GE(pcie.size(), 2u);
  EXPECT_EQ(pcie[0], (Access{false, 0xa10, 1}));
  EXPECT_EQ(pcie[1], (Access{true, 0xa1c, 1}));
}

// A transfer to the host that outlived its wait can only read video memory
// (into the driver's staging buffer): the drawing engine's fills and copies
// go on meanwhile; transfers wait for it.
TEST_F(BltTest, ALateTransferToTheHostHoldsUpNoFill) {
  board->Chip().Faults().dmaDoneNeverComes = true;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x123456);
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 30, 40, 8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(37, 47), 0x123456u);
  EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 30, 40, 50, 60, 8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(57, 67), 0x123456u);
  EXPECT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  board->Chip().Faults().dmaDoneNeverComes = false;
}

// A hung engine seen finished gets bus mastering back before it is used
// again. A platform that refuses that once fails the call (a transfer without
// bus mastering would move nothing); the next call, with the platform willing,
// gives it back and works, no mode set needed. Bus mastering that was never
// taken away (the platform refused that too) is not asked for again.
TEST_F(BltTest, ARefusedReturnOfBusMasteringFailsOnlyTheCallThatMetIt) {
  struct Case {
    const char* name;
    uint32_t refusedDisables;
  };
  for (const Case& c : {Case{"taken away", 0}, Case{"never taken away", 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16, 3);
    board->Faults().failAttributeDisable = c.refusedDisables;
    board->Chip().Faults().engineExtraNs = 1200000000;  // past the Blt's wait
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
    board->Chip().Faults().engineExtraNs = 0;
    fw.BootServices()->Stall(1000000);
    board->Faults().failAttributeEnable = true;
    PaintScreen(7);
    const EFI_STATUS refused = Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 30, 4, 4, 0);
    board->Faults().failAttributeEnable = false;
    if (c.refusedDisables == 0) {
      EXPECT_EQ(refused, EFI_DEVICE_ERROR);
      EXPECT_NE(Pixel(20, 30), Word(buffer[0])) << "moved without bus mastering?";
      ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 30, 4, 4, 0), EFI_SUCCESS);
    } else {
      EXPECT_EQ(refused, EFI_SUCCESS);
    }
    EXPECT_NE(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
    for (uint64_t k = 0; k < buffer.size(); k++)
      EXPECT_EQ(Pixel(20 + k % 4, 30 + k / 4), Word(buffer[k])) << k;
    EXPECT_EQ(board->DmaFaults(), 0u);
  }
}

// A DMA engine slower than the wait: the call gives up and its mapping goes
// back while the line is still in flight. The device loses bus mastering
// first, so the late transfer reaches no host memory (neither the caller's
// buffer nor a released bounce buffer); once the engine is seen finished
// bus mastering comes back and the next call moves its pixels.
TEST_F(BltTest, ADmaThatOutlivesItsWaitReachesNoReleasedMemory) {
  struct Case {
    const char* name;
    vx::MapMode mode;
    uint64_t offset;
  };
  const Case cases[] = {{"identity", vx::MapMode::Identity, 0},
                        {"offset", vx::MapMode::Offset, 0x100000000ull},
                        {"bounce", vx::MapMode::Bounce, 0}};
  for (const Case& c : cases) {
    for (uint32_t op : {EfiBltVideoToBltBuffer, EfiBltBufferToVideo}) {
      SCOPED_TRACE(testing::Message() << c.name << " op " << op);
      board->Faults().mapMode = c.mode;
      board->Faults().mapOffset = c.offset;
      PaintScreen(op);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pattern = Pattern(16, op);
      if (op == EfiBltBufferToVideo) buffer = pattern;
      board->Chip().Faults().engineExtraNs = 1500000000;
      ASSERT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
      // (A bounced bus-master write hands back what the platform's buffer held.)
      const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> before = buffer;
      EXPECT_EQ(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
      EXPECT_EQ(board->Board().counters.liveMappings, 0u);
      // The line in flight finishes long after the call returned.
      fw.BootServices()->Stall(2000000);
      board->Chip().Sync();
      EXPECT_EQ(board->DmaFaults(), 0u);
      EXPECT_EQ(board->Chip().Counters().dmaFaults, 0u);
      EXPECT_EQ(std::memcmp(buffer.data(), before.data(), buffer.size() * sizeof(buffer[0])), 0);
      EXPECT_GE(board->Chip().Counters().dmaWithoutBusMaster, 1u);

      board->Chip().Faults().engineExtraNs = 0;
      // A glyph not drawn before, so that it goes by DMA in either profile.
      pattern = Pattern(16, 100 + op + 8 * static_cast<uint32_t>(&c - cases));
      ASSERT_EQ(Blt(pattern.data(), EfiBltBufferToVideo, 0, 0, 100, 100, 4, 4, 0), EFI_SUCCESS);
      EXPECT_NE(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
      EXPECT_EQ(Pixel(103, 103), Word(pattern[15]));
    }
  }
}

// An engine's late work must not overtake an operation of the other engine
// that reported success: a fill still in flight when its wait ran out would
// paint over a transfer to the screen, a transfer to the screen still in
// flight over a fill. Until the late work is seen finished, the other
// engine's operations fail; after it, they run and their pixels stay.
TEST_F(BltTest, AnEngineStillRunningGatesTheOtherEngine) {
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pattern = Pattern(16, 7);
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL red = Colour(0xFF0000);
  for (const bool fillFirst : {true, false}) {
    SCOPED_TRACE(fillFirst ? "a late fill" : "a late transfer to the screen");
    board->Chip().Faults().engineExtraNs = 1500000000;
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = pattern;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = red;
    if (fillFirst) {
      ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 100, 100, 4, 4, 0), EFI_DEVICE_ERROR);
    } else {
      ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 100, 100, 4, 4, 0), EFI_DEVICE_ERROR);
    }
    board->Chip().Faults().engineExtraNs = 0;
    colour = Colour(0x332211);
    const EFI_STATUS second = fillFirst ? Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 100, 100, 4, 4, 0)
                                        : Blt(&colour, EfiBltVideoFill, 0, 0, 100, 100, 4, 4, 0);
    EXPECT_EQ(second, EFI_DEVICE_ERROR);
    fw.BootServices()->Stall(2000000);
    board->Chip().Sync();
    // The late work has landed: the same call now succeeds and stays.
    ASSERT_EQ(fillFirst ? Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 100, 100, 4, 4, 0)
                        : Blt(&colour, EfiBltVideoFill, 0, 0, 100, 100, 4, 4, 0),
              EFI_SUCCESS);
    fw.BootServices()->Stall(2000000);
    board->Chip().Sync();
    EXPECT_EQ(Pixel(103, 103), fillFirst ? Word(pattern[15]) : 0x332211u);
  }
}

// A transfer that finishes between the wait's last poll and whatever comes
// after keeps its done bit: the next call finds it and works, with no mode
// set in between. The engine's extra time is swept in 1 us steps across the
// moment the wait gives up.
TEST_F(BltTest, ADoneBitThatComesJustAfterTheWaitIsNotLost) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(4);
  board->Chip().Faults().dmaDoneNeverComes = true;
  const uint64_t start = fw.NowNs();
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 1, 0), EFI_DEVICE_ERROR);
  const uint64_t wait = fw.NowNs() - start;
  board->Chip().Faults().dmaDoneNeverComes = false;
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  // The longest extra time the wait still sees finish, to the microsecond.
  uint64_t finishes = 0, timesOut = 2 * wait;
  while (timesOut - finishes > 1000) {
    const uint64_t middle = (finishes + timesOut) / 2;
    board->Chip().Faults().engineExtraNs = middle;
    const EFI_STATUS status = Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 1, 0);
    board->Chip().Faults().engineExtraNs = 0;
    fw.BootServices()->Stall(2000000);
    ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
    (status == EFI_SUCCESS ? finishes : timesOut) = middle;
  }
  int timedOut = 0;
  for (int64_t step = -15; step <= 15; step++) {
    SCOPED_TRACE(step);
    board->Chip().Faults().engineExtraNs = finishes + step * 1000;
    timedOut += Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 1, 0) == EFI_DEVICE_ERROR;
    board->Chip().Faults().engineExtraNs = 0;
    fw.BootServices()->Stall(100000);
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 8, 8, 4, 1, 0), EFI_SUCCESS);
    EXPECT_EQ(Pixel(11, 8), Word(buffer[3]));
  }
  // The sweep straddles the end of the wait.
  EXPECT_GT(timedOut, 0);
  EXPECT_LT(timedOut, 31);
}

// A recovery that finds the timed-out transfer still running rings the probe
// on a busy engine, whose doorbell is lost; when the old transfer's done bit
// then comes, the probe's bytes have not moved, so the recovery fails rather
// than take it for the probe's. The next one, on an idle engine, succeeds.
TEST_F(BltTest, ARecoveryDoesNotTakeAnOldDoneBitForItsProbe) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16);
  board->Chip().Faults().engineExtraNs = 3000000000;
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  board->Chip().Faults().engineExtraNs = 0;
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EXPECT_NE(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 20, 4, 4, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(23, 23), Word(buffer[15]));
  chipChecks.expected.droppedCommands = true;  // the probe's lost doorbell
}

// A fill that outlives its wait and Stop's recovery is still running when
// the controller is connected again: the new binding finds the drawing
// engine busy, so the clear and the fills it makes wait for it. No command
// word goes to the busy engine (the check at the end of every test), the
// mode set's clear stands, and a fill that succeeds stays drawn.
TEST_F(BltTest, ANewBindingWaitsForAListAnEarlierOneLeftRunning) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red = Colour(0xFF0000);
  board->Chip().Faults().engineExtraNs = 3000000000;
  ASSERT_EQ(Blt(&red, EfiBltVideoFill, 0, 0, 100, 100, 4, 4, 0), EFI_DEVICE_ERROR);
  board->Chip().Faults().engineExtraNs = 0;
  ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  PaintScreen(3);
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  gop = GopOf(board->Controller());
  ASSERT_NE(gop, nullptr);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL blue = Colour(0x0000FF);
  ASSERT_EQ(Blt(&blue, EfiBltVideoFill, 0, 0, 102, 102, 4, 4, 0), EFI_SUCCESS);
  fw.BootServices()->Stall(2000000);
  board->Chip().Sync();
  EXPECT_EQ(Pixel(0, 0), 0u) << "the mode set's clear";
  EXPECT_EQ(Pixel(101, 101), 0u) << "the old fill landed after the clear";
  EXPECT_EQ(Pixel(103, 103), 0x0000FFu);
}

// A transfer that outlives its wait and Stop's recovery is still running
// when the controller is connected again. The chip shows no busy state, so
// the new binding learns of it, and of its direction, from the one that
// stopped: bus mastering stays off until the transfer is seen finished (the
// late transfer must not reach memory whose mapping went back), and Start
// refuses while it runs. Once it has ended, the next connect starts and draws.
TEST_F(BltTest, ANewBindingKeepsBusMasteringOffForATransferAnEarlierOneLeftRunning) {
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pattern = Pattern(16, 5);
  for (const uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer}) {
    SCOPED_TRACE(op == EfiBltBufferToVideo ? "from the host" : "to the host");
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = pattern;
    board->Chip().Faults().engineExtraNs = 5000000000;
    ASSERT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
    board->Chip().Faults().engineExtraNs = 0;
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    const EFI_STATUS early = fw.ConnectController(board->Controller());
    EXPECT_NE(early, EFI_SUCCESS) << "started while the transfer ran";
    EXPECT_EQ(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
    if (early == EFI_SUCCESS) {
      ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    }
    fw.BootServices()->Stall(2000000);
    board->Chip().Sync();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
    EXPECT_NE(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
    buffer = pattern;
    ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 20, 4, 4, 0), EFI_SUCCESS);
    fw.BootServices()->Stall(2000000);
    board->Chip().Sync();
    EXPECT_EQ(Pixel(23, 23), Word(pattern[15]));
    EXPECT_EQ(board->DmaFaults(), 0u);
  }
  chipChecks.expected.droppedCommands = true;  // the recoveries' probes, rung while the transfer ran
}

// The platforms a staging buffer is tried on: the one kept mapped (a common
// buffer), and pool memory mapped for each call where the platform keeps no
// common buffer (refused, or bounced).
struct StagingPlatform {
  const char* name;
  vx::MapMode mode;
  bool refuseCommonBuffer;
  bool kept;
};
constexpr StagingPlatform kStagingPlatforms[] = {
    {"kept", vx::MapMode::Identity, false, true},
    {"per call", vx::MapMode::Identity, true, false},
    {"bounced", vx::MapMode::Bounce, false, false},
};

// A transfer that outlives its wait on a platform that twice refuses to take
// bus mastering away may still run, but only between the screen and a
// staging buffer of the driver's: the one kept mapped, or one mapped for the
// call and held with its mapping until the transfer is seen finished. The
// caller refills its buffer after the call: to the host, the buffer keeps
// the refill; from the host, the screen never shows it. Once the transfer
// is seen finished, a call in either direction gives back what was held.
TEST_F(BltTest, ALateTransferNeverReachesMemoryTheCallerOwnsAgain) {
  const uint32_t kOld = 0x777777, kRefill = 0x555555;
  struct Sequence {
    const char* name;
    bool toHost;    // the late transfer's direction
    uint32_t next;  // the call made once it has finished
  };
  const Sequence sequences[] = {
      {", to the host", true, EfiBltVideoToBltBuffer},
      {", from the host", false, EfiBltBufferToVideo},
      {", to the host, then from the host", true, EfiBltBufferToVideo},
  };
  for (const StagingPlatform& platform : kStagingPlatforms) {
    for (const Sequence& sequence : sequences) {
      const bool toHost = sequence.toHost;
      SCOPED_TRACE(std::string(platform.name) + sequence.name);
      board->Faults().mapMode = platform.mode;
      board->Faults().refuseCommonBuffer = platform.refuseCommonBuffer;
      ASSERT_NO_FATAL_FAILURE(Reconnect());
      PaintScreen(5);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16, Colour(kOld));
      ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 4, 0), EFI_SUCCESS);
      std::fill(buffer.begin(), buffer.end(), Colour(kOld));
      const size_t live = fw.LiveAllocations();
      const uint32_t op = toHost ? EfiBltVideoToBltBuffer : EfiBltBufferToVideo;
      board->Faults().failAttributeDisable = 2;
      board->Chip().Faults().engineExtraNs = 1300000000;
      ASSERT_EQ(Blt(buffer.data(), op, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
      board->Chip().Faults().engineExtraNs = 0;
      EXPECT_NE(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
      const uint64_t held = platform.kept ? 0 : 1;
      EXPECT_EQ(board->Board().counters.liveMappings, held) << "held while the transfer may run";
      // A call while the transfer still runs fails at once and keeps what is held.
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> other(16);
      EXPECT_EQ(Blt(other.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
      EXPECT_EQ(board->Board().counters.liveMappings, held);
      std::fill(buffer.begin(), buffer.end(), Colour(kRefill));
      fw.BootServices()->Stall(2000000);
      board->Chip().Sync();
      for (uint64_t i = 0; i < 16; i++) {
        if (toHost) {
          ASSERT_EQ(Word(buffer[i]), kRefill) << i;
        } else {
          ASSERT_NE(Pixel(i % 4, i / 4), kRefill) << i << ": the screen shows the caller's refill";
        }
      }
      EXPECT_EQ(board->DmaFaults(), 0u);
      // Seen finished: the next call gives back what was held and works.
      ASSERT_EQ(Blt(buffer.data(), sequence.next, 0, 0, 0, 0, 4, 4, 0), EFI_SUCCESS);
      EXPECT_EQ(Word(buffer[15]), Pixel(3, 3));
      EXPECT_EQ(board->Board().counters.liveMappings, 0u);
      EXPECT_EQ(board->Board().counters.liveCommonBuffers, platform.kept ? 1u : 0u);
      EXPECT_EQ(fw.LiveAllocations(), live);
    }
  }
}

// The same with an engine that never finishes: Stop takes bus mastering away
// with the attributes it restores, and then gives back the mapping held for
// the call, or the staging buffer kept mapped, with its memory.
TEST_F(BltTest, StopReleasesAMappingHeldForATransferThatNeverEnds) {
  for (const StagingPlatform& platform : kStagingPlatforms) {
    SCOPED_TRACE(platform.name);
    board->Faults().mapMode = platform.mode;
    board->Faults().refuseCommonBuffer = platform.refuseCommonBuffer;
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    const size_t unbound = fw.LiveAllocations();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    const size_t live = fw.LiveAllocations();
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
    board->Faults().failAttributeDisable = 2;
    board->Chip().Faults().dmaDoneNeverComes = true;
    ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(board->Board().counters.liveMappings, platform.kept ? 0u : 1u);
    EXPECT_EQ(board->Board().counters.liveCommonBuffers, platform.kept ? 1u : 0u);
    EXPECT_GT(fw.LiveAllocations(), live);
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
    EXPECT_EQ(board->Board().counters.liveCommonBuffers, 0u);
    EXPECT_EQ(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
    EXPECT_EQ(fw.LiveAllocations(), unbound) << "the staging memory left";
    board->Chip().Faults().dmaDoneNeverComes = false;
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
  }
}

// A platform that refuses to take bus mastering away both during the call
// and at Stop (its attribute restores refused): the transfer that never ends
// can still reach the staging buffer kept mapped, so Stop leaves that buffer
// mapped and allocated instead of handing its pages back under the engine.
decltype(EFI_PCI_IO_PROTOCOL::Attributes) gRealAttributes = nullptr;
EFI_STATUS EFIAPI AttributesRefusingSet(EFI_PCI_IO_PROTOCOL* This,
                                        EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
                                        UINT64* Result) {
  if (Operation == EfiPciIoAttributeOperationSet) return EFI_DEVICE_ERROR;
  return gRealAttributes(This, Operation, Attributes, Result);
}

TEST_F(BltTest, StopKeepsTheStagingBufferANeverEndingTransferMayStillReach) {
  ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  const size_t unbound = fw.LiveAllocations();
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  gop = GopOf(board->Controller());
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
  board->Faults().failAttributeDisable = 2;
  board->Chip().Faults().dmaDoneNeverComes = true;
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  ASSERT_EQ(board->Board().counters.liveCommonBuffers, 1u);
  gRealAttributes = board->PciIo()->Attributes;
  board->PciIo()->Attributes = AttributesRefusingSet;
  ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  board->PciIo()->Attributes = gRealAttributes;
  EXPECT_NE(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
  EXPECT_EQ(board->Board().counters.liveCommonBuffers, 1u) << "the staging buffer unmapped under the engine";
  EXPECT_EQ(fw.LiveAllocations(), unbound + 1) << "the staging buffer's pages handed back";
  // What the driver had to leave, given back here.
  for (vx::BoardPciIo::Mapping& m : board->Board().mappings) {
    if (m.live) {
      const uint64_t pages = m.hostAddress;
      ASSERT_EQ(board->PciIo()->Unmap(board->PciIo(), &m), EFI_SUCCESS);
      EXPECT_EQ(
          board->PciIo()->FreeBuffer(board->PciIo(), blt::kStagingPages, reinterpret_cast<VOID*>(pages)),
          EFI_SUCCESS);
      break;
    }
  }
  EXPECT_EQ(fw.LiveAllocations(), unbound);
  ASSERT_EQ(board->PciIo()->Attributes(board->PciIo(), EfiPciIoAttributeOperationSet, 0, nullptr),
            EFI_SUCCESS);
  board->Chip().Faults().dmaDoneNeverComes = false;
  board->ResetChip();
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  gop = GopOf(board->Controller());
  ASSERT_NE(gop, nullptr);
}

// Each of the first calls of a mode set that recovers a DMA engine presumed
// hung refused in turn (the recovery's calls come first; the late transfer
// has long finished). The mode set either fails, and the next one recovers,
// or the engine is sound again: a transfer after it moves the screen's
// pixels into the caller's buffer whole, with no DMA outside a mapping.
TEST_F(BltTest, EachRefusedCallOfARecoveringModeSetFailsOrLeavesTheEngineSound) {
  constexpr uint64_t kRecoveryCalls = 40;
  for (uint64_t fail = 1; fail <= kRecoveryCalls; fail++) {
    SCOPED_TRACE("call " + std::to_string(fail) + " refused");
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
    board->Chip().Faults().engineExtraNs = 1200000000;  // past the Blt's wait
    ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 16, 1, 0), EFI_DEVICE_ERROR);
    board->Chip().Faults().engineExtraNs = 0;
    fw.BootServices()->Stall(1000000);
    board->Faults().failPciIoCall = fail;
    const EFI_STATUS status = gop->SetMode(gop, 0);
    board->Faults().failPciIoCall = 0;
    if (status != EFI_SUCCESS) {
      ASSERT_EQ(status, EFI_DEVICE_ERROR);
      ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS) << "the engine did not come back";
    }
    PaintScreen(static_cast<uint32_t>(fail));
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> read(64 * 4);
    ASSERT_EQ(Blt(read.data(), EfiBltVideoToBltBuffer, 10, 10, 0, 0, 64, 4, 0), EFI_SUCCESS);
    uint64_t wrong = 0;
    for (uint64_t k = 0; k < read.size(); k++) wrong += Word(read[k]) != Pixel(10 + k % 64, 10 + k / 64);
    EXPECT_EQ(wrong, 0u) << "pixels the transfer after the mode set did not bring";
    EXPECT_EQ(board->DmaFaults(), 0u);
  }
}

// A platform that had bus mastering on before Start gets it back from Stop
// only when no transfer may still run. One that outlives the Blt's wait and
// Stop's recovery finds no bus to master when it ends, so it cannot write the
// staging buffer whose mapping went back.
TEST_F(BltTest, StopLeavesBusMasteringOffWhileATransferMayStillRun) {
  EFI_PCI_IO_PROTOCOL* io = board->PciIo();
  ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  attributesAtStart[0] = board->Board().attributes;
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  gop = GopOf(board->Controller());
  board->Chip().Faults().engineExtraNs = 10000000000;  // past every wait of the Blt and of Stop
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
  ASSERT_EQ(Blt(buffer.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  // Stop's recovery probes the engine after one more wait: the probe's
  // doorbell finds the transfer still running and is lost.
  chipChecks.expected.droppedCommands = true;
  ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  EXPECT_EQ(board->Board().attributes, attributesAtStart[0] & ~EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);
  fw.BootServices()->Stall(12000000);
  board->Chip().Sync();
  EXPECT_EQ(board->DmaFaults(), 0u) << "the late transfer reached a released mapping";
  EXPECT_GT(board->Chip().Counters().dmaWithoutBusMaster, 0u) << "the late transfer never ended";
  attributesAtStart[0] &= ~EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
}

// The end-of-test check sees what the chip counts, and a test that provokes
// it on purpose says so.
TEST_F(BltTest, TheEndOfTestCheckSeesStrayAccessesAndDroppedWords) {
  vx::Chip& chip = board->Chip();
  chip.PokeRegister(0x2000000, 1);  // past the register space
  EXPECT_NONFATAL_FAILURE(vxtest::ExpectCleanChip({}, *board), "register accesses that decode to nothing");
  chipChecks.expected.strayAccesses = true;

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  chip.Faults().engineExtraNs = 1500000000;
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  ASSERT_TRUE(chip.MemWrite(chip.RegisterBarIndex(), 0x205000, 4, 0x4001600C));  // to the busy engine
  EXPECT_NONFATAL_FAILURE(vxtest::ExpectCleanChip({.strayAccesses = true}, *board), "command words dropped");
  chipChecks.expected.droppedCommands = true;
  fw.BootServices()->Stall(2000000);
}

TEST_F(BltTest, AHungDrawingEngineFailsAtOnceUntilItReadsIdle) {
  board->Chip().Faults().drawBusyNeverClears = true;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  for (uint32_t op : {EfiBltVideoFill, EfiBltVideoToVideo}) {
    board->ClearTrace();
    const uint64_t start = fw.NowNs();
    EXPECT_EQ(Blt(&colour, op, 0, 0, 10, 10, 8, 8, 0), EFI_DEVICE_ERROR) << op;
    EXPECT_EQ(fw.NowNs(), start) << op;
    EXPECT_EQ(Accesses(TraceSpace::Reg), (std::vector<Access>{{false, 0x206048, 1}})) << op;
  }
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 800, 0, 8, 8, 0), EFI_INVALID_PARAMETER);

  board->Chip().Faults().drawBusyNeverClears = false;
  colour = Colour(0x0000FF);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 5, 6, 2, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(6, 7), 0x0000FFu);
  // Seen idle, it is trusted again: the next fill starts with its list.
  board->ClearTrace();
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 5, 6, 2, 2, 0), EFI_SUCCESS);
  const std::vector<Access> reg = Accesses(TraceSpace::Reg);
  ASSERT_FALSE(reg.empty());
  EXPECT_TRUE(reg.front().write) << "a busy read before the list";
}

// A mode set recovers a drawing engine presumed hung only once it reads
// idle: one still busy after the recovery's wait fails the mode set (the
// next list's words would be dropped); once idle, the next mode set recovers
// it and trusts it again: a fill after it starts with its list.
TEST_F(BltTest, AModeSetRecoversADrawingEngineOnlyOnceItReadsIdle) {
  board->Chip().Faults().engineExtraNs = 2500000000;  // past the fill's wait and the recovery's
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  board->Chip().Faults().engineExtraNs = 0;
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);
  fw.BootServices()->Stall(1000000);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  board->ClearTrace();
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 5, 6, 2, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(6, 7), 0x00FF00u);
  const std::vector<Access> reg = Accesses(TraceSpace::Reg);
  ASSERT_FALSE(reg.empty());
  EXPECT_TRUE(reg.front().write) << "a busy read before the list";
  EXPECT_EQ(board->Chip().Counters().drawDropped, 0u);
}

// Stop waits for a drawing engine presumed hung to finish its list, so that
// the next Start's mode set and Blts find it idle (words written to a busy
// engine are dropped).
TEST_F(BltTest, StopWaitsForAHungDrawingEngineBeforeTheNextStart) {
  board->Chip().Faults().engineExtraNs = 1500000000;  // past the fill's wait, within Stop's
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  board->Chip().Faults().engineExtraNs = 0;
  ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  gop = GopOf(board->Controller());
  ASSERT_NE(gop, nullptr);
  colour = Colour(0x0000FF);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 5, 6, 2, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(6, 7), 0x0000FFu);
  EXPECT_EQ(board->Chip().Counters().drawDropped, 0u);
}

// A list that outlasts the one-second wait: the call fails, the next ones
// fail at once while the engine still reads busy, and once it has finished
// the engine is used again.
TEST_F(BltTest, ADrawingEngineSlowerThanTheWaitIsUsedAgainOnceIdle) {
  board->Chip().Faults().engineExtraNs = 1500000000;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  board->Chip().Faults().engineExtraNs = 0;
  board->ClearTrace();
  const uint64_t start = fw.NowNs();
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 20, 20, 8, 8, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.NowNs(), start);
  EXPECT_EQ(Accesses(TraceSpace::Reg), (std::vector<Access>{{false, 0x206048, 1}}));
  fw.BootServices()->Stall(1000000);
  colour = Colour(0x0000FF);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 20, 20, 8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(27, 27), 0x0000FFu);
  EXPECT_EQ(Pixel(7, 7), 0x00FF00u);  // the slow list finished as well
}

// An engine that is slow but alive: the wait outlasts it and nothing sticks.
TEST_F(BltTest, ASlowDrawingEngineIsNotTakenForHung) {
  board->Chip().Faults().drawBusyReads = 5000;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
  board->Chip().Faults().drawBusyReads = 0;
  board->ClearTrace();
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(Accesses(TraceSpace::Reg).front().write, true);
}

// A failed status read is no answer: it counts neither as done nor as idle.
TEST_F(BltTest, AFailedStatusReadIsNeitherDoneNorIdle) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(16);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  struct Case {
    const char* name;
    bool dma;
  };
  for (const Case& c : {Case{"DMA status", true}, Case{"drawing-engine busy", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
    // Engines that never finish, and every status read from the first on fails.
    board->Chip().Faults().dmaDoneNeverComes = c.dma;
    board->Chip().Faults().drawBusyNeverClears = !c.dma;
    auto run = [&] {
      return c.dma ? Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 1, 0)
                   : Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0);
    };
    // The call's PCI I/O calls before its first status read: Map, nine channel
    // writes and the doorbell; or the twelve command words.
    const uint64_t writes = c.dma ? 1 + 9 + 1 : 12;
    board->Faults().failPciIoCall = writes + 1;
    EXPECT_EQ(run(), EFI_DEVICE_ERROR);
    board->Faults().failPciIoCall = 0;
    board->Chip().Faults() = vx::ChipFaults{};
  }
}

TEST_F(BltTest, DrawingEngineBusyForAWhileStillSucceeds) {
  board->Chip().Faults().drawBusyReads = 50;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00FF00);
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(7, 7), 0x00FF00u);
}

// ---- Frame-buffer geometry and pixel masks ----------------------------------------

struct MaskCase {
  const char* name;
  EFI_GRAPHICS_PIXEL_FORMAT format;
  EFI_PIXEL_BITMASK masks;
  uint64_t bytesPerPixel;
  std::vector<std::string> lines;
};

class PixelMaskTest : public BltTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(PixelMaskTest, ShiftsAndBytesPerPixel) {
  const MaskCase& c = GetParam();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 640;
  info.VerticalResolution = 480;
  info.PixelFormat = c.format;
  info.PixelInformation = c.masks;
  sim::ClearDebugLines();
  EXPECT_EQ(SetBltFrameBuffer(0, &info), EFI_SUCCESS);
  EXPECT_EQ(mBltLibBytesPerPixel, c.bytesPerPixel);
  EXPECT_EQ(mBltLibWidthInBytes, 640 * c.bytesPerPixel);
  EXPECT_EQ(mBltLibScreenWidth, 640u);
  EXPECT_EQ(mBltLibScreenHeight, 480u);
  for (const std::string& line : c.lines) EXPECT_TRUE(vxtest::Logged(line, DEBUG_ERROR)) << line;
  EXPECT_TRUE(sim::Asserts().empty());
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PixelMaskTest,
    ::testing::Values(
        MaskCase{"bgr",
                 PixelBlueGreenRedReserved8BitPerColor,
                 {},
                 4,
                 {"0: shl:0 shr:0 mask:ff0000\n", "1: shl:0 shr:0 mask:ff00\n", "2: shl:0 shr:0 mask:ff\n",
                  "Bytes per pixel: 4\n"}},
        MaskCase{
            "rgb",
            PixelRedGreenBlueReserved8BitPerColor,
            {},
            4,
            {"0: shl:0 shr:16 mask:ff\n", "1: shl:0 shr:0 mask:ff00\n", "2: shl:16 shr:0 mask:ff0000\n"}},
        MaskCase{"rgb332",
                 PixelBitMask,
                 {0xE0, 0x1C, 0x03, 0},
                 1,
                 {"0: shl:0 shr:16 mask:e0\n", "1: shl:0 shr:11 mask:1c\n", "2: shl:0 shr:6 mask:3\n",
                  "Bytes per pixel: 1\n"}},
        MaskCase{"rgb888",
                 PixelBitMask,
                 {0xFF0000, 0xFF00, 0xFF, 0},
                 3,
                 {"0: shl:0 shr:0 mask:ff0000\n", "Bytes per pixel: 3\n"}},
        MaskCase{"bit24", PixelBitMask, {0x1FF0000, 0xFF00, 0xFF, 0}, 3, {"0: shl:1 shr:0 mask:1ff0000\n"}},
        MaskCase{"bit8", PixelBitMask, {0x100, 0x80, 0x01, 0}, 1, {"Bytes per pixel: 1\n"}}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST_F(BltTest, BltOnlyFormatIsRefusedAndTheOldGeometryStays) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 1024;
  info.VerticalResolution = 768;
  info.PixelFormat = PixelBltOnly;
  EXPECT_EQ(SetBltFrameBuffer(0, &info), EFI_UNSUPPORTED);
  ASSERT_EQ(sim::Asserts().size(), 1u);
  EXPECT_EQ(sim::Asserts()[0].description, "FrameBufferInfo->PixelFormat != PixelBltOnly");
  EXPECT_EQ(mBltLibScreenWidth, 800u);
  EXPECT_EQ(mBltLibScreenHeight, 600u);
  EXPECT_EQ(mBltLibBytesPerPixel, 4u);
  // Transfers still check against 800 x 600.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x0000FF);
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 799, 599, 1, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 800, 599, 1, 1, 0), EFI_INVALID_PARAMETER);
  sim::ClearAsserts();
  fw.ClearViolations();
}

TEST_F(BltTest, FormatsAboveBltOnlyKeepTheBytesPerPixelAndTakeTheGeometry) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 640;
  info.VerticalResolution = 480;
  info.PixelFormat = PixelBitMask;
  info.PixelInformation = {0xFF0000, 0xFF00, 0xFF, 0};
  ASSERT_EQ(SetBltFrameBuffer(0, &info), EFI_SUCCESS);
  ASSERT_EQ(mBltLibBytesPerPixel, 3u);
  for (uint32_t format : {uint32_t{PixelFormatMax}, 7u, 0xFFFFFFFFu}) {
    info.HorizontalResolution = 1024;
    info.VerticalResolution = 768;
    info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
    info.PixelInformation = {0xFF000000, 0xFF, 0xFF00, 0};
    sim::ClearDebugLines();
    EXPECT_EQ(SetBltFrameBuffer(0, &info), EFI_SUCCESS) << format;
    EXPECT_EQ(mBltLibBytesPerPixel, 3u) << format;
    EXPECT_EQ(mBltLibScreenWidth, 1024u) << format;
    EXPECT_EQ(mBltLibScreenHeight, 768u) << format;
    EXPECT_EQ(mBltLibWidthInBytes, 3072u) << format;
    EXPECT_TRUE(sim::DebugLines().empty()) << format;
    EXPECT_TRUE(sim::Asserts().empty()) << format;
  }
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
}

// With 3-byte pixels a row may start at any byte of video memory: the
// processor's copies of a buffer the engine cannot reach move its 4-byte Blt
// pixels there all the same, both ways.
TEST_F(BltTest, ThreeBytePixelRowsAtAnyByteMoveByTheProcessor) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 641;
  info.VerticalResolution = 480;
  info.PixelFormat = PixelBitMask;
  info.PixelInformation = {0xFF0000, 0xFF00, 0xFF, 0};
  ASSERT_EQ(SetBltFrameBuffer(0, &info), EFI_SUCCESS);
  ASSERT_TRUE(board->ApplyFaultWords("map-window"));
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> pattern = Pattern(2 * 3, 4);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = pattern;
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 10, 20, 2, 3, 0), EFI_SUCCESS);
  for (uint64_t row = 0; row < 3; row++) {
    const uint64_t offset = ((20 + row) * 641 + 10) * 3;  // 2, 1 and 0 bytes past a 4-byte boundary
    EXPECT_EQ(0, std::memcmp(Video() + offset, &pattern[2 * row], 8)) << row;
  }
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(2 * 3);
  ASSERT_EQ(Blt(back.data(), EfiBltVideoToBltBuffer, 10, 20, 0, 0, 2, 3, 0), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(back.data(), pattern.data(), back.size() * 4));
  board->Faults().mapMode = vx::MapMode::Identity;
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
}

// The processor moves a row in one PCI I/O call, of 32-bit elements where
// the row starts on a 4-byte boundary of video memory, byte by byte only
// where it does not (3-byte pixels), both ways.
TEST_F(BltTest, TheProcessorMovesEachRowInOneCallOfTheWidestElements) {
  struct Case {
    const char* name;
    uint32_t bytesPerPixel;
    UINTN x, y;
    uint32_t widths[3];  // element bytes of the three rows' calls
  };
  const Case cases[] = {
      {"4-byte pixels", 4, 3, 5, {4, 4, 4}},
      {"3-byte pixels, rows 2, 1 and 0 bytes past a boundary", 3, 10, 20, {1, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = c.bytesPerPixel == 3 ? 641 : kWidth;
    info.VerticalResolution = c.bytesPerPixel == 3 ? 480 : kHeight;
    info.PixelFormat = c.bytesPerPixel == 3 ? PixelBitMask : PixelBlueGreenRedReserved8BitPerColor;
    info.PixelInformation = {0xFF0000, 0xFF00, 0xFF, 0};
    ASSERT_EQ(SetBltFrameBuffer(0, &info), EFI_SUCCESS);
    ASSERT_EQ(mBltLibBytesPerPixel, c.bytesPerPixel);
    ASSERT_TRUE(board->ApplyFaultWords("map-window"));
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(2 * 3, 4);
    for (const uint32_t op : {EfiBltBufferToVideo, EfiBltVideoToBltBuffer}) {
      SCOPED_TRACE(op);
      board->ClearTrace();
      ASSERT_EQ(op == EfiBltBufferToVideo ? Blt(buffer.data(), op, 0, 0, c.x, c.y, 2, 3, 0)
                                          : Blt(buffer.data(), op, c.x, c.y, 0, 0, 2, 3, 0),
                EFI_SUCCESS);
      std::vector<std::pair<uint32_t, uint64_t>> calls;  // element bytes, elements
      for (const TraceEvent& e : board->Trace())
        if (e.space == TraceSpace::Vram) calls.emplace_back(e.width, e.count);
      std::vector<std::pair<uint32_t, uint64_t>> expected;
      for (const uint32_t width : c.widths) expected.emplace_back(width, width == 4 ? 2 : 8);
      EXPECT_EQ(calls, expected);
    }
  }
  board->Faults().mapMode = vx::MapMode::Identity;
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
}

// Video addresses step by the frame buffer's bytes per pixel; line sizes and the engine's pitch count 4.
TEST_F(BltTest, ThreeBytePixelsMoveOnlyTheVideoAddresses) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 640;
  info.VerticalResolution = 480;
  info.PixelFormat = PixelBitMask;
  info.PixelInformation = {0xFF0000, 0xFF00, 0xFF, 0};
  ASSERT_EQ(SetBltFrameBuffer(0, &info), EFI_SUCCESS);
  board->ClearTrace();

  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer = Pattern(2);
  ASSERT_EQ(Blt(buffer.data(), EfiBltBufferToVideo, 0, 0, 10, 20, 2, 1, 0), EFI_SUCCESS);
  std::vector<Access> addressing;
  for (const Access& a : Accesses(TraceSpace::Pcie))
    if (a.write && (a.offset == 0xa78 || a.offset == 0xa84)) addressing.push_back(a);
  const std::vector<Access> expected = {{true, 0xa78, 8}, {true, 0xa84, 0x4000961E}};
  EXPECT_EQ(addressing, expected);

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = Colour(0x00ABCDEF);
  ASSERT_EQ(Blt(&colour, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS);
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 1, 1, 1, 1, 0), EFI_SUCCESS);
  const std::vector<uint32_t> words = EngineWords();
  ASSERT_EQ(words.size(), 12u + 14u);
  EXPECT_EQ(words[6], 0x00A00000u);
  EXPECT_EQ(words[12 + 3], 0x00A00000u);
  EXPECT_EQ(words[12 + 8], 0x00A00000u);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
}

TEST_F(BltTest, LineOf16KiBTripsTheLineLengthAssertion) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = 4096;
  info.VerticalResolution = 16;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  EXPECT_EQ(SetBltFrameBuffer(0, &info), EFI_SUCCESS);
  EXPECT_EQ(mBltLibWidthInBytes, 16384u);
  ASSERT_EQ(sim::Asserts().size(), 1u);
  EXPECT_EQ(sim::Asserts()[0].description, "mBltLibWidthInBytes < 0x4000");
  sim::ClearAsserts();
  fw.ClearViolations();
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
}

TEST_F(BltTest, DispatchRefusesUnknownOperationsWithoutTouchingTheChip) {
  SetBltContext(ContextOf(board->Controller()));
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel = Colour(0);
  for (uint32_t op : {4u, 5u, 1004u, 0xFFFFFFFFu}) {
    EXPECT_EQ(BltDispatch(&pixel, static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), 0, 0, 0, 0, 1, 1, 0),
              EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(board->Trace().empty());
  EXPECT_TRUE(sim::Asserts().empty());
}

}  // namespace
