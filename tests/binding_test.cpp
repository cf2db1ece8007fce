// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver binding: Supported, Start, Stop and the driver model lifecycle.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <utility>

#include "tests/support/CaseNames.h"
#include "tests/support/DriverFixture.h"

namespace {

// Exercises the driver binding of a PCI display driver against simulated firmware and simulated
// boards. Tests load the driver first, then make a board, then either go through the firmware's
// connect and disconnect or call the binding's entry points directly to see their own status
// codes. Results are read back from three places: the device context found on the controller
// handle, the firmware's record of opens, handles and allocations, and the state of the simulated
// chip. The tests of failure and teardown take counts beforehand and compare them afterwards, so
// the order of snapshot, action and check matters.
constexpr uint32_t kPciCommand = 0x04;

using vxtest::DriverTest;

// Packed, so that the end node follows the 8-byte _ADR node with no gap. Device path code finds
// the next node by adding the length in the header, here 8, and would land in padding otherwise.
struct AdrNodeWithEnd {
  ACPI_ADR_DEVICE_PATH adr;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

// Lower case, no prefix and no leading zeros, as "%x" prints it. The log tests build their
// expected text from it, so a different format here would break those matches.
std::string ToHex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The length field is two bytes, low byte first, so {4, 0} means a node that is just its 4-byte
// header. Callers keep the returned copy in a local variable and pass its address.
EFI_DEVICE_PATH_PROTOCOL EndNode() {
  EFI_DEVICE_PATH_PROTOCOL end{0x7F, 0xFF, {4, 0}};
  return end;
}

class BindingTest : public DriverTest {
 protected:
  // Asks the driver itself, without the firmware's connect logic in between. ConnectController
  // turns a refusal into EFI_NOT_FOUND, so the exact status is visible only through this call.
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) {
    return gVxDriverBinding.Supported(&gVxDriverBinding, controller, remaining);
  }
  // Counts every open record on the controller's PCI I/O, whichever agent made it and with
  // whatever attributes. Zero therefore means that neither a driver open nor a child open is left.
  size_t PciIoOpens(sim::SimBoard& board) {
    return fw.OpenRecords(board.Controller(), gEfiPciIoProtocolGuid).size();
  }
};

// Another device of this vendor, and this device number under another vendor.
TEST_F(BindingTest, RefusesOtherDeviceAndClosesPciIoAgain) {
  LoadDriver();
  const std::pair<uint16_t, uint16_t> ids[] = {{SupportedVendorId, SupportedDeviceId + 1},
                                               {SupportedVendorId + 1, SupportedDeviceId}};
  // Each board gets its own PCI device number, 2 for the first and 3 for the second.
  uint8_t device = 2;
  for (const auto& [vendor, deviceId] : ids) {
    SCOPED_TRACE(ToHex(vendor) + ":" + ToHex(deviceId));
    sim::BoardOptions options;
    options.vendorId = vendor;
    options.deviceId = deviceId;
    options.pciDevice = device++;
    auto& other = AddBoard(options);
    EXPECT_EQ(Supported(other.Controller(), nullptr), EFI_UNSUPPORTED);
    // Supported has to open PCI I/O to read the IDs and must close it on the refusing path too, or
    // the record would show up here.
    EXPECT_EQ(PciIoOpens(other), 0u);
    EXPECT_EQ(fw.ConnectController(other.Controller()), EFI_NOT_FOUND);
    EXPECT_EQ(vxtest::CountLog("VXGPU Supported\n"), 0u);
  }
}

TEST_F(BindingTest, RemainingDevicePathRules) {
  LoadDriver();
  auto& board = AddBoard();
  // One remaining device path node, given by its header fields, and the status Supported must
  // return for it.
  struct Case {
    const char* name;
    UINT8 type, subType;
    UINT16 length;
    EFI_STATUS expected;
  };
  // Type, subtype and length must all fit: several rows differ from the accepted _ADR node {2, 3,
  // 8} in one field only. A length of 12 would hold two _ADR values, (12 - 4) / 4, and is refused.
  // Lengths 2 and 0 are below the 4-byte header and must not be used to step through the path.
  const Case cases[] = {
      {"end node", 0x7F, 0xFF, 4, EFI_SUCCESS},
      {"ACPI _ADR of 8 bytes", 2, 3, 8, EFI_SUCCESS},
      {"ACPI _ADR of 12 bytes", 2, 3, 12, EFI_UNSUPPORTED},
      {"PCI node", 1, 1, 6, EFI_UNSUPPORTED},
      {"ACPI HID node", 2, 1, 12, EFI_UNSUPPORTED},
      {"ACPI NVDIMM node, as long as an _ADR node", 2, 4, 8, EFI_UNSUPPORTED},
      {"hardware node of the _ADR subtype and length", 1, 3, 8, EFI_UNSUPPORTED},
      {"node shorter than its header", 2, 3, 2, EFI_UNSUPPORTED},
      {"ACPI _ADR node of length 0", 2, 3, 0, EFI_UNSUPPORTED},
  };
  // The controller is never started successfully in this test, so one board serves all rows. A
  // bound controller would answer EFI_ALREADY_STARTED to some of them.
  EXPECT_EQ(Supported(board.Controller(), nullptr), EFI_SUCCESS);
  for (const auto& c : cases) {
    // Larger than the longest node in the table (12 bytes) and zeroed, so what follows the header
    // is defined whatever length the row claims.
    UINT8 bytes[32] = {};
    bytes[0] = c.type;
    bytes[1] = c.subType;
    // The length is stored low byte first: 12 becomes 0x0C in byte 2 and 0x00 in byte 3.
    bytes[2] = static_cast<UINT8>(c.length);
    bytes[3] = static_cast<UINT8>(c.length >> 8);
    auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes);
    EXPECT_EQ(Supported(board.Controller(), node), c.expected) << c.name;
    EXPECT_EQ(PciIoOpens(board), 0u) << c.name;
    // Start gives a node it makes no child for the same answer and binds nothing.
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(gVxDriverBinding.Start(&gVxDriverBinding, board.Controller(), node), c.expected) << c.name;
      EXPECT_EQ(ContextOf(board.Controller()), nullptr) << c.name;
      EXPECT_EQ(PciIoOpens(board), 0u) << c.name;
    }
  }
}

