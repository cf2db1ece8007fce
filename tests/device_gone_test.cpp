// SPDX-License-Identifier: BSD-2-Clause-Patent
// A device that leaves the bus (surprise removal) answers every read with all
// ones. The driver tells it from a device that is done or strapped by its
// vendor ID: the call fails, the device is written no more, Start fails.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/DriverFixture.h"

namespace {

using vxtest::DriverTest;

struct GoneBoardCase {
  const char* name;
  vx::Board board;
  uint32_t registerBarMiB;
};

const GoneBoardCase kGoneBoards[] = {
    {"64-bit BARs", vx::Board::Bar64, 32},
    {"32-bit BARs", vx::Board::Bar32, 32},
    {"64-bit BARs, 16 MiB registers", vx::Board::Bar64, 16},
    {"embedded", vx::Board::Embedded, 32},
};

class DeviceGoneTest : public DriverTest {
 protected:
  sim::SimBoard& Board(const GoneBoardCase& c) {
    sim::BoardOptions options;
    options.board = c.board;
    options.registerBarMiB = c.registerBarMiB;
    return AddBoard(options);
  }
};

// All ones in GPU_STATUS_REG is no zoom strap: Start fails and leaves the
// controller as it found it.
TEST_F(DeviceGoneTest, StartFailsOnADeviceGoneAfterSupported) {
  LoadDriver();
  for (const GoneBoardCase& c : kGoneBoards) {
    SCOPED_TRACE(c.name);
    sim::SimBoard& board = Board(c);
    const size_t live = fw.LiveAllocations();
    const UINT64 attributes = board.Board().attributes;
    ASSERT_EQ(gVxDriverBinding.Supported(&gVxDriverBinding, board.Controller(), nullptr), EFI_SUCCESS);
    ASSERT_TRUE(board.ApplyFaultWords("gone"));
    EXPECT_EQ(gVxDriverBinding.Start(&gVxDriverBinding, board.Controller(), nullptr), EFI_DEVICE_ERROR);
    EXPECT_EQ(ContextOf(board.Controller()), nullptr);
    EXPECT_EQ(fw.LiveAllocations(), live);
    EXPECT_EQ(board.Board().attributes, attributes);
    EXPECT_EQ(fw.TotalOpenRecords(), 0u);
    boards.clear();
  }
}

struct GoneBltCase {
  const char* name;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
  UINTN sx, sy, dx, dy, w, h;
};

const GoneBltCase kGoneBlts[] = {
    {"buffer to video, one line", EfiBltBufferToVideo, 0, 0, 10, 10, 8, 1},
    {"buffer to video, a list", EfiBltBufferToVideo, 0, 0, 10, 10, 8, 8},
    {"video to buffer, one line", EfiBltVideoToBltBuffer, 10, 10, 0, 0, 8, 1},
    {"video to buffer, a list", EfiBltVideoToBltBuffer, 10, 10, 0, 0, 8, 8},
    {"fill", EfiBltVideoFill, 0, 0, 10, 10, 8, 8},
    {"video to video", EfiBltVideoToVideo, 0, 0, 100, 100, 8, 8},
};

// Every operation on a device that went away after connect fails; once the
// driver has seen it gone, nothing more is written to it, a mode set fails
// at once, and Stop still releases everything.
TEST_F(DeviceGoneTest, EveryCallOnAGoneDeviceFails) {
  LoadDriver();
  for (const GoneBoardCase& c : kGoneBoards) {
    for (const GoneBltCase& b : kGoneBlts) {
      SCOPED_TRACE(std::string(c.name) + ", " + b.name);
      sim::SimBoard& board = Board(c);
      const size_t live = fw.LiveAllocations();
      ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
      EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
      ASSERT_NE(gop, nullptr);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(64, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{1, 2, 3, 0});
      ASSERT_TRUE(board.ApplyFaultWords("gone"));
      EXPECT_EQ(gop->Blt(gop, buffer.data(), b.op, b.sx, b.sy, b.dx, b.dy, b.w, b.h, 0), EFI_DEVICE_ERROR);
      EXPECT_EQ(ContextOf(board.Controller())->DeviceGone, TRUE);
      const uint64_t writes = board.Board().counters.goneWrites;
      for (const GoneBltCase& next : kGoneBlts) {
        EXPECT_EQ(
            gop->Blt(gop, buffer.data(), next.op, next.sx, next.sy, next.dx, next.dy, next.w, next.h, 0),
            EFI_DEVICE_ERROR)
            << next.name;
      }
      EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);
      EXPECT_EQ(board.Board().counters.goneWrites, writes) << "written after it was seen gone";
      EXPECT_EQ(board.Board().counters.liveMappings, 0u);
      EXPECT_EQ(board.DmaFaults(), 0u);
      EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
      EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
      EXPECT_EQ(fw.LiveAllocations(), live);
      boards.clear();
    }
  }
}

// A device that vanishes part-way through a transfer: the call either saw
// nothing of it (every read came before) or fails; it never reports a
// transfer that a read of all ones stood in for.
TEST_F(DeviceGoneTest, VanishingDuringATransferIsNeverASuccess) {
  LoadDriver();
  for (const GoneBltCase& b : kGoneBlts) {
    SCOPED_TRACE(b.name);
    sim::SimBoard& board = Board(kGoneBoards[0]);
    board.SetTracing(false);
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
    ASSERT_NE(gop, nullptr);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(64);
    auto run = [&] { return gop->Blt(gop, buffer.data(), b.op, b.sx, b.sy, b.dx, b.dy, b.w, b.h, 0); };
    const uint64_t mark = board.Board().counters.pciIoCalls;
    ASSERT_EQ(run(), EFI_SUCCESS);
    const uint64_t calls = board.Board().counters.pciIoCalls - mark;
    for (uint64_t n = 0; n < calls; n++) {
      // A device that was gone comes back only as a new one would: reset.
      ASSERT_TRUE(board.ApplyFaultWords("none"));
      board.Chip().Init(board.Chip().Config());
      ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
      ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
      gop = GopOf(board.Controller());
      ASSERT_NE(gop, nullptr);
      board.Faults().goneAfter = n;
      board.Faults().gone = n == 0;
      const uint64_t readsBefore = board.Board().counters.goneReads;
      const EFI_STATUS status = run();
      const bool sawAllOnes = board.Board().counters.goneReads != readsBefore;
      EXPECT_TRUE(status == EFI_DEVICE_ERROR || (status == EFI_SUCCESS && !sawAllOnes))
          << "gone after " << n << " calls: status " << status;
      EXPECT_EQ(board.Board().counters.liveMappings, 0u) << n;
    }
    ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
    boards.clear();
  }
}

}  // namespace
