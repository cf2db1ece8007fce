// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every length of BAR 0 (video memory) the driver serves, on every board
// variant: each Blt operation moves its pixels and says so, whatever room the
// descriptor lists find; and a DMA engine presumed hung is probed inside
// video memory, a probe that does not move its bytes failing the recovery.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/BoardContext.h"
#include "tests/support/CaseNames.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/Pixels.h"

namespace {

constexpr uint32_t kWidth = 800;

struct BarCase {
  const char* name;
  vx::Board board;
  uint32_t videoMiB;
};

// The embedded board is the one with a 64 MiB BAR 0; the others take any length.
const BarCase kBarCases[] = {
    {"bar64_4MiB", vx::Board::Bar64, 4},   {"bar64_8MiB", vx::Board::Bar64, 8},
    {"bar64_16MiB", vx::Board::Bar64, 16}, {"bar64_17MiB", vx::Board::Bar64, 17},
    {"bar64_18MiB", vx::Board::Bar64, 18}, {"bar64_64MiB", vx::Board::Bar64, 64},
    {"bar32_4MiB", vx::Board::Bar32, 4},   {"bar32_8MiB", vx::Board::Bar32, 8},
    {"bar32_16MiB", vx::Board::Bar32, 16}, {"bar32_17MiB", vx::Board::Bar32, 17},
    {"bar32_18MiB", vx::Board::Bar32, 18}, {"embedded_64MiB", vx::Board::Embedded, 64},
};

using vxtest::Hash;
using vxtest::Pattern;
using vxtest::Word;

class VideoBarTest : public vxtest::DriverTest, public ::testing::WithParamInterface<BarCase> {
 protected:
  void Connect() {
    LoadDriver();
    sim::BoardOptions options;
    options.board = GetParam().board;
    options.videoMiB = GetParam().videoMiB;
    board = &AddBoard(options);
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
  }

  uint32_t Pixel(uint64_t x, uint64_t y) {
    uint32_t v;
    std::memcpy(&v, board->Chip().VideoMemory() + (y * kWidth + x) * 4, 4);
    return v;
  }

  // Pixels of the rectangle in video memory that differ from the buffer's
  // (buffer pixel (x, y) at x + y * stride).
  size_t Differences(const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& buffer, size_t stride,
                     uint64_t screenX, uint64_t screenY, uint64_t width, uint64_t height) {
    size_t wrong = 0;
    for (uint64_t y = 0; y < height; y++)
      for (uint64_t x = 0; x < width; x++)
        wrong += Pixel(screenX + x, screenY + y) != Word(buffer[x + y * stride]);
    return wrong;
  }

  EFI_STATUS ToVideo(std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& buffer, uint64_t x, uint64_t y,
                     uint64_t width, uint64_t height, uint64_t delta = 0) {
    return gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, 0, 0, x, y, width, height, delta);
  }

  sim::SimBoard* board = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
};

// The whole screen, small and 33-line rectangles, glyphs (new, redrawn,
// moved), read-backs with and without a gap between the rows, fill and copy.
TEST_P(VideoBarTest, EveryBltOperationMovesItsPixels) {
  Connect();
  for (const auto& [width, height] : {std::pair{800u, 600u}, std::pair{40u, 30u}, std::pair{16u, 33u}}) {
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> rect = Pattern(size_t{width} * height, width + height);
    ASSERT_EQ(ToVideo(rect, 0, 600 - height, width, height), EFI_SUCCESS) << width << "x" << height;
    EXPECT_EQ(Differences(rect, width, 0, 600 - height, width, height), 0u) << width << "x" << height;
  }

  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph = Pattern(8 * 19, 1);
  for (const auto& [x, y] : {std::pair{8u, 19u}, std::pair{8u, 19u}, std::pair{400u, 38u}}) {
    ASSERT_EQ(ToVideo(glyph, x, y, 8, 19), EFI_SUCCESS) << x << "," << y;
    EXPECT_EQ(Differences(glyph, 8, x, y, 8, 19), 0u) << x << "," << y;
  }
  // Read back the glyph at (400, 38): packed, then into a buffer 20 pixels wide.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(8 * 19);
  ASSERT_EQ(gop->Blt(gop, back.data(), EfiBltVideoToBltBuffer, 400, 38, 0, 0, 8, 19, 0), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(back.data(), glyph.data(), back.size() * 4), 0);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> wide = Pattern(20 * 19, 7);
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> before = wide;
  ASSERT_EQ(gop->Blt(gop, wide.data(), EfiBltVideoToBltBuffer, 400, 38, 2, 0, 8, 19, 20 * 4), EFI_SUCCESS);
  size_t wrong = 0;
  for (size_t y = 0; y < 19; y++)
    for (size_t x = 0; x < 20; x++) {
      const bool inside = x >= 2 && x < 10;
      wrong += Word(wide[y * 20 + x]) != (inside ? Word(glyph[y * 8 + x - 2]) : Word(before[y * 20 + x]));
    }
  EXPECT_EQ(wrong, 0u);

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour;
  const uint32_t kColour = 0x00345678;
  std::memcpy(&colour, &kColour, 4);
  ASSERT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 100, 100, 40, 30, 0), EFI_SUCCESS);
  ASSERT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, 400, 38, 200, 200, 8, 19, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(100, 100), kColour);
  EXPECT_EQ(Pixel(139, 129), kColour);
  EXPECT_EQ(Differences(glyph, 8, 200, 200, 8, 19), 0u);
}

