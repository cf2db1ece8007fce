// SPDX-License-Identifier: BSD-2-Clause-Patent
// HDMI transmitter mode and PHY PLL: the mode table, port addressing, the
// PHY retry order, sync polarities, the high-clock bit and the settle wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RuZovorOzu/HdmiTransmitter.h"
#include "tests/support/BoardContext.h"

namespace {

using vxtest::BoardContext;
using Access = BoardContext::Access;

// Programs single HDMI ports of a simulated board and checks what reached the chip: the register
// accesses in order, the signal the port model reports, the log lines and the returned status.
// Most tests build a fresh board, preload registers or a lock fault, run the mode set through one
// helper and then read the trace. That helper first programs the pixel PLL, because the PHY lock
// depends on that clock. The log and the pixel clock are global rather than held by the board, so
// they outlive each board and must be cleared or set before they are relied on.
constexpr uint32_t kVicSentinel = 0x77;  // shows that the identification code was not written

// One port programmed for a row, as the mode set does it after the display
// timing: pixel PLL 1 already gives the row's clock, which the PHY locks on.
// The PLL's own accesses and log lines are left out of what the test sees.
INT32 HdmiMode(BoardContext& b, INT32 port, INT32 row) {
  // The row indexes the table unchecked, so a test of refused rows has to call sethdmimodeEx
  // itself.
  const DisplayTimingRow& r = DisplayTimingTable[row];
  // The rate is in Hz: row 1 gives 1056 x 628 x 60 = 39,790,080, which the mode set later counts
  // as 39 MHz. EXPECT is used because an ASSERT cannot return from a function that has a result.
  EXPECT_EQ(SetPixelPll(&b.ctx, 1, r.HTotal * r.VTotal * r.RefreshRate), 0);
  b.board.ClearTrace();
  sim::ClearDebugLines();
  return sethdmimodeEx(&b.ctx, port, row);
}

// Gives one word per PHY attempt, in the order tried, so its length is also the number of
// attempts. The registers lie 4 bytes apart: port 3 is 0x403a04 + 12 = 0x403a10.
std::vector<uint32_t> PhyPllWordsWritten(const BoardContext& b, uint32_t port) {
  std::vector<uint32_t> words;
  for (const Access& a : b.RegisterWrites())
    if (a.offset == 0x403a04 + 4 * port) words.push_back(a.value);
  return words;
}

size_t LogsStartingWith(const std::string& prefix, UINTN level) {
  size_t n = 0;
  // rfind with position 0 can match only at the start of the line, and each true comparison adds 1
  // to the count.
  for (const auto& line : sim::DebugLines()) n += line.level == level && line.text.rfind(prefix, 0) == 0;
  return n;
}

// One table row with the values expected for it. clockMHz is the rate rounded down to whole MHz,
// band is the PHY range which that clock falls in, and bandWord is the PLL word written for that
// band.
struct ModeCase {
  INT32 row;
  uint32_t hActive, vActive;
  INT32 clockMHz, band;
  uint32_t aspect, vic;  // vic 0: not written
  uint32_t bandWord;
};

// The rows cover bands 1 to 4, with band 4 at both 297 and 348 MHz. Only 640 x 480 and 1920 x 1080
// have an identification code here; the other rows expect the register to be left as it was.
const ModeCase kModes[] = {
    {0, 640, 480, 25, 1, 9, 1, 0x00280230},       {1, 800, 600, 39, 1, 9, 0, 0x00280230},
    {2, 1024, 768, 64, 2, 9, 0, 0x00280420},      {3, 1280, 720, 74, 2, 10, 0, 0x00280420},
    {16, 1920, 1080, 148, 3, 10, 16, 0x00280810}, {20, 2560, 1600, 348, 4, 9, 0, 0x00281000},
    {21, 3840, 2160, 297, 4, 10, 0, 0x00281000},
};

TEST(Hdmi, ModeTableClockBandAspectAndVic) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.row);
    const DisplayTimingRow& row = DisplayTimingTable[c.row];
    EXPECT_EQ(HdmiPixelClockMHz(row), c.clockMHz);
    EXPECT_EQ(HdmiBandForClock(c.clockMHz), c.band);
    EXPECT_EQ(HdmiAspectCode(row.HActive, row.VActive), c.aspect);
    EXPECT_EQ(HdmiVic(row.HActive, row.VActive), c.vic);

    BoardContext b;
    // Preloading a value that no row expects separates "not written" from "written as 0": a row
    // whose code is 0 must still read 0x77 afterwards.
    b.chip().PokeRegister(0x1004070, kVicSentinel);
    EXPECT_EQ(HdmiMode(b, 0, c.row), 0);
    EXPECT_EQ(gPixelClockMHz, c.clockMHz);
    // Comparing the whole list also proves that the first attempt locked, since a retry would add
    // a second word.
    EXPECT_EQ(PhyPllWordsWritten(b, 0), std::vector<uint32_t>{c.bandWord});
    const vx::HdmiSignal s = b.chip().HdmiPort(0);
    EXPECT_EQ(s.hActive, c.hActive);
    EXPECT_EQ(s.vActive, c.vActive);
    // The chip takes blanking, not totals: for row 1 that is 1056 - 800 = 256 pixels and 628 - 600
    // = 28 lines.
    EXPECT_EQ(s.hBlank, row.HTotal - row.HActive);
    EXPECT_EQ(s.vBlank, row.VTotal - row.VActive);
    EXPECT_EQ(s.hSyncDelay, row.HFrontPorch);
    EXPECT_EQ(s.hSyncWidth, row.HSyncWidth);
    EXPECT_EQ(s.vSyncDelay, row.VFrontPorch);
    EXPECT_EQ(s.vSyncWidth, row.VSyncWidth);
    EXPECT_EQ(s.frameRateMilliHz, row.RefreshRate * 1000);
    EXPECT_EQ(s.aspectCode, c.aspect);
    EXPECT_EQ(s.vic, c.vic == 0 ? kVicSentinel : c.vic);
    EXPECT_EQ(s.phyBand, static_cast<uint32_t>(c.band));
    EXPECT_FALSE(s.held);
    EXPECT_TRUE(s.enabled);
    EXPECT_TRUE(s.locked);
  }
}

