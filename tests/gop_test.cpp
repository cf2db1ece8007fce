// SPDX-License-Identifier: BSD-2-Clause-Patent
// The graphics output protocol on the simulated board: QueryMode, SetMode,
// Blt's operation check and TPL, production and teardown, consumers,
// repeated cycles and two boards at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tests/support/DriverFixture.h"

namespace {

// Copies the bytes as they lie in memory. The pixel's fields are blue, green, red and reserved, so
// on a little-endian machine 0x00FF0000 is pure red and 0x000000FF pure blue.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour(uint32_t v) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL p;
  std::memcpy(&p, &v, 4);
  return p;
}

// Reads the simulated chip's memory directly, so a drawing check does not depend on the driver's
// own read-back. Rows are 800 pixels of 4 bytes from offset 0: pixel (2, 2) lies at (2 * 800 + 2)
// * 4 = 6408. Callers keep x below 800 and y below 600, as nothing is checked here.
uint32_t VideoPixel(sim::SimBoard& board, uint64_t x, uint64_t y) {
  uint32_t v;
  std::memcpy(&v, board.Chip().VideoMemory() + (y * 800 + x) * 4, 4);
  return v;
}

// Connect serves the tests that need one bound board. Those that need several boards, a baseline
// taken before binding, or a board of their own call AddBoard, LoadDriver and ConnectController
// themselves and may leave board and gop null.
class GopTest : public vxtest::DriverTest {
 protected:
  void TearDown() override {
    // Covers the boards still in the fixture's list when the test ends. A SimBoard that a test
    // declares as a local, or one dropped by boards.clear(), is not looked at here.
    for (const auto& b : boards) EXPECT_EQ(b->DmaFaults(), 0u);
    DriverTest::TearDown();
  }

  // The board has to exist before ConnectController, which needs its controller handle. Start
  // already runs SetMode(0), so a test that wants a fault to hit only its own calls sets it after
  // Connect.
  void Connect(const sim::BoardOptions& options = {}) {
    board = &AddBoard(options);
    LoadDriver();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
  }

  // A fill takes its colour from the first pixel of the buffer. Source position and delta have no
  // meaning for this operation and are passed as 0.
  EFI_STATUS Fill(EFI_GRAPHICS_OUTPUT_PROTOCOL* g, uint32_t colour, uint64_t x, uint64_t y, uint64_t w,
                  uint64_t h) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL p = Colour(colour);
    return g->Blt(g, &p, EfiBltVideoFill, 0, 0, x, y, w, h, 0);
  }

  sim::SimBoard* board = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
};

// ---- QueryMode ------------------------------------------------------------------

TEST_F(GopTest, QueryModeZeroHandsTheCallerAFreshBlock) {
  Connect();
  // Taken after Connect, so the pool the driver holds for the bound board is already counted and
  // the difference is QueryMode's alone.
  const size_t live = fw.LiveAllocations();
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
  // Four 4-byte fields, the 16-byte pixel mask and the 4-byte scan line length: 16 + 16 + 4 = 36.
  EXPECT_EQ(size, 36u);
  ASSERT_NE(info, nullptr);
  // The caller frees this block, so it must not be the driver's own record; otherwise the FreePool
  // below would pull Mode->Info from under the GOP.
  EXPECT_NE(info, gop->Mode->Info);
  EXPECT_TRUE(fw.IsLiveAllocation(info));
  EXPECT_EQ(info->Version, 0u);
  EXPECT_EQ(info->HorizontalResolution, 800u);
  EXPECT_EQ(info->VerticalResolution, 600u);
  EXPECT_EQ(info->PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
  EXPECT_EQ(info->PixelsPerScanLine, 800u);
  EXPECT_EQ(fw.LiveAllocations(), live + 1);
  ASSERT_EQ(fw.BootServices()->FreePool(info), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveAllocations(), live);
}

TEST_F(GopTest, QueryModeParameterErrors) {
  Connect();
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  struct Case {
    const char* name;
    UINT32 mode;
    UINTN* size;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info;
  } cases[] = {
      {"mode 1", 1, &size, &info},
      {"mode 0xFFFF", 0xFFFF, &size, &info},
      {"no size", 0, nullptr, &info},
      {"no info", 0, &size, nullptr},
  };
  // One baseline serves the four calls, so a block leaked by a refused call would still show after
  // the loop.
  const size_t live = fw.LiveAllocations();
  for (const Case& c : cases) {
    // Empties the log so that the line found below was written by this case and not by the one
    // before.
    sim::ClearDebugLines();
    EXPECT_EQ(gop->QueryMode(gop, c.mode, c.size, c.info), EFI_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(vxtest::Logged("queryMode parameter error \n", DEBUG_ERROR)) << c.name;
  }
  EXPECT_EQ(fw.LiveAllocations(), live);
  // The refused calls also leave the caller's pointer unwritten, so a caller cannot take it for a
  // block to free.
  EXPECT_EQ(info, nullptr);
}

// When the first mode set fails, Start fails with its status and leaves
// nothing behind: no GOP, no child, the attributes as found.
TEST_F(GopTest, StartFailsWhenTheFirstModeSetFails) {
  // fault is a plain function pointer, which works because the lambdas below capture nothing. It
  // is applied only after the board is built and the counts are taken.
  struct Case {
    const char* name;
    vx::Board board;
    uint32_t registerBarMiB;
    void (*fault)(sim::SimBoard&);
  };
  const Case cases[] = {
      // The 64-bit board reads no BAR 0 descriptor in Start, so only SetMode(0) fails.
      {"BAR 0 descriptor unreadable", vx::Board::Bar64, 32,
       [](sim::SimBoard& b) { b.Faults().failGetBarAttributesMask = 1u << 0; }},
      {"no PHY locks", vx::Board::Bar64, 32,
       [](sim::SimBoard& b) { b.Chip().Faults().phyLock = vx::PhyLockFault::Never; }},
      {"register window stuck open", vx::Board::Bar64, 16,
       [](sim::SimBoard& b) { b.Chip().Faults().inboundReadbackNeverMatches = true; }},
  };
  LoadDriver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardOptions options;
    options.board = c.board;
    options.registerBarMiB = c.registerBarMiB;
    sim::SimBoard b(fw, options);
    // These counts include what the board itself added to the firmware, so the comparisons after
    // the failed starts show only what the driver left.
    const size_t live = fw.LiveAllocations();
    const size_t handles = fw.Handles().size();
    const size_t opens = fw.TotalOpenRecords();
    const UINT64 attributes = b.Board().attributes;
    c.fault(b);
    // ConnectController reports only that no driver started, hence EFI_NOT_FOUND. The status Start
    // itself gives is seen by calling the binding directly on the next line.
    EXPECT_EQ(fw.ConnectController(b.Controller()), EFI_NOT_FOUND);
    EXPECT_EQ(gVxDriverBinding.Start(&gVxDriverBinding, b.Controller(), nullptr), EFI_DEVICE_ERROR);
    EXPECT_EQ(ContextOf(b.Controller()), nullptr);
    EXPECT_EQ(fw.LiveAllocations(), live);
    EXPECT_EQ(fw.Handles().size(), handles);
    EXPECT_EQ(fw.TotalOpenRecords(), opens);
    EXPECT_EQ(b.Board().attributes, attributes);
    EXPECT_TRUE(sim::Asserts().empty());

    // Once the board behaves, the same controller binds with its GOP.
    b.Faults() = vx::BoardFaults{};
    b.Chip().Faults() = vx::ChipFaults{};
    // Clearing the faults does not undo what the failed mode sets left in the chip, so it is reset
    // before the controller is tried again.
    b.ResetChip();
    ASSERT_EQ(fw.ConnectController(b.Controller()), EFI_SUCCESS);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* g = GopOf(b.Controller());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Mode->Mode, 0u);
    EXPECT_NE(g->Mode->FrameBufferBase, 0u);
    ASSERT_EQ(fw.DisconnectController(b.Controller()), EFI_SUCCESS);
  }
}