// A DMA direction whose done bit was lost hangs; once the chip answers again,
// the mode set's probe inside video memory brings it back (no DMA fault: the
// fixture checks) and transfers move pixels again.
TEST_P(VideoBarTest, HungDmaEngineIsProbedInsideVideoMemory) {
  Connect();
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph = Pattern(8 * 19, 3);
  board->Chip().Faults().dmaDoneNeverComes = true;
  ASSERT_NE(ToVideo(glyph, 8, 19, 8, 19), EFI_SUCCESS);
  board->Chip().Faults().dmaDoneNeverComes = false;
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  ASSERT_EQ(ToVideo(glyph, 16, 38, 8, 19), EFI_SUCCESS);
  EXPECT_EQ(Differences(glyph, 8, 16, 38, 8, 19), 0u);
}

// The fast profile's glyph cache takes 128 lines of the screen's pitch past
// the mode set's clear (to 4,604,800 bytes) where they end below the list
// area (a BAR 0 of 8 MiB or more): a glyph drawn again there makes no DMA
// transfer; on a 4 MiB BAR 0 every glyph goes by DMA as before. Either way
// each draws its pixels.
TEST_P(VideoBarTest, GlyphsDrawnAgainComeFromTheCacheWhereItFits) {
  Connect();
  const bool cache = kGlyphCache && GetParam().videoMiB >= 8;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph = Pattern(8 * 19, 4);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> other = Pattern(8 * 19, 5);
  ASSERT_EQ(ToVideo(glyph, 8, 19, 8, 19), EFI_SUCCESS);
  ASSERT_EQ(ToVideo(other, 16, 19, 8, 19), EFI_SUCCESS);
  const uint64_t before = board->Chip().Counters().dmaTransfers;
  ASSERT_EQ(ToVideo(glyph, 24, 38, 8, 19), EFI_SUCCESS);
  ASSERT_EQ(ToVideo(other, 32, 38, 8, 19), EFI_SUCCESS);
  const uint64_t transfers = board->Chip().Counters().dmaTransfers - before;
  EXPECT_EQ(transfers, cache ? 0u : kFastPaths && GetParam().videoMiB >= 6 ? 2u : 38u);
  EXPECT_EQ(Differences(glyph, 8, 8, 19, 8, 19), 0u);
  EXPECT_EQ(Differences(other, 8, 16, 19, 8, 19), 0u);
  EXPECT_EQ(Differences(glyph, 8, 24, 38, 8, 19), 0u);
  EXPECT_EQ(Differences(other, 8, 32, 38, 8, 19), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bars, VideoBarTest, ::testing::ValuesIn(kBarCases),
                         [](const ::testing::TestParamInfo<BarCase>& info) {
                           return std::string(info.param.name);
                         });

// The recovery's probe on its own: on every length of BAR 0 the driver
// serves it moves its bytes inside video memory without a DMA fault; on a
// shorter one it has no room and the recovery fails.
TEST(DmaRecovery, ProbeStaysInsideVideoMemory) {
  for (const uint32_t videoMiB : {2u, 4u, 8u, 16u, 17u, 18u, 64u}) {
    SCOPED_TRACE(testing::Message() << videoMiB << " MiB");
    vxtest::BoardContext b(vx::Board::Bar64, 32, videoMiB);
    const bool room = videoMiB >= 4;
    b.ctx.DmaEngineHung = TRUE;
    b.ctx.HungDmaToHost = FALSE;
    EXPECT_EQ(VxRecoverEngines(&b.ctx), room ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    EXPECT_EQ(b.ctx.DmaEngineHung, room ? FALSE : TRUE);
    EXPECT_EQ(b.chip().Counters().dmaTransfers, room ? 1u : 0u);
  }
}

// The chip reports a transfer done whatever it moved: a probe whose bytes do
// not arrive as written (here the first word of its source is overwritten
// right after the driver wrote it) fails the recovery, and the direction stays presumed hung.
struct SourceSpoiler {
  vx::Chip* chip = nullptr;
  void (*chained)(void*, const vx::TraceEvent&) = nullptr;
  void* chainedContext = nullptr;
  uint32_t spoiled = 0;

  static void Observe(void* context, const vx::TraceEvent& event) {
    auto* s = static_cast<SourceSpoiler*>(context);
    s->chained(s->chainedContext, event);
    if (event.space == vx::TraceSpace::Vram && event.write && s->spoiled == 0) {
      std::memset(s->chip->VideoMemory() + event.offset, 0, 4);
      s->spoiled++;
    }
  }
};

TEST(DmaRecovery, ProbeWhoseBytesDoNotArriveFailsTheRecovery) {
  for (const bool toHost : {false, true}) {
    vxtest::BoardContext b;
    SourceSpoiler spoiler{&b.chip(), b.board.Board().observer, b.board.Board().observerContext};
    b.board.Board().observer = &SourceSpoiler::Observe;
    b.board.Board().observerContext = &spoiler;
    b.ctx.DmaEngineHung = TRUE;
    b.ctx.HungDmaToHost = toHost;
    EXPECT_EQ(VxRecoverEngines(&b.ctx), EFI_DEVICE_ERROR) << toHost;
    EXPECT_EQ(b.ctx.DmaEngineHung, TRUE) << toHost;
    EXPECT_EQ(spoiler.spoiled, 1u) << toHost;
    EXPECT_EQ(b.chip().Counters().dmaTransfers, 1u) << toHost;
    b.board.Board().observer = spoiler.chained;
    b.board.Board().observerContext = spoiler.chainedContext;
  }
}

}  // namespace