// Each pair sits on both sides of a limit: 21/22, 42/43, 85/86, 170/171 and 348/349. A clock above
// 348 MHz has no band and gives -1, which the PHY routine refuses as a band.
TEST(Hdmi, BandEdges) {
  const INT32 cases[][2] = {{0, 0},  {21, 0},  {22, 1},  {42, 1},  {43, 2},   {85, 2},
                            {86, 3}, {170, 3}, {171, 4}, {348, 4}, {349, -1}, {100000, -1}};
  for (const auto& c : cases) EXPECT_EQ(HdmiBandForClock(c[0]), c[1]) << c[0];
}

// Code 10 needs width / 16 and height / 9 to be equal as whole numbers. 1366 / 16 and 768 / 9 both
// round down to 85, so that size counts as 16:9 although it is not exact; 1280 x 1024 gives 80
// against 113 and falls to code 9.
TEST(Hdmi, AspectOfOtherRows) {
  EXPECT_EQ(HdmiAspectCode(1366, 768), 10u);  // 85 == 85
  EXPECT_EQ(HdmiAspectCode(1440, 900), 9u);   // 90 against 100
  EXPECT_EQ(HdmiAspectCode(1280, 1024), 9u);
}

// Multi-byte quantities: the higher byte first, the lowest register gets the whole value.
TEST(Hdmi, FrameRateAndActiveWidthBytes) {
  BoardContext b;
  ASSERT_EQ(HdmiMode(b, 0, 1), 0);
  std::vector<Access> bytes;
  // The range leaves out 0x1004044 to 0x100404c, which the mode set writes between 0x1004034 and
  // 0x1004040. They are checked by their final values below.
  for (const Access& a : b.RegisterWrites())
    if (a.offset >= 0x1004004 && a.offset <= 0x1004040) bytes.push_back(a);
  // Worked values: 800 is 0x320, so 3 goes to the higher register and the unmasked 800 to the
  // lower. 60000 is 0xEA60, so its three registers get 0, 234 (0xEA) and 60000.
  const std::vector<Access> expected = {
      {true, 0x1004008, 3},  {true, 0x1004004, 800}, {true, 0x1004018, 2},   {true, 0x1004014, 600},
      {true, 0x1004010, 1},  {true, 0x100400c, 256}, {true, 0x100401c, 28},  {true, 0x1004024, 0},
      {true, 0x1004020, 40}, {true, 0x100402c, 0},   {true, 0x1004028, 128}, {true, 0x1004030, 1},
      {true, 0x1004034, 4},  {true, 0x1004040, 0},   {true, 0x100403c, 234}, {true, 0x1004038, 60000},
  };
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(b.chip().PeekRegister(0x1004044) & 0xFF, 12u);
  EXPECT_EQ(b.chip().PeekRegister(0x1004048) & 0xFF, 32u);
  EXPECT_EQ(b.chip().PeekRegister(0x100404c) & 0xFF, 15u);
}

