// SPDX-License-Identifier: BSD-2-Clause-Patent
// Mode set: the hardware order of one mode change, the board-specific
// behaviour, the zoom flag, the frame-buffer clear, and what the chip shows
// afterwards when the driver binds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/BoardContext.h"
#include "tests/support/DriverFixture.h"

namespace {

using vxtest::BoardContext;

constexpr const char* kWriteClear = "vram W 0x00000000 0x00000000 x1048576";

// The clear as the trace shows it. Today: one fill of 0x100000 zero
// double-words from offset 0 of BAR 0. Fast profile: one drawing-engine fill
// list of 1024 x 1024 pixels at a 4096-byte pitch (pitch word 0x01000000,
// size word 0x04000400), colour 0, and the busy read that finds it done.
std::vector<std::string> ClearLines() {
  if (!kFastPaths) return {kWriteClear};
  const uint32_t words[] = {0x4001600C, 0, 0x40016020, 0,          0x82000054, 0,
                            0x01000000, 0, 0x04000400, 0x83000000, 0x81000000, 0x83000000};
  std::vector<std::string> lines;
  char text[64];
  for (uint32_t w : words) {
    std::snprintf(text, sizeof text, "reg W 0x00205000 0x%08x", w);
    lines.push_back(text);
  }
  lines.push_back("reg R 0x00206048 0x00000000");
  return lines;
}

// The fast profile starts the clear before the display programming and reads
// the engine idle after it; today the clear follows the programming.
void AppendClear(std::vector<std::string>* lines) {
  std::vector<std::string> clear = ClearLines();
  if (kFastPaths) {
    lines->insert(lines->begin(), clear.begin(), clear.end() - 1);
    lines->push_back(clear.back());
    return;
  }
  for (const std::string& line : clear) lines->push_back(line);
}

// The trace as text, without the drawing engine's busy polls that found it
// still at work: the engine takes time, so how many miss is the model's affair.
std::vector<std::string> TraceLines(const BoardContext& b) {
  std::vector<std::string> lines;
  for (const vx::TraceEvent& e : b.board.Trace()) {
    const bool missedPoll =
        e.space == vx::TraceSpace::Reg && !e.write && e.offset == 0x206048 && e.value != 0;
    if (!missedPoll) lines.push_back(sim::SimBoard::FormatEvent(e));
  }
  return lines;
}

// What the programming steps give on their own, driven one by one on a fresh
// board of the same kind; the mode set must produce exactly this, in order.
std::vector<std::string> StepsOnFreshBoard(vx::Board variant, uint32_t row) {
  BoardContext r(variant);
  SetDisplayTiming(&r.ctx, 0, row);
  for (INT32 port = 0; port < 4; ++port) sethdmimodeEx(&r.ctx, port, static_cast<INT32>(row));
  return TraceLines(r);
}

EFI_STATUS SetMode(BoardContext& b, UINT32 width, UINT32 height) {
  const VX_VIDEO_MODE_RECORD mode = {width, height, 32, 60};
  return vbeSetMode(&b.ctx, &mode);
}

TEST(ModeSet, FullOrderFor800x600OnThe64BitBoard) {
  BoardContext b(vx::Board::Bar64);
  EXPECT_EQ(SetMode(b, 800, 600), EFI_SUCCESS);
  const std::vector<std::string> info = vxtest::LogLinesAt(DEBUG_INFO);
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0], "[HINFO]vbeSetMode 800 x 600 32.\n");
  EXPECT_EQ(info[1], "vbeSetMode x = 800, y = 600\n");
  EXPECT_EQ(info[2], "sethdmimodeEx 0\n");
  std::vector<std::string> expected = StepsOnFreshBoard(vx::Board::Bar64, 1);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.front(), "reg W 0x00400c44 0x00000001");  // the PLL select comes first
  expected.push_back("reg W 0x00400034 0x00000001");
  expected.push_back("reg W 0x00409420 0x00000001");
  expected.push_back("reg W 0x00409438 0x00000000");
  AppendClear(&expected);
  EXPECT_EQ(TraceLines(b), expected);
}

