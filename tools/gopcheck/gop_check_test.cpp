// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "efi/emuboard/VxBoardControl.h"
#include "tests/support/DriverFixture.h"
#include "tools/gopcheck/GopCheck.h"

namespace {

const std::vector<std::string> kCheckNames = {
    "find-gop",
    "query-mode-0",
    "query-mode-max",
    "query-mode-null",
    "set-mode-0",
    "set-mode-max",
    "blt-fill-readback",
    "blt-buffer-to-video-delta-0",
    "blt-buffer-to-video-delta",
    "blt-video-to-buffer-offset",
    "blt-video-to-video-right",
    "blt-video-to-video-left",
    "blt-video-to-video-down",
    "blt-video-to-video-up",
    "blt-edge-accepted",
    "blt-past-edge-refused",
    "blt-zero-size-refused",
    "blt-bad-operation-refused",
    "blt-null-buffer-refused",
    "clear-screen",
    "marker",
};

class GopCheckTest : public vxtest::DriverTest {
 protected:
  sim::SimBoard& ConnectBoard() {
    sim::SimBoard& board = AddBoard();
    LoadDriver();
    EXPECT_EQ(fw.ConnectController(board.Controller(), nullptr, true), EFI_SUCCESS);
    return board;
  }

  EFI_STATUS RunApp() {
    fw.ClearConsoleText();
    EFI_HANDLE app = nullptr;
    return fw.LoadImage(VxGopCheckMain, &app);
  }

  // The console text split at "\r\n"; a bare "\n" or an unterminated tail fails the test.
  std::vector<std::string> Lines() {
    std::string text;
    for (char16_t c : fw.ConsoleText()) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated console text: " << text.substr(start);
        break;
      }
      lines.push_back(text.substr(start, end - start));
      EXPECT_EQ(lines.back().find('\n'), std::string::npos) << lines.back();
      start = end + 2;
    }
    return lines;
  }

  // The driver asserts on a Blt operation above 3 before refusing it: the
  // bad-operation check makes it do so once per operation it tries.
  void ExpectOnlyBadOperationAsserts(size_t count) {
    EXPECT_EQ(sim::Asserts().size(), count);
    for (const auto& a : sim::Asserts()) EXPECT_EQ(a.description, "((BOOLEAN)(0==1))");
    EXPECT_EQ(fw.Violations().size(), count);
    for (const std::string& v : fw.Violations())
      EXPECT_NE(v.find("((BOOLEAN)(0==1))"), std::string::npos) << v;
    sim::ClearAsserts();
    fw.ClearViolations();
  }

  static uint32_t PixelAt(sim::SimBoard& board, uint32_t x, uint32_t y) {
    const uint8_t* p = board.Chip().VideoMemory() + (static_cast<size_t>(y) * 800 + x) * 4;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
};

TEST_F(GopCheckTest, EveryCheckPassesAndTheMarkerIsInVideoMemory) {
  sim::SimBoard& board = ConnectBoard();
  const size_t liveBefore = fw.LiveAllocations();

  EXPECT_EQ(RunApp(), EFI_SUCCESS);
  ExpectOnlyBadOperationAsserts(2);

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), kCheckNames.size() + 2);
  for (size_t i = 0; i < kCheckNames.size(); i++) EXPECT_EQ(lines[i], "PASS " + kCheckNames[i]);
  EXPECT_EQ(lines[kCheckNames.size()], "VXGOPCHECK MARKER x=760 y=560 w=32 h=32 color=0xFF00FF");
  EXPECT_EQ(lines.back(), "VXGOPCHECK SUMMARY passed=21 failed=0");

  for (uint32_t y = 560; y < 592; y++)
    for (uint32_t x = 760; x < 792; x++) ASSERT_EQ(PixelAt(board, x, y), 0x00FF00FFu) << x << "," << y;
  // The screen was cleared before the marker: its surroundings and the test areas are black.
  EXPECT_EQ(PixelAt(board, 759, 560), 0u);
  EXPECT_EQ(PixelAt(board, 792, 591), 0u);
  EXPECT_EQ(PixelAt(board, 760, 592), 0u);
  EXPECT_EQ(PixelAt(board, 600, 290), 0u);
  EXPECT_EQ(PixelAt(board, 799, 599), 0u);

  // The staging buffer the controller keeps mapped from its first DMA transfer to Stop is its own.
  EXPECT_EQ(fw.LiveAllocations() - board.Board().counters.liveCommonBuffers, liveBefore);
  EXPECT_EQ(board.DmaFaults(), 0u);
}