// SetMode says when the display could not be set up; what the board tells
// the driver to leave alone is no failure.
TEST_F(GopTest, SetModeReportsADisplayThatDidNotComeUp) {
  // expected is the result of the SetMode made under the fault. Once the faults are cleared,
  // SetMode has to succeed in every case, on the same binding.
  struct Case {
    const char* name;
    vx::Board board;
    uint32_t registerBarMiB;
    bool zoom;
    bool onlyPortZeroFails;
    EFI_STATUS expected;
  };
  // The failures are the cases where ports were tried and none locked. One dead port out of four
  // is no failure, and neither is a display the driver does not program at all.
  const Case cases[] = {
      {"64-bit board, no PHY locks", vx::Board::Bar64, 32, false, false, EFI_DEVICE_ERROR},
      {"64-bit board, 16 MiB registers, no PHY locks", vx::Board::Bar64, 16, false, false, EFI_DEVICE_ERROR},
      {"embedded board, 32 MiB registers, no PHY locks", vx::Board::Embedded, 32, false, false,
       EFI_DEVICE_ERROR},
      {"64-bit board, port 0 fails, 1 to 3 work", vx::Board::Bar64, 32, false, true, EFI_SUCCESS},
      {"32-bit board: 800x600 leaves the display alone", vx::Board::Bar32, 32, false, false, EFI_SUCCESS},
      {"zoom strap: nothing programmed", vx::Board::Bar64, 32, true, false, EFI_SUCCESS},
      {"embedded board, 16 MiB registers: HDMI out of reach", vx::Board::Embedded, 16, false, false,
       EFI_SUCCESS},
  };
  LoadDriver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BoardOptions options;
    options.board = c.board;
    options.registerBarMiB = c.registerBarMiB;
    options.zoom = c.zoom;
    sim::SimBoard b(fw, options);
    // Connected before any fault is set: with no PHY locking, Start would fail on its own first
    // mode set and there would be no GOP to call.
    ASSERT_EQ(fw.ConnectController(b.Controller()), EFI_SUCCESS);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* g = GopOf(b.Controller());
    ASSERT_NE(g, nullptr);
    int stalls = 0;
    if (c.onlyPortZeroFails) {
      // Port 0's four PHY attempts each wait once before the lock test.
      fw.OnBootService = [&](const char* service) {
        if (std::string(service) == "Stall") {
          ++stalls;
          // The fault is chosen anew at each Stall: calls 1 to 4 find Never, so port 0 uses up its
          // attempts, and from call 5 on the PHY locks for the ports that follow.
          b.Chip().Faults().phyLock = stalls <= 4 ? vx::PhyLockFault::Never : vx::PhyLockFault::None;
        }
        // True lets the service run as usual; false would make the call fail.
        return true;
      };
    } else {
      b.Chip().Faults().phyLock = vx::PhyLockFault::Never;
    }
    sim::ClearDebugLines();
    EXPECT_EQ(g->SetMode(g, 0), c.expected);
    // The hook refers to stalls and b, which belong to this pass of the loop, so it must be gone
    // before they are.
    fw.OnBootService = nullptr;
    if (c.onlyPortZeroFails) {
      EXPECT_FALSE(b.Chip().HdmiPort(0).locked);
      EXPECT_TRUE(b.Chip().HdmiPort(3).locked);
    }
    // No reconnect and no chip reset here: a SetMode that failed must leave the driver able to set
    // the mode on the next call.
    b.Chip().Faults() = vx::ChipFaults{};
    EXPECT_EQ(g->SetMode(g, 0), EFI_SUCCESS);
    EXPECT_EQ(Fill(g, 0x123456, 1, 1, 2, 2), EFI_SUCCESS);
    // The 2 by 2 square starts at (1, 1), so (2, 2) is its last pixel.
    EXPECT_EQ(VideoPixel(b, 2, 2), 0x123456u);
    ASSERT_EQ(fw.DisconnectController(b.Controller()), EFI_SUCCESS);
  }
}

// On a 16 MiB register BAR, a register window that cannot be brought back
// would send the drawing engine's registers to the upper half: Blt is
// refused touching nothing, and SetMode writes no more than the window's
// resting target once again, until the window reads back at rest.
TEST_F(GopTest, AStuckRegisterWindowFailsEveryCallUntilItIsBackAtRest) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  Connect(options);
  // Set only after Connect, because Start does not succeed on a 16 MiB board with this fault.
  board->Chip().Faults().inboundReadbackNeverMatches = true;
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);

  // 4 by 4 pixels, enough for the two operations that read or write the buffer, so the refusal
  // cannot be blamed on the arguments.
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
  for (uint32_t op : {EfiBltVideoFill, EfiBltVideoToBltBuffer, EfiBltBufferToVideo, EfiBltVideoToVideo}) {
    board->ClearTrace();
    EXPECT_EQ(
        gop->Blt(gop, buffer.data(), static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), 0, 0, 4, 4, 4, 4, 0),
        EFI_DEVICE_ERROR)
        << op;
    // An empty trace rules out reads as well as writes, so the refusal comes from state the driver
    // already keeps.
    EXPECT_TRUE(board->Trace().empty()) << op;
  }
  board->ClearTrace();
  // Unlike Blt, SetMode is allowed to try for a recovery, so the trace is judged by what was
  // written and where. Reads are not restricted.
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);
  for (const vx::TraceEvent& e : board->Trace())
    EXPECT_TRUE(!e.write || (e.space == vx::TraceSpace::Pcie && e.offset >= 0x900 && e.offset <= 0x91c))
        << sim::SimBoard::FormatEvent(e);
  // Without this the loop above would also pass on an empty trace, which would mean that SetMode
  // never looked at the window.
  EXPECT_FALSE(board->Trace().empty());

  // The read-back works again: the next SetMode finds the window at rest and sets the mode.
  board->Chip().Faults().inboundReadbackNeverMatches = false;
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EXPECT_TRUE(board->Chip().HdmiPort(0).locked);
  EXPECT_EQ(Fill(gop, 0x00ABCDEF, 10, 10, 3, 3), EFI_SUCCESS);
  EXPECT_EQ(VideoPixel(*board, 12, 12), 0x00ABCDEFu);
}

