// SPDX-License-Identifier: BSD-2-Clause-Patent
// Bus accesses per operation on the connected simulated board: the minimums
// the command lists and register sequences need, and nothing beyond them.
#include <vector>

#include "RuZovorOzu/BltCommands.h"
#include "tests/support/CaseNames.h"
#include "tests/support/DriverFixture.h"

namespace {

constexpr uint32_t kDrawCommandReg = 0x205000;
constexpr uint32_t kDrawBusyReg = 0x206048;

constexpr uint32_t kDmaFromHostStatus = 0xa10;
constexpr uint32_t kDmaToHostStatus = 0x9bc;

// Elements accessed per space and direction, from the board trace. The
// engines take time, so their completion polls (reads of the busy or done
// register) are counted apart: at least one per wait.
struct SpaceCounts {
  uint64_t polls = 0;
  uint64_t cfgReads = 0, cfgWrites = 0;
  uint64_t regReads = 0, regWrites = 0;
  uint64_t pcieReads = 0, pcieWrites = 0;
  uint64_t vramReads = 0, vramWrites = 0;
  uint64_t other = 0;
  uint64_t Total() const {
    return cfgReads + cfgWrites + regReads + regWrites + pcieReads + pcieWrites + vramReads + vramWrites +
           other;
  }
};

SpaceCounts Count(const std::vector<vx::TraceEvent>& trace) {
  SpaceCounts c;
  for (const vx::TraceEvent& e : trace) {
    const bool poll = !e.write && ((e.space == vx::TraceSpace::Reg && e.offset == kDrawBusyReg) ||
                                   (e.space == vx::TraceSpace::Pcie &&
                                    (e.offset == kDmaFromHostStatus || e.offset == kDmaToHostStatus)));
    if (poll) {
      c.polls += e.count;
      continue;
    }
    switch (e.space) {
      case vx::TraceSpace::Cfg:
        (e.write ? c.cfgWrites : c.cfgReads) += e.count;
        break;
      case vx::TraceSpace::Reg:
        (e.write ? c.regWrites : c.regReads) += e.count;
        break;
      case vx::TraceSpace::Pcie:
        (e.write ? c.pcieWrites : c.pcieReads) += e.count;
        break;
      case vx::TraceSpace::Vram:
        (e.write ? c.vramWrites : c.vramReads) += e.count;
        break;
      case vx::TraceSpace::Other:
        c.other += e.count;
        break;
    }
  }
  return c;
}

class AccessCountTest : public vxtest::DriverTest {
 protected:
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Connect(const sim::BoardOptions& options = {}) {
    board_ = &AddBoard(options);
    LoadDriver();
    EXPECT_EQ(fw.ConnectController(board_->Controller()), EFI_SUCCESS);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board_->Controller());
    EXPECT_NE(gop, nullptr);
    Reset();
    return gop;
  }

  void Reset() {
    board_->ClearTrace();
    calls_ = board_->Board().counters.pciIoCalls;
    maps_ = board_->Board().counters.maps;
    unmaps_ = board_->Board().counters.unmaps;
  }

  uint64_t CallsSinceReset() const { return board_->Board().counters.pciIoCalls - calls_; }
  uint64_t MapsSinceReset() const { return board_->Board().counters.maps - maps_; }
  uint64_t UnmapsSinceReset() const { return board_->Board().counters.unmaps - unmaps_; }

  sim::SimBoard* board_ = nullptr;
  uint64_t calls_ = 0, maps_ = 0, unmaps_ = 0;
};

TEST_F(AccessCountTest, FullScreenFillIsTwelveWritesAndOneRead) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect();
  ASSERT_NE(gop, nullptr);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = {0x11, 0x22, 0x33, 0};
  const uint64_t pixelsBefore = board_->Chip().Counters().drawPixels;  // the fast clear draws too
  ASSERT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 0, 0, 800, 600, 0), EFI_SUCCESS);

  const SpaceCounts c = Count(board_->Trace());
  EXPECT_EQ(c.regWrites, 12u);
  EXPECT_EQ(c.regReads, 0u);
  EXPECT_EQ(c.Total(), 12u);
  EXPECT_GE(c.polls, 1u);
  EXPECT_EQ(CallsSinceReset(), 12u + c.polls);
  for (const vx::TraceEvent& e : board_->Trace()) {
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.offset, e.write ? kDrawCommandReg : kDrawBusyReg);
  }
  EXPECT_EQ(board_->Chip().Counters().drawPixels - pixelsBefore, 800u * 600u);
}