int gDecoyCalls = 0;
EFI_STATUS EFIAPI DecoyQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32, UINTN*,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION**) {
  gDecoyCalls++;
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI DecoySetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32) {
  gDecoyCalls++;
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI DecoyBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                           UINTN) {
  gDecoyCalls++;
  return EFI_DEVICE_ERROR;
}

// Another display controller's child with the same _ADR node, found first:
// the application must pass it over for the one below the VX5310.
TEST_F(GopCheckTest, AnotherControllersChildWithTheSameAdrIsPassedOver) {
  sim::BoardOptions other;
  other.vendorId = 0x1234;
  other.deviceId = 0x1111;
  other.pciDevice = 5;
  sim::SimBoard& decoyBoard = AddBoard(other);
  const auto* parent = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
      fw.InterfaceOf(decoyBoard.Controller(), gEfiDevicePathProtocolGuid));
  ASSERT_NE(parent, nullptr);
  const size_t parentBytes = GetDevicePathSize(parent) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  std::vector<uint8_t> path(reinterpret_cast<const uint8_t*>(parent),
                            reinterpret_cast<const uint8_t*>(parent) + parentBytes);
  for (uint8_t b : {0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80, 0x7F, 0xFF, 0x04, 0x00})
    path.push_back(b);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  mode.MaxMode = 1;
  EFI_GRAPHICS_OUTPUT_PROTOCOL decoy{DecoyQueryMode, DecoySetMode, DecoyBlt, &mode};
  EFI_HANDLE decoyHandle = nullptr;
  ASSERT_EQ(fw.BootServices()->InstallMultipleProtocolInterfaces(
                &decoyHandle, &gEfiGraphicsOutputProtocolGuid, &decoy, &gEfiDevicePathProtocolGuid,
                path.data(), nullptr),
            EFI_SUCCESS);
  ConnectBoard();
  gDecoyCalls = 0;

  EXPECT_EQ(RunApp(), EFI_SUCCESS);
  ExpectOnlyBadOperationAsserts(2);

  EXPECT_EQ(gDecoyCalls, 0);
  const std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "PASS find-gop");
  EXPECT_EQ(lines.back(), "VXGOPCHECK SUMMARY passed=21 failed=0");
  EXPECT_EQ(fw.BootServices()->UninstallMultipleProtocolInterfaces(
                decoyHandle, &gEfiGraphicsOutputProtocolGuid, &decoy, &gEfiDevicePathProtocolGuid,
                path.data(), nullptr),
            EFI_SUCCESS);
}

// No GOP to check: the line says why, from what the platform shows.
struct NoGopCase {
  const char* name;
  bool board, driver;
  bool endNode;  // connected with an end node for the rest of the path: no child asked for
  const char* faults;
  const char* why;
};

class GopCheckNoGopTest : public GopCheckTest, public ::testing::WithParamInterface<NoGopCase> {};