// A window whose switch back was lost stays open on the upper half; reads
// alone find it so. SetMode writes its resting target once more, as a
// reconnect would, finds it back and sets the mode; Blt works again.
TEST_F(GopTest, SetModeBringsBackAWindowWhoseRestoreWritesWereLost) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  Connect(options);
  vx::Chip& chip = board->Chip();
  // The writes below go through this BAR straight to the chip, past the driver, so the driver does
  // not learn from them that the window has moved.
  const uint8_t pcie = chip.PcieBarIndex();
  // Region 5 (the register BAR) left targeting the upper half.
  for (auto [offset, value] : std::vector<std::pair<uint64_t, uint64_t>>{
           {0x900, 0x80000005}, {0x918, 0x3000000}, {0x91c, 0}, {0x904, 0}, {0x908, 0xC0000500}})
    ASSERT_TRUE(chip.MemWrite(pcie, offset, 4, value));
  // Sets by hand the flag that a failed switch back would have left, since the writes above
  // bypassed the driver. It is what makes the Blt below refuse.
  ContextOf(board->Controller())->RegisterWindowFailed = TRUE;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour{};
  EXPECT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);

  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  // 0x2000000 is the resting target. The 0x3000000 written above is 0x1000000, or 16 MiB, higher,
  // which is the upper half.
  EXPECT_EQ(chip.InboundTarget(5), 0x2000000u);
  // A locked port further along shows that the full mode set ran after the window came back, and
  // not only the repair.
  EXPECT_TRUE(chip.HdmiPort(3).sending);
  EXPECT_EQ(Fill(gop, 0x00ABCDEF, 10, 10, 3, 3), EFI_SUCCESS);
  EXPECT_EQ(VideoPixel(*board, 12, 12), 0x00ABCDEFu);
}