// One board layout with the values Start must derive from it. The first three fields configure the
// simulated board, the others are compared with the device context and the log.
struct VariantCase {
  vx::Board board;
  uint32_t regBarMiB;
  bool zoom;
  UINT8 variant, registerBar, pcieBar;
  BOOLEAN fullRegisterBar;
  const char* banner;
};

// Adds the parameter to the common fixture, so the parameterised test can use the same helpers as
// the plain ones.
class VariantTest : public BindingTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(VariantTest, StartDerivesBoardLayout) {
  const VariantCase& c = GetParam();
  LoadDriver();
  sim::BoardOptions options;
  options.board = c.board;
  options.registerBarMiB = c.regBarMiB;
  options.zoom = c.zoom;
  auto& board = AddBoard(options);
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board.Controller());
  ASSERT_NE(ctx, nullptr);
  // Spelled out instead of using kDeviceContextSignature, so a context carrying another value
  // fails here even if the constant was changed along with it.
  EXPECT_EQ(ctx->Signature, 0x44565856u);
  EXPECT_EQ(ctx->BoardVariant, c.variant);
  EXPECT_EQ(ctx->RegisterBarIndex, c.registerBar);
  EXPECT_EQ(ctx->PcieBarIndex, c.pcieBar);
  EXPECT_EQ(ctx->FullRegisterBar, c.fullRegisterBar);
  EXPECT_EQ(ctx->ZoomFlag, c.zoom ? 1 : 0);
  EXPECT_TRUE(vxtest::Logged(c.banner, DEBUG_INFO));
  // The line must appear exactly once with zoom and not at all without it, which is why it is
  // counted and not merely looked for.
  EXPECT_EQ(vxtest::CountLog("Zoom Flag is 1\n"), c.zoom ? 1u : 0u);
  // PCI I/O held by the driver, command register enabled.
  ASSERT_GE(PciIoOpens(board), 1u);
  // The low three bits of the PCI command register are I/O space, memory space and bus master
  // enable. The mask leaves the remaining bits out of the check.
  EXPECT_EQ(board.Chip().ConfigRead(0x04, 2) & 0x7u, 0x7u);
}

// The board kind alone fixes variant, register BAR and PCIe BAR: Bar64 gives 0, 3, 2, Bar32 gives
// 1, 1, 3 and Embedded gives 2, 2, 4. The size of the register BAR fixes FullRegisterBar, which is
// 0 for 16 MiB and 1 for 8, 32 and 64 MiB.
INSTANTIATE_TEST_SUITE_P(
    Boards, VariantTest,
    ::testing::Values(VariantCase{vx::Board::Bar64, 32, false, 0, 3, 2, 1, "vbios 64bit version\n"},
                      VariantCase{vx::Board::Bar64, 16, true, 0, 3, 2, 0, "vbios 64bit version\n"},
                      VariantCase{vx::Board::Bar32, 32, false, 1, 1, 3, 1, "vbios 32bit version\n"},
                      VariantCase{vx::Board::Bar32, 16, false, 1, 1, 3, 0, "vbios 32bit version\n"},
                      VariantCase{vx::Board::Embedded, 32, true, 2, 2, 4, 1, "vbios embed version\n"},
                      VariantCase{vx::Board::Embedded, 16, false, 2, 2, 4, 0, "vbios embed version\n"},
                      VariantCase{vx::Board::Bar64, 8, false, 0, 3, 2, 1, "vbios 64bit version\n"},
                      VariantCase{vx::Board::Bar64, 64, false, 0, 3, 2, 1, "vbios 64bit version\n"},
                      VariantCase{vx::Board::Bar32, 64, false, 1, 1, 3, 1, "vbios 32bit version\n"}),
    [](const ::testing::TestParamInfo<VariantCase>& info) {
      // Names within a suite must be unique, so board and BAR size both go in. The second row ends
      // in "_regbar16_zoom". A new row that repeats board, size and zoom would clash.
      return vxtest::BoardCaseName(info.param.board) + "_regbar" + std::to_string(info.param.regBarMiB) +
             (info.param.zoom ? "_zoom" : "");
    });

