// SPDX-License-Identifier: BSD-2-Clause-Patent
// Failure sweeps: every pool allocation and every PCI I/O call the driver
// makes on its main paths is failed once, one run per position. Each run must
// end with a clear status and leave the firmware as it found it.
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/CaseNames.h"
#include "tests/support/DriverFixture.h"

namespace {

using vxtest::DriverTest;

struct Baseline {
  size_t live;
  size_t handles;
  size_t opens;
  size_t controllerProtocols;
  UINT64 attributes;
};

struct BoardCase {
  const char* name;
  vx::Board board;
  uint32_t registerBarMiB;
  bool zoom = false;  // the strap that leaves the display unprogrammed
};

const BoardCase kBoards[] = {
    {"64-bit BARs, 32 MiB registers", vx::Board::Bar64, 32},
    {"32-bit BARs, 32 MiB registers", vx::Board::Bar32, 32},
    {"64-bit BARs, 16 MiB registers", vx::Board::Bar64, 16},
    {"embedded, 16 MiB registers", vx::Board::Embedded, 16},
    {"32-bit BARs, 16 MiB registers", vx::Board::Bar32, 16},
    {"64-bit BARs, zoom strap", vx::Board::Bar64, 32, true},
    {"32-bit BARs, zoom strap", vx::Board::Bar32, 32, true},
};

// The simulated board of one layout.
sim::BoardOptions OptionsOf(const BoardCase& c) {
  sim::BoardOptions options;
  options.board = c.board;
  options.registerBarMiB = c.registerBarMiB;
  options.zoom = c.zoom;
  return options;
}

struct BltCase {
  const char* name;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
  UINTN sx, sy, dx, dy, w, h;
};

const BltCase kBltCases[] = {
    {"fill", EfiBltVideoFill, 0, 0, 10, 20, 7, 3},
    {"video to buffer", EfiBltVideoToBltBuffer, 5, 6, 1, 1, 7, 3},
    {"buffer to video", EfiBltBufferToVideo, 1, 1, 30, 40, 7, 3},
    {"video to video", EfiBltVideoToVideo, 0, 0, 3, 2, 7, 3},
};

// What a mode set leaves in the chip: display channel 0, its pixel PLL, the
// four HDMI ports, the register window. A call that reports success after
// an injected fault must leave exactly what a fault-free run leaves.
struct ChipPicture {
  vx::ScanoutGeometry channel;
  vx::PllState pll;
  vx::HdmiSignal ports[4];
  uint64_t window[2];

  static ChipPicture Of(vx::Chip& chip) {
    ChipPicture p{};
    p.channel = chip.Scanout(0);
    p.pll = chip.Pll(1);
    for (uint32_t port = 0; port < 4; port++) p.ports[port] = chip.HdmiPort(port);
    p.window[0] = chip.InboundTarget(1);
    p.window[1] = chip.InboundTarget(5);
    return p;
  }

  // The first difference, or "" when there is none.
  std::string DifferenceFrom(const ChipPicture& o) const {
    const vx::ScanoutGeometry &a = channel, &b = o.channel;
    if (a.programmed != b.programmed || a.hActive != b.hActive || a.vActive != b.vActive ||
        a.hTotal != b.hTotal || a.vTotal != b.vTotal || a.hSyncStart != b.hSyncStart ||
        a.hSyncEnd != b.hSyncEnd || a.vSyncStart != b.vSyncStart || a.vSyncEnd != b.vSyncEnd ||
        a.videoOffset != b.videoOffset || a.scanning != b.scanning)
      return "display channel 0 geometry";
    if (a.pitchBytes != b.pitchBytes) return "display channel 0 pitch";
    if (a.pixelClockHz != b.pixelClockHz) return "display channel 0 pixel clock";
    if (pll.refDiv != o.pll.refDiv || pll.fbIntDiv != o.pll.fbIntDiv || pll.fbRacDiv != o.pll.fbRacDiv ||
        pll.postDiv1 != o.pll.postDiv1 || pll.postDiv2 != o.pll.postDiv2 || pll.dsmPd != o.pll.dsmPd ||
        pll.latched != o.pll.latched || pll.locked != o.pll.locked)
      return "pixel PLL 1";
    for (uint32_t port = 0; port < 4; port++) {
      const vx::HdmiSignal &x = ports[port], &y = o.ports[port];
      if (x.hActive != y.hActive || x.vActive != y.vActive || x.hBlank != y.hBlank || x.vBlank != y.vBlank ||
          x.hSyncDelay != y.hSyncDelay || x.hSyncWidth != y.hSyncWidth || x.vSyncDelay != y.vSyncDelay ||
          x.vSyncWidth != y.vSyncWidth || x.hSyncPositive != y.hSyncPositive ||
          x.vSyncPositive != y.vSyncPositive || x.frameRateMilliHz != y.frameRateMilliHz ||
          x.aspectCode != y.aspectCode || x.vic != y.vic || x.phyBand != y.phyBand || x.held != y.held ||
          x.enabled != y.enabled || x.locked != y.locked || x.sending != y.sending)
        return "HDMI port " + std::to_string(port);
    }
    if (window[0] != o.window[0] || window[1] != o.window[1]) return "register window";
    return "";
  }
};

// The mode set clears the first 4 MiB of video memory.
constexpr size_t kClearedBytes = 0x400000;

bool ClearedByTheModeSet(const uint8_t* video) {
  static const std::vector<uint8_t> zeros(kClearedBytes, 0);
  return std::memcmp(video, zeros.data(), kClearedBytes) == 0;
}

// One call fails; a call and the one after it fail (a fault that outlasts
// one retry); the device goes away after a call.
enum class Fault { PciIoFails, PciIoFailsTwice, GoneAfter };

class FailureSweepTest : public DriverTest {
 protected:
  // The staging buffer a controller keeps mapped from its first DMA
  // transfer to Stop is its own: one allocation per live common buffer.
  Baseline Snap(sim::SimBoard& board) {
    return {fw.LiveAllocations() - board.Board().counters.liveCommonBuffers, fw.Handles().size(),
            fw.TotalOpenRecords(), fw.ProtocolsOn(board.Controller()).size(), board.Board().attributes};
  }