// A DMA direction whose done bit was lost (dma-never, then gone): no later
// done bit comes without a new transfer, so Blt keeps refusing at once.
// SetMode probes the engine inside video memory, sees it finish, gives bus
// mastering back, and the next transfers move their pixels. While the engine
// still does not finish, SetMode says so.
TEST_F(GopTest, SetModeReArmsADmaEngineWhoseDoneBitWasLost) {
  Connect();
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(16);
  // Blue runs from 1 to 16, so no two pixels are alike and one that lands in the wrong place is
  // noticed.
  for (size_t i = 0; i < buffer.size(); i++) buffer[i] = {static_cast<UINT8>(i + 1), 0x22, 0x33, 0};
  board->Chip().Faults().dmaDoneNeverComes = true;
  ASSERT_EQ(gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  // After a transfer that did not finish, bus mastering is taken away, so a late engine cannot go
  // on reaching the caller's buffer.
  EXPECT_EQ(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);  // the probe does not finish either
  // The failing paths have to give back the caller's task priority level too.
  EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

  board->Chip().Faults().dmaDoneNeverComes = false;
  // The fault is gone, yet Blt still refuses: it goes by the lost transfer, and only SetMode
  // clears that state.
  EXPECT_EQ(gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EXPECT_NE(board->Board().attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, 0u);
  ASSERT_EQ(gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, 0, 0, 20, 30, 4, 4, 0), EFI_SUCCESS);
  // The last pixel of the 4 by 4 block at (20, 30) comes from buffer[15]: blue 16 = 0x10, green
  // 0x22, red 0x33, which reads as 0x00332210.
  EXPECT_EQ(VideoPixel(*board, 23, 33), 0x00332210u);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(16);
  // Delta 0 means rows packed at the width of the transfer, so back has the same layout as buffer
  // and can be compared whole.
  ASSERT_EQ(gop->Blt(gop, back.data(), EfiBltVideoToBltBuffer, 20, 30, 0, 0, 4, 4, 0), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(back.data(), buffer.data(), back.size() * sizeof(back[0])), 0);
}

// ---- Log lines ------------------------------------------------------------------

TEST_F(GopTest, ProductionSetModeAndQueryModeLogTheirLinesAtTheirLevels) {
  // Connecting already produces the constructor, SetMode and install lines; only the QueryMode
  // line needs a call of its own.
  Connect();
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
  fw.BootServices()->FreePool(info);
  char frameBuffer[96], control[64];
  // 0x1d4c00 is 1,920,000, which is 800 * 600 * 4. The base differs with where the simulated BAR
  // lies, so the line is built at run time.
  std::snprintf(frameBuffer, sizeof frameBuffer, "FrameBufferBase: 0x%llx, FrameBufferSize: 0x1d4c00\n",
                static_cast<unsigned long long>(board->Chip().Bar(0).address));
  // The line prints the base with %x, so the address is cut to its low 32 bits here to give the
  // same digits.
  std::snprintf(control, sizeof control, "VBE Ctrl Register Base: 0x%x\n",
                static_cast<uint32_t>(board->Chip().Bar(2).address));
  const struct {
    std::string text;
    UINTN level;
  } lines[] = {
      {"vxefiVideoGraphicsOutputConstructor.\n", DEBUG_INFO},
      {"vxefiVideoGraphicsOutputSetMode.\n", DEBUG_ERROR},
      {frameBuffer, DEBUG_ERROR},
      {control, DEBUG_INFO},
      {"InstallMultipleProtocolInterfaces Status = EFI_SUCCESS.\n", DEBUG_INFO},
      {"vxefiVideoGraphicsOutputQueryMode.\n", DEBUG_INFO},
  };
  for (const auto& line : lines) EXPECT_TRUE(vxtest::Logged(line.text, line.level)) << line.text;
}

// ---- SetMode --------------------------------------------------------------------

TEST_F(GopTest, ModeOneIsUnsupportedAndChangesNothing) {
  Connect();
  board->ClearTrace();
  // Mode 0 is the only one, so 1 is the first number past the end and 0xFFFFFFFF the largest that
  // can be passed.
  EXPECT_EQ(gop->SetMode(gop, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(gop->SetMode(gop, 0xFFFFFFFF), EFI_UNSUPPORTED);
  EXPECT_EQ(gop->Mode->Mode, 0u);
  // Refused before any access to the board, so the picture on the screen stays as it is.
  EXPECT_TRUE(board->Trace().empty());
}

// name becomes the last part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct FrameBufferCase {
  const char* name;
  vx::Board board;
};

class GopFrameBufferTest : public GopTest, public ::testing::WithParamInterface<FrameBufferCase> {};

TEST_P(GopFrameBufferTest, FrameBufferIsBarZeroAndOneScreenLong) {
  // Only the board kind is given; the other options keep their defaults.
  Connect({GetParam().board});
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
  EXPECT_EQ(mode->MaxMode, 1u);
  EXPECT_EQ(mode->Mode, 0u);
  EXPECT_EQ(mode->SizeOfInfo, 36u);
  EXPECT_EQ(mode->FrameBufferSize, 800u * 600u * 4u);
  EXPECT_EQ(mode->FrameBufferBase, board->Chip().Bar(0).address);
  EXPECT_EQ(mode->Info->HorizontalResolution, 800u);
  EXPECT_EQ(mode->Info->VerticalResolution, 600u);
  EXPECT_EQ(mode->Info->PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
  EXPECT_EQ(mode->Info->PixelsPerScanLine, 800u);
  // The mode record and its Info are separate pool blocks, so teardown has two blocks to free
  // besides the interface.
  EXPECT_TRUE(fw.IsLiveAllocation(mode));
  EXPECT_TRUE(fw.IsLiveAllocation(mode->Info));
  // The drawing code keeps the screen size in globals of its own, which SetMode has to bring into
  // line with the mode record.
  EXPECT_EQ(mBltLibScreenWidth, 800u);
  EXPECT_EQ(mBltLibScreenHeight, 600u);
}

INSTANTIATE_TEST_SUITE_P(Boards, GopFrameBufferTest,
                         ::testing::Values(FrameBufferCase{"bar64", vx::Board::Bar64},
                                           FrameBufferCase{"bar32", vx::Board::Bar32},
                                           FrameBufferCase{"embedded", vx::Board::Embedded}),
                         [](const ::testing::TestParamInfo<FrameBufferCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(GopTest, UnreadableBarDescriptorLeavesModeAndGeometryAsTheyWere) {
  Connect();
  // BAR 0 gives the frame buffer, BAR 2 the VBE control window SetMode reports.
  for (uint32_t mask : {1u << 0, 1u << 2}) {
    // A geometry SetMode would replace, to see that it stays.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION other{};
    other.HorizontalResolution = 640;
    other.VerticalResolution = 480;
    other.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    // Changes only the drawing code's geometry; gop->Mode still describes 800x600. If the failing
    // SetMode touched the geometry, 640 would turn back into 800.
    ASSERT_EQ(SetBltFrameBuffer(0, &other), EFI_SUCCESS);
    // Copies the contents, because a SetMode that wrote in place would leave the pointers equal.
    // Info is copied apart, as this first copy holds only its address.
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE before = *gop->Mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION infoBefore = *gop->Mode->Info;

    board->Faults().failGetBarAttributesMask = mask;
    board->ClearTrace();
    const size_t live = fw.LiveAllocations();
    EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR) << mask;
    EXPECT_EQ(fw.LiveAllocations(), live);
    EXPECT_EQ(0, std::memcmp(&before, gop->Mode, sizeof before));
    EXPECT_EQ(0, std::memcmp(&infoBefore, gop->Mode->Info, sizeof infoBefore));
    EXPECT_EQ(mBltLibScreenWidth, 640u);
    EXPECT_EQ(mBltLibScreenHeight, 480u);
    // No register access means the descriptors are read before the hardware is programmed, so a
    // failure there cannot leave a display half set up.
    for (const vx::TraceEvent& e : board->Trace()) EXPECT_NE(e.space, vx::TraceSpace::Reg) << "mode set ran";
    board->Faults().failGetBarAttributesMask = 0;
  }
  // With the descriptors readable again, SetMode replaces the 640x480 geometry, which shows that
  // the loop had really left it in place.
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EXPECT_EQ(mBltLibScreenWidth, 800u);
}

TEST_F(GopTest, SettingTheCurrentModeAgainClearsTheScreen) {
  Connect();
  ASSERT_EQ(Fill(gop, 0x00FF0000, 0, 0, 800, 600), EFI_SUCCESS);
  // Makes sure there is something to clear; on a screen that was black already the loop below
  // would prove nothing.
  ASSERT_EQ(VideoPixel(*board, 400, 300), 0x00FF0000u);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->Mode, 0u);
  // Samples every third pixel of every seventh row. ASSERT stops at the first pixel that is not
  // black, so a screen left full does not flood the output.
  for (uint64_t y = 0; y < 600; y += 7)
    for (uint64_t x = 0; x < 800; x += 3) ASSERT_EQ(VideoPixel(*board, x, y), 0u) << x << "," << y;
  // The steps end at x = 798 and y = 595, so the last pixel of the screen is checked by itself.
  EXPECT_EQ(VideoPixel(*board, 799, 599), 0u);
}

// ---- Blt ----------------------------------------------------------------------

TEST_F(GopTest, UnknownOperationsAreRefusedWithTheTplAsFound) {
  Connect();
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL pixel = Colour(0x123456);
  // Run at two levels, because restoring a fixed TPL_APPLICATION would look right for the first
  // and be wrong for the second.
  for (EFI_TPL callerTpl : {TPL_APPLICATION, TPL_CALLBACK}) {
    const EFI_TPL old = fw.BootServices()->RaiseTPL(callerTpl);
    // The valid operations are 0 to 3, so 4 is the first one past them.
    for (uint32_t op : {4u, 5u, 1004u, 0xFFFFFFFFu}) {
      sim::ClearAsserts();
      board->ClearTrace();
      EXPECT_EQ(
          gop->Blt(gop, &pixel, static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), 0, 0, 0, 0, 1, 1, 0),
          EFI_INVALID_PARAMETER)
          << op;
      EXPECT_EQ(fw.CurrentTpl(), callerTpl) << op;
      ASSERT_EQ(sim::Asserts().size(), 1u) << op;
      // The simulator records the driver's ASSERT and carries on, which is why the returned status
      // can be checked as well.
      EXPECT_EQ(sim::Asserts()[0].description, "((BOOLEAN)(0==1))");
      EXPECT_TRUE(board->Trace().empty()) << op;
    }
    fw.BootServices()->RestoreTPL(old);
  }
  // The asserts were provoked on purpose, so they are cleared before the test ends, together with
  // the recorded violations.
  sim::ClearAsserts();
  fw.ClearViolations();
  EXPECT_EQ(VideoPixel(*board, 0, 0), 0u);
}

TEST_F(GopTest, BltRunsAtNotifyAndRestoresTheCallersLevel) {
  Connect();
  std::vector<EFI_TPL> raisedTo;
  fw.OnBootService = [&](const char* service) {
    // The hook runs before the service takes effect, so the current level at this point is the one
    // Blt has been working at.
    if (std::string(service) == "RestoreTPL") raisedTo.push_back(fw.CurrentTpl());
    return true;
  };
  ASSERT_EQ(Fill(gop, 0x00ABCDEF, 1, 2, 3, 4), EFI_SUCCESS);
  fw.OnBootService = nullptr;
  // Exactly one restore for one Blt: a second would mean nested raising, and none would leave the
  // caller at the raised level.
  ASSERT_EQ(raisedTo.size(), 1u);
  EXPECT_EQ(raisedTo[0], TPL_NOTIFY);
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
}

// ---- Production and teardown ------------------------------------------------------

EFI_STATUS EFIAPI ConsumerSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*);
// Declared ahead because the binding inside Consumer is initialised with these three functions.
EFI_STATUS EFIAPI ConsumerStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*);
EFI_STATUS EFIAPI ConsumerStop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*);

// A console-like driver that holds the GOP open BY_DRIVER while it runs.
struct Consumer {
  // The two handles stay null until the test has created a handle for this binding. They must be
  // set before a connect, since the callbacks open the GOP in the name of DriverBindingHandle.
  EFI_DRIVER_BINDING_PROTOCOL binding{ConsumerSupported, ConsumerStart, ConsumerStop, 0x10, nullptr, nullptr};
  EFI_HANDLE started = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  int stops = 0;
  // While this is set, ConsumerStop fails and keeps its open record, so the firmware cannot
  // uninstall the GOP.
  bool refuseStop = false;
};
// The binding callbacks receive no pointer to the test's object, so they reach it here. A test
// sets it before connecting and clears it when its local Consumer is about to go.
Consumer* gConsumer = nullptr;

// Probes by opening the GOP BY_DRIVER, the same way Start will, so a handle without a GOP or one
// already held by a driver is turned down. The open is closed again at once; otherwise Start would
// find the GOP taken by its own probe.
EFI_STATUS EFIAPI ConsumerSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* gop = nullptr;
  EFI_STATUS s = gBS->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  gBS->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Opens the GOP and leaves it open. That record is what makes the firmware ask this driver to stop