TEST(ModeSet, BoardsWithoutClosingWrites) {
  struct Case {
    const char* name;
    vx::Board board;
    UINT32 width, height;
    uint32_t row;
  };
  const Case cases[] = {
      {"1024 on the 32-bit board", vx::Board::Bar32, 1024, 768, 2},
      {"800 on the embedded board", vx::Board::Embedded, 800, 600, 1},
      {"1024 on the embedded board", vx::Board::Embedded, 1024, 768, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardContext b(c.board);
    EXPECT_EQ(SetMode(b, c.width, c.height), EFI_SUCCESS);
    std::vector<std::string> expected = StepsOnFreshBoard(c.board, c.row);
    AppendClear(&expected);
    EXPECT_EQ(TraceLines(b), expected);
    EXPECT_EQ(b.chip().Scanout(0).hActive, c.width);
  }
}

TEST(ModeSet, HeightPlaysNoPartInTheChoice) {
  const std::vector<std::string> expected = [] {
    BoardContext b;
    SetMode(b, 800, 600);
    return TraceLines(b);
  }();
  for (UINT32 height : {0u, 480u, 768u, 0xFFFFu}) {
    SCOPED_TRACE(height);
    BoardContext b;
    SetMode(b, 800, height);
    EXPECT_EQ(TraceLines(b), expected);
  }
}

TEST(ModeSet, RefusedModesOnlyClear) {
  struct Case {
    const char* name;
    vx::Board board;
    UINT32 width;
    const char* error;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"800 on the 32-bit board", vx::Board::Bar32, 800,
       "32bit card 800x600 res will not config displaymode\n", EFI_SUCCESS},
      {"640 on the 64-bit board", vx::Board::Bar64, 640, "displaymode error\n", EFI_UNSUPPORTED},
      {"640 on the 32-bit board", vx::Board::Bar32, 640, "displaymode error\n", EFI_UNSUPPORTED},
      {"upper bits beyond 16 ignored: 0x10320 is 800", vx::Board::Bar32, 0x10320,
       "32bit card 800x600 res will not config displaymode\n", EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardContext b(c.board);
    // The board's own refusal is no failure; a width without timing is.
    EXPECT_EQ(SetMode(b, c.width, 600), c.status);
    EXPECT_EQ(TraceLines(b), ClearLines());
    EXPECT_EQ(vxtest::LogLinesAt(DEBUG_ERROR), std::vector<std::string>{c.error});
  }
}

TEST(ModeSet, ZoomProgramsNothingOnAnyBoard) {
  for (vx::Board board : {vx::Board::Bar64, vx::Board::Bar32, vx::Board::Embedded}) {
    for (UINT32 width : {800u, 1024u, 640u}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(board) << " " << width);
      BoardContext b(board);
      b.ctx.ZoomFlag = TRUE;
      EXPECT_EQ(SetMode(b, width, 600), EFI_SUCCESS);
      EXPECT_EQ(TraceLines(b), ClearLines());
      const std::vector<std::string> info = {
          "[HINFO]vbeSetMode " + std::to_string(width) + " x 600 32.\n",
          "vbeSetMode x = " + std::to_string(width) + ", y = 600\n",
      };
      EXPECT_EQ(vxtest::LogLinesAt(DEBUG_INFO), info);
      EXPECT_TRUE(vxtest::LogLinesAt(DEBUG_ERROR).empty());
    }
  }
}