// Register BARs of neither 16 nor 32 MiB: never windowed. A 64 MiB BAR
// reaches every register directly and the display comes up on all ports;
// an 8 MiB one cannot reach the HDMI block, which is no mode-set failure.
TEST_F(BindingTest, RegisterBarsOfOtherSizesAreNeverWindowed) {
  struct Case {
    uint32_t regBarMiB;
    bool hdmiReached;
  };
  LoadDriver();
  for (const Case& c : {Case{64, true}, Case{8, false}}) {
    SCOPED_TRACE(c.regBarMiB);
    sim::BoardOptions options;
    options.registerBarMiB = c.regBarMiB;
    // Built here and not through AddBoard, so it is destroyed at the end of the pass and the next
    // size starts with a fresh chip.
    sim::SimBoard board(fw, options);
    // For the 8 MiB BAR the PHY is told never to lock. Where the driver can reach the HDMI block,
    // that fault makes Start fail, as the late child test shows. Here the connect must still
    // succeed.
    board.Chip().Faults().phyLock = c.hdmiReached ? vx::PhyLockFault::None : vx::PhyLockFault::Never;
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
    // Counts the writes to PCIe offsets 0x900 to 0x91c. The comparison is a bool added as 0 or 1,
    // and both ends of the range are included.
    size_t regionWrites = 0;
    for (const vx::TraceEvent& e : board.Trace())
      regionWrites += e.space == vx::TraceSpace::Pcie && e.write && e.offset >= 0x900 && e.offset <= 0x91c;
    EXPECT_EQ(regionWrites, 0u);
    EXPECT_EQ(board.Chip().InboundTarget(5), 0x2000000u);
    for (uint32_t port = 0; port < 4; port++)
      EXPECT_EQ(board.Chip().HdmiPort(port).locked, c.hdmiReached) << port;
    EXPECT_EQ(board.Chip().Scanout(0).hActive, 800u);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
    ASSERT_NE(gop, nullptr);
    // The members are in the order blue, green, red, reserved. Read back as a little-endian dword,
    // 0x44, 0x55, 0x66, 0 becomes 0x00665544, the value expected below.
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour{0x44, 0x55, 0x66, 0};
    EXPECT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 7, 7, 1, 1, 0), EFI_SUCCESS);
    uint32_t pixel = 0;
    // Row 7, column 7 of an 800 pixel wide mode at 4 bytes a pixel: (7 * 800 + 7) * 4 = 22428. The
    // position assumes that scanout memory starts at offset 0 and that lines have no padding.
    std::memcpy(&pixel, board.Chip().VideoMemory() + (7 * 800 + 7) * 4, 4);
    EXPECT_EQ(pixel, 0x665544u);
    // The driver must let go before the local board is destroyed at the end of this pass, hence an
    // ASSERT and not an EXPECT.
    ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  }
}

TEST_F(BindingTest, ZoomIsBit25Only) {
  LoadDriver();
  auto& board = AddBoard();
  // Sets bit 24 alone, the neighbour of bit 25 (0x02000000). A zoom test with too wide a mask, or
  // one that only checks for a nonzero register, would set the flag. The value must be in place
  // before the connect, since Start reads it.
  board.Chip().PokeRegister(0x400000, 0x01000000);
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EXPECT_EQ(ContextOf(board.Controller())->ZoomFlag, 0);
  EXPECT_TRUE(vxtest::Logged("GPU_STATUS_REG = 1000000\n", DEBUG_INFO));
}

TEST_F(BindingTest, StartLogsInOrder) {
  LoadDriver();
  auto& board = AddBoard();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  auto texts = vxtest::LogTexts();
  // Index of the first line equal to the text. A line that was not logged gets texts.size(), which
  // is past all real indexes, so it fails wherever it stands on the left of EXPECT_LT.
  auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  EXPECT_LT(at("VXGPU Supported\n"), at("vxefiVideoControllerDriverStart.1.11 \n"));
  // These two lines must be direct neighbours. The other pairs only need the right order and may
  // have lines between them.
  EXPECT_EQ(at("vxefiVideoControllerDriverStart.1.11 \n") + 1,
            at("vx5310gop-x8664le-1-1.0.6-20210510.1728\n"));
  EXPECT_LT(at("vx5310gop-x8664le-1-1.0.6-20210510.1728\n"),
            at("EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY Status = 0\n"));
  EXPECT_LT(at("EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY Status = 0\n"), at("vbios 64bit version\n"));
  EXPECT_LT(at("vbios 64bit version\n"), at("GPU_STATUS_REG = 0\n"));
  size_t commands = 0;
  for (const auto& t : texts) commands += t.find(". command 0x7\n") != std::string::npos;
  EXPECT_GE(commands, 1u);

  // The configuration-space trace lines, at error level, with their call-site lines.
  std::vector<std::string> config;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // Lines that merely contain the text further on are not collected.
  for (const auto& line : sim::DebugLines())
    if (line.text.rfind("In Driver, line ", 0) == 0) {
      EXPECT_EQ(line.level, DEBUG_ERROR) << line.text;
      config.push_back(line.text);
    }
  // The four lines in the order Start must log them. Line numbers are left open as \d+, so edits
  // to the driver do not break the test. The first command value is left open too, while the one
  // after the write must be 0x7. The BAR value is read from the chip now, after Start, so Start
  // must leave it as logged.
  const std::regex expected[] = {
      std::regex(R"(In Driver, line \d+\. command 0x[0-9a-f]+\n)"),
      std::regex("In Driver, line \\d+\\. deviceid 0x" + ToHex(SupportedDeviceId) + "\n"),
      std::regex(R"(In Driver, line \d+\. command 0x7\n)"),
      std::regex("In Driver, line \\d+\\. Bar0 0x10 Value = 0x" + ToHex(board.Chip().ConfigRead(0x10, 4)) +
                 "\n"),
  };
  // Has to stop the test on a mismatch, because the loop below indexes expected by the position in
  // config.
  ASSERT_EQ(config.size(), std::size(expected));
  for (size_t i = 0; i < config.size(); ++i)
    EXPECT_TRUE(std::regex_match(config[i], expected[i])) << config[i];
  EXPECT_TRUE(vxtest::Logged("EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY Status = 0\n", DEBUG_INFO));
  EXPECT_TRUE(vxtest::Logged("vxefiVideoControllerDriverStart.1.11 \n", DEBUG_INFO));
  EXPECT_TRUE(vxtest::Logged("vx5310gop-x8664le-1-1.0.6-20210510.1728\n", DEBUG_INFO));
}

TEST_F(BindingTest, EndNodeStartsWithoutChild) {
  LoadDriver();
  auto& board = AddBoard();
  // Counted after the board exists, so a child handle is what would raise the number later.
  size_t handles = fw.Handles().size();
  EFI_DEVICE_PATH_PROTOCOL end = EndNode();
  ASSERT_EQ(fw.ConnectController(board.Controller(), &end), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board.Controller());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->Handle, nullptr);
  EXPECT_EQ(ctx->GopDevicePath, nullptr);
  // The mode data is set up even though no child was made, so a later Start can add the child to
  // this context.
  EXPECT_EQ(ctx->MaxMode, 1u);
  EXPECT_EQ(fw.Handles().size(), handles);
  // Exactly one record, held by the driver's image. A second one would be the open on behalf of a
  // child, which an end node must not cause.
  auto opens = fw.OpenRecords(board.Controller(), gEfiPciIoProtocolGuid);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(opens[0].agent, image);
  // Stays bound until disconnected, then leaves nothing.
  EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  EXPECT_EQ(PciIoOpens(board), 0u);
  EXPECT_EQ(ContextOf(board.Controller()), nullptr);
}