  // Connects the controller afresh, as after a device the driver gave up on.
  // A device that was gone comes back only as a new one would: reset first
  // (the driver took bus mastering from it when it saw it gone).
  void ConnectAfresh(sim::SimBoard& board, bool reset, const std::string& where,
                     EFI_GRAPHICS_OUTPUT_PROTOCOL** gop) {
    if (reset) board.ResetChip();
    ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << where;
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << where;
    *gop = GopOf(board.Controller());
    ASSERT_NE(*gop, nullptr) << where;
  }

  void ExpectBaseline(const Baseline& before, sim::SimBoard& board, const std::string& where) {
    const Baseline now = Snap(board);
    EXPECT_EQ(now.live, before.live) << where << ": pool allocations leaked";
    EXPECT_EQ(now.handles, before.handles) << where << ": handles left behind";
    EXPECT_EQ(now.opens, before.opens) << where << ": protocol opens left behind";
    EXPECT_EQ(now.controllerProtocols, before.controllerProtocols)
        << where << ": left installed on the controller";
    EXPECT_EQ(now.attributes, before.attributes) << where << ": PCI attributes not restored";
  }

  // Firmware rule violations fail the run; the driver's own assertions are
  // allowed only where the caller says so (a mandated assertion on a path
  // that a failing allocation reaches).
  void ExpectNoViolations(const std::string& where, bool allowConstructorAssert = false) {
    for (const std::string& v : fw.Violations()) {
      const bool isAssert = v.rfind("ASSERT ", 0) == 0;
      const bool allowed = allowConstructorAssert && isAssert &&
                           v.find("vxefiGop.cpp") != std::string::npos &&
                           v.find("!EFI_ERROR (Status)") != std::string::npos;
      EXPECT_TRUE(allowed) << where << ": " << v;
    }
    fw.ClearViolations();
  }

  // The driver model's connect, with the driver's own status.
  EFI_STATUS Connect(sim::SimBoard& board) {
    EFI_STATUS status = gVxDriverBinding.Supported(&gVxDriverBinding, board.Controller(), nullptr);
    if (EFI_ERROR(status)) return status;
    return gVxDriverBinding.Start(&gVxDriverBinding, board.Controller(), nullptr);
  }

  // A started controller is bound with its GOP; a refused one holds nothing.
  void ExpectConsistent(EFI_STATUS status, sim::SimBoard& board, const Baseline& before,
                        const std::string& where) {
    if (status == EFI_SUCCESS) {
      EXPECT_NE(ContextOf(board.Controller()), nullptr) << where;
      EXPECT_NE(GopOf(board.Controller()), nullptr) << where;
      EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << where;
    } else {
      EXPECT_EQ(ContextOf(board.Controller()), nullptr) << where;
    }
    ExpectBaseline(before, board, where);
  }

  static std::string Where(const char* what, const BoardCase& c, uint64_t n) {
    return std::string(what) + " on " + c.name + ", failing call " + std::to_string(n);
  }