// Today one Mem.Write fill; in the fast profile the drawing engine's list.
// Either way exactly the first 4 MiB of BAR 0 turn black.
TEST(ModeSet, ClearBlackensExactlyTheFirst4MiBOfBar0) {
  BoardContext b;
  uint8_t* video = b.chip().VideoMemory();
  ASSERT_GT(b.chip().VideoMemoryBytes(), 0x400000u);
  std::memset(video, 0xA5, 0x400000 + 16);
  EXPECT_EQ(ClearFrameBuffer(&b.ctx), EFI_SUCCESS);

  if (kFastPaths) {
    EXPECT_EQ(TraceLines(b), ClearLines());
    EXPECT_EQ(b.chip().Counters().drawPixels, 1024u * 1024u);
  } else {
    ASSERT_EQ(b.board.Trace().size(), 1u);
    const vx::TraceEvent& e = b.board.Trace().front();
    EXPECT_EQ(e.space, vx::TraceSpace::Vram);
    EXPECT_TRUE(e.write);
    EXPECT_TRUE(e.fill);
    EXPECT_EQ(e.bar, 0);
    EXPECT_EQ(e.offset, 0u);
    EXPECT_EQ(e.width, 4u);
    EXPECT_EQ(e.count, 0x100000u);
    EXPECT_EQ(e.value, 0u);
  }
  const std::vector<uint8_t> zeros(0x400000, 0);
  EXPECT_EQ(std::memcmp(video, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(video[0x400000], 0xA5);
}

// A drawing engine that never finishes: the bounded wait gives up and the
// processor's writes clear the frame, and the mode set still succeeds.
TEST(ModeSet, EngineThatNeverFinishesTheClearLeavesABlackFrameByTheWrites) {
  BoardContext b;
  b.chip().Faults().drawBusyNeverClears = true;
  uint8_t* video = b.chip().VideoMemory();
  std::memset(video, 0xA5, 0x400000 + 16);
  const uint64_t start = b.fw.NowNs();
  EXPECT_EQ(SetMode(b, 800, 600), EFI_SUCCESS);
  const std::vector<uint8_t> zeros(0x400000, 0);
  EXPECT_EQ(std::memcmp(video, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(video[0x400000], 0xA5);
  EXPECT_EQ(sim::SimBoard::FormatEvent(b.board.Trace().back()), kWriteClear);
  EXPECT_EQ(b.chip().Scanout(0).hActive, 800u);
  if (kFastPaths) {
    EXPECT_LE(b.fw.NowNs() - start, 2000000000u);  // the wait is bounded
    EXPECT_TRUE(
        vxtest::Logged("ClearFrameBuffer: drawing engine did not finish, clearing by writes\n", DEBUG_ERROR));
  }
}

// The result is the status of the write that finally clears: a failing
// clear write fails the mode set, whichever way the clear went before it.
TEST(ModeSet, FailedClearIsTheResult) {
  uint64_t clearCalls = 0;
  {
    BoardContext probe;
    probe.chip().Faults().drawBusyNeverClears = true;
    probe.ctx.ZoomFlag = TRUE;  // the clear is then all the PCI I/O
    const uint64_t before = probe.board.Board().counters.pciIoCalls;
    ASSERT_EQ(SetMode(probe, 800, 600), EFI_SUCCESS);
    clearCalls = probe.board.Board().counters.pciIoCalls - before;
  }
  EXPECT_EQ(clearCalls == 1, !kFastPaths);
  // The processor's clear write refused once is made again; refused twice, the mode set fails.
  for (const uint64_t refusals : {1u, 2u}) {
    BoardContext b;
    b.chip().Faults().drawBusyNeverClears = true;
    b.ctx.ZoomFlag = TRUE;
    std::memset(b.chip().VideoMemory(), 0xA5, 0x400000);
    b.board.Faults().failPciIoCall = clearCalls;
    b.board.Faults().failPciIoRepeat = refusals - 1;
    const EFI_STATUS status = SetMode(b, 800, 600);
    if (refusals == 1) {
      EXPECT_EQ(status, EFI_SUCCESS);
      const std::vector<uint8_t> zeros(0x400000, 0);
      EXPECT_EQ(std::memcmp(b.chip().VideoMemory(), zeros.data(), zeros.size()), 0);
    } else {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
    }
  }
}

// Fast profile: a command word the engine never got is a clear that did not
// happen, so the writes clear the frame even though the engine reads idle.
// Reference profile: the first call is the clear write itself, made again.
TEST(ModeSet, LostCommandWordFallsBackToTheWrites) {
  BoardContext b;
  b.ctx.ZoomFlag = TRUE;
  b.board.Faults().failPciIoCall = 1;
  uint8_t* video = b.chip().VideoMemory();
  std::memset(video, 0xA5, 0x400000);
  EXPECT_EQ(SetMode(b, 800, 600), EFI_SUCCESS);
  const std::vector<uint8_t> zeros(0x400000, 0);
  EXPECT_EQ(std::memcmp(video, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(sim::SimBoard::FormatEvent(b.board.Trace().back()), kWriteClear);
  if (kFastPaths) {
    // The words that did arrive may have started a list: the engine reads idle before the writes.
    const std::vector<vx::TraceEvent>& trace = b.board.Trace();
    ASSERT_GE(trace.size(), 2u);
    const vx::TraceEvent& beforeClear = trace[trace.size() - 2];
    EXPECT_EQ(beforeClear.space, vx::TraceSpace::Reg);
    EXPECT_FALSE(beforeClear.write);
    EXPECT_EQ(beforeClear.offset, 0x206048u);
  }
}

TEST(ModeSet, SixteenMiBRegisterBarReachesTheHdmiBlocksThroughTheWindow) {
  BoardContext b(vx::Board::Bar64, 16);
  ASSERT_FALSE(b.ctx.FullRegisterBar);
  EXPECT_EQ(SetMode(b, 800, 600), EFI_SUCCESS);
  for (uint32_t port = 0; port < 4; ++port) {
    const vx::HdmiSignal s = b.chip().HdmiPort(port);
    EXPECT_EQ(s.hActive, 800u) << port;
    EXPECT_TRUE(s.locked) << port;
    EXPECT_TRUE(s.sending) << port << ": " << vx::HdmiSilenceText(s.silence);
  }
  EXPECT_EQ(b.chip().InboundTarget(5), 0x2000000u);
}

// The embedded board's register BAR has no inbound region of its own: with a
// 16 MiB BAR every HDMI block access is refused, yet the sequence runs to its end.
TEST(ModeSet, UnreachableHdmiBlocksDoNotStopTheModeSet) {
  BoardContext b(vx::Board::Embedded, 16);
  EXPECT_EQ(SetMode(b, 800, 600), EFI_SUCCESS);
  const vx::ScanoutGeometry scan = b.chip().Scanout(0);
  EXPECT_EQ(scan.hActive, 800u);
  EXPECT_EQ(scan.vActive, 600u);
  for (uint32_t port = 0; port < 4; ++port) {
    EXPECT_EQ(b.chip().HdmiPort(port).hActive, 0u) << port;
    EXPECT_FALSE(b.chip().HdmiPort(port).locked) << port;
    EXPECT_FALSE(b.chip().HdmiPort(port).sending) << port;
  }
  EXPECT_TRUE(vxtest::Logged("unsupported barno 2.\n", DEBUG_ERROR));
  EXPECT_EQ(sim::SimBoard::FormatEvent(b.board.Trace().back()), ClearLines().back());
}

class ModeSetThroughStart : public vxtest::DriverTest {};

// A mode set that stops when the register window sticks leaves its clear
// to a slow drawing engine: the next mode set, with the window back, waits
// for that clear before it gives the engine its own (words written to a busy
// engine are dropped), and clears the screen.
TEST_F(ModeSetThroughStart, AModeSetAfterOneTheWindowStoppedWaitsForItsClear) {
  LoadDriver();
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  board.SetTracing(false);
  board.Chip().Faults().engineExtraNs = 300000000;
  board.Chip().Faults().inboundReadbackNeverMatches = true;
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);
  board.Chip().Faults() = vx::ChipFaults{};
  uint8_t* video = board.Chip().VideoMemory();
  std::memset(video, 0xA5, 0x400000);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EXPECT_EQ(std::count(video, video + 0x400000, 0), 0x400000);
  EXPECT_EQ(board.Chip().Counters().drawDropped, 0u);
}

// Binding the driver sets mode 0: channel 0 scans out 800 x 600 at 60 Hz and
// every HDMI port sends that mode, positive syncs, locked.
TEST_F(ModeSetThroughStart, ChipShows800x600Everywhere) {
  LoadDriver();
  auto& board = AddBoard();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  const vx::ScanoutGeometry scan = board.Chip().Scanout(0);
  EXPECT_TRUE(scan.programmed);
  EXPECT_TRUE(scan.scanning);
  EXPECT_EQ(scan.hActive, 800u);
  EXPECT_EQ(scan.vActive, 600u);
  EXPECT_NEAR(scan.refreshHz, 60.0, 0.01);
  for (uint32_t port = 0; port < 4; ++port) {
    SCOPED_TRACE(port);
    const vx::HdmiSignal s = board.Chip().HdmiPort(port);
    EXPECT_EQ(s.hActive, 800u);
    EXPECT_EQ(s.vActive, 600u);
    EXPECT_TRUE(s.hSyncPositive);
    EXPECT_TRUE(s.vSyncPositive);
    EXPECT_EQ(s.frameRateMilliHz, 60000u);
    EXPECT_FALSE(s.held);
    EXPECT_TRUE(s.locked);
    EXPECT_TRUE(s.sending) << vx::HdmiSilenceText(s.silence);
  }
  EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
}

}  // namespace

namespace {

// A register BAR access of the mode set refused (or a read that comes back
// wrong) a given number of times, the rest as the chip answers.
struct Interference {
  uint32_t barOffset;
  bool write;
  bool corruptRead;  // the read succeeds with the low bit flipped
  int times;
};
Interference gInterference;
// The 64-bit board's register BAR (slots 3 and 4) as PCI I/O numbers its BARs.
constexpr UINT8 kRegisterPciIoBar = 2;
EFI_PCI_IO_PROTOCOL_IO_MEM gChipRead = nullptr;
EFI_PCI_IO_PROTOCOL_IO_MEM gChipWrite = nullptr;

EFI_STATUS EFIAPI InterferingRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                  UINT64 Offset, UINTN Count, VOID* Buffer) {
  const bool hit = !gInterference.write && Bar == kRegisterPciIoBar && Offset == gInterference.barOffset &&
                   gInterference.times > 0;
  if (hit && !gInterference.corruptRead) {
    gInterference.times--;
    return EFI_DEVICE_ERROR;
  }
  const EFI_STATUS status = gChipRead(This, Width, Bar, Offset, Count, Buffer);
  if (hit) {
    gInterference.times--;
    *static_cast<UINT32*>(Buffer) ^= 1;
  }
  return status;
}

EFI_STATUS EFIAPI InterferingWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                   UINT64 Offset, UINTN Count, VOID* Buffer) {
  if (gInterference.write && Bar == kRegisterPciIoBar && Offset == gInterference.barOffset &&
      gInterference.times > 0) {
    gInterference.times--;
    return EFI_DEVICE_ERROR;
  }
  return gChipWrite(This, Width, Bar, Offset, Count, Buffer);
}

}  // namespace

// Every access of the mode set counts: one refusal is made good by one more
// try and the display comes up as without it; a second refusal, or a pixel
// PLL parameter that does not read back as written even after a rewrite,
// fails the mode set instead of leaving a display that looks set.
TEST(ModeSet, AnAccessRefusedTwiceFailsTheModeSet) {
  struct Case {
    const char* name;
    Interference interference;
  };
  const Case cases[] = {
      {"pitch write", {0x409434, true, false, 0}},
      {"size write", {0x40943c, true, false, 0}},
      {"horizontal total read", {0x409408, false, false, 0}},
      {"PLL feedback divider write", {0x400c04, true, false, 0}},
      {"PLL feedback divider read-back", {0x400c04, false, false, 0}},
      {"PLL feedback divider read back wrong", {0x400c04, false, true, 0}},
      {"HDMI port 2 active width write", {0x1084004, true, false, 0}},
      {"HDMI port 1 PHY lock read", {0x1040410, false, false, 0}},
  };
  for (const Case& c : cases) {
    for (const int times : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + (times == 1 ? ", once" : ", twice"));
      BoardContext b;
      gChipRead = b.board.PciIo()->Mem.Read;
      gChipWrite = b.board.PciIo()->Mem.Write;
      b.board.PciIo()->Mem.Read = InterferingRead;
      b.board.PciIo()->Mem.Write = InterferingWrite;
      gInterference = c.interference;
      gInterference.times = times;
      const EFI_STATUS status = SetMode(b, 800, 600);
      EXPECT_EQ(gInterference.times, 0) << "the access was not made";
      if (times == 1) {
        EXPECT_EQ(status, EFI_SUCCESS);
        const vx::ScanoutGeometry s = b.chip().Scanout(0);
        EXPECT_EQ(s.pitchBytes, 3200u);
        EXPECT_EQ(s.hActive, 800u);
        EXPECT_EQ(s.vActive, 600u);
        EXPECT_EQ(s.hTotal, 1056u);
        EXPECT_TRUE(s.scanning);
        for (uint32_t port = 0; port < 4; port++) EXPECT_TRUE(b.chip().HdmiPort(port).sending) << port;
      } else {
        EXPECT_EQ(status, EFI_DEVICE_ERROR);
      }
    }
  }
}

namespace {

// Reads of the PCIe block's region target (PCI I/O BAR 1 of the 64-bit
// board, offset 0x918) refused `refusals` times in a row, from the read after
// the first `readsBefore`.
struct ReadbackRefusal {
  uint64_t readsBefore;
  uint32_t refusals;
};
ReadbackRefusal gReadbackRefusal;
EFI_PCI_IO_PROTOCOL_IO_MEM gBoardRead = nullptr;

EFI_STATUS EFIAPI RefusingReadback(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                   UINT64 Offset, UINTN Count, VOID* Buffer) {
  if (Bar == 1 && Offset == 0x918) {
    if (gReadbackRefusal.readsBefore > 0) {
      gReadbackRefusal.readsBefore--;
    } else if (gReadbackRefusal.refusals > 0) {
      gReadbackRefusal.refusals--;
      return EFI_DEVICE_ERROR;
    }
  }
  return gBoardRead(This, Width, Bar, Offset, Count, Buffer);
}

}  // namespace

// On a register BAR too short for the HDMI blocks no port is asked to come
// up, so the display channel alone says whether the mode is set: a pixel PLL
// parameter read back wrong even after its rewrite fails the mode set.
TEST(ModeSet, APixelPllThatDoesNotTakeFailsTheModeSetWhereNoPortIsReached) {
  BoardContext b(vx::Board::Bar64, 8);
  gChipRead = b.board.PciIo()->Mem.Read;
  gChipWrite = b.board.PciIo()->Mem.Write;
  b.board.PciIo()->Mem.Read = InterferingRead;
  b.board.PciIo()->Mem.Write = InterferingWrite;
  gInterference = {0x400c04, false, true, 2};
  EXPECT_EQ(SetMode(b, 800, 600), EFI_DEVICE_ERROR);
  EXPECT_EQ(gInterference.times, 0) << "the read-back was not made";
  EXPECT_FALSE(b.chip().Scanout(0).scanning);
}

// A switch of a 16 MiB register BAR's window whose every read-back the bus
// refuses (51 tries) leaves the access it was for unmade: the mode set fails,
// with the window back at rest, and the next one sets the mode. A switch back
// to rest that takes its second try made its access: the mode set stands.
TEST(ModeSet, AWindowSwitchThatNeverConfirmsFailsTheModeSet) {
  struct Case {
    const char* name;
    uint64_t readsBefore;  // one read-back per switch that confirms at once
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"the first switch to the upper half", 0, EFI_DEVICE_ERROR},
      {"the first switch back to rest", 1, EFI_SUCCESS},
      {"a later switch to the upper half", 40, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardContext b(vx::Board::Bar64, 16);
    gBoardRead = b.board.PciIo()->Mem.Read;
    b.board.PciIo()->Mem.Read = RefusingReadback;
    gReadbackRefusal = {c.readsBefore, 51};
    EXPECT_EQ(SetMode(b, 800, 600), c.status);
    EXPECT_EQ(gReadbackRefusal.refusals, 0u) << "fewer read-backs than refused";
    EXPECT_FALSE(b.ctx.RegisterWindowFailed);
    EXPECT_EQ(b.chip().InboundTarget(5), 0x2000000u) << "the window is not at rest";
    b.board.PciIo()->Mem.Read = gBoardRead;
    ASSERT_EQ(SetMode(b, 800, 600), EFI_SUCCESS);
    for (uint32_t port = 0; port < 4; port++) EXPECT_TRUE(b.chip().HdmiPort(port).sending) << port;
  }
}