// Firmware that connects in steps starts the controller with an end node
// first and asks for the child later, with no remaining path or with the
// display's node; the child and its GOP appear then, once.
TEST_F(BindingTest, AControllerStartedWithoutChildGetsItOnALaterConnect) {
  LoadDriver();
  auto& board = AddBoard();
  // Shared by all passes. The second row points into it, so it has to outlive the loop.
  AdrNodeWithEnd adrPath{};
  adrPath.adr.Header = {ACPI_DEVICE_PATH, ACPI_ADR_DP, {8, 0}};
  adrPath.adr.ADR = 0x80010100;
  adrPath.end = EndNode();
  struct Case {
    const char* name;
    EFI_DEVICE_PATH_PROTOCOL* remaining;
  };
  const Case cases[] = {
      {"no remaining path", nullptr},
      {"the display's _ADR node", &adrPath.adr.Header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each pass, before anything is bound, so the checks at the end of the pass show
    // that the whole cycle of start, child, stop and disconnect gives everything back.
    const size_t live = fw.LiveAllocations();
    const size_t handles = fw.Handles().size();
    EFI_DEVICE_PATH_PROTOCOL end = EndNode();
    ASSERT_EQ(fw.ConnectController(board.Controller(), &end), EFI_SUCCESS);
    DeviceContext* ctx = ContextOf(board.Controller());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->Handle, nullptr);
    // Another end node asks for nothing new; a node of another kind is no child of ours.
    EXPECT_EQ(Supported(board.Controller(), &end), EFI_ALREADY_STARTED);
    // Supported refuses, so the firmware finds no driver to start and reports that as
    // EFI_NOT_FOUND.
    EXPECT_EQ(fw.ConnectController(board.Controller(), &end), EFI_NOT_FOUND);
    AdrNodeWithEnd other = adrPath;
    // Only the subtype differs, type and length stay valid. On an unbound controller such a node
    // gives EFI_UNSUPPORTED, as in RemainingDevicePathRules. On a bound one the answer is
    // EFI_ALREADY_STARTED.
    other.adr.Header.SubType = ACPI_ADR_DP + 1;
    EXPECT_EQ(Supported(board.Controller(), &other.adr.Header), EFI_ALREADY_STARTED);

    EXPECT_EQ(Supported(board.Controller(), c.remaining), EFI_SUCCESS);
    ASSERT_EQ(fw.ConnectController(board.Controller(), c.remaining), EFI_SUCCESS);
    // The same pointer as before: the second Start adds the child to the existing context and must
    // not allocate a new one.
    EXPECT_EQ(ContextOf(board.Controller()), ctx);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
    ASSERT_NE(gop, nullptr);
    EXPECT_EQ(gop->Mode->Mode, 0u);
    EXPECT_EQ(fw.Handles().size(), handles + 1);
    auto* path =
        static_cast<EFI_DEVICE_PATH_PROTOCOL*>(fw.InterfaceOf(ctx->Handle, gEfiDevicePathProtocolGuid));
    ASSERT_NE(path, nullptr);
    // The path ends with the 8-byte _ADR node and the 4-byte end node, so the _ADR node starts 12
    // bytes before the end.
    const UINT8* node = reinterpret_cast<const UINT8*>(path) + GetDevicePathSize(path) - 12;
    // Type 2, subtype 3, length 8, then the _ADR value 0x80010100 low byte first. Both rows must
    // give the same node, whether the caller passed it or left the choice to the driver.
    const UINT8 expected[] = {0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80};
    EXPECT_EQ(std::memcmp(node, expected, sizeof(expected)), 0);
    size_t childOpens = 0;
    // Counts the records that tie this child to the controller. The driver's own open is in the
    // same list but has other attributes.
    for (const auto& r : fw.OpenRecords(board.Controller(), gEfiPciIoProtocolGuid))
      childOpens += r.attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && r.controller == ctx->Handle;
    EXPECT_EQ(childOpens, 1u);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour{0x11, 0x22, 0x33, 0};
    EXPECT_EQ(gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 4, 4, 2, 2, 0), EFI_SUCCESS);
    uint32_t pixel = 0;
    // The fill covers columns and rows 4 and 5, so (5, 5) is its last pixel: (5 * 800 + 5) * 4 =
    // 16020. A fill one pixel too small would miss it.
    std::memcpy(&pixel, board.Chip().VideoMemory() + (5 * 800 + 5) * 4, 4);
    EXPECT_EQ(pixel, 0x332211u);

    // One child only: asking again changes nothing, nor does a Start called anyway.
    EXPECT_EQ(Supported(board.Controller(), c.remaining), EFI_ALREADY_STARTED);
    EXPECT_EQ(gVxDriverBinding.Start(&gVxDriverBinding, board.Controller(), c.remaining),
              EFI_ALREADY_STARTED);
    EXPECT_EQ(GopOf(board.Controller()), gop);
    EXPECT_EQ(fw.ConnectController(board.Controller(), c.remaining), EFI_NOT_FOUND);
    EXPECT_EQ(fw.Handles().size(), handles + 1);

    // The child alone can be stopped (Stop with the child only) and made again.
    EFI_HANDLE child = ctx->Handle;
    ASSERT_EQ(gVxDriverBinding.Stop(&gVxDriverBinding, board.Controller(), 1, &child), EFI_SUCCESS);
    ASSERT_EQ(ContextOf(board.Controller()), ctx);
    EXPECT_EQ(ctx->Handle, nullptr);
    ASSERT_EQ(fw.ConnectController(board.Controller(), c.remaining), EFI_SUCCESS);
    ASSERT_NE(GopOf(board.Controller()), nullptr);

    // Disconnecting the only child disconnects the driver from the controller too.
    ASSERT_EQ(fw.DisconnectController(board.Controller(), image, ctx->Handle), EFI_SUCCESS);
    EXPECT_EQ(ContextOf(board.Controller()), nullptr);
    EXPECT_EQ(PciIoOpens(board), 0u);
    EXPECT_EQ(fw.LiveAllocations(), live);
    EXPECT_EQ(fw.Handles().size(), handles);
  }
}