TEST_P(GopCheckNoGopTest, SaysWhyThereIsNoGopToCheck) {
  const NoGopCase& c = GetParam();
  if (c.board) {
    ASSERT_TRUE(AddBoard().ApplyFaultWords(c.faults));
  }
  if (c.driver) {
    LoadDriver();
    EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    for (auto& board : boards) fw.ConnectController(board->Controller(), c.endNode ? &end : nullptr, true);
  }

  EXPECT_EQ(RunApp(), EFI_NOT_FOUND);

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      std::string("FAIL find-gop no GOP with _ADR 0x80010100 below a VX5310 among 0 GOP handles: ") + c.why);
  EXPECT_EQ(lines[1], "VXGOPCHECK SUMMARY passed=0 failed=1");
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, GopCheckNoGopTest,
    ::testing::Values(
        NoGopCase{"no_card", false, false, false, "none",
                  "no PCI function at all: the platform's PCI bus driver made no PCI I/O"},
        NoGopCase{"no_driver", true, false, false, "none",
                  "the VX5310 at PCI 0:0:2.0 is bound to no driver: none was connected, or its Start failed "
                  "(RuZovorOzuDebug.efi logs which step)"},
        NoGopCase{"start_failed", true, true, false, "phy-never",
                  "the VX5310 at PCI 0:0:2.0 is bound to no driver: none was connected, or its Start failed "
                  "(RuZovorOzuDebug.efi logs which step)"},
        NoGopCase{
            "no_child", true, true, true, "none",
            "the VX5310 at PCI 0:0:2.0 is bound, but its driver made no GOP child (connect it again without "
            "a child device path)"},
        NoGopCase{
            "gone", true, true, false, "gone",
            "no PCI function reads the VX5310's IDs f0c5:5310 (of 1): the card is not there or has left the "
            "bus"}),
    [](const ::testing::TestParamInfo<NoGopCase>& info) { return std::string(info.param.name); });

struct EngineFault {
  const char* name;
  bool vx::ChipFaults::*flag;
  bool (*needsEngine)(const std::string& check);
};

// A hung engine of either kind stops every check that moves pixels: a late
// fill or copy could land on a DMA rectangle, a late DMA on a fill.
bool MovesPixels(const std::string& check) {
  return check.rfind("blt-", 0) == 0 || check == "clear-screen" || check == "marker";
}

void PrintTo(const EngineFault& fault, std::ostream* os) { *os << fault.name; }

class GopCheckFaultTest : public GopCheckTest, public ::testing::WithParamInterface<EngineFault> {};

// A hung engine: exactly the checks that need it report FAIL with the
// driver's status, the others pass, and the run ends with an error.
TEST_P(GopCheckFaultTest, AHungEngineFailsTheChecksThatNeedIt) {
  sim::SimBoard& board = ConnectBoard();
  board.SetTracing(false);
  board.Chip().Faults().*GetParam().flag = true;
  const size_t liveBefore = fw.LiveAllocations();

  EXPECT_EQ(RunApp(), EFI_DEVICE_ERROR);
  // With the DMA engine hung, the bad-operation check fails while drawing its pattern, before any bad call.
  ExpectOnlyBadOperationAsserts(GetParam().needsEngine("blt-bad-operation-refused") ? 0 : 2);

  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), kCheckNames.size() + 2);
  size_t failed = 0;
  for (size_t i = 0; i < kCheckNames.size(); i++) {
    const std::string& name = kCheckNames[i];
    if (GetParam().needsEngine(name)) {
      failed++;
      EXPECT_EQ(lines[i].rfind("FAIL " + name + " ", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find("EFI_DEVICE_ERROR"), std::string::npos) << lines[i];
    } else {
      EXPECT_EQ(lines[i], "PASS " + name);
    }
  }
  EXPECT_EQ(lines.back(), "VXGOPCHECK SUMMARY passed=" + std::to_string(kCheckNames.size() - failed) +
                              " failed=" + std::to_string(failed));
  // The staging buffer the controller keeps mapped from its first DMA transfer to Stop is its own.
  EXPECT_EQ(fw.LiveAllocations() - board.Board().counters.liveCommonBuffers, liveBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, GopCheckFaultTest,
    ::testing::Values(EngineFault{"Dma", &vx::ChipFaults::dmaDoneNeverComes, MovesPixels},
                      EngineFault{"Draw", &vx::ChipFaults::drawBusyNeverClears, MovesPixels}),
    [](const ::testing::TestParamInfo<EngineFault>& info) { return info.param.name; });

}  // namespace