// Every access of one port's mode set, in order: reset and hold, input
// timing, AVI fields, release, then one PHY attempt that locks at once.
TEST(Hdmi, TransmitterAndPhyRegisterOrder) {
  using vxtest::RegModify;
  using vxtest::RegRead;
  using vxtest::RegWrite;
  BoardContext b;
  // The preloaded values have bits set outside port 0's share. Starting from zero, a step that
  // wiped its neighbours' bits would look the same as one that kept them.
  b.chip().PokeRegister(0x400248, 0xA);
  b.chip().PokeRegister(0x400014, 0xAABBCCDD);
  b.chip().PokeRegister(0x403a00, 0x33);
  b.chip().PokeRegister(0x403400, 0xA00C0001);
  b.chip().PokeRegister(0x1004000, 0x9F);
  b.chip().PokeRegister(0x1004064, 0xFF);
  b.chip().PokeRegister(0x1004068, 0xF0);
  ASSERT_EQ(HdmiMode(b, 0, 1), 0);
  // Order matters as much as values here: the timing goes in while the port is held, the hold ends
  // before the PHY is touched, and the lock bit is read last, after the PHY is enabled again.
  vxtest::ExpectRegisterSequence(b.RegisterAccesses(),
                                 {
                                     RegWrite(0x1010008, 0x00),
                                     RegWrite(0x1010008, 0xff),
                                     RegWrite(0x1010004, 0xff),
                                     RegRead(0x400248),
                                     RegModify(0x400248, ~1u, 0),
                                     RegModify(0x400248, ~0u, 1),
                                     RegRead(0x400014),
                                     RegModify(0x400014, ~0xFFu, 0),
                                     RegWrite(0x1004008, 3),
                                     RegWrite(0x1004004, 800),
                                     RegWrite(0x1004018, 2),
                                     RegWrite(0x1004014, 600),
                                     RegWrite(0x1004010, 1),
                                     RegWrite(0x100400c, 256),
                                     RegWrite(0x100401c, 28),
                                     RegWrite(0x1004024, 0),
                                     RegWrite(0x1004020, 40),
                                     RegWrite(0x100402c, 0),
                                     RegWrite(0x1004028, 128),
                                     RegWrite(0x1004030, 1),
                                     RegWrite(0x1004034, 4),
                                     RegWrite(0x1004044, 12),
                                     RegWrite(0x1004048, 32),
                                     RegWrite(0x100404c, 15),
                                     RegWrite(0x1004040, 0),
                                     RegWrite(0x100403c, 234),
                                     RegWrite(0x1004038, 60000),
                                     RegRead(0x1004000),
                                     RegModify(0x1004000, ~8u, 0),
                                     RegRead(0x1004064),
                                     RegModify(0x1004064, 0x0C, 0),
                                     RegRead(0x1004068),
                                     RegModify(0x1004068, ~0xFu, 9),
                                     RegWrite(0x1010004, 0x00),
                                     RegRead(0x1004000),
                                     RegModify(0x1004000, ~0u, 0),
                                     // PHY attempt, band 1 at 39 MHz with both syncs positive.
                                     RegRead(0x403a00),
                                     RegModify(0x403a00, ~0x11u, 0),
                                     RegRead(0x403a00),
                                     RegModify(0x403a00, ~0x11u, 0),
                                     RegRead(0x403400),
                                     RegModify(0x403400, ~0u, 0x300),
                                     RegRead(0x1004000),
                                     RegModify(0x1004000, ~0x60u, 0x60),
                                     RegWrite(0x403a04, 0x00280230),
                                     RegRead(0x403400),
                                     RegModify(0x403400, ~0xC0000u, 0),
                                     RegRead(0x403a00),
                                     RegModify(0x403a00, ~0u, 0x11),
                                     RegRead(0x403a00),
                                     RegModify(0x403a00, ~0u, 0x11),
                                     RegRead(0x1000410),
                                 });
  // Port 0 owns bits 0 and 4 (0x11) of this register. It goes from 0x33 to 0x22 and back, so PHY 1
  // stays enabled throughout.
  EXPECT_EQ(b.chip().PeekRegister(0x403a00), 0x33u);
}