// A late child whose GOP cannot be made leaves the controller bound as it was.
TEST_F(BindingTest, ALateChildThatFailsLeavesTheControllerAsItWas) {
  LoadDriver();
  auto& board = AddBoard();
  EFI_DEVICE_PATH_PROTOCOL end = EndNode();
  ASSERT_EQ(fw.ConnectController(board.Controller(), &end), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board.Controller());
  ASSERT_NE(ctx, nullptr);
  // The baseline is a bound controller without a child. Both failing attempts must return to
  // exactly this state, so it is taken once, before the loop.
  const size_t live = fw.LiveAllocations();
  const size_t handles = fw.Handles().size();
  const size_t opens = fw.TotalOpenRecords();
  // Its mode set fails, or there is no pool for the child's device path.
  for (const bool noPool : {false, true}) {
    SCOPED_TRACE(noPool ? "no pool for the path" : "mode set fails");
    board.Chip().Faults().phyLock = noPool ? vx::PhyLockFault::None : vx::PhyLockFault::Never;
    // Given 1, the next allocation fails, which in this Start is the one for the child's device
    // path. Given 0, nothing fails, so the first pass is left with the PHY fault alone.
    fw.FailAllocation(noPool ? 1 : 0);
    // Called directly, because the two causes must give different status codes and
    // ConnectController would hide them.
    EXPECT_EQ(gVxDriverBinding.Start(&gVxDriverBinding, board.Controller(), nullptr),
              noPool ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);
    fw.FailAllocation(0);
    EXPECT_EQ(ContextOf(board.Controller()), ctx);
    EXPECT_EQ(ctx->Handle, nullptr);
    EXPECT_EQ(fw.LiveAllocations(), live);
    EXPECT_EQ(fw.Handles().size(), handles);
    EXPECT_EQ(fw.TotalOpenRecords(), opens);
  }
  board.Chip().Faults().phyLock = vx::PhyLockFault::None;
  // With the faults gone the same context still accepts a child, so the failed attempts have left
  // it usable and not merely present.
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EXPECT_NE(GopOf(board.Controller()), nullptr);
  ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
}

TEST_F(BindingTest, ChildCarriesDisplayAdrPath) {
  LoadDriver();
  auto& board = AddBoard();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board.Controller());
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->Handle, nullptr);
  auto* path =
      static_cast<EFI_DEVICE_PATH_PROTOCOL*>(fw.InterfaceOf(ctx->Handle, gEfiDevicePathProtocolGuid));
  ASSERT_NE(path, nullptr);
  auto* parent =
      static_cast<EFI_DEVICE_PATH_PROTOCOL*>(fw.InterfaceOf(board.Controller(), gEfiDevicePathProtocolGuid));
  UINTN parentSize = GetDevicePathSize(parent);
  // One 8-byte node is added to the parent's path. The two end nodes cancel out, since the child's
  // path has its own.
  ASSERT_EQ(GetDevicePathSize(path), parentSize + 8);
  EXPECT_EQ(std::memcmp(path, parent, parentSize - 4), 0);
  // The new node takes the place of the parent's 4-byte end node. With a parent path of 22 bytes,
  // the first 18 are the same in both, the _ADR node fills bytes 18 to 25 and the end node bytes
  // 26 to 29.
  const UINT8* adr = reinterpret_cast<const UINT8*>(path) + parentSize - 4;
  const UINT8 expected[] = {0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80};
  EXPECT_EQ(std::memcmp(adr, expected, sizeof(expected)), 0);
  // The child's parent relation: PCI I/O opened by child controller.
  bool childOpen = false;
  for (const auto& r : fw.OpenRecords(board.Controller(), gEfiPciIoProtocolGuid))
    childOpen |= r.attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && r.controller == ctx->Handle;
  EXPECT_TRUE(childOpen);
}

