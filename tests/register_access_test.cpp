// SPDX-License-Identifier: BSD-2-Clause-Patent
// Chip register access through the register BAR and the inbound window.
#include <string>
#include <vector>

#include "tests/support/CaseNames.h"
#include "tests/support/DriverFixture.h"

namespace {

// Most checks compare the board's recorded bus trace with an expected list, so the order and
// number of accesses matter as well as the values. With a 16 MiB register BAR, registers from
// 0x1000000 up are reached by moving the inbound window from its resting target 0x2000000 to
// 0x3000000, making the access and moving it back.
class RegisterAccessTest : public vxtest::DriverTest {
 protected:
  // A context wired to the board the way Start wires it, without running Start.
  DeviceContext MakeContext(sim::SimBoard& board, UINT8 registerBar, UINT8 pcieBar, BOOLEAN full) {
    DeviceContext ctx{};
    ctx.Signature = 0x44565856;
    ctx.PciIo = board.PciIo();
    // This is the PCI I/O index, not the number the window registers use: index 3 becomes barno 5
    // in SwitchMessages.
    ctx.RegisterBarIndex = registerBar;
    ctx.PcieBarIndex = pcieBar;
    ctx.FullRegisterBar = full;
    ctx.BoardVariant = static_cast<UINT8>(board.Options().board);  // the PCI I/O numbering of its BARs
    EnableByHand(board);
    return ctx;
  }

  // Renders each event as space, direction, address and value, so a mismatch prints as readable
  // lines.
  std::vector<std::string> TraceLines(sim::SimBoard& board) {
    std::vector<std::string> lines;
    for (const auto& e : board.Trace()) lines.push_back(sim::SimBoard::FormatEvent(e));
    return lines;
  }

  // The six events of one window move: five writes, then a read-back that has to return the target
  // just written. An access between two moves therefore sits at index 6 of a 13-event trace.
  static std::vector<std::string> Switch(const char* select, const char* target, const char* ctrl) {
    return {std::string("pcie W 0x00000900 ") + select,
            std::string("pcie W 0x00000918 ") + target,
            "pcie W 0x0000091c 0x00000000",
            "pcie W 0x00000904 0x00000000",
            std::string("pcie W 0x00000908 ") + ctrl,
            "pcie R 0x00000918 " + std::string(target)};
  }
};

TEST_F(RegisterAccessTest, FullBarWritesDirectlyAndNeverTouchesTheRegion) {
  sim::BoardOptions options;
  options.registerBarMiB = 32;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 3, 2, 1);
  board.ClearTrace();
  EXPECT_EQ(WriteRegister(&ctx, 0x1004000, 0x5a), 0u);
  // A 32 MiB BAR covers 0x1004000 directly, so the whole trace is one register write with no pcie
  // events around it.
  EXPECT_EQ(TraceLines(board), std::vector<std::string>{"reg W 0x01004000 0x0000005a"});
  EXPECT_EQ(board.Chip().PeekRegister(0x1004000), 0x5au);
}

// select and ctrl both carry the controller's BAR number: BAR 5 gives 0x80000005 and 0xc0000500,
// BAR 1 gives 0x80000001 and 0xc0000100.
struct WindowCase {
  vx::Board board;
  UINT8 registerBar, pcieBar;
  const char* select;
  const char* ctrl;
};

