// SPDX-License-Identifier: BSD-2-Clause-Patent
// A device that leaves the bus (surprise removal) answers every read with all
// ones. The driver tells it from a device that is done or strapped by its
// vendor ID: the call fails, the device is written no more, Start fails.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/CaseNames.h"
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

// What a driver still does to a device it has marked gone: every memory or
// configuration access and every stall, from the moment the mark is set
// until the watch ends. It sits in front of the board's PCI I/O and the
// firmware's Stall; the mark is read from the controller's context, which
// Stop takes away.
class GoneWatch {
 public:
  GoneWatch(sim::Firmware& fw, sim::SimBoard& board) : fw_(fw), board_(board) {
    EFI_PCI_IO_PROTOCOL* io = board.PciIo();
    real_ = {io->Mem.Read, io->Mem.Write, io->Pci.Read, io->Pci.Write, fw.BootServices()->Stall};
    io->Mem.Read = MemRead;
    io->Mem.Write = MemWrite;
    io->Pci.Read = PciRead;
    io->Pci.Write = PciWrite;
    fw.BootServices()->Stall = Stall;
    active_ = this;
  }
  ~GoneWatch() {
    EFI_PCI_IO_PROTOCOL* io = board_.PciIo();
    io->Mem.Read = real_.memRead;
    io->Mem.Write = real_.memWrite;
    io->Pci.Read = real_.pciRead;
    io->Pci.Write = real_.pciWrite;
    fw_.BootServices()->Stall = real_.stall;
    active_ = nullptr;
  }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

  uint64_t accesses = 0;  // reached the device after the mark
  uint64_t stalls = 0;    // made after the mark

 private:
  struct Real {
    EFI_PCI_IO_PROTOCOL_IO_MEM memRead, memWrite;
    EFI_PCI_IO_PROTOCOL_CONFIG pciRead, pciWrite;
    decltype(EFI_BOOT_SERVICES::Stall) stall;
  };
  static bool Marked() {
    const auto* ctx = static_cast<const DeviceContext*>(
        active_->fw_.InterfaceOf(active_->board_.Controller(), gVxDeviceContextGuid));
    return ctx != nullptr && ctx->DeviceGone;
  }
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL* io, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT8 bar,
                                   UINT64 offset, UINTN count, VOID* buffer) {
    active_->accesses += Marked();
    return active_->real_.memRead(io, w, bar, offset, count, buffer);
  }
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL* io, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT8 bar,
                                    UINT64 offset, UINTN count, VOID* buffer) {
    active_->accesses += Marked();
    return active_->real_.memWrite(io, w, bar, offset, count, buffer);
  }
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* io, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT32 offset,
                                   UINTN count, VOID* buffer) {
    active_->accesses += Marked();
    return active_->real_.pciRead(io, w, offset, count, buffer);
  }
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* io, EFI_PCI_IO_PROTOCOL_WIDTH w, UINT32 offset,
                                    UINTN count, VOID* buffer) {
    active_->accesses += Marked();
    return active_->real_.pciWrite(io, w, offset, count, buffer);
  }
  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    active_->stalls += Marked();
    return active_->real_.stall(microseconds);
  }

  static inline GoneWatch* active_ = nullptr;
  sim::Firmware& fw_;
  sim::SimBoard& board_;
  Real real_;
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
      board.ResetChip();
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