// Port 3 shows each way a port is addressed: its own block 3 x 0x40000 higher, a control register
// 3 x 0x100 higher, a PLL word 3 x 4 higher, and its own bits or byte within shared registers.
TEST(Hdmi, PortThreeUsesItsRegistersAndLeavesTheOthersAlone) {
  BoardContext b;
  b.chip().PokeRegister(0x400248, 0x5);         // resets of ports 0 and 2 released
  b.chip().PokeRegister(0x400014, 0xAABBCCDD);  // one byte per port
  b.chip().PokeRegister(0x403a00, 0x33);        // PHYs 0 and 1 enabled
  b.chip().PokeRegister(0x1004068, 0xF0);
  b.chip().PokeRegister(0x10c4068, 0xF0);
  b.chip().PokeRegister(0x10c4064, 0xFF);
  ASSERT_EQ(HdmiMode(b, 3, 1), 0);

  // 0x5 with bit 3 added is 0xD, so ports 0 and 2 stay out of reset.
  EXPECT_EQ(b.chip().PeekRegister(0x400248), 0xDu);
  EXPECT_EQ(b.chip().PeekRegister(0x400014), 0x00BBCCDDu);
  // Port 3 owns bits 3 and 7, so 0x33 becomes 0x33 | 0x88 = 0xBB.
  EXPECT_EQ(b.chip().PeekRegister(0x403a00), 0xBBu);
  EXPECT_EQ(b.chip().PeekRegister(0x403a10), 0x00280230u);
  EXPECT_EQ(b.chip().PeekRegister(0x403700) & 0x300, 0x300u);
  EXPECT_EQ(b.chip().PeekRegister(0x10c4068) & 0xFF, 0xF9u);  // aspect 4:3, upper bits kept
  EXPECT_EQ(b.chip().PeekRegister(0x10c4064) & 0xFF, 0x0Cu);
  EXPECT_EQ(b.chip().PeekRegister(0x1004068), 0xF0u);

  // Reset pulse of bit 3 from the one value read.
  std::vector<Access> resets;
  // Bit 3 was already clear, so the first write repeats 0x5 and the second raises the bit to give
  // 0xD.
  for (const Access& a : b.RegisterWrites())
    if (a.offset == 0x400248) resets.push_back(a);
  EXPECT_EQ(resets, (std::vector<Access>{{true, 0x400248, 0x5}, {true, 0x400248, 0xD}}));

  const uint32_t sharedRegisters[] = {0x400248, 0x400014, 0x403a00, 0x403700, 0x403a10};
  // A write passes only inside port 3's 0x40000-byte block or to a listed register, so a stray
  // write to another port's block fails even if it leaves the value there unchanged.
  for (const Access& a : b.RegisterWrites()) {
    bool allowed = a.offset >= 0x10c0000 && a.offset < 0x1100000;
    for (uint32_t r : sharedRegisters) allowed |= a.offset == r;
    EXPECT_TRUE(allowed) << std::hex << a.offset;
  }
  const vx::HdmiSignal s = b.chip().HdmiPort(3);
  EXPECT_EQ(s.hActive, 800u);
  EXPECT_TRUE(s.locked);
  EXPECT_EQ(b.chip().HdmiPort(0).hActive, 0u);
}

// words lists the PLL words expected, one per attempt in order. fromAttempt matters for the
// FromAttempt fault, where it is the first attempt that may lock; the other cases pass 0.
struct RetryCase {
  const char* name;
  INT32 row;
  vx::PhyLockFault fault;
  uint32_t fromAttempt;
  INT32 result;
  std::vector<uint32_t> words;
};