  // One fault-free Blt on a known screen and buffer; when it reports
  // success, what it drew (or read) is checked against the screen as it was.
  EFI_STATUS RunAndReadBack(sim::SimBoard& board, EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, const BltCase& b,
                            std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& buffer, const std::string& where) {
    constexpr UINTN kPitch = 800;
    constexpr UINTN kBufferPitch = 8;
    auto hash = [](uint64_t k, uint32_t salt) { return static_cast<uint32_t>((k + salt) * 2654435761u); };
    uint8_t* video = board.Chip().VideoMemory();
    auto videoAt = [&](UINTN x, UINTN y) {
      uint32_t v;
      std::memcpy(&v, video + (y * kPitch + x) * 4, 4);
      return v;
    };
    auto bufferAt = [&](UINTN x, UINTN y) {
      uint32_t v;
      std::memcpy(&v, &buffer[y * kBufferPitch + x], 4);
      return v;
    };
    static uint32_t salt = 0;
    salt += 0x1000;
    std::vector<uint32_t> screen(kPitch * 64);
    for (size_t k = 0; k < screen.size(); k++) screen[k] = hash(k, salt);
    std::memcpy(video, screen.data(), screen.size() * 4);
    for (size_t k = 0; k < buffer.size(); k++) {
      const uint32_t v = hash(k, salt + 7);
      std::memcpy(&buffer[k], &v, 4);
    }
    const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> given = buffer;
    auto givenAt = [&](UINTN x, UINTN y) {
      uint32_t v;
      std::memcpy(&v, &given[y * kBufferPitch + x], 4);
      return v;
    };
    const EFI_STATUS status = gop->Blt(gop, buffer.data(), b.op, b.sx, b.sy, b.dx, b.dy, b.w, b.h,
                                       kBufferPitch * sizeof(buffer[0]));
    if (status != EFI_SUCCESS) return status;
    size_t wrong = 0;
    for (UINTN y = 0; y < b.h; y++) {
      for (UINTN x = 0; x < b.w; x++) {
        switch (b.op) {
          case EfiBltVideoFill:
            wrong += videoAt(b.dx + x, b.dy + y) != givenAt(0, 0);
            break;
          case EfiBltVideoToBltBuffer:
            wrong += bufferAt(b.dx + x, b.dy + y) != screen[(b.sy + y) * kPitch + b.sx + x];
            break;
          case EfiBltBufferToVideo:
            wrong += videoAt(b.dx + x, b.dy + y) != givenAt(b.sx + x, b.sy + y);
            break;
          default:
            wrong += videoAt(b.dx + x, b.dy + y) != screen[(b.sy + y) * kPitch + b.sx + x];
            break;
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << where << ": " << b.name << " reported success with wrong pixels";
    return status;
  }

  EFI_STATUS QueryMode0(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    UINTN size = 0;
    *info = nullptr;
    EFI_STATUS status = gop->QueryMode(gop, 0, &size, info);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(size, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    } else {
      EXPECT_EQ(*info, nullptr);
    }
    return status;
  }
};

TEST_F(FailureSweepTest, EveryAllocationOfConnectQueryModeAndDisconnect) {
  LoadDriver();
  for (const BoardCase& c : kBoards) {
    sim::SimBoard board(fw, OptionsOf(c));
    board.SetTracing(false);
    const Baseline before = Snap(board);

    // Unfailed run: how many allocations each phase makes.
    uint64_t mark = fw.AllocationCount();
    ASSERT_EQ(Connect(board), EFI_SUCCESS) << c.name;
    const uint64_t connectAllocations = fw.AllocationCount() - mark;
    const ChipPicture reference = ChipPicture::Of(board.Chip());
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
    ASSERT_NE(gop, nullptr);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    mark = fw.AllocationCount();
    ASSERT_EQ(QueryMode0(gop, &info), EFI_SUCCESS);
    const uint64_t queryAllocations = fw.AllocationCount() - mark;
    gBS->FreePool(info);
    mark = fw.AllocationCount();
    ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
    const uint64_t disconnectAllocations = fw.AllocationCount() - mark;
    ASSERT_GT(connectAllocations, 0u);
    ASSERT_GT(queryAllocations, 0u);
    ExpectBaseline(before, board, c.name);

    for (uint64_t n = 1; n <= connectAllocations; n++) {
      const std::string where = Where("connect", c, n);
      std::memset(board.Chip().VideoMemory(), 0xA5, kClearedBytes);
      fw.FailAllocation(n);
      const EFI_STATUS status = Connect(board);
      fw.FailAllocation(0);
      // A descriptor buffer that cannot be allocated makes the first mode set fail in the device.
      EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES || status == EFI_DEVICE_ERROR)
          << where << ": status " << status;
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(ChipPicture::Of(board.Chip()).DifferenceFrom(reference), "")
            << where << ": success, but the chip is not as a fault-free run leaves it";
        EXPECT_TRUE(ClearedByTheModeSet(board.Chip().VideoMemory()))
            << where << ": success, but video memory was not cleared";
      }
      ExpectConsistent(status, board, before, where);
      ExpectNoViolations(where, true);
    }

    for (uint64_t n = 1; n <= queryAllocations; n++) {
      const std::string where = Where("QueryMode", c, n);
      ASSERT_EQ(Connect(board), EFI_SUCCESS) << where;
      gop = GopOf(board.Controller());
      ASSERT_NE(gop, nullptr);
      const size_t live = fw.LiveAllocations();
      fw.FailAllocation(n);
      EXPECT_EQ(QueryMode0(gop, &info), EFI_OUT_OF_RESOURCES) << where;
      fw.FailAllocation(0);
      EXPECT_EQ(fw.LiveAllocations(), live) << where;
      // The failure is not sticky: the next query succeeds.
      ASSERT_EQ(QueryMode0(gop, &info), EFI_SUCCESS) << where;
      gBS->FreePool(info);
      EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << where;
      ExpectBaseline(before, board, where);
      ExpectNoViolations(where);
    }

    // Stop allocates nothing today; the sweep covers whatever it comes to need.
    for (uint64_t n = 1; n <= disconnectAllocations; n++) {
      const std::string where = Where("disconnect", c, n);
      ASSERT_EQ(Connect(board), EFI_SUCCESS) << where;
      fw.FailAllocation(n);
      EFI_STATUS status = fw.DisconnectController(board.Controller());
      fw.FailAllocation(0);
      if (EFI_ERROR(status)) {
        EXPECT_NE(ContextOf(board.Controller()), nullptr)
            << where << ": a refused Stop must keep the binding";
        status = fw.DisconnectController(board.Controller());
      }
      EXPECT_EQ(status, EFI_SUCCESS) << where;
      ExpectBaseline(before, board, where);
      ExpectNoViolations(where);
    }
  }
}

// One run per failing PCI I/O call. A mode set makes thousands of calls on
// a 16 MiB board, so the positions are dealt out over shards that run as
// separate tests: shard s takes N = s + 1, s + 1 + kShards, ...
constexpr uint64_t kShards = 8;

enum class Phase { Connect, SetMode };

struct PciSweepCase {
  size_t board;
  Phase phase;
  uint64_t shard;
  Fault fault;
};

class PciIoSweepTest : public FailureSweepTest, public ::testing::WithParamInterface<PciSweepCase> {};

TEST_P(PciIoSweepTest, EveryCallEndsCleanly) {
  const BoardCase& c = kBoards[GetParam().board];
  const bool connect = GetParam().phase == Phase::Connect;
  LoadDriver();
  sim::SimBoard board(fw, OptionsOf(c));
  board.SetTracing(false);
  const Baseline unbound = Snap(board);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  if (!connect) {
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << c.name;
    gop = GopOf(board.Controller());
    ASSERT_NE(gop, nullptr);
  }
  const Baseline before = Snap(board);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(8 * 4);
  auto run = [&] { return connect ? Connect(board) : gop->SetMode(gop, 0); };

  const bool gone = GetParam().fault == Fault::GoneAfter;
  uint8_t* video = board.Chip().VideoMemory();
  const uint64_t mark = board.Board().counters.pciIoCalls;
  std::memset(video, 0xA5, kClearedBytes);
  ASSERT_EQ(run(), EFI_SUCCESS) << c.name;
  const uint64_t calls = board.Board().counters.pciIoCalls - mark;
  ASSERT_GT(calls, 0u);
  const ChipPicture reference = ChipPicture::Of(board.Chip());
  ASSERT_TRUE(ClearedByTheModeSet(video));
  if (connect) {
    ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  }

  // A device gone after n calls, from n = 0 (gone from the first call) on.
  for (uint64_t n = GetParam().shard + (gone ? 0 : 1); n <= calls; n += kShards) {
    const std::string where = Where(connect ? "connect" : "SetMode", c, n) +
                              (gone                                         ? " (gone after it)"
                               : GetParam().fault == Fault::PciIoFailsTwice ? " and the next"
                                                                            : "");
    sim::ClearDebugLines();
    std::memset(video, 0xA5, kClearedBytes);
    const uint64_t goneReads = board.Board().counters.goneReads;
    if (gone) {
      board.Faults().goneAfter = n;
      board.Faults().gone = n == 0;
    } else {
      board.Faults().failPciIoCall = n;
      board.Faults().failPciIoRepeat = GetParam().fault == Fault::PciIoFailsTwice ? 1 : 0;
    }
    const EFI_STATUS status = run();
    board.Faults().failPciIoCall = 0;
    board.Faults().failPciIoRepeat = 0;
    board.Faults().gone = false;
    board.Faults().goneAfter = 0;
    // Success means the chip did it: as a fault-free run leaves it. A device
    // that vanished after the call's last read could not be told from one
    // that vanishes right after the call; once a read came back all ones,
    // success is wrong whatever the chip shows.
    if (status == EFI_SUCCESS) {
      const bool sawAllOnes = board.Board().counters.goneReads != goneReads;
      EXPECT_FALSE(sawAllOnes) << where << ": success after reading all ones from a gone device";
      if (!gone) {
        EXPECT_EQ(ChipPicture::Of(board.Chip()).DifferenceFrom(reference), "")
            << where << ": success, but the chip is not as a fault-free run leaves it";
        EXPECT_TRUE(ClearedByTheModeSet(video)) << where << ": success, but video memory was not cleared";
      }
    }
    // A failing configuration read can make Start take the board for another
    // variant; it then ends on the refusal of a BAR that is not there.
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_DEVICE_ERROR || status == EFI_INVALID_PARAMETER ||
                status == EFI_UNSUPPORTED)
        << where << ": status " << status;
    EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION)) << where;
    ExpectNoViolations(where);
    // Whatever the failure left, the next fault-free drawing is right or refused.
    if (EFI_GRAPHICS_OUTPUT_PROTOCOL* drawing = connect ? GopOf(board.Controller()) : gop) {
      for (const BltCase* b : {&kBltCases[0], &kBltCases[2]}) {
        const EFI_STATUS next = RunAndReadBack(board, drawing, *b, buffer, where);
        EXPECT_TRUE(next == EFI_SUCCESS || next == EFI_DEVICE_ERROR)
            << where << ": " << b->name << " " << next;
      }
    }
    if (connect) {
      ExpectConsistent(status, board, unbound, where);
      // A fresh board for the next run: a failed switch back may have left the register window open.
      board.ResetChip();
    } else {
      ExpectBaseline(before, board, where);
      if (status == EFI_SUCCESS) {
        EXPECT_EQ(gop->Mode->Mode, 0u) << where;
        EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 800u) << where;
      }
      // A device seen gone stays given up until the controller is connected afresh.
      if (gone) {
        ASSERT_NO_FATAL_FAILURE(ConnectAfresh(board, true, where, &gop));
      }
    }
  }
  if (!connect) {
    EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << c.name;
  }
  ExpectBaseline(unbound, board, c.name);
}