// The fixture already derives from a gtest test class, so the parameter comes in through
// WithParamInterface and not TestWithParam.
class WindowTest : public RegisterAccessTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowTest, WindowedWriteAndReadSequences) {
  const WindowCase& c = GetParam();
  sim::BoardOptions options;
  options.board = c.board;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, c.registerBar, c.pcieBar, 0);

  board.ClearTrace();
  EXPECT_EQ(WriteRegister(&ctx, 0x1004000, 0x5a), 0u);
  std::vector<std::string> expected = Switch(c.select, "0x03000000", c.ctrl);
  // The trace names the register reached, not the BAR offset, which in a 16 MiB BAR must be below
  // 0x1000000.
  expected.push_back("reg W 0x01004000 0x0000005a");
  for (const auto& line : Switch(c.select, "0x02000000", c.ctrl)) expected.push_back(line);
  EXPECT_EQ(TraceLines(board), expected);
  EXPECT_EQ(board.Chip().PeekRegister(0x1004000), 0x5au);
  // The task priority level must be back at application level once the access returns.
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);

  board.ClearTrace();
  UINT32 value = 0;
  EXPECT_EQ(ReadRegister(&ctx, 0x1004000, &value), 0u);
  EXPECT_EQ(value, 0x5au);
  // A read moves the window exactly as a write does: entries 0 to 5 open it, 7 to 12 return it,
  // and only entry 6 differs.
  expected[6] = "reg R 0x01004000 0x0000005a";
  EXPECT_EQ(TraceLines(board), expected);
  // The window is back at rest: a direct access reaches the lower half again.
  board.ClearTrace();
  EXPECT_EQ(ReadRegister(&ctx, 0x400000, &value), 0u);
  EXPECT_EQ(TraceLines(board), std::vector<std::string>{"reg R 0x00400000 0x00000000"});
}

INSTANTIATE_TEST_SUITE_P(RegisterBars, WindowTest,
                         ::testing::Values(WindowCase{vx::Board::Bar64, 3, 2, "0x80000005", "0xc0000500"},
                                           WindowCase{vx::Board::Bar32, 1, 3, "0x80000001", "0xc0000100"}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return vxtest::BoardCaseName(info.param.board);
                         });

TEST_F(RegisterAccessTest, HalfBarBoundary) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 3, 2, 0);
  board.ClearTrace();
  // 0xFFFFFF & ~3u is 0xFFFFFC, the last aligned register of the lower half. It takes a single
  // event, so the window is not moved.
  EXPECT_EQ(WriteRegister(&ctx, 0xFFFFFF & ~3u, 1), 0u);
  ASSERT_EQ(board.Trace().size(), 1u);
  EXPECT_EQ(board.Trace()[0].space, vx::TraceSpace::Reg);

  board.ClearTrace();
  EXPECT_EQ(WriteRegister(&ctx, 0x1000000, 0x77), 0u);
  // One register further, at 0x1000000, the access costs 6 + 1 + 6 = 13 events.
  ASSERT_EQ(board.Trace().size(), 13u);
  EXPECT_EQ(sim::SimBoard::FormatEvent(board.Trace()[6]), "reg W 0x01000000 0x00000077");
  // Offset 0 of the BAR maps to the resting target again, so the switch back took effect.
  EXPECT_EQ(board.Chip().RegisterBarDeviceAddress(0), 0x2000000u);
  EXPECT_EQ(board.Chip().PeekRegister(0x1000000), 0x77u);
}

TEST_F(RegisterAccessTest, RegisterBarWithoutControllerBarNumber) {
  sim::BoardOptions options;
  options.board = vx::Board::Embedded;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 2, 4, 0);
  board.ClearTrace();
  // A recognisable start value shows that a failed read leaves the caller's variable alone.
  UINT32 value = 0xdeadbeef;
  // 255 reports a BAR the window code does not support and comes before any bus access; a
  // read-back timeout gives 254 instead.
  EXPECT_EQ(ReadRegister(&ctx, 0x1004000, &value), 255u);
  EXPECT_EQ(value, 0xdeadbeefu);
  EXPECT_EQ(WriteRegister(&ctx, 0x1004000, 1), 255u);
  EXPECT_TRUE(board.Trace().empty());
  auto texts = vxtest::LogTexts();
  // Two refused calls, the read and the write, log two lines each.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "unsupported barno 2.\n");
  EXPECT_EQ(texts[1], "rvc510SetPCIERegionInBoundBar failed\n");
  EXPECT_TRUE(vxtest::Logged("unsupported barno 2.\n", DEBUG_ERROR));
  // Below 16 MiB the same board reads directly.
  board.Chip().PokeRegister(0x400000, 0x1234);
  // Unlike a timeout, the refusal does not block later accesses: the lower half still reads
  // normally.
  EXPECT_EQ(ReadRegister(&ctx, 0x400000, &value), 0u);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(board.Chip().InboundTarget(2), 0x2000000u);
}