// The mode's own band is tried twice, then the band below, then the band above if there is one.
// Row 2 runs at 64 MHz, so it goes 2, 2, 1, 3; row 20 at 348 MHz goes 4, 4, 3.
TEST(Hdmi, PhyRetryOrderStopsAtFirstLock) {
  const uint32_t b1 = 0x00280230, b2 = 0x00280420, b3 = 0x00280810, b4 = 0x00281000;
  const RetryCase cases[] = {
      {"locks at once", 2, vx::PhyLockFault::None, 0, 0, {b2}},
      {"locks on the second attempt", 2, vx::PhyLockFault::FromAttempt, 2, 0, {b2, b2}},
      {"never locks", 2, vx::PhyLockFault::Never, 0, -1, {b2, b2, b1, b3}},
      {"band 4 never locks: band 5 is skipped", 20, vx::PhyLockFault::Never, 0, -1, {b4, b4, b3}},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    BoardContext b;
    b.chip().Faults().phyLock = c.fault;
    b.chip().Faults().phyLockFromAttempt = c.fromAttempt;
    EXPECT_EQ(HdmiMode(b, 0, c.row), c.result);
    EXPECT_EQ(PhyPllWordsWritten(b, 0), c.words);
    // Each failed attempt logs one error. When the sequence ends in a lock, its last word belongs
    // to the success, so there is one failure fewer than words.
    const size_t failures = c.result == 0 ? c.words.size() - 1 : c.words.size();
    EXPECT_EQ(LogsStartingWith("rvc510_hdmi_config_phy_pll_withcheck failed ", DEBUG_ERROR), failures);
    EXPECT_EQ(LogsStartingWith("rvc510_hdmi_config_phy_pll_withcheck success ", DEBUG_INFO),
              c.result == 0 ? 1u : 0u);
  }
}

TEST(Hdmi, FailedLockStillReleasesHoldAndLeavesPhyEnabled) {
  BoardContext b;
  b.chip().Faults().phyLock = vx::PhyLockFault::Never;
  EXPECT_EQ(HdmiMode(b, 1, 1), -1);
  // This is port 1's hold register, 0x1010004 + 0x40000. The hold is released before the first PHY
  // attempt, so a PHY that never locks cannot leave the port held.
  EXPECT_EQ(b.chip().PeekRegister(0x1050004) & 0xFF, 0u);
  const vx::HdmiSignal s = b.chip().HdmiPort(1);
  EXPECT_FALSE(s.held);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.locked);
  // The global clock keeps the new mode's value even when the mode set returns -1.
  EXPECT_EQ(gPixelClockMHz, 39);
}

TEST(Hdmi, SyncPolarityBits) {
  struct Case {
    INT32 row;
    uint32_t config;  // from 0xFF: bit 3 cleared, bit 6 = vsync high, bit 5 = hsync high
    bool hPositive, vPositive;
  };
  // Starting from 0xFF shows the bits being cleared: removing bit 3 gives 0xF7, removing bits 5
  // and 6 as well gives 0x97, and removing only bit 5 as well gives 0xD7.
  const Case cases[] = {
      {0, 0x97, false, false},  // 640 x 480: both negative
      {1, 0xF7, true, true},    // 800 x 600: both positive
      {4, 0xD7, false, true},   // 1280 x 768: horizontal negative only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    BoardContext b;
    b.chip().PokeRegister(0x1004000, 0xFF);
    ASSERT_EQ(HdmiMode(b, 0, c.row), 0);
    EXPECT_EQ(b.chip().PeekRegister(0x1004000) & 0xFF, c.config);
    EXPECT_EQ(b.chip().HdmiPort(0).hSyncPositive, c.hPositive);
    EXPECT_EQ(b.chip().HdmiPort(0).vSyncPositive, c.vPositive);
  }
}

TEST(Hdmi, HighClockBitFrom166MHz) {
  struct Case {
    INT32 clockMHz;
    uint32_t ctrl;  // from 0xA00C0001: bits 9-8 set, bits 19-18 replaced, the rest kept
  };
  const Case cases[] = {{165, 0xA0000301}, {166, 0xA0040301}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clockMHz);
    BoardContext b;
    b.chip().PokeRegister(0x403400, 0xA00C0001);
    // The PHY routine takes the clock from this global and not from an argument, so it must be set
    // before the call. Both values lie in band 3 (86 to 170 MHz), so only the clock differs
    // between the cases.
    gPixelClockMHz = c.clockMHz;
    rvc510_hdmi_config_phy_pll_withcheck(&b.ctx, 0, 3, 0, 0);
    EXPECT_EQ(b.chip().PeekRegister(0x403400), c.ctrl);
  }
  struct RowCase {
    INT32 row;
    uint32_t bits;
  };
  // The same limit reached through the full mode set, where the global clock comes from the row
  // itself.
  const RowCase rows[] = {{12, 0}, {14, 0x40000}};  // 162 MHz and 204 MHz
  for (const RowCase& c : rows) {
    SCOPED_TRACE(c.row);
    BoardContext b;
    EXPECT_EQ(HdmiMode(b, 0, c.row), 0);
    EXPECT_EQ(b.chip().PeekRegister(0x403400) & 0xC0000, c.bits);
  }
}

