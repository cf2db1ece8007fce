// SPDX-License-Identifier: BSD-2-Clause-Patent
// Display controller timing: one channel's pixel PLL and timing registers
// from a row of the timing table.
#include <gtest/gtest.h>

#include <vector>

#include "RuZovorOzu/DisplayTimingTable.h"
#include "tests/support/BoardContext.h"

namespace {

using vxtest::BoardContext;
using Access = BoardContext::Access;

// Programs display timings on a simulated board and checks them from three sides: the register
// values left behind, the scanout geometry the chip derives from them, and the recorded order of
// accesses. Most tests go through SetDisplayTiming with a channel and a table row; the refusal
// test calls ProgramDisplayTiming directly, so it can choose totals that no row has to supply.
// Each case builds a new BoardContext, so registers, PLL state and trace never carry over from one
// case to the next.
constexpr uint32_t kUpperHTotal = 0xABCD0000;  // upper halves the timing must keep
constexpr uint32_t kUpperVTotal = 0x12340000;
// A non-zero marker that works both ways: registers the timing must clear have to lose it, and
// 0x409438, which the timing must not write, has to keep it.
constexpr uint32_t kUntouched = 0x5A5A5A5A;

// Expected register words next to the geometry they encode. In row 1 size 0x0257031f holds 599 and
// 799, the active 600 lines and 800 pixels less one, while the totals are stored as they are:
// 0x0420 is 1056 and 0x0274 is 628. The upper half of hBlank is total less active, 0x0100 = 256 =
// 1056 - 800. The pixel clock is 1056 * 628 * 60 = 39790080.
struct RowCase {
  uint32_t row;
  uint32_t pixelClockHz;
  uint32_t pitch, size, hSync, hBlank, hTotalLow, vBlank, vSync, vTotalLow;
  uint32_t hActive, vActive, hTotal, vTotal;
};

const RowCase kRows[] = {
    {1, 39790080, 200, 0x0257031f, 0x00a80028, 0x01000000, 0x0420, 0x001c0000, 0x00050001, 0x0274, 800, 600,
     1056, 628},
    {2, 64995840, 256, 0x02ff03ff, 0x00a00018, 0x01400000, 0x0540, 0x00260000, 0x00090003, 0x0326, 1024, 768,
     1344, 806},
};

TEST(DisplayTiming, RowsOneAndTwoOnChannelZero) {
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.row);
    BoardContext b;
    // The low half is seeded with a wrong value, so the check shows both that it was replaced and
    // that the upper half survived: 0xABCD1111 has to become 0xABCD0420 for row 1.
    b.chip().PokeRegister(0x409408, kUpperHTotal | 0x1111);
    b.chip().PokeRegister(0x409414, kUpperVTotal | 0x2222);
    b.chip().PokeRegister(0x409438, kUntouched);
    b.chip().PokeRegister(0x40942c, kUntouched);
    b.chip().PokeRegister(0x409430, kUntouched);
    b.chip().PokeRegister(0x409464, kUntouched);

    EXPECT_EQ(SetDisplayTiming(&b.ctx, 0, c.row), 0);

    const vx::PllState pll = b.chip().Pll(1);
    ASSERT_TRUE(pll.latched);
    // The PLL may fall short of the wanted clock by at most 1 Hz.
    EXPECT_LE(c.pixelClockHz - pll.outputHz, 1u);
    EXPECT_EQ(b.chip().PeekRegister(0x409434), c.pitch);
    EXPECT_EQ(b.chip().PeekRegister(0x40943c), c.size);
    EXPECT_EQ(b.chip().PeekRegister(0x409400), c.hSync);
    EXPECT_EQ(b.chip().PeekRegister(0x409404), c.hBlank);
    EXPECT_EQ(b.chip().PeekRegister(0x409408), kUpperHTotal | c.hTotalLow);
    EXPECT_EQ(b.chip().PeekRegister(0x40940c), c.vBlank);
    // The vertical blanking word goes to two registers, 0x40940c and this one, and they have to
    // agree.
    EXPECT_EQ(b.chip().PeekRegister(0x409458), c.vBlank);
    EXPECT_EQ(b.chip().PeekRegister(0x409418), c.vSync);
    EXPECT_EQ(b.chip().PeekRegister(0x409414), kUpperVTotal | c.vTotalLow);
    EXPECT_EQ(b.chip().PeekRegister(0x409420), 1u);
    EXPECT_EQ(b.chip().PeekRegister(0x40942c), 0u);
    EXPECT_EQ(b.chip().PeekRegister(0x409430), 0u);
    EXPECT_EQ(b.chip().PeekRegister(0x409464), 0u);
    EXPECT_EQ(b.chip().PeekRegister(0x409438), kUntouched);