TEST_F(AccessCountTest, FullScreenCopyIsFourteenWritesAndOneRead) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect();
  ASSERT_NE(gop, nullptr);
  ASSERT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, 0, 0, 0, 0, 800, 600, 0), EFI_SUCCESS);

  const SpaceCounts c = Count(board_->Trace());
  EXPECT_EQ(c.regWrites, 14u);
  EXPECT_EQ(c.regReads, 0u);
  EXPECT_EQ(c.Total(), 14u);
  EXPECT_GE(c.polls, 1u);
  EXPECT_EQ(CallsSinceReset(), 14u + c.polls);
}

TEST_F(AccessCountTest, SmallFillCostsTheSameAsTheFullScreen) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect();
  ASSERT_NE(gop, nullptr);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = {1, 2, 3, 0};
  ASSERT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 792, 581, 8, 19, 0), EFI_SUCCESS);
  EXPECT_EQ(Count(board_->Trace()).Total(), 12u);
}

struct DmaCase {
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
  UINTN width, height;
};

class DmaAccessTest : public AccessCountTest, public ::testing::WithParamInterface<DmaCase> {};

// One line, in either profile, is a single-block transfer: enable, mask,
// select, control, size, four address halves and the doorbell (10 writes),
// the done polls, one clear write. Today every line of a taller rectangle
// goes the same way. The fast profile lists a rectangle of two lines or more,
// 128 lines at most a list (the screen's 600 as 5 of 120): each list (6 words
// per line and a 4-word link) in one block write to video memory; for the
// first, enable, mask, select, control, two list-address halves and the
// doorbell (7 writes), for each further one the doorbell alone; after each
// doorbell the done polls and one clear write. The controller's
// first transfer allocates and maps its staging buffer (AllocateBuffer and
// Map, PCI I/O calls without a bus cycle, once); a rectangle larger than that
// buffer has a Map and an Unmap of its own around it. A glyph to the screen
// (2 to 32 lines, at most 32 pixels wide) the fast profile has not seen goes
// the same way and is then copied into the glyph cache by the drawing engine:
// 14 command words and its busy polls.
TEST_P(DmaAccessTest, DmaAccessesPerRectangle) {
  const DmaCase& d = GetParam();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect();
  ASSERT_NE(gop, nullptr);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(d.width * d.height);
  const uint64_t transfersBefore = board_->Chip().Counters().dmaTransfers;
  ASSERT_EQ(gop->Blt(gop, buffer.data(), d.operation, 0, 0, 0, 0, d.width, d.height, 0), EFI_SUCCESS);
  const bool kept = 4 * d.width * d.height <= blt::kStagingBytes;
  const uint64_t mappingCalls = kept ? 0 : 2;

  const SpaceCounts c = Count(board_->Trace());
  if (kFastPaths && d.height >= 2) {
    const uint64_t lists = (d.height + 127) / 128;
    const uint64_t cacheWords = d.operation == EfiBltBufferToVideo && d.height <= blt::kGlyphCellPixels &&
                                        d.width <= blt::kGlyphCellPixels
                                    ? 14
                                    : 0;
    EXPECT_EQ(c.vramWrites, 6u * d.height + 4 * lists);
    EXPECT_EQ(c.pcieWrites, 8u + 2 * (lists - 1));
    EXPECT_EQ(c.pcieReads, 0u);
    EXPECT_EQ(c.regWrites, cacheWords);
    EXPECT_EQ(c.Total(), c.vramWrites + c.pcieWrites + cacheWords);
    EXPECT_GE(c.polls, lists + (cacheWords != 0 ? 1 : 0));
    EXPECT_EQ(CallsSinceReset(), lists + c.pcieWrites + cacheWords + c.polls + 2 + mappingCalls);
    EXPECT_EQ(board_->Chip().Counters().dmaTransfers - transfersBefore, lists);
  } else {
    EXPECT_EQ(c.pcieWrites, 11u * d.height);
    EXPECT_EQ(c.pcieReads, 0u);
    EXPECT_EQ(c.Total(), 11u * d.height);
    EXPECT_GE(c.polls, 1u * d.height);
    EXPECT_EQ(CallsSinceReset(), 11u * d.height + c.polls + 2u + mappingCalls);
    EXPECT_EQ(board_->Chip().Counters().dmaTransfers - transfersBefore, d.height);
  }
  EXPECT_EQ(MapsSinceReset(), kept ? 1u : 2u);
  EXPECT_EQ(UnmapsSinceReset(), kept ? 0u : 1u);
  EXPECT_EQ(board_->Board().counters.liveCommonBuffers, 1u);
  EXPECT_EQ(board_->Chip().Counters().dmaBytes, 4u * d.width * d.height);
  EXPECT_EQ(board_->DmaFaults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, DmaAccessTest,
    ::testing::Values(DmaCase{EfiBltBufferToVideo, 8, 1}, DmaCase{EfiBltVideoToBltBuffer, 8, 1},
                      DmaCase{EfiBltBufferToVideo, 8, 2}, DmaCase{EfiBltBufferToVideo, 8, 19},
                      DmaCase{EfiBltVideoToBltBuffer, 8, 19}, DmaCase{EfiBltBufferToVideo, 800, 600},
                      DmaCase{EfiBltVideoToBltBuffer, 800, 600}),
    [](const ::testing::TestParamInfo<DmaCase>& info) {
      const DmaCase& c = info.param;
      return std::string(c.operation == EfiBltBufferToVideo ? "BufferToVideo_" : "VideoToBuffer_") +
             std::to_string(c.width) + "x" + std::to_string(c.height);
    });

// Rows with gaps between them lie packed in the staging buffer: they cost
// what rows without gaps cost, in either direction and either profile, with
// no mapping of their own (the staging buffer was mapped by the first
// transfer, the read back here).
TEST_F(AccessCountTest, GappedRowsCostWhatRowsWithoutGapsCost) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect();
  ASSERT_NE(gop, nullptr);
  constexpr UINTN kWidth = 8, kHeight = 19, kDelta = 64;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(kDelta / 4 * kHeight);
  for (const auto op : {EfiBltVideoToBltBuffer, EfiBltBufferToVideo}) {
    SCOPED_TRACE(op);
    Reset();
    const UINTN screenX = 400;  // the read back's source, the drawing's destination
    ASSERT_EQ(gop->Blt(gop, buffer.data(), op, op == EfiBltVideoToBltBuffer ? screenX : 0, 0,
                       op == EfiBltBufferToVideo ? screenX : 0, 0, kWidth, kHeight, kDelta),
              EFI_SUCCESS);
    const SpaceCounts c = Count(board_->Trace());
    const uint64_t mappingCalls = op == EfiBltVideoToBltBuffer ? 2 : 0;  // AllocateBuffer and Map, once
    if (kFastPaths) {
      // The glyph drawn also goes into the glyph cache: 14 command words.
      const uint64_t cacheWords = op == EfiBltBufferToVideo ? 14 : 0;
      EXPECT_EQ(c.vramWrites, 6u * kHeight + 4);
      EXPECT_EQ(c.Total(), 6u * kHeight + 4 + 8 + cacheWords);
      EXPECT_EQ(CallsSinceReset(), 1u + 8 + cacheWords + c.polls + mappingCalls);
    } else {
      EXPECT_EQ(c.pcieWrites, 11u * kHeight);
      EXPECT_EQ(c.Total(), 11u * kHeight);
      EXPECT_GE(c.polls, 1u * kHeight);
      EXPECT_EQ(CallsSinceReset(), 11u * kHeight + c.polls + mappingCalls);
    }
    EXPECT_EQ(MapsSinceReset(), mappingCalls / 2);
    EXPECT_EQ(UnmapsSinceReset(), 0u);
  }
}