std::vector<PciSweepCase> AllPciSweeps() {
  std::vector<PciSweepCase> cases;
  for (Fault f : {Fault::PciIoFails, Fault::PciIoFailsTwice, Fault::GoneAfter})
    for (size_t b = 0; b < std::size(kBoards); b++)
      for (Phase p : {Phase::Connect, Phase::SetMode})
        for (uint64_t s = 0; s < kShards; s++) cases.push_back({b, p, s, f});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Boards, PciIoSweepTest, ::testing::ValuesIn(AllPciSweeps()),
                         [](const ::testing::TestParamInfo<PciSweepCase>& info) {
                           return std::string(info.param.phase == Phase::Connect ? "Connect" : "SetMode") +
                                  (info.param.fault == Fault::GoneAfter         ? "_gone"
                                   : info.param.fault == Fault::PciIoFailsTwice ? "_twice"
                                                                                : "") +
                                  "_board" + std::to_string(info.param.board) + "_shard" +
                                  std::to_string(info.param.shard);
                         });

TEST_F(FailureSweepTest, EveryPciIoCallOfEachBltOperation) {
  LoadDriver();
  for (const BoardCase& c : kBoards) {
    sim::SimBoard board(fw, OptionsOf(c));
    board.SetTracing(false);
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << c.name;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
    ASSERT_NE(gop, nullptr);
    const Baseline before = Snap(board);
    // Buffer rows of (1 + h) lines at 8 pixels, all four operations fit.
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(8 * 4);

    for (const BltCase& b : kBltCases) {
      auto run = [&] {
        return gop->Blt(gop, buffer.data(), b.op, b.sx, b.sy, b.dx, b.dy, b.w, b.h, 8 * sizeof(buffer[0]));
      };
      uint64_t mark = board.Board().counters.pciIoCalls;
      ASSERT_EQ(run(), EFI_SUCCESS) << b.name;
      const uint64_t calls = board.Board().counters.pciIoCalls - mark;
      ASSERT_GT(calls, 0u) << b.name;

      // Each call failed once, then the device gone after each call (from the first on).
      for (uint64_t k = 1; k <= 2 * calls + 1; k++) {
        const bool gone = k > calls;
        const uint64_t n = gone ? k - calls - 1 : k;
        const std::string where = Where(b.name, c, n) + (gone ? " (gone after it)" : "");
        if (gone) {
          board.Faults().goneAfter = n;
          board.Faults().gone = n == 0;
        } else {
          board.Faults().failPciIoCall = n;
        }
        const uint64_t faultsBefore = board.DmaFaults();
        const uint64_t goneReads = board.Board().counters.goneReads;
        // A call that reports success drew (or read) what the screen and buffer say.
        const EFI_STATUS status = RunAndReadBack(board, gop, b, buffer, where);
        board.Faults().failPciIoCall = 0;
        board.Faults().gone = false;
        board.Faults().goneAfter = 0;
        EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_DEVICE_ERROR || status == EFI_OUT_OF_RESOURCES)
            << where << ": status " << status;
        EXPECT_FALSE(status == EFI_SUCCESS && board.Board().counters.goneReads != goneReads)
            << where << ": success after reading all ones from a gone device";
        EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION)) << where;
        if (board.Board().counters.liveMappings != 0) {
          // Only a failed Unmap, the last call, may leave the mapping; the driver must report it.
          EXPECT_TRUE(!gone && n == calls) << where << ": mapping left behind";
          EXPECT_TRUE(EFI_ERROR(status)) << where;
          for (vx::BoardPciIo::Mapping& m : board.Board().mappings)
            if (m.live) board.PciIo()->Unmap(board.PciIo(), &m);
        }
        EXPECT_EQ(board.DmaFaults(), faultsBefore) << where;
        if (gone) {
          ASSERT_NO_FATAL_FAILURE(ConnectAfresh(board, true, where, &gop));
        }
        ExpectBaseline(before, board, where);
        ExpectNoViolations(where);
        // The next fault-free call draws correctly or says it cannot.
        const EFI_STATUS next = RunAndReadBack(board, gop, b, buffer, where);
        EXPECT_TRUE(next == EFI_SUCCESS || next == EFI_DEVICE_ERROR) << where << ": next status " << next;
        if (next != EFI_SUCCESS) {
          // What the driver gave up on stays given up until the controller is connected afresh.
          ASSERT_NO_FATAL_FAILURE(ConnectAfresh(board, false, where, &gop));
        }
      }
    }
    EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << c.name;
  }
}