// before the GOP can be uninstalled.
EFI_STATUS EFIAPI ConsumerStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* gop = nullptr;
  EFI_STATUS s = gBS->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  gConsumer->started = Controller;
  gConsumer->gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(gop);
  return EFI_SUCCESS;
}

// Counts refused stops too. A refusal returns before anything is changed, so the consumer still
// has its pointer and its open record; otherwise the GOP is closed and the pointer forgotten.
EFI_STATUS EFIAPI ConsumerStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  gConsumer->stops++;
  if (gConsumer->refuseStop) return EFI_DEVICE_ERROR;
  gConsumer->gop = nullptr;
  gConsumer->started = nullptr;
  return gBS->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle,
                            Controller);
}

TEST_F(GopTest, DisconnectWhileAConsoleHoldsTheGop) {
  board = &AddBoard();
  LoadDriver();
  Consumer consumer;
  gConsumer = &consumer;
  EFI_HANDLE consumerHandle = fw.CreateHandle(&gEfiDriverBindingProtocolGuid, &consumer.binding);
  consumer.binding.ImageHandle = consumerHandle;
  consumer.binding.DriverBindingHandle = consumerHandle;
  // Taken once the consumer's handle exists but before anything is bound, so a full disconnect has
  // to come back to exactly these numbers.
  const size_t live = fw.LiveAllocations();
  const size_t opens = fw.TotalOpenRecords();

  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board->Controller());
  ASSERT_NE(ctx, nullptr);
  // Kept in a local because the disconnect frees ctx, and the handle is still needed afterwards to
  // see that it is gone.
  EFI_HANDLE child = ctx->Handle;
  // The GOP sits on the child and not on the controller, so it is the child that has to be
  // connected for the consumer to bind.
  ASSERT_EQ(fw.ConnectController(child), EFI_SUCCESS);
  ASSERT_EQ(consumer.started, child);
  ASSERT_NE(consumer.gop, nullptr);
  ASSERT_EQ(Fill(consumer.gop, 0x00336699, 10, 10, 20, 20), EFI_SUCCESS);
  EXPECT_EQ(VideoPixel(*board, 29, 29), 0x00336699u);

  // One call on the parent has to do it all: stop the consumer, uninstall the GOP, remove the
  // child and release the controller.
  EXPECT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  EXPECT_EQ(consumer.stops, 1);
  EXPECT_FALSE(fw.HandleExists(child));
  EXPECT_EQ(ContextOf(board->Controller()), nullptr);
  EXPECT_EQ(fw.LiveAllocations(), live);
  EXPECT_EQ(fw.TotalOpenRecords(), opens);
  gConsumer = nullptr;
}

// Every call the firmware makes to the driver's Stop, with what it returned.
struct StopCall {
  // More than 0 when the firmware asks for child handles to be stopped, 0 when it stops the
  // controller itself.
  UINTN children;
  EFI_HANDLE first;
  EFI_STATUS status;
};
std::vector<StopCall> gStopCalls;
// The driver's own Stop while a StopRecorder has replaced it; RecordingStop calls through it.
decltype(EFI_DRIVER_BINDING_PROTOCOL::Stop) gDriverStop = nullptr;

// Calls the real Stop first, so that its status can be recorded. The first child is noted as a
// handle value only, as the handle may no longer exist by then, and the buffer is not read when
// the count is 0.
EFI_STATUS EFIAPI RecordingStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer) {
  EFI_STATUS status = gDriverStop(This, Controller, NumberOfChildren, ChildHandleBuffer);
  gStopCalls.push_back({NumberOfChildren, NumberOfChildren ? ChildHandleBuffer[0] : nullptr, status});
  return status;
}

// Swaps RecordingStop into the driver's binding for as long as the object lives and puts the real
// Stop back in the destructor, also when an ASSERT leaves the test early. Use one at a time: a
// second would save RecordingStop as the driver's Stop, which would then call itself without end.
struct StopRecorder {
  StopRecorder() {
    gStopCalls.clear();
    gDriverStop = gVxDriverBinding.Stop;
    gVxDriverBinding.Stop = RecordingStop;
  }
  ~StopRecorder() { gVxDriverBinding.Stop = gDriverStop; }
};

// The firmware hands the child to the driver's Stop; the GOP's uninstall
// stops the consumer, which refuses, so Stop fails having freed nothing.
TEST_F(GopTest, AConsumerThatWillNotLetGoKeepsTheGopWhole) {
  board = &AddBoard();
  LoadDriver();
  StopRecorder recorder;
  Consumer consumer;
  gConsumer = &consumer;
  EFI_HANDLE consumerHandle = fw.CreateHandle(&gEfiDriverBindingProtocolGuid, &consumer.binding);
  consumer.binding.ImageHandle = consumerHandle;
  consumer.binding.DriverBindingHandle = consumerHandle;
  const size_t live = fw.LiveAllocations();

  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board->Controller());
  ASSERT_NE(ctx, nullptr);
  EFI_HANDLE child = ctx->Handle;
  ASSERT_EQ(fw.ConnectController(child), EFI_SUCCESS);
  ASSERT_NE(consumer.gop, nullptr);
  // Counted with the driver and consumer bound. The refused disconnect must leave exactly this
  // number, while live is the number to return to at the very end.
  const size_t liveBound = fw.LiveAllocations();

  consumer.refuseStop = true;
  EXPECT_TRUE(EFI_ERROR(fw.DisconnectController(board->Controller())));
  // At least one, because the number of times the firmware asks a refusing consumer is not what
  // this test is about.
  EXPECT_GE(consumer.stops, 1);
  // One Stop with the child, which fails; the controller itself is not stopped.
  ASSERT_EQ(gStopCalls.size(), 1u);
  EXPECT_EQ(gStopCalls[0].children, 1u);
  EXPECT_EQ(gStopCalls[0].first, child);
  EXPECT_TRUE(EFI_ERROR(gStopCalls[0].status));
  // Nothing freed: the context, the mode list and the GOP with its mode record.
  ASSERT_EQ(ContextOf(board->Controller()), ctx);
  EXPECT_EQ(ctx->Handle, child);
  EXPECT_EQ(fw.LiveAllocations(), liveBound);
  EXPECT_TRUE(fw.IsLiveAllocation(ctx));
  EXPECT_TRUE(fw.IsLiveAllocation(ctx->ModeData));
  // The same interface pointer, still installed: the consumer has kept its copy and goes on
  // drawing through it.
  ASSERT_EQ(GopOf(board->Controller()), consumer.gop);
  EXPECT_TRUE(fw.IsLiveAllocation(consumer.gop->Mode));
  EXPECT_TRUE(fw.IsLiveAllocation(consumer.gop->Mode->Info));
  EXPECT_EQ(consumer.gop->Mode->Info->HorizontalResolution, 800u);
  ASSERT_EQ(Fill(consumer.gop, 0x00445566, 0, 0, 2, 2), EFI_SUCCESS);
  EXPECT_EQ(VideoPixel(*board, 1, 1), 0x00445566u);

  // A refused stop must not be final; once the consumer lets go, the same disconnect succeeds and
  // frees everything.
  consumer.refuseStop = false;
  EXPECT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  EXPECT_FALSE(fw.HandleExists(child));
  EXPECT_EQ(fw.LiveAllocations(), live);
  gConsumer = nullptr;
}