// Every failure exit of Start gives the failing status back and leaves no
// open protocol, installed interface or pool allocation behind.
TEST_F(BindingTest, StartFailuresLeaveNothingBehind) {
  LoadDriver();
  // A way to make Start fail. arm gets both the board and the firmware, because some faults are
  // set on the one and some on the other.
  struct Case {
    const char* name;
    vx::Board board;
    std::function<void(sim::SimBoard&, sim::Firmware&)> arm;
  };
  // failPciIoCall counts PCI I/O calls from 1, so its numbers depend on the order of calls in
  // Start and must follow any change to it. In failGetBarAttributesMask bit n stands for BAR n:
  // the register BAR is 3 on Bar64 and 1 on Bar32, as in the variant table.
  const Case cases[] = {
      {"context allocation", vx::Board::Bar64, [](sim::SimBoard&, sim::Firmware& f) { f.FailAllocation(1); }},
      {"attribute read", vx::Board::Bar64,
       [](sim::SimBoard& b, sim::Firmware&) { b.Faults().failPciIoCall = 1; }},
      {"BAR 0 dword read", vx::Board::Bar64,
       [](sim::SimBoard& b, sim::Firmware&) { b.Faults().failPciIoCall = 7; }},
      {"attribute enable", vx::Board::Bar64,
       [](sim::SimBoard& b, sim::Firmware&) { b.Faults().failAttributeEnable = true; }},
      {"attribute enable refused by the bus, and the one without VGA ranges", vx::Board::Bar64,
       [](sim::SimBoard& b, sim::Firmware&) {
         // The second PCI I/O call is the attribute enable. The repeat makes the call after it
         // fail as well, which is the retry without the VGA ranges.
         b.Faults().failPciIoCall = 2;
         b.Faults().failPciIoRepeat = 1;
       }},
      {"BAR 0 descriptor", vx::Board::Bar32,
       [](sim::SimBoard& b, sim::Firmware&) { b.Faults().failGetBarAttributesMask = 1u << 0; }},
      {"register BAR descriptor", vx::Board::Bar64,
       [](sim::SimBoard& b, sim::Firmware&) { b.Faults().failGetBarAttributesMask = 1u << 3; }},
      {"register BAR descriptor (32-bit board)", vx::Board::Bar32,
       [](sim::SimBoard& b, sim::Firmware&) { b.Faults().failGetBarAttributesMask = 1u << 1; }},
      {"device path", vx::Board::Bar64,
       [](sim::SimBoard&, sim::Firmware& f) {
         // Returning false makes the named boot service fail. All services but HandleProtocol go
         // through, so Start gets as far as looking up the device path.
         f.OnBootService = [](const char* s) { return std::strcmp(s, "HandleProtocol") != 0; };
       }},
      {"descriptor buffer allocation", vx::Board::Bar64,
       [](sim::SimBoard&, sim::Firmware& f) { f.FailAllocation(2); }},
  };
  for (const auto& c : cases) {
    sim::BoardOptions options;
    options.board = c.board;
    sim::SimBoard board(fw, options);
    // The snapshots come after the board is made and before the fault is armed, so neither shows
    // up as a difference.
    const size_t liveBefore = fw.LiveAllocations();
    const size_t handlesBefore = fw.Handles().size();
    const auto protocolsBefore = fw.ProtocolsOn(board.Controller()).size();
    const UINT64 attributesBefore = board.Board().attributes;
    const uint32_t commandBefore = board.Chip().ConfigRead(kPciCommand, 2);
    c.arm(board, fw);
    // The counter runs on from earlier accesses, so only the difference across Start is used. It
    // is taken before the checks below touch the board again.
    const uint64_t mark = board.Board().counters.pciIoCalls;
    EFI_STATUS status = gVxDriverBinding.Start(&gVxDriverBinding, board.Controller(), nullptr);
    const uint64_t calls = board.Board().counters.pciIoCalls - mark;
    // The firmware object is shared by all rows, so an armed failure would carry over into the
    // next one. The faults are also cleared before the checks read the board.
    fw.OnBootService = nullptr;
    fw.FailAllocation(0);
    board.Faults() = vx::BoardFaults{};
    EXPECT_TRUE(EFI_ERROR(status)) << c.name;
    EXPECT_EQ(fw.LiveAllocations(), liveBefore) << c.name;
    EXPECT_EQ(fw.Handles().size(), handlesBefore) << c.name;
    EXPECT_EQ(fw.ProtocolsOn(board.Controller()).size(), protocolsBefore) << c.name;
    EXPECT_EQ(PciIoOpens(board), 0u) << c.name;
    EXPECT_EQ(board.Board().attributes, attributesBefore) << c.name;
    EXPECT_EQ(board.Chip().ConfigRead(kPciCommand, 2), commandBefore) << c.name << ": command register";
    // After a refused enable (and its try without the VGA ranges) nothing is
    // restored that was never changed.
    if (std::strstr(c.name, "attribute enable") != nullptr) {
      // Both rows with "attribute enable" in their name come here. The three calls are the
      // attribute read, the full enable and the try without the VGA ranges. A fourth would be a
      // restore of something that was never changed.
      EXPECT_EQ(calls, 3u) << c.name;
    }
  }
  EXPECT_TRUE(vxtest::Logged("Get mem bar 0 atrribute failed\n", DEBUG_ERROR));
  EXPECT_TRUE(vxtest::Logged("Get reg bar atrribute failed\n", DEBUG_ERROR));
}

// The board variant comes from the BAR 0 dword; a read that failed must not
// make a 64-bit board pass for another one.
// A platform whose GetBarAttributes succeeds without a descriptor, or with
// a resource of another kind: Start takes no length from it and fails,
// leaving nothing behind.
struct BarAttributesSpy {
  // The board's own function, saved before it is replaced. It sits in a global because a protocol
  // function has no parameter through which the test could pass it.
  EFI_STATUS(EFIAPI* real)(EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, VOID**) = nullptr;
  bool noResources = false;  // else: the descriptor's tag is not an address space's
};
BarAttributesSpy gBarAttributesSpy;

// Reports success in both modes but gives nothing usable. Without resources the real function is
// not called, so there is no buffer to free. Otherwise the real descriptor is returned with its
// tag overwritten, and Start still has to free that buffer when it turns it down.
EFI_STATUS EFIAPI OddBarAttributes(EFI_PCI_IO_PROTOCOL* io, UINT8 bar, UINT64* supports, VOID** resources) {
  if (gBarAttributesSpy.noResources) {
    *resources = nullptr;
    return EFI_SUCCESS;
  }
  const EFI_STATUS status = gBarAttributesSpy.real(io, bar, supports, resources);
  if (!EFI_ERROR(status))
    static_cast<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR*>(*resources)->Desc = ACPI_END_TAG_DESCRIPTOR;
  return status;
}