TEST_F(RegisterAccessTest, ReadbackThatNeverMatchesTimesOut) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 3, 2, 0);
  board.Chip().Faults().inboundReadbackNeverMatches = true;
  board.ClearTrace();
  UINT32 value = 0xdeadbeef;
  EXPECT_EQ(ReadRegister(&ctx, 0x1004000, &value), 254u);
  EXPECT_EQ(value, 0xdeadbeefu);

  // The open, then two tries to bring the window back: 51 read-backs each.
  std::vector<std::string> polls;
  for (int attempt = 0; attempt < 3; attempt++)
    for (int i = 0; i <= 50; i++)
      polls.push_back("RVC510REG_PCIE_REGION_TARGADDR_L " + std::to_string(i) + "\n");
  std::vector<std::string> got;
  // rfind with position 0 matches only at the start of the line, so this keeps the poll messages
  // and drops the others.
  for (const auto& line : sim::DebugLines())
    if (line.text.rfind("RVC510REG_PCIE_REGION_TARGADDR_L", 0) == 0) got.push_back(line.text);
  EXPECT_EQ(got, polls);
  EXPECT_TRUE(
      vxtest::Logged("[rvc510SetPCIERegionInBoundBarInnerNolock] switch inbound bar timeout\n", DEBUG_ERROR));
  EXPECT_TRUE(vxtest::Logged("rvc510SetPCIERegionInBoundBar failed\n", DEBUG_ERROR));
  // Three switches of five region writes and 51 read-backs; the register itself is not reached.
  size_t reads = 0, regs = 0;
  for (const auto& e : board.Trace()) {
    // Each bool adds 0 or 1, so these lines count the matching events.
    reads += e.space == vx::TraceSpace::Pcie && !e.write;
    regs += e.space == vx::TraceSpace::Reg;
  }
  // Three moves with polls 0 to 50 make 3 × 51 = 153 reads.
  EXPECT_EQ(reads, 153u);
  EXPECT_EQ(regs, 0u);
  // The priority level has to be restored on the failure path too.
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
  // This flag outlasts the call, and later accesses fail with 254 while it is set.
  EXPECT_TRUE(ctx.RegisterWindowFailed);

  // From then on nothing goes through the register BAR, not even a direct access.
  board.ClearTrace();
  EXPECT_EQ(ReadRegister(&ctx, 0x400000, &value), 254u);
  EXPECT_EQ(WriteRegister(&ctx, 0x409420, 1), 254u);
  EXPECT_TRUE(board.Trace().empty());
}

// A switch back that does not take the first time (its target write lost)
// is made again; the access succeeds and the window is at rest.
TEST_F(RegisterAccessTest, ALostSwitchBackIsRetried) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 3, 2, 0);
  board.ClearTrace();
  // Calls: 5 writes + 1 read-back to open, the access, then the switch back's
  // select and target writes: fail the target write.
  board.Faults().failPciIoCall = 5 + 1 + 1 + 2;
  EXPECT_EQ(WriteRegister(&ctx, 0x1004000, 0x77), 0u);
  // Zero turns the injected failure off before the checks that follow make further accesses.
  board.Faults().failPciIoCall = 0;
  EXPECT_EQ(board.Chip().PeekRegister(0x1004000), 0x77u);
  // The window is at its resting target; the lower-half read below confirms it through the BAR
  // itself.
  EXPECT_EQ(board.Chip().InboundTarget(5), 0x2000000u);
  EXPECT_FALSE(ctx.RegisterWindowFailed);
  board.Chip().PokeRegister(0x400000, 0x1234);
  UINT32 value = 0;
  EXPECT_EQ(ReadRegister(&ctx, 0x400000, &value), 0u);
  EXPECT_EQ(value, 0x1234u);
}