    const vx::ScanoutGeometry scan = b.chip().Scanout(0);
    EXPECT_TRUE(scan.programmed);
    EXPECT_EQ(scan.hActive, c.hActive);
    EXPECT_EQ(scan.vActive, c.vActive);
    EXPECT_EQ(scan.hTotal, c.hTotal);
    EXPECT_EQ(scan.vTotal, c.vTotal);
    EXPECT_NEAR(scan.refreshHz, 60.0, 0.01);
  }
}

// The PLL comes first; the update register opens and closes the timing writes.
TEST(DisplayTiming, PllFirstAndUpdateRegisterBracketsTheTiming) {
  BoardContext b;
  ASSERT_EQ(SetDisplayTiming(&b.ctx, 0, 1), 0);
  std::vector<Access> timing;
  bool pllDone = false;
  // The first write outside the PLL range ends the PLL phase for good, so a PLL write after it
  // fails the test.
  for (const Access& a : b.RegisterWrites()) {
    const bool isPll = a.offset >= 0x400c00 && a.offset <= 0x400c48;
    if (isPll) {
      EXPECT_FALSE(pllDone) << "PLL write after the timing began";
      continue;
    }
    pllDone = true;
    timing.push_back(a);
  }
  ASSERT_GE(timing.size(), 3u);
  EXPECT_EQ(timing.front(), (Access{true, 0x409464, 0}));
  EXPECT_EQ(timing[1], (Access{true, 0x409420, 1}));
  EXPECT_EQ(timing.back(), (Access{true, 0x409420, 1}));
}

// Every access after the PLL, in order, for row 1 on channel 0.
TEST(DisplayTiming, TimingRegisterOrder) {
  using vxtest::RegModify;
  using vxtest::RegRead;
  using vxtest::RegWrite;
  BoardContext b;
  b.chip().PokeRegister(0x409408, kUpperHTotal | 0x1111);
  b.chip().PokeRegister(0x409414, kUpperVTotal | 0x2222);
  ASSERT_EQ(SetDisplayTiming(&b.ctx, 0, 1), 0);
  std::vector<Access> accesses = b.RegisterAccesses();
  // Guards the erase below, which would run past the end of a shorter list.
  ASSERT_GE(accesses.size(), 18u);
  accesses.erase(accesses.begin(), accesses.begin() + 18);  // nine PLL writes, each read back
  // Both totals are read before they are written because their upper halves must be kept; the
  // other timing registers are written whole.
  vxtest::ExpectRegisterSequence(accesses, {
                                               RegWrite(0x409464, 0),
                                               RegWrite(0x409420, 1),
                                               RegWrite(0x40942c, 0),
                                               RegWrite(0x409430, 0),
                                               RegWrite(0x409434, 200),
                                               RegWrite(0x40943c, 0x0257031f),
                                               RegWrite(0x409400, 0x00a80028),
                                               RegWrite(0x409404, 0x01000000),
                                               RegRead(0x409408),
                                               RegModify(0x409408, 0xFFFF0000, 0x0420),
                                               RegWrite(0x40940c, 0x001c0000),
                                               RegWrite(0x409458, 0x001c0000),
                                               RegWrite(0x409418, 0x00050001),
                                               RegRead(0x409414),
                                               RegModify(0x409414, 0xFFFF0000, 0x0274),
                                               RegWrite(0x409420, 1),
                                           });
}