// Unload stops every controller or none: when one refuses (a console holds
// its GOP), those already stopped are connected again and draw.
TEST_F(GopTest, ARefusedUnloadLeavesEveryControllerAsItWas) {
  // The console holds the first board's GOP, then the second's, so the refusal is met both with
  // and without another controller stopped before it, whichever order the unload takes.
  for (const size_t held : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(held);
    // Drops the boards of the previous pass, so only this pass's two can be bound.
    boards.clear();
    sim::BoardOptions second;
    // Gives the second board a PCI device number of its own beside the first board's default.
    second.pciDevice = 3;
    sim::SimBoard* both[] = {&AddBoard(), &AddBoard(second)};
    LoadDriver();
    Consumer consumer;
    gConsumer = &consumer;
    EFI_HANDLE consumerHandle = fw.CreateHandle(&gEfiDriverBindingProtocolGuid, &consumer.binding);
    consumer.binding.ImageHandle = consumerHandle;
    consumer.binding.DriverBindingHandle = consumerHandle;
    for (sim::SimBoard* b : both) ASSERT_EQ(fw.ConnectController(b->Controller()), EFI_SUCCESS);
    EFI_HANDLE child = ContextOf(both[held]->Controller())->Handle;
    ASSERT_EQ(fw.ConnectController(child), EFI_SUCCESS);
    ASSERT_NE(consumer.gop, nullptr);
    consumer.refuseStop = true;

    EXPECT_TRUE(EFI_ERROR(fw.UnloadImage(image)));
    for (sim::SimBoard* b : both) {
      EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(b->Controller());
      ASSERT_NE(gop, nullptr) << "a controller left without its GOP";
      EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 800u);
      ASSERT_EQ(Fill(gop, 0x00445566, 0, 0, 2, 2), EFI_SUCCESS);
      EXPECT_EQ(VideoPixel(*b, 1, 1), 0x00445566u);
    }
    // The held GOP must also be the very interface the consumer points to, not a new one that
    // looks alike.
    EXPECT_EQ(GopOf(both[held]->Controller()), consumer.gop);

    consumer.refuseStop = false;
    EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
    for (sim::SimBoard* b : both) EXPECT_EQ(ContextOf(b->Controller()), nullptr);
    // The binding is part of a local object, so it has to leave the firmware's handle database
    // before this pass ends.
    gBS->UninstallMultipleProtocolInterfaces(consumerHandle, &gEfiDriverBindingProtocolGuid,
                                             &consumer.binding, nullptr);
    gConsumer = nullptr;
  }
}

// A console driver bound to every GOP child it is offered, each refusal its own.
struct Consoles {
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  // Keyed by child handle, so comparing two copies of the map shows both a lost binding and one
  // with a different interface.
  std::map<EFI_HANDLE, EFI_GRAPHICS_OUTPUT_PROTOCOL*> bound;
  // Children whose GOP this driver will not give up. Refusal is per handle, so one console can
  // hold out while the other lets go.
  std::set<EFI_HANDLE> refuse;
  int starts = 0;
};
Consoles* gConsoles = nullptr;

// The same probe as ConsumerSupported: open BY_DRIVER, then close at once so that ConsolesStart
// can open it.
EFI_STATUS EFIAPI ConsolesSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* gop = nullptr;
  EFI_STATUS s = gBS->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  gBS->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsolesStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL*) {
  VOID* gop = nullptr;
  EFI_STATUS s = gBS->OpenProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, &gop,
                                   This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  gConsoles->bound[Controller] = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(gop);
  gConsoles->starts++;
  return EFI_SUCCESS;
}

// A refusal returns before the entry is erased, so bound keeps matching the open records the
// firmware has.
EFI_STATUS EFIAPI ConsolesStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  if (gConsoles->refuse.count(Controller)) return EFI_DEVICE_ERROR;
  gConsoles->bound.erase(Controller);
  return gBS->CloseProtocol(Controller, &gEfiGraphicsOutputProtocolGuid, This->DriverBindingHandle,
                            Controller);
}

// A refused unload leaves every controller as it was: the same child
// handles carrying the same GOP interfaces (a console's cached pointer stays
// good), every console bound again to its GOP, the screens not cleared.
// Whichever board's console refuses, and with a board no console holds; a
// controller started without a child (an end node) gets none.
TEST_F(GopTest, ARefusedUnloadChangesNothingOnAnyController) {
  // For 0 and 1 only that board's console refuses. For 2, whose board has no console, both
  // consoles refuse.
  for (const size_t refusing : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE(refusing);
    boards.clear();
    sim::SimBoard* all[3];
    for (uint8_t i = 0; i < 3; i++) {
      sim::BoardOptions options;
      // Device numbers 2, 3 and 4; the board without a child takes 5.
      options.pciDevice = static_cast<uint8_t>(2 + i);
      all[i] = &AddBoard(options);
    }
    LoadDriver();
    Consoles consoles;
    gConsoles = &consoles;
    consoles.binding = {ConsolesSupported, ConsolesStart, ConsolesStop, 0x10, nullptr, nullptr};
    EFI_HANDLE consoleHandle = fw.CreateHandle(&gEfiDriverBindingProtocolGuid, &consoles.binding);
    consoles.binding.ImageHandle = consoleHandle;
    consoles.binding.DriverBindingHandle = consoleHandle;
    for (sim::SimBoard* b : all) ASSERT_EQ(fw.ConnectController(b->Controller()), EFI_SUCCESS);
    sim::BoardOptions childless;
    childless.pciDevice = 5;
    sim::SimBoard& noChild = AddBoard(childless);
    // An end-of-path node: type 0x7F, subtype 0xFF, and the length 4 as two bytes, low byte first.
    // As the remaining device path it asks the driver to start the controller without creating a
    // child.
    EFI_DEVICE_PATH_PROTOCOL end{0x7F, 0xFF, {4, 0}};
    ASSERT_EQ(fw.ConnectController(noChild.Controller(), &end), EFI_SUCCESS);
    // Consoles on boards 0 and 1; board 2's GOP is held by none.
    DeviceContext* contexts[3];
    EFI_HANDLE children[3];
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gops[3];
    for (size_t i = 0; i < 3; i++) {
      contexts[i] = ContextOf(all[i]->Controller());
      children[i] = contexts[i]->Handle;
      gops[i] = GopOf(all[i]->Controller());
      if (i < 2) {
        ASSERT_EQ(fw.ConnectController(children[i]), EFI_SUCCESS);
      }
      // A different colour per board, 0x00102030 plus its index, so the later check also notices a
      // picture that ended up on the wrong board.
      ASSERT_EQ(Fill(gops[i], 0x00102030 + static_cast<uint32_t>(i), 5, 5, 2, 2), EFI_SUCCESS);
    }
    // A copy, since the stops and starts during the unload change consoles.bound itself.
    const auto boundBefore = consoles.bound;
    ASSERT_EQ(boundBefore.size(), 2u);
    if (refusing < 2) consoles.refuse.insert(children[refusing]);
    if (refusing == 2) consoles.refuse = {children[0], children[1]};

    EXPECT_TRUE(EFI_ERROR(fw.UnloadImage(image)));
    for (size_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      // Compares addresses: a controller stopped in full and started afresh would normally have
      // another context, and the handle and GOP checks below would show it too.
      EXPECT_EQ(ContextOf(all[i]->Controller()), contexts[i]);
      EXPECT_EQ(contexts[i]->Handle, children[i]);
      EXPECT_EQ(GopOf(all[i]->Controller()), gops[i]) << "a new GOP interface";
      // (6, 6) is the last pixel of the square drawn before the unload. A mode set during the
      // recovery would have cleared it to 0.
      EXPECT_EQ(VideoPixel(*all[i], 6, 6), 0x00102030u + i) << "the screen changed";
      // Drawn at (0, 0) and away from the checked square, to show that the old interface pointer
      // still works.
      ASSERT_EQ(Fill(gops[i], 0x00445566, 0, 0, 2, 2), EFI_SUCCESS);
    }
    EXPECT_EQ(consoles.bound, boundBefore) << "a console not bound again, or bound anew";
    ASSERT_NE(ContextOf(noChild.Controller()), nullptr);
    // A null Handle marks a controller bound without a child, and the recovery has to keep it that
    // way.
    EXPECT_EQ(ContextOf(noChild.Controller())->Handle, nullptr) << "a child made where there was none";

    consoles.refuse.clear();
    EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
    for (sim::SimBoard* b : all) EXPECT_EQ(ContextOf(b->Controller()), nullptr);
    EXPECT_EQ(ContextOf(noChild.Controller()), nullptr);
    EXPECT_TRUE(consoles.bound.empty());
    // Takes the binding out of the firmware before the local Consoles object it belongs to is
    // destroyed.
    gBS->UninstallMultipleProtocolInterfaces(consoleHandle, &gEfiDriverBindingProtocolGuid, &consoles.binding,
                                             nullptr);
    gConsoles = nullptr;
  }
}