// A region register write the bus refuses once is written again at once:
// the window opens with that one write repeated, not a second switch.
TEST_F(RegisterAccessTest, ARefusedRegionWriteIsWrittenAgain) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 3, 2, 0);
  board.ClearTrace();
  board.Faults().failPciIoCall = 2;  // the open's target write
  EXPECT_EQ(WriteRegister(&ctx, 0x1004000, 0x77), 0u);
  board.Faults().failPciIoCall = 0;
  EXPECT_EQ(board.Chip().PeekRegister(0x1004000), 0x77u);
  size_t pcieWrites = 0;
  for (const auto& e : board.Trace()) pcieWrites += e.space == vx::TraceSpace::Pcie && e.write;
  // The refused attempt adds no write event of its own, so the total stays at ten; a repeated
  // switch would raise it.
  EXPECT_EQ(pcieWrites, 10u) << "the open's five writes and the switch back's five";
  // A refusal that the immediate repeat makes good is not counted as an access failure.
  EXPECT_EQ(ctx.RegisterAccessFailures, 0u);
  EXPECT_FALSE(ctx.RegisterWindowFailed);
}

// A window marked stuck is looked at with reads only; once it targets its
// resting address again the device is usable.
TEST_F(RegisterAccessTest, AStuckWindowIsFoundAtRestByReadsAlone) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 3, 2, 0);
  board.Chip().Faults().inboundReadbackNeverMatches = true;
  UINT32 value = 0;
  ASSERT_EQ(ReadRegister(&ctx, 0x1004000, &value), 254u);
  ASSERT_TRUE(ctx.RegisterWindowFailed);

  board.ClearTrace();
  // While the read-back still mismatches, the check returns false and leaves the flag set, so the
  // device stays blocked.
  EXPECT_FALSE(RegisterWindowAtRest(&ctx));
  for (const auto& e : board.Trace()) EXPECT_FALSE(e.write) << sim::SimBoard::FormatEvent(e);
  EXPECT_TRUE(ctx.RegisterWindowFailed);

  board.Chip().Faults().inboundReadbackNeverMatches = false;
  board.ClearTrace();
  // Success clears the flag as well as returning true. The failed read's attempts to switch back
  // had already written the resting target, so once read-backs are truthful no write is needed.
  EXPECT_TRUE(RegisterWindowAtRest(&ctx));
  // The select register is read first: 0x80000005 shows that the target read next belongs to BAR
  // 5's region, and 0x02000000 is the resting address.
  EXPECT_EQ(TraceLines(board),
            (std::vector<std::string>{"pcie R 0x00000900 0x80000005", "pcie R 0x00000918 0x02000000"}));
  EXPECT_FALSE(ctx.RegisterWindowFailed);
  board.Chip().PokeRegister(0x1004000, 0x99);
  // An upper-half read proves that the window can be moved again, not merely that the flag was
  // cleared.
  EXPECT_EQ(ReadRegister(&ctx, 0x1004000, &value), 0u);
  EXPECT_EQ(value, 0x99u);
}

TEST_F(RegisterAccessTest, SwitchMessages) {
  sim::BoardOptions options;
  options.registerBarMiB = 16;
  auto& board = AddBoard(options);
  DeviceContext ctx = MakeContext(board, 3, 2, 0);
  // Called directly, this makes one move and does not return the window, so the test has to put
  // the target back itself.
  EXPECT_EQ(rvc510SetPCIERegionInBoundBarInnerNolock(&ctx, 3, 0x3000000), 0u);
  EXPECT_TRUE(vxtest::Logged("[rvc510SetPCIERegionInBoundBarInnerNolock] barno 5, targAddr = 0x3000000.\n",
                             DEBUG_INFO));
  EXPECT_TRUE(vxtest::Logged("PCIE_REGION_SELECT write 80000005 \n", DEBUG_INFO));
  EXPECT_TRUE(vxtest::Logged("PCIE_REGION_CTRL write c0000500\n", DEBUG_INFO));
  // The first read-back matches, so polling stops at 0. The count is taken before the second move,
  // which polls again.
  EXPECT_EQ(vxtest::CountLog("RVC510REG_PCIE_REGION_TARGADDR_L 0\n"), 1u);
  EXPECT_EQ(board.Chip().InboundTarget(5), 0x3000000u);
  EXPECT_EQ(rvc510SetPCIERegionInBoundBarInnerNolock(&ctx, 3, 0x2000000), 0u);
  // PCI I/O index 0 has no supported window number here, so it gets the same 255 as the embedded
  // board's register BAR.
  EXPECT_EQ(rvc510SetPCIERegionInBoundBarInnerNolock(&ctx, 0, 0x3000000), 255u);
}

}  // namespace