namespace {

// Engines slower than the driver's wait, behind each kind of mapping: every
// check passes or fails naming a status other than success; none finds wrong
// pixels after a call that succeeded, and no late transfer reaches memory
// the driver gave back (the fixture looks at the chip at the end). Between
// runs the controller is stopped and connected again.
class SlowEngineTest : public GopCheckTest {
 protected:
  void RunWithEnginesSlowBy(uint64_t slowNs) {
    sim::SimBoard& board = ConnectBoard();
    board.SetTracing(false);
    for (vx::MapMode mode :
         {vx::MapMode::Identity, vx::MapMode::Offset, vx::MapMode::Bounce, vx::MapMode::Window}) {
      SCOPED_TRACE(testing::Message() << slowNs << " ns, map mode " << static_cast<int>(mode));
      board.Faults().mapMode = mode;
      board.Faults().mapOffset = mode == vx::MapMode::Offset ? 0x100000000ull : 0;
      board.Chip().Faults().engineExtraNs = slowNs;
      (void)RunApp();
      sim::ClearAsserts();
      fw.ClearViolations();
      size_t passed = 0;
      for (const std::string& line : Lines()) {
        if (line.rfind("PASS ", 0) == 0) {
          passed++;
        } else if (line.rfind("FAIL ", 0) == 0) {
          EXPECT_EQ(line.find("pixel ("), std::string::npos) << line;
          EXPECT_NE(line.find("EFI_DEVICE_ERROR"), std::string::npos) << line;
        }
      }
      EXPECT_GT(passed, 0u);
      // The engines finish what they were given; the next run starts on a fresh binding.
      board.Chip().Faults().engineExtraNs = 0;
      fw.AdvanceTime(slowNs + 1000000000);
      board.Chip().Sync();
      EXPECT_EQ(board.DmaFaults(), 0u);
      ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
      ASSERT_EQ(fw.ConnectController(board.Controller(), nullptr, true), EFI_SUCCESS);
    }
  }
};

TEST_F(SlowEngineTest, OneAndAHalfSecondsAJob) { RunWithEnginesSlowBy(1500000000); }

// An engine still busy past the transfer's wait and the mode set's one more:
// SetMode's probe doorbell then meets the busy direction and is lost (the
// chip shows a DMA direction only done, never busy).
TEST_F(SlowEngineTest, TenSecondsAJob) {
  chipChecks.expected.droppedCommands = true;
  RunWithEnginesSlowBy(10000000000);
}

}  // namespace