// Stop's only PCI I/O call restores the attributes found at Start; unload
// looks the bound controllers up first. Each failure leaves either the
// binding as it was (and it keeps drawing) or everything released.
TEST_F(FailureSweepTest, EveryFailureOfStopAndUnload) {
  for (const BoardCase& c : kBoards) {
    sim::SimBoard board(fw, OptionsOf(c));
    board.SetTracing(false);
    const Baseline noImage = Snap(board);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(8 * 4);

    // Disconnect: every PCI I/O call of Stop fails once.
    LoadDriver();
    const size_t imageProtocols = fw.ProtocolsOn(image).size();
    const Baseline unbound = Snap(board);
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
    uint64_t mark = board.Board().counters.pciIoCalls;
    ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
    const uint64_t stopCalls = board.Board().counters.pciIoCalls - mark;
    ASSERT_GT(stopCalls, 0u) << c.name;
    for (uint64_t n = 1; n <= stopCalls; n++) {
      const std::string where = Where("Stop", c, n);
      ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << where;
      board.Faults().failPciIoCall = n;
      EFI_STATUS status = fw.DisconnectController(board.Controller());
      board.Faults().failPciIoCall = 0;
      if (EFI_ERROR(status)) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
        ASSERT_NE(gop, nullptr) << where << ": a refused Stop must keep the binding";
        EXPECT_EQ(RunAndReadBack(board, gop, kBltCases[0], buffer, where), EFI_SUCCESS) << where;
        status = fw.DisconnectController(board.Controller());
      }
      EXPECT_EQ(status, EFI_SUCCESS) << where;
      ExpectBaseline(unbound, board, where);
      ExpectNoViolations(where);
    }

    // A device that goes away during Stop (from its first call on) is released all the same.
    for (uint64_t n = 0; n <= stopCalls; n++) {
      const std::string where = Where("Stop", c, n) + " (gone after it)";
      ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << where;
      board.Faults().goneAfter = n;
      board.Faults().gone = n == 0;
      EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << where;
      board.Faults().gone = false;
      board.Faults().goneAfter = 0;
      ExpectBaseline(unbound, board, where);
      ExpectNoViolations(where);
      board.ResetChip();
    }

    // Unload while bound: every allocation and every PCI I/O call fails once.
    for (bool pciIo : {false, true}) {
      if (pciIo) LoadDriver();
      ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
      const uint64_t allocationMark = fw.AllocationCount();
      mark = board.Board().counters.pciIoCalls;
      ASSERT_EQ(fw.UnloadImage(image), EFI_SUCCESS) << c.name;
      const uint64_t calls =
          pciIo ? board.Board().counters.pciIoCalls - mark : fw.AllocationCount() - allocationMark;
      ASSERT_GT(calls, 0u) << c.name;
      ExpectBaseline(noImage, board, c.name);
      for (uint64_t n = 1; n <= calls; n++) {
        const std::string where = Where(pciIo ? "unload, PCI I/O" : "unload, allocation", c, n);
        LoadDriver();
        ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << where;
        if (pciIo) {
          board.Faults().failPciIoCall = n;
        } else {
          fw.FailAllocation(n);
        }
        EFI_STATUS status = fw.UnloadImage(image);
        board.Faults().failPciIoCall = 0;
        fw.FailAllocation(0);
        if (EFI_ERROR(status)) {
          // Refused: the driver, its binding and its GOP are all still there and working.
          EXPECT_EQ(fw.ProtocolsOn(image).size(), imageProtocols) << where;
          EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
          ASSERT_NE(gop, nullptr) << where << ": a refused unload must keep the binding";
          EXPECT_EQ(RunAndReadBack(board, gop, kBltCases[2], buffer, where), EFI_SUCCESS) << where;
          status = fw.UnloadImage(image);
        }
        EXPECT_EQ(status, EFI_SUCCESS) << where;
        ExpectBaseline(noImage, board, where);
        ExpectNoViolations(where);
      }
      // A device that goes away during unload (from its first call on) is released all the same.
      if (pciIo) {
        for (uint64_t n = 0; n <= calls; n++) {
          const std::string where = Where("unload", c, n) + " (gone after it)";
          LoadDriver();
          ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << where;
          board.Faults().goneAfter = n;
          board.Faults().gone = n == 0;
          EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS) << where;
          board.Faults().gone = false;
          board.Faults().goneAfter = 0;
          ExpectBaseline(noImage, board, where);
          ExpectNoViolations(where);
          board.ResetChip();
        }
      }
    }
  }
}

}  // namespace