TEST_F(BindingTest, ABarDescriptorThatIsNoneFailsStart) {
  LoadDriver();
  for (const bool noResources : {true, false}) {
    SCOPED_TRACE(noResources ? "no descriptor" : "another tag");
    sim::BoardOptions options;
    options.board = vx::Board::Bar32;  // its BAR 0 length tells the variant
    auto& board = AddBoard(options);
    const size_t live = fw.LiveAllocations();
    EFI_PCI_IO_PROTOCOL* io = board.PciIo();
    // Save first, then replace. The other way round, the saved pointer would be OddBarAttributes
    // itself and the call to real would never end.
    gBarAttributesSpy = {io->GetBarAttributes, noResources};
    io->GetBarAttributes = OddBarAttributes;
    // The failed Start is reported as EFI_NOT_FOUND, since no driver ended up managing the
    // controller.
    EXPECT_EQ(fw.ConnectController(board.Controller()), EFI_NOT_FOUND);
    io->GetBarAttributes = gBarAttributesSpy.real;
    EXPECT_EQ(ContextOf(board.Controller()), nullptr);
    EXPECT_EQ(PciIoOpens(board), 0u);
    EXPECT_EQ(fw.LiveAllocations(), live);
    // Ends the life of the board behind the reference above. Both lists are emptied together, so
    // the next pass starts with one new board.
    boards.clear();
    attributesAtStart.clear();
  }
}

TEST_F(BindingTest, UnreadableBar0FailsStartWithTheReadStatus) {
  LoadDriver();
  auto& board = AddBoard();
  // Attributes get and enable, command and device ID reads, command write and
  // read-back come first: the seventh call is the BAR 0 read.
  board.Faults().failPciIoCall = 7;
  // The read's own status must come back, which only a direct call shows.
  EXPECT_EQ(gVxDriverBinding.Start(&gVxDriverBinding, board.Controller(), nullptr), EFI_DEVICE_ERROR);
  EXPECT_FALSE(vxtest::Logged("vbios 32bit version\n", DEBUG_INFO));
  EXPECT_FALSE(vxtest::Logged("vbios embed version\n", DEBUG_INFO));
  EXPECT_EQ(PciIoOpens(board), 0u);
}

TEST_F(BindingTest, ConnectDisconnectHundredTimesWithoutGrowth) {
  LoadDriver();
  auto& board = AddBoard();
  // One full cycle before the baseline, so anything set up once and kept is already counted and
  // only growth per cycle can make the later checks fail.
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  const size_t live = fw.LiveAllocations();
  // Checked beside the number of allocations, because a block that is replaced by a larger one
  // leaves that number unchanged.
  const size_t bytes = fw.LiveBytes();
  const size_t handles = fw.Handles().size();
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS) << i;
    ASSERT_NE(GopOf(board.Controller()), nullptr);
    ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS) << i;
  }
  EXPECT_EQ(fw.LiveAllocations(), live);
  EXPECT_EQ(fw.LiveBytes(), bytes);
  EXPECT_EQ(fw.Handles().size(), handles);
  EXPECT_EQ(PciIoOpens(board), 0u);
}

// A console-like driver that binds to the GOP child through its device path.
struct ConsoleDriver {
  // The callbacks are static functions that ignore their protocol pointer, so they reach the
  // instance through this. It must be set before the first connect.
  static ConsoleDriver* self;
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  EFI_HANDLE handle = nullptr;
  EFI_HANDLE child = nullptr;
  int stops = 0;

  // TEST_PROTOCOL only asks whether the GOP is there and leaves no open record, so nothing has to
  // be closed again.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    VOID* gop = nullptr;
    return gBS->OpenProtocol(controller, &gEfiGraphicsOutputProtocolGuid, &gop, self->handle, controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  // Opening BY_DRIVER makes this driver a user of the child's device path. The path can then only
  // be removed after Stop has closed it, which is the situation the test needs. The child is
  // remembered only if the open succeeded.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller,
                                 EFI_DEVICE_PATH_PROTOCOL*) {
    VOID* path = nullptr;
    EFI_STATUS s = gBS->OpenProtocol(controller, &gEfiDevicePathProtocolGuid, &path, self->handle, controller,
                                     EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (!EFI_ERROR(s)) self->child = controller;
    return s;
  }
  // Agent and controller handle must be the same as in Start, or the open record is not found and
  // the path stays held.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
    self->stops++;
    self->child = nullptr;
    return gBS->CloseProtocol(controller, &gEfiDevicePathProtocolGuid, self->handle, controller);
  }
};
ConsoleDriver* ConsoleDriver::self = nullptr;

TEST_F(BindingTest, DisconnectWhileConsoleHoldsChildPath) {
  LoadDriver();
  auto& board = AddBoard();
  ConsoleDriver console;
  ConsoleDriver::self = &console;
  console.binding = {
      ConsoleDriver::Supported, ConsoleDriver::Start, ConsoleDriver::Stop, 0x10, nullptr, nullptr};
  console.handle = fw.CreateHandle(&gEfiDriverBindingProtocolGuid, &console.binding);
  // The handle exists only after CreateHandle, so these two fields are filled in afterwards. The
  // handle serves as both image and binding handle.
  console.binding.ImageHandle = console.binding.DriverBindingHandle = console.handle;

  const size_t live = fw.LiveAllocations();
  // The last argument makes the connect recursive: the display driver makes the child, then the
  // console driver is offered that child and binds to it.
  ASSERT_EQ(fw.ConnectController(board.Controller(), nullptr, true), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board.Controller());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(console.child, ctx->Handle);

  EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  // Exactly one Stop: removing the child has to release the console once and not try again.
  EXPECT_EQ(console.stops, 1);
  EXPECT_EQ(console.child, nullptr);
  EXPECT_EQ(ContextOf(board.Controller()), nullptr);
  EXPECT_EQ(PciIoOpens(board), 0u);
  EXPECT_EQ(fw.LiveAllocations(), live);
}