// Only the drivers that hold the GOP are its consumers: agents that merely
// looked it up (any number of them) do not stand in the way of an unload.
TEST_F(GopTest, AnUnloadLooksOnlyAtTheDriversThatHoldTheGop) {
  board = &AddBoard();
  LoadDriver();
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  EFI_HANDLE child = ContextOf(board->Controller())->Handle;
  static EFI_GUID kAgentGuid = {0x2d3f4a10, 0x1b2c, 0x4d5e, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Only the addresses matter: each agent handle needs some interface pointer, and static storage
  // keeps these valid while the handles exist.
  static int agentTag[8];
  std::vector<EFI_HANDLE> agents;
  for (int i = 0; i < 8; i++) {
    agents.push_back(fw.CreateHandle(&kAgentGuid, &agentTag[i]));
    VOID* interface = nullptr;
    // GET_PROTOCOL opens are never closed by these agents, so eight records are on the child
    // besides any driver's when the unload looks for holders.
    ASSERT_EQ(gBS->OpenProtocol(child, &gEfiGraphicsOutputProtocolGuid, &interface, agents.back(), nullptr,
                                EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
  }
  EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(ContextOf(board->Controller()), nullptr);
  for (int i = 0; i < 8; i++)
    gBS->UninstallMultipleProtocolInterfaces(agents[i], &kAgentGuid, &agentTag[i], nullptr);
}

// With the register window stuck open and the drawing engine hung, Stop's
// recovery does not poll the busy register through the register BAR: every
// such read would reach a register 16 MiB higher. The controller goes all
// the same, bus mastering and attributes as found.
TEST_F(GopTest, StopWithTheWindowStuckReadsNoRegisterThroughIt) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  board = &AddBoard(options);
  LoadDriver();
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board->Controller());
  ASSERT_NE(gop, nullptr);
  // The engine has to hang while the window is still good, because with the window flagged as
  // failed Blt would refuse before it started any drawing.
  board->Chip().Faults().drawBusyNeverClears = true;
  ASSERT_EQ(Fill(gop, 0x00FF0000, 0, 0, 4, 4), EFI_DEVICE_ERROR);
  DeviceContext* ctx = ContextOf(board->Controller());
  ASSERT_TRUE(ctx->DrawEngineHung);
  // Adds to the faults already set, as a list does not clear earlier ones unless it says none; the
  // engine stays hung.
  ASSERT_TRUE(board->ApplyFaultWords("readback-never"));
  // 0x1000000 is 16 MiB, the first offset a 16 MiB register BAR cannot reach, so this write has to
  // move the window. The read-back then never matches and the window is flagged as failed.
  EXPECT_NE(WriteRegister(ctx, 0x1000000, 0), 0u);
  ASSERT_TRUE(ctx->RegisterWindowFailed);
  board->ClearTrace();
  EXPECT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  uint64_t registerReads = 0;
  // Adds 1 for each read in the register space. Writes and other spaces are left out, as Stop
  // still has work to do through them.
  for (const vx::TraceEvent& e : board->Trace()) registerReads += e.space == vx::TraceSpace::Reg && !e.write;
  EXPECT_EQ(registerReads, 0u);
  board->Chip().Faults() = vx::ChipFaults{};
  board->Faults() = vx::BoardFaults{};
}

TEST_F(GopTest, ModeListAllocationFailureIsOutOfResources) {
  board = &AddBoard();
  LoadDriver();
  // A bare context filled with zeros and never bound, so the list setup can be tried without Start
  // around it.
  DeviceContext ctx{};
  // Makes the next allocation fail; the 0 below switches this off again.
  fw.FailAllocation(1);
  EXPECT_EQ(VxModeListSetup(&ctx), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ctx.ModeData, nullptr);
  EXPECT_EQ(ctx.MaxMode, 0u);
  fw.FailAllocation(0);

  sim::ClearDebugLines();
  ASSERT_EQ(VxModeListSetup(&ctx), EFI_SUCCESS);
  ASSERT_NE(ctx.ModeData, nullptr);
  EXPECT_EQ(ctx.MaxMode, 1u);
  const VX_VIDEO_MODE_DATA& mode = ctx.ModeData[0];
  EXPECT_EQ(mode.InternalModeIndex, 0u);
  EXPECT_EQ(mode.HorizontalResolution, 800u);
  EXPECT_EQ(mode.VerticalResolution, 600u);
  EXPECT_EQ(mode.ColorDepth, 32u);
  EXPECT_EQ(mode.RefreshRate, 60u);
  EXPECT_TRUE(vxtest::Logged("Adding Video Mode 0: 800x600, 32-bit, 60 Hz\n", DEBUG_INFO));
  // No Stop will ever run for this context, so the test frees the list itself.
  fw.BootServices()->FreePool(ctx.ModeData);
}

TEST_F(GopTest, HundredCyclesLeaveNoPoolBehind) {
  board = &AddBoard();
  LoadDriver();
  const size_t live = fw.LiveAllocations();
  const size_t bytes = fw.LiveBytes();
  const size_t opens = fw.TotalOpenRecords();
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> glyph(8 * 16, Colour(0x00FFFFFF));
  // The pool, byte and open record counts are compared inside the loop, so a leak is reported at
  // the first cycle that has one and not as a sum after a hundred.
  for (int cycle = 0; cycle < 100; cycle++) {
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS) << cycle;
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr) << cycle;
    ASSERT_EQ(Fill(gop, 0x00102030, 0, 0, 800, 600), EFI_SUCCESS);
    // The glyph moves 8 pixels right per cycle; in cycle 99 it covers x = 792 to 799 and just fits
    // the screen.
    ASSERT_EQ(gop->Blt(gop, glyph.data(), EfiBltBufferToVideo, 0, 0, cycle * 8, 0, 8, 16, 0), EFI_SUCCESS);
    // Copies rows 0 to 15 onto rows 16 to 31. The two areas do not overlap, and a copy within
    // video memory needs no buffer.
    ASSERT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, 0, 0, 0, 16, 800, 16, 0), EFI_SUCCESS);
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
    fw.BootServices()->FreePool(info);
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS) << cycle;
    ASSERT_EQ(fw.LiveAllocations(), live) << cycle;
    ASSERT_EQ(fw.LiveBytes(), bytes) << cycle;
    ASSERT_EQ(fw.TotalOpenRecords(), opens) << cycle;
  }
  EXPECT_EQ(board->DmaFaults(), 0u);
}