// ---- Single faults under every mapping a platform gives -----------------------

namespace {

// How the platform maps host memory for the engine. A short mapping splits a
// row (6 bytes: a pixel and a half); a platform that reports more bytes than
// it mapped is faulty, and the driver must not trust the excess.
struct SweepPlatform {
  const char* name;
  const char* mapWords;
  uint64_t mapOverstate;
};

const SweepPlatform kSweepPlatforms[] = {
    {"identity", "none", 0},      {"above_4GiB", "map-offset:0x100000000", 0}, {"bounce", "bounce", 0},
    {"short", "map-short:6", 0},  {"bounce_short", "bounce,map-short:16", 0},  {"overstated", "none", 4096},
    {"map_fails", "map-fail", 0},
};

// SetMode, then the four Blt operations of kBltCases.
constexpr size_t kSweepCalls = 1 + std::size(kBltCases);

const char* SweepCallName(size_t call) {
  static const char* const kNames[kSweepCalls] = {"SetMode", "fill", "video_to_buffer", "buffer_to_video",
                                                  "video_to_video"};
  return kNames[call];
}

// The mode set's calls are many on a 16 MiB register BAR: its positions are
// dealt out over shards (shard s takes N = s + 1, s + 1 + kModeSetShards, ...).
constexpr uint64_t kModeSetShards = 4;

// The engines' faults, one per run: a done bit or an idle state that never
// comes, an engine idle only after a few more reads than its wait makes,
// engines slow across the end of their waits (about 1.2 s), just inside and
// just outside it, outliving it by more than the two seconds after which the
// call is looked at again, and outliving Stop's recovery as well (the
// controller is then connected again while the work runs).
struct EngineFault {
  const char* name;
  bool dmaNever;
  bool drawNever;
  uint32_t drawBusyReads;
  uint64_t extraNs;
};

const EngineFault kEngineFaults[] = {
    {"dma-never", true, false, 0, 0},
    {"draw-never", false, true, 0, 0},
    {"draw-busy:200010", false, false, 200010, 0},
    {"engine-slow:1190000000", false, false, 0, 1190000000},
    {"engine-slow:1210000000", false, false, 0, 1210000000},
    {"engine-slow:3000000000", false, false, 0, 3000000000},
    {"engine-slow:5000000000", false, false, 0, 5000000000},
};

// About how long an engine wait polls before it gives up.
constexpr uint64_t kEngineWaitNs = 1200000000;

enum class SweepFault { PciIoFails, PciIoFailsTwice, Engine };

struct MappingSweepCase {
  size_t board;
  size_t platform;
  size_t call;
  SweepFault fault;
  uint64_t shard;
};

void PrintTo(const MappingSweepCase& c, std::ostream* os) {
  *os << kBoards[c.board].name << ", mapping " << kSweepPlatforms[c.platform].name << ", "
      << SweepCallName(c.call);
}

constexpr UINTN kScreenWidth = 800;
constexpr UINTN kScreenHeight = 600;
constexpr UINTN kBufferPitch = 8;
constexpr size_t kScreenBytes = kScreenWidth * kScreenHeight * 4;
// Seconds of virtual time after which any late engine work has landed.
constexpr UINTN kLateWorkMicroseconds = 2000000;

class MappingSweepTest : public FailureSweepTest, public ::testing::WithParamInterface<MappingSweepCase> {
 protected:
  // A known screen and a known caller's buffer; the mode set's clear shows against 0xA5.
  void Prepare(bool setMode, sim::SimBoard& board, std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& buffer) {
    uint8_t* video = board.Chip().VideoMemory();
    if (setMode) {
      std::memset(video, 0xA5, kClearedBytes);
    } else {
      static const std::vector<uint32_t> screen = [] {
        std::vector<uint32_t> s(kScreenWidth * kScreenHeight);
        for (size_t k = 0; k < s.size(); k++) s[k] = static_cast<uint32_t>(k * 2654435761u) & 0x00FFFFFF;
        return s;
      }();
      std::memcpy(video, screen.data(), kScreenBytes);
    }
    for (size_t k = 0; k < buffer.size(); k++) buffer[k] = {static_cast<UINT8>(k), 0x22, 0x33, 0};
  }

  static bool SameBuffer(const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& a,
                         const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& b) {
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  }