TEST(Hdmi, SettleWaitBetweenEnableAndLockTest) {
  struct Case {
    uint64_t settleNs;
    INT32 result;
  };
  const uint64_t waitNs = kHdmiPhySettleMicroseconds * 1000;
  // A settle time equal to the wait still locks, and one nanosecond more fails every attempt. The
  // settling therefore counts anew for each attempt; if waits added up across retries, a later
  // attempt would lock.
  const Case cases[] = {{waitNs / 2, 0}, {waitNs, 0}, {waitNs + 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settleNs);
    BoardContext b;
    b.chip().Faults().phyLock = vx::PhyLockFault::AfterSettle;
    b.chip().Faults().phyLockSettleNs = c.settleNs;
    EXPECT_EQ(HdmiMode(b, 0, 1), c.result);
  }
}

// The device leaves the bus just before the read of one register: that
// read, and every access after it, find it gone.
sim::SimBoard* gVanishingBoard = nullptr;
// The hook has the fixed signature of the PCI I/O read and no room for test data, so the board,
// the offset and the real read function are passed through globals that must be set before it is
// installed.
UINT64 gVanishAt = 0;
EFI_PCI_IO_PROTOCOL_IO_MEM gChipRead = nullptr;
// The device is marked gone before the call is passed on, so the chosen read itself already sees a
// missing device.
EFI_STATUS EFIAPI ReadThatFindsTheDeviceGone(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                             UINT8 Bar, UINT64 Offset, UINTN Count, VOID* Buffer) {
  if (Offset == gVanishAt) gVanishingBoard->Faults().gone = true;
  return gChipRead(This, Width, Bar, Offset, Count, Buffer);
}

// All ones from the lock read has the locked bit set, but it is a device
// that has gone: the port is not reported up (the mode set would count it
// and go on writing to the device), the device is marked gone, and no
// further attempt reaches it. On a 32 MiB register BAR the lock read is the
// port's last access, with no window switch after it to notice.
TEST(Hdmi, ALockReadOfAGoneDeviceIsNoLock) {
  for (const INT32 port : {0, 3}) {
    SCOPED_TRACE(port);
    BoardContext b;
    gVanishingBoard = &b.board;
    gVanishAt = 0x1000410 + 0x40000 * static_cast<UINT64>(port);
    // The real function must be saved before the hook replaces it, otherwise the hook would call
    // itself without end.
    gChipRead = b.board.PciIo()->Mem.Read;
    b.board.PciIo()->Mem.Read = ReadThatFindsTheDeviceGone;
    EXPECT_EQ(HdmiMode(b, port, 1), -1);
    EXPECT_TRUE(b.ctx.DeviceGone);
    // An ordinary failed lock would be retried with further PLL words; a single word shows that
    // the sequence stopped at the lost device.
    EXPECT_EQ(PhyPllWordsWritten(b, static_cast<uint32_t>(port)).size(), 1u)
        << "tried again on a gone device";
    EXPECT_EQ(LogsStartingWith("rvc510_hdmi_config_phy_pll_withcheck success ", DEBUG_INFO), 0u);
    b.board.PciIo()->Mem.Read = gChipRead;
  }
}

TEST(Hdmi, OutOfRangeArgumentsAreRefusedUntouched) {
  struct Case {
    INT32 port, row;
  };
  for (const Case& c : {Case{0, 24}, Case{0, -1}, Case{4, 1}, Case{-1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.port << "," << c.row);
    BoardContext b;
    // Called directly because the helper would read the timing table with the very row that is to
    // be refused. The empty trace shows that the check comes before any access.
    EXPECT_EQ(sethdmimodeEx(&b.ctx, c.port, c.row), -1);
    EXPECT_TRUE(b.board.Trace().empty());
  }
  // The Case type is reused with row holding the band: -1 is the "no band" result, and 5 is one
  // past the highest band.
  for (const Case& c : {Case{0, -1}, Case{0, 5}, Case{4, 1}}) {  // (port, band)
    SCOPED_TRACE(testing::Message() << c.port << "," << c.row);
    BoardContext b;
    EXPECT_EQ(rvc510_hdmi_config_phy_pll_withcheck(&b.ctx, c.port, c.row, 0, 0), -1);
    EXPECT_TRUE(b.board.Trace().empty());
  }
}

}  // namespace