class WindowedAccessTest : public AccessCountTest, public ::testing::WithParamInterface<vx::Board> {};

// Two switches of five region writes and one read-back each, around the access.
TEST_P(WindowedAccessTest, WindowedRegisterAccessIsThirteenAccesses) {
  sim::BoardOptions options;
  options.board = GetParam();
  options.registerBarMiB = 16;
  ASSERT_NE(Connect(options), nullptr);
  DeviceContext* ctx = ContextOf(board_->Controller());
  ASSERT_NE(ctx, nullptr);
  ASSERT_FALSE(ctx->FullRegisterBar);

  UINT32 value = 0;
  ASSERT_EQ(ReadRegister(ctx, 0x1004000, &value), 0u);
  SpaceCounts c = Count(board_->Trace());
  EXPECT_EQ(c.pcieWrites, 10u);
  EXPECT_EQ(c.pcieReads, 2u);
  EXPECT_EQ(c.regReads, 1u);
  EXPECT_EQ(c.Total(), 13u);
  EXPECT_EQ(CallsSinceReset(), 13u);

  Reset();
  ASSERT_EQ(WriteRegister(ctx, 0x1004000, value), 0u);
  c = Count(board_->Trace());
  EXPECT_EQ(c.pcieWrites, 10u);
  EXPECT_EQ(c.pcieReads, 2u);
  EXPECT_EQ(c.regWrites, 1u);
  EXPECT_EQ(c.Total(), 13u);
  EXPECT_EQ(CallsSinceReset(), 13u);

  Reset();
  ASSERT_EQ(ReadRegister(ctx, 0x400000, &value), 0u);
  EXPECT_EQ(Count(board_->Trace()).Total(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Boards, WindowedAccessTest, ::testing::Values(vx::Board::Bar64, vx::Board::Bar32),
                         [](const ::testing::TestParamInfo<vx::Board>& info) {
                           return vxtest::BoardCaseName(info.param);
                         });

// Every upper-half register a mode set reaches on a 16 MiB register BAR pays
// exactly the twelve window accesses, and the PCIe block sees nothing else.
TEST_F(AccessCountTest, ModeSetOnHalfRegisterBarPaysTwelveWindowAccessesPerUpperRegister) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect(options);
  ASSERT_NE(gop, nullptr);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);

  uint64_t upper = 0;
  for (const vx::TraceEvent& e : board_->Trace())
    if (e.space == vx::TraceSpace::Reg && e.offset >= 0x1000000) upper += e.count;
  const SpaceCounts c = Count(board_->Trace());
  EXPECT_GT(upper, 0u);
  EXPECT_EQ(c.pcieWrites, 10u * upper);
  EXPECT_EQ(c.pcieReads, 2u * upper);
  EXPECT_EQ(c.other, 0u);
  EXPECT_EQ(c.vramWrites, kFastPaths ? 0u : 0x100000u);
}