namespace {

// The board's control protocol as the emulated board installs it, in front of
// the simulated board: a failing check says what the board was set to do and
// what it saw.
sim::SimBoard* gControlled = nullptr;

EFI_STATUS EFIAPI ControlGetStatus(VX_BOARD_CONTROL_PROTOCOL*, VxBoardStatus* status) {
  *status = VxBoardStatus{};
  status->Settings.ChipFaults = gControlled->Chip().Faults();
  status->Settings.BoardFaults = gControlled->Faults();
  status->Board = gControlled->Board().counters;
  status->Chip = gControlled->Chip().Counters();
  for (uint32_t port = 0; port < kVxBoardHdmiPorts; port++)
    status->Hdmi[port] = gControlled->Chip().HdmiPort(port);
  return EFI_SUCCESS;
}

struct ReadingCase {
  const char* name;
  const char* faults;
  const char* check;  // a check that fails under the fault
  EFI_STATUS exit;
  std::vector<const char*> says;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class GopCheckReadingTest : public GopCheckTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(GopCheckReadingTest, AFailedCheckSaysTheCallTheStatusAndWhatTheBoardDid) {
  const ReadingCase& c = GetParam();
  sim::SimBoard& board = ConnectBoard();
  board.SetTracing(false);
  gControlled = &board;
  VX_BOARD_CONTROL_PROTOCOL control{kVxBoardControlRevision, ControlGetStatus, nullptr};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(fw.BootServices()->InstallMultipleProtocolInterfaces(&handle, &gVxBoardControlProtocolGuid,
                                                                 &control, nullptr),
            EFI_SUCCESS);
  ASSERT_TRUE(board.ApplyFaultWords(c.faults));

  EXPECT_EQ(RunApp(), c.exit);
  sim::ClearAsserts();
  fw.ClearViolations();
  // The first failing check reads the board; a later one with the same reading says "as above".
  std::vector<std::string> fails;
  for (const std::string& l : Lines())
    if (l.rfind("FAIL ", 0) == 0) fails.push_back(l);
  ASSERT_FALSE(fails.empty());
  const std::string& line = fails.front();
  EXPECT_EQ(line.rfind(std::string("FAIL ") + c.check + " ", 0), 0u) << line;
  for (const char* words : c.says) EXPECT_NE(line.find(words), std::string::npos) << words << "\n" << line;
  for (const std::string& l : fails) {
    EXPECT_EQ(l.find("pixel ("), std::string::npos) << l;
    EXPECT_NE(l.find(". The emulated board: "), std::string::npos) << l;
  }
  for (size_t i = 1; i < fails.size(); i++) {
    if (fails[i].find(": as above.") != std::string::npos) continue;
    EXPECT_NE(fails[i].substr(fails[i].find(". The emulated board: ")),
              fails[i - 1].substr(fails[i - 1].find(". The emulated board: ")))
        << "a repeated reading is not said again: " << fails[i];
  }

  ASSERT_EQ(fw.BootServices()->UninstallMultipleProtocolInterfaces(handle, &gVxBoardControlProtocolGuid,
                                                                   &control, nullptr),
            EFI_SUCCESS);
  // Gone or hung: the next binding starts on a board without faults.
  ASSERT_TRUE(board.ApplyFaultWords("none"));
  board.Faults() = vx::BoardFaults{};
  gControlled = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GopCheckReadingTest,
    ::testing::Values(
        ReadingCase{
            "phy_never",
            "phy-never",
            "set-mode-0",
            EFI_DEVICE_ERROR,
            {"FAIL set-mode-0 SetMode(0) returned EFI_DEVICE_ERROR, expected EFI_SUCCESS. The emulated "
             "board: phy-never: no HDMI PHY ever locks; HDMI port 0 sends nothing: its PHY band does not "
             "suit the pixel clock (band 2); HDMI port 1 sends nothing: "}},
        ReadingCase{
            "dma_never",
            "dma-never",
            "blt-fill-readback",
            EFI_DEVICE_ERROR,
            {"FAIL blt-fill-readback Blt(EfiBltVideoToBltBuffer, 120x80 from (540,40)) returned "
             "EFI_DEVICE_ERROR. The emulated board: dma-never: the DMA engine never reports a transfer "
             "done."}},
        ReadingCase{
            "draw_never",
            "draw-never",
            "blt-fill-readback",
            EFI_DEVICE_ERROR,
            {"FAIL blt-fill-readback Blt(EfiBltVideoFill, 120x80 at (540,40)) returned EFI_DEVICE_ERROR. "
             "The emulated board: draw-never: the drawing engine never leaves busy"}},
        ReadingCase{
            "gone",
            "gone",
            "find-gop",
            EFI_NOT_FOUND,
            {"the card is not there or has left the bus. The emulated board: gone: the card has left the "
             "bus; the card was gone: "}},
        ReadingCase{
            "pcio_fail",
            "pcio-fail:1",
            "find-gop",
            EFI_NOT_FOUND,
            {"among 1 GOP handles: the PCI I/O read of the IDs of a candidate GOP's controller returned "
             "EFI_DEVICE_ERROR, so it could not be told for a VX5310. The emulated board: the platform "
             "failed PCI I/O call "}}),
    [](const ::testing::TestParamInfo<ReadingCase>& info) { return std::string(info.param.name); });

}  // namespace