// Row 24 is the first number that falls back, and 0xFFFFFFFF is the largest the argument can hold.
// The call still returns 0, so a caller cannot tell the fallback from a row that was found.
// Comparing the full access lists covers order and reads as well as final values.
TEST(DisplayTiming, RowNumbersFromTwentyFourOnProgramRowOne) {
  BoardContext reference;
  ASSERT_EQ(SetDisplayTiming(&reference.ctx, 0, 1), 0);
  for (uint32_t row : {24u, 25u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(row);
    BoardContext b;
    EXPECT_EQ(SetDisplayTiming(&b.ctx, 0, row), 0);
    EXPECT_EQ(b.RegisterAccesses(), reference.RegisterAccesses());
  }
}

TEST(DisplayTiming, OtherChannelsUseTheirBlockAndPll) {
  struct ChannelCase {
    uint32_t channel, blockStart, pll;
  };
  // Channel n uses PLL n + 1. The register blocks are not evenly spaced: 0x409500 is followed by
  // 0x409c00, so a block's address cannot be computed as a fixed step per channel.
  const ChannelCase cases[] = {{1, 0x409500, 2}, {2, 0x409c00, 3}, {3, 0x409d00, 4}};
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.channel);
    BoardContext b;
    ASSERT_EQ(SetDisplayTiming(&b.ctx, c.channel, 1), 0);
    EXPECT_TRUE(b.chip().Pll(c.pll).latched);
    for (uint32_t pll = 1; pll <= 4; ++pll) {
      if (pll != c.pll) {
        EXPECT_FALSE(b.chip().Pll(pll).latched) << "PLL " << pll;
      }
    }
    EXPECT_EQ(b.chip().PeekRegister(c.blockStart + 0x34), 200u);
    EXPECT_EQ(b.chip().PeekRegister(c.blockStart + 0x3c), 0x0257031fu);
    EXPECT_EQ(b.chip().PeekRegister(c.blockStart + 0x00), 0x00a80028u);
    // Just the low halves are compared, since this test does not seed the upper ones.
    EXPECT_EQ(b.chip().PeekRegister(c.blockStart + 0x08) & 0xFFFF, 0x0420u);
    EXPECT_EQ(b.chip().PeekRegister(c.blockStart + 0x14) & 0xFFFF, 0x0274u);
    for (const Access& a : b.RegisterWrites()) {
      const bool isPll = a.offset >= 0x400c00 && a.offset <= 0x400c48;
      // A block spans 0x100 bytes; a write into a neighbouring channel's block fails here even if
      // it stores the right value.
      const bool inBlock = a.offset >= c.blockStart && a.offset < c.blockStart + 0x100;
      EXPECT_TRUE(isPll || inBlock) << std::hex << a.offset;
    }
    const vx::ScanoutGeometry scan = b.chip().Scanout(c.channel);
    EXPECT_EQ(scan.hActive, 800u);
    EXPECT_EQ(scan.vActive, 600u);
    EXPECT_FALSE(b.chip().Scanout(0).programmed);
  }
}

TEST(DisplayTiming, RefusedPixelClockLeavesTheControllerAlone) {
  struct RefusedCase {
    uint32_t hTotal, vTotal, refresh;
    INT32 result;
  };
  // The clock is hTotal * vTotal * refresh. The largest case, 60000 * 60000 * 1 = 3600000000,
  // still fits in 32 unsigned bits but not in 32 signed ones.
  const RefusedCase cases[] = {
      {100, 100, 1, -2},      // 10 kHz: below the PLL's range
      {4000, 4000, 1, -1},    // 16 MHz: in range, no divider reaches it
      {60000, 60000, 1, -2},  // 3.6 GHz: above the range
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.hTotal);
    BoardContext b;
    EXPECT_EQ(ProgramDisplayTiming(&b.ctx, 0, c.hTotal, 64, 1, 1, c.vTotal, 64, 1, 1, c.refresh), c.result);
    // The clock has to be judged before the first register access, so a refused mode leaves the
    // running one undisturbed.
    EXPECT_TRUE(b.board.Trace().empty());
  }
}

}  // namespace