// The same mode set on a full register BAR: no window at all. Its one
// configuration access is the vendor-ID read after the last write.
TEST_F(AccessCountTest, ModeSetOnFullRegisterBarNeverTouchesTheWindow) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect();
  ASSERT_NE(gop, nullptr);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  const SpaceCounts c = Count(board_->Trace());
  EXPECT_EQ(c.pcieWrites + c.pcieReads, 0u);
  EXPECT_EQ(c.vramWrites, kFastPaths ? 0u : 0x100000u);
  EXPECT_EQ(c.cfgWrites, 0u);
  EXPECT_EQ(c.cfgReads, 1u);
  ASSERT_FALSE(board_->Trace().empty());
  EXPECT_EQ(board_->Trace().back().space, vx::TraceSpace::Cfg);
  EXPECT_EQ(board_->Trace().back().offset, 0u);
}

// The clear of a mode set: today 0x100000 single writes to video memory in
// one PCI I/O call; in the fast profile 12 drawing-engine command writes and
// its busy polls, and no video-memory access at all.
TEST_F(AccessCountTest, ModeSetClearAccesses) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Connect();
  ASSERT_NE(gop, nullptr);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  uint64_t engineWrites = 0, busyReads = 0, vramCalls = 0;
  for (const vx::TraceEvent& e : board_->Trace()) {
    if (e.space == vx::TraceSpace::Reg && e.write && e.offset == kDrawCommandReg) engineWrites += e.count;
    if (e.space == vx::TraceSpace::Reg && !e.write && e.offset == kDrawBusyReg) busyReads += e.count;
    if (e.space == vx::TraceSpace::Vram) ++vramCalls;
  }
  EXPECT_EQ(engineWrites, kFastPaths ? 12u : 0u);
  if (kFastPaths) {
    EXPECT_GE(busyReads, 1u);  // the engine takes its time: at least the poll that finds it idle
  } else {
    EXPECT_EQ(busyReads, 0u);
  }
  EXPECT_EQ(vramCalls, kFastPaths ? 0u : 1u);
  EXPECT_EQ(Count(board_->Trace()).vramWrites, kFastPaths ? 0u : 0x100000u);
}

}  // namespace