  // A fault-free Blt on a fresh screen and buffer of its own: it draws (or
  // reads) right, and its pixels still stand once late engine work of an
  // earlier call could have landed; or it says it cannot.
  EFI_STATUS NextCall(sim::SimBoard& board, EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, const BltCase& b,
                      const std::string& where) {
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> next(8 * 4);
    const EFI_STATUS status = RunAndReadBack(board, gop, b, next, where + ", next call");
    if (status != EFI_SUCCESS) return status;
    // Every rectangle of the sweep (and the pattern RunAndReadBack paints) lies in these lines.
    constexpr size_t kWatchedBytes = kScreenWidth * 64 * 4;
    const std::vector<uint8_t> screen(board.Chip().VideoMemory(), board.Chip().VideoMemory() + kWatchedBytes);
    const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> read = next;
    fw.BootServices()->Stall(kLateWorkMicroseconds);
    board.Chip().Sync();
    EXPECT_EQ(std::memcmp(board.Chip().VideoMemory(), screen.data(), kWatchedBytes), 0)
        << where << ": the screen changed after the next call's " << b.name << " returned success";
    EXPECT_TRUE(SameBuffer(next, read)) << where << ": the next call's buffer changed after it returned";
    return status;
  }
};

// Every PCI I/O call of SetMode and of each Blt operation fails once, or it
// and the next: on every board layout, under every mapping. A call either
// fails or leaves what a fault-free run on the same board leaves, and still
// does after the engines' late work could have landed; the caller's buffer
// does not change after the call returns (nor when a later call or Stop
// releases what this one held); no DMA reaches host memory outside a live
// mapping; the next fault-free call is right or refused, and right for good;
// Stop leaves no mapping.
TEST_P(MappingSweepTest, NoSuccessWithoutTheWorkAndNothingLate) {
  const MappingSweepCase& param = GetParam();
  const BoardCase& c = kBoards[param.board];
  const SweepPlatform& platform = kSweepPlatforms[param.platform];
  const bool setMode = param.call == 0;
  const BltCase* blt = setMode ? nullptr : &kBltCases[param.call - 1];
  LoadDriver();
  sim::SimBoard board(fw, OptionsOf(c));
  board.SetTracing(false);
  const Baseline unbound = Snap(board);
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << c.name;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  ASSERT_TRUE(board.ApplyFaultWords(platform.mapWords));
  board.Faults().mapOverstate = platform.mapOverstate;
  const Baseline before = Snap(board);

  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(8 * 4);
  auto run = [&] {
    if (setMode) return gop->SetMode(gop, 0);
    return gop->Blt(gop, buffer.data(), blt->op, blt->sx, blt->sy, blt->dx, blt->dy, blt->w, blt->h,
                    kBufferPitch * sizeof(buffer[0]));
  };
  const size_t compared = setMode ? kClearedBytes : kScreenBytes;
  auto screenIs = [&](const std::vector<uint8_t>& expected) {
    return std::memcmp(board.Chip().VideoMemory(), expected.data(), compared) == 0;
  };

  // The fault-free run on this board and platform. Under a platform whose
  // every Map fails, the DMA operations fail without a fault: they are swept all the same.
  Prepare(setMode, board, buffer);
  const uint64_t mark = board.Board().counters.pciIoCalls;
  const EFI_STATUS faultFree = run();
  const uint64_t calls = board.Board().counters.pciIoCalls - mark;
  ASSERT_GT(calls, 0u);
  const bool dmaRefused = board.Faults().mapMode == vx::MapMode::Fail && blt != nullptr &&
                          (blt->op == EfiBltVideoToBltBuffer || blt->op == EfiBltBufferToVideo);
  ASSERT_EQ(faultFree, dmaRefused ? EFI_DEVICE_ERROR : EFI_SUCCESS) << c.name << ", " << platform.name;
  const std::vector<uint8_t> expectedScreen(board.Chip().VideoMemory(),
                                            board.Chip().VideoMemory() + compared);
  const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> expectedBuffer = buffer;
  const ChipPicture reference = ChipPicture::Of(board.Chip());
  if (setMode) {
    ASSERT_TRUE(ClearedByTheModeSet(board.Chip().VideoMemory()));
  }
  ASSERT_EQ(board.Board().counters.liveMappings, 0u);

  // Runs k = first, first + step, ... up to last: the failing call's number,
  // or the engine fault's index.
  const bool engine = param.fault == SweepFault::Engine;
  const bool twice = param.fault == SweepFault::PciIoFailsTwice;
  const bool sharded = setMode && !engine;
  const uint64_t first = engine ? 0 : sharded ? param.shard + 1 : 1;
  const uint64_t step = sharded ? kModeSetShards : 1;
  const uint64_t last = engine ? std::size(kEngineFaults) - 1 : calls;
  uint64_t runs = 0, successes = 0;
  uint64_t overruns = 0;
  for (uint64_t k = first; k <= last; k += step) {
    const std::string where =
        (engine ? std::string(SweepCallName(param.call)) + " on " + c.name + ", " + kEngineFaults[k].name
                : Where(SweepCallName(param.call), c, k) + (twice ? " and the next" : "")) +
        ", mapping " + platform.name;
    sim::ClearDebugLines();
    Prepare(setMode, board, buffer);
    const uint64_t dmaFaults = board.DmaFaults();
    if (engine) {
      vx::ChipFaults& f = board.Chip().Faults();
      f.dmaDoneNeverComes = kEngineFaults[k].dmaNever;
      f.drawBusyNeverClears = kEngineFaults[k].drawNever;
      f.drawBusyReads = kEngineFaults[k].drawBusyReads;
      f.engineExtraNs = kEngineFaults[k].extraNs;
    } else {
      board.Faults().failPciIoCall = k;
      board.Faults().failPciIoRepeat = twice ? 1 : 0;
    }
    const EFI_STATUS status = run();
    board.Faults().failPciIoCall = 0;
    board.Faults().failPciIoRepeat = 0;
    board.Chip().Faults() = vx::ChipFaults{};
    runs++;
    successes += status == EFI_SUCCESS;
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_DEVICE_ERROR || status == EFI_OUT_OF_RESOURCES)
        << where << ": status " << status;
    const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> returned = buffer;
    if (status == EFI_SUCCESS) {
      EXPECT_TRUE(screenIs(expectedScreen) && SameBuffer(buffer, expectedBuffer))
          << where << ": success, but the screen or the buffer is not as a fault-free run leaves it";
      if (setMode) {
        EXPECT_EQ(ChipPicture::Of(board.Chip()).DifferenceFrom(reference), "")
            << where << ": success, but the chip is not as a fault-free run leaves it";
      }
    }
    EXPECT_EQ(fw.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION)) << where;
    ExpectNoViolations(where);