TEST_F(GopTest, TwoBoardsDrawIntoTheirOwnVideoMemory) {
  sim::SimBoard& a = AddBoard({vx::Board::Bar64, 32, false, 0, 0, 2});
  sim::SimBoard& b = AddBoard({vx::Board::Bar32, 32, false, 0, 0, 3});
  LoadDriver();
  ASSERT_EQ(fw.ConnectController(a.Controller()), EFI_SUCCESS);
  ASSERT_EQ(fw.ConnectController(b.Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gopA = GopOf(a.Controller());
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gopB = GopOf(b.Controller());
  ASSERT_NE(gopA, nullptr);
  ASSERT_NE(gopB, nullptr);
  ASSERT_NE(gopA, gopB);

  // The calls alternate between the boards and follow each other without a SetMode, so anything
  // the drawing code remembered from the other board would send pixels to the wrong one.
  ASSERT_EQ(Fill(gopA, 0x00FF0000, 0, 0, 100, 100), EFI_SUCCESS);
  ASSERT_EQ(Fill(gopB, 0x0000FF00, 50, 50, 100, 100), EFI_SUCCESS);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> line(64, Colour(0x000000FF));
  ASSERT_EQ(gopB->Blt(gopB, line.data(), EfiBltBufferToVideo, 0, 0, 0, 300, 64, 1, 0), EFI_SUCCESS);
  ASSERT_EQ(gopA->Blt(gopA, nullptr, EfiBltVideoToVideo, 0, 0, 400, 400, 10, 10, 0), EFI_SUCCESS);

  EXPECT_EQ(VideoPixel(a, 10, 10), 0x00FF0000u);
  // The places are chosen to tell the boards apart: (120, 120) lies inside b's square, which
  // covers 50 to 149, and outside a's, which ends at 99.
  EXPECT_EQ(VideoPixel(a, 120, 120), 0u);
  EXPECT_EQ(VideoPixel(a, 405, 405), 0x00FF0000u);
  EXPECT_EQ(VideoPixel(a, 10, 300), 0u);
  EXPECT_EQ(VideoPixel(b, 10, 10), 0u);
  EXPECT_EQ(VideoPixel(b, 120, 120), 0x0000FF00u);
  EXPECT_EQ(VideoPixel(b, 10, 300), 0x000000FFu);
  EXPECT_EQ(VideoPixel(b, 405, 405), 0u);

  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> back(4);
  // Reads x = 98 to 101 in row 98, across the right edge of a's square: 98 and 99 are red, 100 and
  // 101 still black.
  ASSERT_EQ(gopA->Blt(gopA, back.data(), EfiBltVideoToBltBuffer, 98, 98, 0, 0, 4, 1, 0), EFI_SUCCESS);
  uint32_t first, last;
  std::memcpy(&first, &back[0], 4);
  std::memcpy(&last, &back[3], 4);
  EXPECT_EQ(first, 0x00FF0000u);
  EXPECT_EQ(last, 0u);

  EXPECT_EQ(fw.DisconnectController(a.Controller()), EFI_SUCCESS);
  // Stopping one board must leave what the other one needs, so b has to go on drawing alone.
  ASSERT_EQ(Fill(gopB, 0x00FFFFFF, 0, 0, 1, 1), EFI_SUCCESS);
  EXPECT_EQ(VideoPixel(b, 0, 0), 0x00FFFFFFu);
  EXPECT_EQ(a.DmaFaults() + b.DmaFaults(), 0u);
}

TEST_F(GopTest, FailingServicesDuringStartLeaveNothingBehind) {
  board = &AddBoard();
  LoadDriver();
  const size_t live = fw.LiveAllocations();
  const size_t opens = fw.TotalOpenRecords();
  const size_t handles = fw.Handles().size();
  for (const char* service : {"AllocatePool", "OpenProtocol", "InstallMultipleProtocolInterfaces"}) {
    // Tries the first call of the service, then the second and so on. The loop has no fixed end,
    // since how many calls a connect makes is not written down here.
    for (int nth = 1;; nth++) {
      int calls = 0;
      // Other services always pass, and only matching names are counted. False is returned for the
      // nth match alone, so the clean-up calls that follow it work normally.
      fw.OnBootService = [&](const char* s) { return !(std::string(s) == service && ++calls == nth); };
      const EFI_STATUS status = fw.ConnectController(board->Controller());
      // Removed before the disconnects below, which would otherwise be counted and could be the
      // ones to fail.
      fw.OnBootService = nullptr;
      // Fewer calls than nth means the failure never came, so the whole sequence has been tried.
      // If a connect made 5 calls, nth = 6 would end the loop here.
      if (status == EFI_SUCCESS && calls < nth) {
        ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
        break;
      }
      if (status == EFI_SUCCESS) {
        // A call Start may survive: inside the constructor's SetMode(0), which leaves the GOP unstarted.
        EFI_GRAPHICS_OUTPUT_PROTOCOL* g = GopOf(board->Controller());
        ASSERT_NE(g, nullptr) << service << " " << nth;
        UINTN size = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
        if (g->Mode->Mode == 0) {
          EXPECT_EQ(Fill(g, 0x00010203, 0, 0, 1, 1), EFI_SUCCESS) << service << " " << nth;
        } else {
          // 0xFFFF is the number the mode record carries while no mode has been set, and QueryMode
          // answers EFI_NOT_STARTED in that state.
          EXPECT_EQ(g->Mode->Mode, 0xFFFFu) << service << " " << nth;
          EXPECT_EQ(g->QueryMode(g, 0, &size, &info), EFI_NOT_STARTED) << service << " " << nth;
        }
        ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS) << service << " " << nth;
      } else {
        EXPECT_EQ(ContextOf(board->Controller()), nullptr) << service << " " << nth;
      }
      // Checked for both outcomes: a failed connect must have undone its own work, and a
      // successful one has just been disconnected.
      ASSERT_EQ(fw.LiveAllocations(), live) << service << " " << nth;
      ASSERT_EQ(fw.TotalOpenRecords(), opens) << service << " " << nth;
      ASSERT_EQ(fw.Handles().size(), handles) << service << " " << nth;
      // Stops the test if the number of calls keeps growing with nth, in which case the exit above
      // would never be reached.
      ASSERT_LT(nth, 100);
    }
  }
  sim::ClearAsserts();
  fw.ClearViolations();
}

}  // namespace