// The mode set's last call is its vendor-ID read. Refused once, it is made
// again and the mode set stands; answered with all ones, the mode set fails
// and the device is known gone: the next call writes nothing to it.
TEST_F(DeviceGoneTest, TheModeSetsPresenceReadIsRetriedAndMarksAGoneDevice) {
  LoadDriver();
  sim::SimBoard& board = Board(kGoneBoards[1]);
  board.SetTracing(false);
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  const uint64_t mark = board.Board().counters.pciIoCalls;
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  const uint64_t calls = board.Board().counters.pciIoCalls - mark;
  board.Faults().failPciIoCall = calls;
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);

  board.Faults().goneAfter = calls - 1;
  EXPECT_EQ(gop->SetMode(gop, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(ContextOf(board.Controller())->DeviceGone, TRUE);
  const uint64_t writes = board.Board().counters.goneWrites;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour = {1, 2, 3, 0};
  EXPECT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 0, 0, 4, 4, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(board.Board().counters.goneWrites, writes);
  board.Faults() = vx::BoardFaults{};
  EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
}

// ---- A device that goes at any point of a call, on every board layout ----------

struct GoneLayout {
  const char* name;
  vx::Board board;
  uint32_t registerBarMiB;
  bool zoom;
};

const GoneLayout kGoneLayouts[] = {
    {"bar64", vx::Board::Bar64, 32, false},
    {"bar32", vx::Board::Bar32, 32, false},
    {"bar64_regbar16", vx::Board::Bar64, 16, false},
    {"bar32_regbar16", vx::Board::Bar32, 16, false},
    {"embedded_regbar16", vx::Board::Embedded, 16, false},
    {"bar64_zoom", vx::Board::Bar64, 32, true},
    {"bar32_zoom", vx::Board::Bar32, 32, true},
};

// SetMode, then the four Blt operations (a 7 x 3 rectangle each way).
struct GoneCall {
  const char* name;
  bool setMode;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
  UINTN sx, sy, dx, dy, w, h;
};

const GoneCall kGoneCalls[] = {
    {"SetMode", true, EfiBltVideoFill, 0, 0, 0, 0, 0, 0},
    {"fill", false, EfiBltVideoFill, 0, 0, 10, 20, 7, 3},
    {"buffer_to_video", false, EfiBltBufferToVideo, 0, 0, 10, 20, 7, 3},
    {"video_to_buffer", false, EfiBltVideoToBltBuffer, 10, 20, 0, 0, 7, 3},
    {"video_to_video", false, EfiBltVideoToVideo, 10, 20, 100, 100, 7, 3},
};

// How the platform answers: a gone device's configuration reads (all ones,
// or errors, as some platforms report them), and how it maps host memory.
struct GonePlatform {
  const char* name;
  bool configReadsFail;
  const char* mapWords;
  uint64_t mapOverstate = 0;  // a faulty Map that reports more bytes than it mapped
};

const GonePlatform kGonePlatforms[] = {
    {"config_reads_all_ones", false, "none"},
    {"config_reads_fail", true, "none"},
    {"map_above_4GiB", false, "map-offset:0x100000000"},
    {"bounce", true, "bounce"},
    {"map_short", false, "map-short:64"},
    {"bounce_short", false, "bounce,map-short:16"},
    {"map_overstated", false, "none", 4096},
    {"map_fails", true, "map-fail"},
};

// (layout, platform)
class GoneAtEveryCallTest : public DriverTest,
                            public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

// What a call leaves that a caller sees: the screen's first 4 MiB (the
// mode set's clear, the Blt destinations) and the caller's buffer.
struct Outcome {
  std::vector<uint8_t> video;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer;
  bool operator==(const Outcome& o) const {
    return video == o.video &&
           std::memcmp(buffer.data(), o.buffer.data(), buffer.size() * sizeof(buffer[0])) == 0;
  }
};

// A device that leaves the bus after any number of PCI I/O calls of SetMode
// or a Blt, alone or with one of the next few calls failing as well: the
// call either fails or leaves what a fault-free run leaves (a gone device
// drops writes and answers reads with all ones, or fails its configuration
// reads), and still does two seconds later, when any late engine work would
// have landed. Whatever the board leaves unprogrammed, a call that ends in
// writes learns that the device has gone. Nothing is left mapped and no DMA
// reaches memory outside a live mapping.
TEST_P(GoneAtEveryCallTest, NoSuccessWithoutTheWorkDone) {
  const GoneLayout& layout = kGoneLayouts[std::get<0>(GetParam())];
  const GonePlatform& platform = kGonePlatforms[std::get<1>(GetParam())];
  LoadDriver();
  sim::BoardOptions options;
  options.board = layout.board;
  options.registerBarMiB = layout.registerBarMiB;
  options.zoom = layout.zoom;
  sim::SimBoard& board = AddBoard(options);
  board.SetTracing(false);
  GoneWatch watch(fw, board);
  constexpr size_t kScreenBytes = 0x400000;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(64);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  // A fresh device and binding, then a screen and a buffer the call changes.
  auto prepare = [&] {
    board.Faults() = vx::BoardFaults{};
    board.ResetChip();
    if (ContextOf(board.Controller()) != nullptr) {
      watch.accesses = watch.stalls = 0;
      ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
      EXPECT_EQ(watch.accesses, 0u) << "Stop reached a device it knew gone";
      EXPECT_EQ(watch.stalls, 0u) << "Stop waited for a device it knew gone";
    }
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
    gop = GopOf(board.Controller());
    ASSERT_NE(gop, nullptr);
    ASSERT_TRUE(board.ApplyFaultWords(platform.mapWords));
    board.Faults().mapOverstate = platform.mapOverstate;
    uint8_t* video = board.Chip().VideoMemory();
    for (size_t i = 0; i < kScreenBytes; i += 4096)
      video[i + (i / 4096) % 4096] = static_cast<uint8_t>(i / 4096 + 1);
    for (size_t i = 0; i < buffer.size(); i++) buffer[i] = {static_cast<UINT8>(i), 0x22, 0x33, 0};
  };
  auto outcome = [&] {
    const uint8_t* video = board.Chip().VideoMemory();
    return Outcome{std::vector<uint8_t>(video, video + kScreenBytes), buffer};
  };
  for (const GoneCall& call : kGoneCalls) {
    SCOPED_TRACE(call.name);
    auto run = [&] {
      if (call.setMode) return gop->SetMode(gop, 0);
      return gop->Blt(gop, buffer.data(), call.op, call.sx, call.sy, call.dx, call.dy, call.w, call.h, 0);
    };
    prepare();
    const uint64_t mark = board.Board().counters.pciIoCalls;
    // A platform whose every Map fails refuses the transfers without any fault.
    const bool refused = board.Faults().mapMode == vx::MapMode::Fail && !call.setMode &&
                         (call.op == EfiBltBufferToVideo || call.op == EfiBltVideoToBltBuffer);
    ASSERT_EQ(run(), refused ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    const uint64_t calls = board.Board().counters.pciIoCalls - mark;
    const Outcome expected = outcome();
    // The mode set's calls are many on a 16 MiB register BAR: the device alone goes there.
    const uint64_t lastSecond = call.setMode ? 0 : 3;
    for (uint64_t n = 0; n < calls; n++) {
      for (uint64_t second = 0; second <= lastSecond; second++) {
        prepare();
        board.Faults().goneConfigReadsFail = platform.configReadsFail;
        board.Faults().goneAfter = n;
        board.Faults().gone = n == 0;
        board.Faults().failPciIoCall = second == 0 ? 0 : n + second;
        watch.accesses = watch.stalls = 0;
        const EFI_STATUS status = run();
        // Once the driver knows the device has gone, the call ends without
        // another access or wait (each read of a removed device can cost a
        // completion timeout).
        EXPECT_EQ(watch.accesses, 0u)
            << "reached after it was marked gone: gone after " << n << ", call " << n + second;
        EXPECT_EQ(watch.stalls, 0u) << "waited after it was marked gone: gone after " << n << ", call "
                                    << n + second;
        const bool right = status == EFI_SUCCESS && outcome() == expected;
        EXPECT_TRUE(status == EFI_DEVICE_ERROR || right)
            << "gone after " << n << " of " << calls << " calls, call " << n + second << " failing: status "
            << status;
        fw.BootServices()->Stall(2000000);
        board.Chip().Sync();
        if (status == EFI_SUCCESS) {
          EXPECT_TRUE(outcome() == expected) << "changed late: gone after " << n << ", call " << n + second;
        }
        EXPECT_EQ(board.Board().counters.liveMappings, 0u) << n;
        EXPECT_EQ(board.DmaFaults(), 0u) << n;
      }
    }
  }
  board.Faults() = vx::BoardFaults{};
  ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GoneAtEveryCallTest,
                         ::testing::Combine(::testing::Range(size_t{0}, std::size(kGoneLayouts)),
                                            ::testing::Range(size_t{0}, std::size(kGonePlatforms))),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                           return std::string(kGoneLayouts[std::get<0>(info.param)].name) + "_" +
                                  kGonePlatforms[std::get<1>(info.param)].name;
                         });

}  // namespace