    // A call that succeeded left no engine work behind: nothing changes once
    // late work could have landed.
    if (status == EFI_SUCCESS) {
      fw.BootServices()->Stall(kLateWorkMicroseconds);
      board.Chip().Sync();
      EXPECT_TRUE(screenIs(expectedScreen))
          << where << ": the screen changed after the call returned success";
      EXPECT_TRUE(SameBuffer(buffer, returned))
          << where << ": the caller's buffer changed after the call returned";
    }

    // The next fault-free calls (each operation), made at once after a
    // failure, while an engine's late work may still be on its way: each
    // draws right and stays right, or says it cannot.
    // What a call could not give back is given back by the next one, or by
    // Stop; a binding that refuses is connected afresh, and its calls too
    // are right or refused (a late transfer may still run under a new binding).
    auto nextCalls = [&](const std::string& when) {
      bool refused = false;
      for (const BltCase& next : kBltCases) {
        const EFI_STATUS nextStatus = NextCall(board, gop, next, where + when);
        const bool nextDma = next.op == EfiBltVideoToBltBuffer || next.op == EfiBltBufferToVideo;
        EXPECT_TRUE(nextStatus == EFI_SUCCESS || nextStatus == EFI_DEVICE_ERROR)
            << where << when << ": next " << next.name << " " << nextStatus;
        refused = refused ||
                  (nextStatus != EFI_SUCCESS && !(nextDma && board.Faults().mapMode == vx::MapMode::Fail));
      }
      return refused || board.Board().counters.liveMappings != 0;
    };
    for (int binding = 0; binding < 2 && nextCalls(binding == 0 ? "" : ", connected afresh"); binding++) {
      ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << where;
      EXPECT_EQ(board.Board().counters.liveMappings, 0u) << where << ": Stop left a mapping";
      ExpectBaseline(unbound, board, where);
      // Start refuses an engine it finds still busy with an earlier
      // binding's work; once that work has ended, it starts.
      if (fw.ConnectController(board.Controller()) != EFI_SUCCESS) {
        ExpectBaseline(unbound, board, where + ", a refused connect");
        fw.BootServices()->Stall(kLateWorkMicroseconds);
        board.Chip().Sync();
        ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << where;
      }
      gop = GopOf(board.Controller());
      ASSERT_NE(gop, nullptr) << where;
    }
    ExpectBaseline(before, board, where);
    EXPECT_TRUE(SameBuffer(buffer, returned))
        << where << ": the caller's buffer changed after the call returned";
    EXPECT_EQ(board.DmaFaults(), dmaFaults) << where << ": DMA outside a live mapping";
    // No command word reaches a busy drawing engine. The DMA engine has no
    // busy bit: only a transfer that outlives its wait and the recovery's
    // (Stop's) may lose the probe's doorbell, which the probe then sees.
    const vx::ChipCounters& chip = board.Chip().Counters();
    EXPECT_EQ(chip.drawDropped, 0u) << where << ": drawing-engine command words dropped";
    if (chip.dmaOverruns != overruns) {
      EXPECT_TRUE(engine && kEngineFaults[k].extraNs > 2 * kEngineWaitNs)
          << where << ": a DMA doorbell rung while the direction was busy";
      overruns = chip.dmaOverruns;
      chipChecks.expected.droppedCommands = true;
    }
    ExpectNoViolations(where);
  }
  ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << c.name;
  EXPECT_EQ(board.Board().counters.liveMappings, 0u);
  ExpectBaseline(unbound, board, c.name);
  // The tally, in the JUnit and gtest XML reports.
  RecordProperty("runs", std::to_string(runs));
  RecordProperty("successes", std::to_string(successes));
}

std::vector<MappingSweepCase> AllMappingSweeps() {
  std::vector<MappingSweepCase> cases;
  for (size_t b = 0; b < std::size(kBoards); b++)
    for (size_t p = 0; p < std::size(kSweepPlatforms); p++)
      for (size_t call = 0; call < kSweepCalls; call++)
        for (SweepFault f : {SweepFault::PciIoFails, SweepFault::PciIoFailsTwice, SweepFault::Engine})
          for (uint64_t s = 0; s < (call == 0 && f != SweepFault::Engine ? kModeSetShards : 1); s++)
            cases.push_back({b, p, call, f, s});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Mappings, MappingSweepTest, ::testing::ValuesIn(AllMappingSweeps()),
                         [](const ::testing::TestParamInfo<MappingSweepCase>& info) {
                           const MappingSweepCase& p = info.param;
                           std::string name = vxtest::CaseName(kBoards[p.board].name) + "_" +
                                              kSweepPlatforms[p.platform].name + "_" + SweepCallName(p.call) +
                                              (p.fault == SweepFault::PciIoFailsTwice ? "_twice"
                                               : p.fault == SweepFault::Engine        ? "_engine"
                                                                                      : "_once");
                           if (p.call == 0 && p.fault != SweepFault::Engine)
                             name += "_shard" + std::to_string(p.shard);
                           return name;
                         });

}  // namespace