// An agent with no driver binding holds the child's device path, so that it
// cannot be taken off: Stop fails and the child keeps its handle and its
// path (nothing of it is freed under the holder); once let go, Stop works.
TEST_F(BindingTest, AChildPathThatCannotBeTakenOffFailsStop) {
  LoadDriver();
  auto& board = AddBoard();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  DeviceContext* ctx = ContextOf(board.Controller());
  ASSERT_NE(ctx, nullptr);
  EFI_HANDLE child = ctx->Handle;
  // Static, as is the tag below, so the addresses handed to CreateHandle stay valid after the test
  // body returns.
  static EFI_GUID holderGuid = {0x2c41e7a9, 0x6d03, 0x4f8b, {0xa1, 0x5e, 0x37, 0x90, 0x0b, 0xd2, 0x64, 0x1f}};
  static int holderTag;
  EFI_HANDLE holder = fw.CreateHandle(&holderGuid, &holderTag);
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  VOID* path = nullptr;
  ASSERT_EQ(
      bs->OpenProtocol(child, &gEfiDevicePathProtocolGuid, &path, holder, child, EFI_OPEN_PROTOCOL_BY_DRIVER),
      EFI_SUCCESS);
  // As the driver model stops it (the child, then the controller), and as one
  // Stop without children while the child still exists.
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "one Stop" : "DisconnectController");
    // Only an error is required, not a particular code, because the two ways of stopping may
    // report the refusal differently.
    EXPECT_TRUE(EFI_ERROR(single ? gVxDriverBinding.Stop(&gVxDriverBinding, board.Controller(), 0, nullptr)
                                 : fw.DisconnectController(board.Controller())));
    // Context, handle and path pointer are all unchanged, so the second pass starts from the same
    // state as the first and the holder's pointer stays valid.
    ASSERT_EQ(ContextOf(board.Controller()), ctx);
    EXPECT_EQ(ctx->Handle, child);
    EXPECT_EQ(fw.InterfaceOf(child, gEfiDevicePathProtocolGuid), path);
    EXPECT_EQ(ctx->GopDevicePath, path);
  }
  // The close must name the same agent and controller as the open. After it nothing holds the path
  // and the same disconnect that failed before succeeds.
  EXPECT_EQ(bs->CloseProtocol(child, &gEfiDevicePathProtocolGuid, holder, child), EFI_SUCCESS);
  EXPECT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  EXPECT_FALSE(fw.HandleExists(child));
}

TEST_F(BindingTest, SingleStopWithoutChildrenTearsDownBoth) {
  LoadDriver();
  auto& board = AddBoard();
  const size_t live = fw.LiveAllocations();
  const size_t handles = fw.Handles().size();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  ASSERT_NE(ContextOf(board.Controller())->Handle, nullptr);
  // Passing no children normally means that the children are already gone. Here the child still
  // exists, so this one call must remove it first and then release the controller.
  EXPECT_EQ(gVxDriverBinding.Stop(&gVxDriverBinding, board.Controller(), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveAllocations(), live);
  EXPECT_EQ(fw.Handles().size(), handles);
  EXPECT_EQ(PciIoOpens(board), 0u);
  EXPECT_TRUE(vxtest::Logged("vxefiVideoControllerDriverStop\n", DEBUG_INFO));
}

// A device context that is not one of this driver's (its signature does not
// match) is nothing Stop may tear down or free: refused, and left as it is.
TEST_F(BindingTest, StopRefusesAContextWithoutTheSignature) {
  LoadDriver();
  auto& board = AddBoard();
  EFI_HANDLE controller = board.Controller();
  DeviceContext stranger{};
  // Off by one, so an exact comparison is needed to tell it apart. The rest of the context is
  // zero.
  stranger.Signature = kDeviceContextSignature + 1;
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&controller, &gVxDeviceContextGuid, &stranger, nullptr),
            EFI_SUCCESS);
  // Start was never called here, so the stranger is the only context Stop can find on the handle.
  EXPECT_EQ(gVxDriverBinding.Stop(&gVxDriverBinding, controller, 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(ContextOf(controller), &stranger);
  EXPECT_TRUE(sim::Asserts().empty());
  // The context is a local variable, so it must come off the handle before the function returns.
  // That this succeeds also shows that Stop left it installed.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(controller, &gVxDeviceContextGuid, &stranger, nullptr),
            EFI_SUCCESS);
}

// Beside another display (a management controller's VGA) the platform keeps
// the legacy VGA ranges for that one and refuses them to the card: the card
// is enabled without them and draws, and Stop leaves it as it was found.
TEST_F(BindingTest, BesideAnotherVgaTheCardIsEnabledWithoutTheVgaRanges) {
  LoadDriver();
  auto& board = AddBoard();
  board.Faults().vgaHeldElsewhere = true;
  const UINT64 before = board.Board().attributes;
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  // 0x718 is the device enable group 0x700 (I/O 0x100, memory 0x200, bus master 0x400) plus VGA
  // memory 0x08 and VGA I/O 0x10. The result must be 0x700, with both VGA bits clear.
  EXPECT_EQ(board.Board().attributes & 0x718u, EFI_PCI_DEVICE_ENABLE);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = GopOf(board.Controller());
  ASSERT_NE(gop, nullptr);
  ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red{0, 0, 0xFF, 0};
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 0, 0, 16, 16, 0), EFI_SUCCESS);
  EXPECT_TRUE(board.Chip().Scanout(0).scanning);
  ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  EXPECT_EQ(board.Board().attributes, before);
}

TEST_F(BindingTest, StopRestoresSavedAttributes) {
  LoadDriver();
  auto& board = AddBoard();
  const UINT64 before = board.Board().attributes;
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  // With no other display in the way all five bits are set, the VGA ranges included. Compare the
  // test above, where the same mask gives only the enable group.
  EXPECT_EQ(board.Board().attributes & 0x718u, 0x718u);
  ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
  // The whole value is compared, not just the masked bits, so Stop may not leave any other
  // attribute changed either.
  EXPECT_EQ(board.Board().attributes, before);
}

}  // namespace
